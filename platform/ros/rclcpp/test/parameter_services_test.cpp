// A node's parameter services and events as another participant meets them
// over DDS, with the rcl_interfaces types and plain rclcpp clients: the six
// services under the node's name, the in-process refusals and their reasons,
// undeclared parameters where allowed, and "/parameter_events".
#include <mutex>
#include <thread>

#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rcl_interfaces/srv/describe_parameters.hpp"
#include "rcl_interfaces/srv/get_parameter_types.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters_atomically.hpp"
#include "rclcpp/detail/parameter_request_limits.hpp"
#include "test_support.hpp"

namespace
{

using rclcpp_test::eventually;
using namespace std::chrono_literals;

// Builds a new initialised context on each call, so nodes made on two of them meet as separate
// participants and not within one. Passing no arguments to init keeps the test program's command
// line out of the nodes' settings.
rclcpp::Context::SharedPtr fresh_context()
{
  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr);
  return context;
}

// Without an explicit context a node would join the process-wide default one, which this fixture
// never initialises.
rclcpp::NodeOptions on(const rclcpp::Context::SharedPtr & context)
{
  rclcpp::NodeOptions options;
  options.context(context);
  return options;
}

// The spelling matters twice: as the last part of the service name, and as the source from which
// the first test derives the type name.
const std::vector<std::string> kServices{
  "describe_parameters", "get_parameter_types", "get_parameters",
  "list_parameters",     "set_parameters",      "set_parameters_atomically"};

// The serving node spins on its own context; the asking node is another
// participant of the same domain.
class ParameterServices : public ::testing::Test
{
protected:
  // The executor must be built on the same context as the nodes it will serve. The asking node is
  // left out of that executor on purpose: clients spin it from the test thread, and a node can
  // belong to one executor at a time.
  void SetUp() override
  {
    server_context_ = fresh_context();
    client_context_ = fresh_context();
    rclcpp::ExecutorOptions eo;
    eo.context = server_context_;
    executor_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>(eo);
    asker_ = std::make_shared<rclcpp::Node>("asker", on(client_context_));
  }

  // Also runs after a failed ASSERT, possibly before any thread was started, hence the joinable
  // check. The order counts: cancel lets spin() return, join waits for that, and the contexts go
  // down after the thread has stopped using them.
  void TearDown() override
  {
    executor_->cancel();
    if (spinner_.joinable()) { spinner_.join(); }
    server_context_->shutdown("done");
    client_context_->shutdown("done");
  }

  // Sets the server context over whatever the caller's options held; the options come by value, so
  // the caller's object is unchanged. The fixed namespace turns "holder" into "/robot/holder", the
  // prefix the clients use.
  std::shared_ptr<rclcpp::Node> serve(const std::string & name, rclcpp::NodeOptions options)
  {
    options.context(server_context_);
    auto node = std::make_shared<rclcpp::Node>(name, "/robot", options);
    executor_->add_node(node);
    return node;
  }

  // Call it at most once per test, because assigning to a thread that is still joinable terminates
  // the program. The tests add their nodes first and then start it, leaving the test thread free
  // to ask and wait.
  void start_spinning()
  {
    spinner_ = std::thread([this] { executor_->spin(); });
  }

  // Members are destroyed in reverse order, so the contexts outlive the executor and the node
  // built on them.
  rclcpp::Context::SharedPtr server_context_, client_context_;
  std::shared_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::shared_ptr<rclcpp::Node> asker_;
  // Has to be joined before the fixture is destroyed, since destroying a joinable thread
  // terminates the program; TearDown does this.
  std::thread spinner_;
};

// The range field is a sequence of at most one element, and an empty one means no limit, hence the
// resize before filling it. With 0, 10 and 2 the values 0, 8 and 10 are accepted, 7 falls between
// steps and 12 lies past the end.
rcl_interfaces::msg::ParameterDescriptor integer_range(int64_t from, int64_t to, uint64_t step)
{
  rcl_interfaces::msg::ParameterDescriptor d;
  d.integer_range.resize(1);
  d.integer_range[0].from_value = from;
  d.integer_range[0].to_value = to;
  d.integer_range[0].step = step;
  return d;
}

// The floating point counterpart: with 0.0, 1.0 and 0.25 the value 0.75 is three steps up and
// accepted, 0.3 lies between steps, and -0.25 is on the grid but below the range.
rcl_interfaces::msg::ParameterDescriptor double_range(double from, double to, double step)
{
  rcl_interfaces::msg::ParameterDescriptor d;
  d.floating_point_range.resize(1);
  d.floating_point_range[0].from_value = from;
  d.floating_point_range[0].to_value = to;
  d.floating_point_range[0].step = step;
  return d;
}

TEST_F(ParameterServices, ServedUnderTheNodeNameWithTheStandardTypes)
{
  auto holder = serve("holder", rclcpp::NodeOptions());
  holder->declare_parameter("arm.gain", 2.5);
  // A second node with its services turned off, served by the same executor, shows that the names
  // checked below come from the option and not from merely being a node.
  auto silent = serve("silent", rclcpp::NodeOptions().start_parameter_services(false));
  start_spinning();

  std::map<std::string, std::vector<std::string>> services;
  // Discovery is asynchronous, so the graph is asked again until the names turn up. The last
  // snapshot stays in `services` for the loop below.
  ASSERT_TRUE(eventually([&] {
    services = asker_->get_service_names_and_types();
    return services.count("/robot/holder/set_parameters_atomically") &&
           services.count("/robot/holder/describe_parameters");
  }));
  for (const auto & s : kServices) {
    SCOPED_TRACE(s);
    std::string type = "rcl_interfaces/srv/";
    // Builds the type name from the service name by dropping underscores and raising the letter
    // after each, and the first one: get_parameter_types becomes GetParameterTypes.
    bool upper = true;
    for (char c : s) {
      if (c == '_') {
        upper = true;
        continue;
      }
      type += upper ? static_cast<char>(std::toupper(c)) : c;
      upper = false;
    }
    // Has to stop the test before the next line, because operator[] on a missing key would insert
    // an empty entry instead of reporting the absence.
    ASSERT_EQ(1u, services.count("/robot/holder/" + s));
    EXPECT_EQ(std::vector<std::string>{type}, services["/robot/holder/" + s]);
    EXPECT_EQ(0u, services.count("/robot/silent/" + s));
  }

  // A plain client of the generated type, as any ROS 2 program would use.
  auto get = asker_->create_client<rcl_interfaces::srv::GetParameters>(
    "/robot/holder/get_parameters", rmw_qos_profile_parameters);
  ASSERT_TRUE(get->wait_for_service(10s));
  auto request = std::make_shared<rcl_interfaces::srv::GetParameters::Request>();
  // The test declares the first name itself; the second is a parameter the node brings along,
  // expected as a bool that is false. Values come back in the order of the names asked.
  request->names = {"arm.gain", "use_sim_time"};
  auto future = get->async_send_request(request);
  // The reply is delivered while the asking node spins, and the background thread spins just the
  // serving side, so the wait has to do the spinning here.
  ASSERT_EQ(
    rclcpp::FutureReturnCode::SUCCESS, rclcpp::spin_until_future_complete(asker_, future, 10s));
  const auto response = future.get();
  ASSERT_EQ(2u, response->values.size());
  EXPECT_EQ(rclcpp::PARAMETER_DOUBLE, response->values[0].type);
  EXPECT_EQ(2.5, response->values[0].double_value);
  EXPECT_EQ(rclcpp::PARAMETER_BOOL, response->values[1].type);
  EXPECT_FALSE(response->values[1].bool_value);
}

// Remote sets pass the same checks as in-process ones, with the same reasons.
TEST_F(ParameterServices, RemoteSetsMeetTheInProcessChecks)
{
  auto holder = serve("holder", rclcpp::NodeOptions());
  holder->declare_parameter("count", 4, integer_range(0, 10, 2));
  holder->declare_parameter("ratio", 0.5, double_range(0.0, 1.0, 0.25));
  holder->declare_parameter("label", "text");
  holder->declare_parameter(
    "fixed", "start", rcl_interfaces::msg::ParameterDescriptor().set__read_only(true));
  // The returned handle must stay in scope, as the callback is dropped once it is released. The
  // name is compared before as_string(), which throws on other types. The callback adds a reason
  // of its own, so the cases below can tell a user refusal from the node's built-in ones.
  auto guard = holder->add_on_set_parameters_callback([](const std::vector<rclcpp::Parameter> & ps) {
    rcl_interfaces::msg::SetParametersResult r;
    r.successful = true;
    for (const auto & p : ps) {
      if (p.get_name() == "label" && p.as_string() == "no") {
        r.successful = false;
        r.reason = "label may not be no";
      }
    }
    return r;
  });
  start_spinning();
  rclcpp::SyncParametersClient client(asker_, "/robot/holder");
  ASSERT_TRUE(client.wait_for_service(10s));

  // The cases run in order against one node and accepted values stay: count passes through 8, 0
  // and 10, ratio ends at 0.75 and label at "yes". A refused set must leave the earlier value
  // alone. The last case is a parameter without a value, which asks for removal.
  const struct
  {
    rclcpp::Parameter parameter;
    std::string reason;  // empty: accepted
  } cases[] = {
    {{"count", 8}, ""},
    {{"count", 0}, ""},
    {{"count", 10}, ""},
    {{"count", 7}, "Parameter {count} doesn't comply with integer range."},
    {{"count", 12}, "Parameter {count} doesn't comply with integer range."},
    {{"count", "eight"},
     "Wrong parameter type, parameter {count} is of type {integer}, setting it to {string} is "
     "not allowed."},
    {{"ratio", 0.75}, ""},
    {{"ratio", 0.3}, "Parameter {ratio} doesn't comply with floating point range."},
    {{"ratio", -0.25}, "Parameter {ratio} doesn't comply with floating point range."},
    {{"fixed", "other"}, "parameter 'fixed' cannot be set because it is read-only"},
    {{"label", "no"}, "label may not be no"},
    {{"label", "yes"}, ""},
    {{"absent", 1}, "parameter 'absent' cannot be set because it was not declared"},
    {rclcpp::Parameter("label"), "cannot undeclare a statically typed parameter"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.parameter.get_name() + " = " + c.parameter.value_to_string());
    const auto results = client.set_parameters({c.parameter}, 10s);
    ASSERT_EQ(1u, results.size());
    // An empty expected reason doubles as the success flag, and the next check then also demands
    // that an accepted set carries no reason text.
    EXPECT_EQ(c.reason.empty(), results[0].successful);
    EXPECT_EQ(c.reason, results[0].reason);
    // The same set in-process gives the same answer.
    if (c.parameter.get_name() != "absent" && !results[0].successful) {
      // Repeating is limited to refused sets. "absent" is left out because the in-process call
      // throws for an undeclared name where the service returns a result; the check after the loop
      // covers that.
      const auto local = holder->set_parameter(c.parameter);
      EXPECT_FALSE(local.successful);
      EXPECT_EQ(c.reason, local.reason);
    }
  }
  EXPECT_THROW(
    holder->set_parameter(rclcpp::Parameter("absent", 1)),
    rclcpp::exceptions::ParameterNotDeclaredException);

  // All or nothing.
  const auto atomic =
    client.set_parameters_atomically({{"count", 2}, {"fixed", "other"}}, 10s);
  EXPECT_FALSE(atomic.successful);
  EXPECT_EQ("parameter 'fixed' cannot be set because it is read-only", atomic.reason);
  // Both values fit their ranges, 2 being one step up and 1.0 the upper end, so the pair is
  // applied together and the reads below find them.
  EXPECT_TRUE(client.set_parameters_atomically({{"count", 2}, {"ratio", 1.0}}, 10s).successful);

  const auto values = client.get_parameters({"count", "ratio", "label", "fixed"}, 10s);
  ASSERT_EQ(4u, values.size());
  EXPECT_EQ(2, values[0].as_int());
  EXPECT_EQ(1.0, values[1].as_double());
  EXPECT_EQ("yes", values[2].as_string());
  EXPECT_EQ("start", values[3].as_string());
  EXPECT_EQ(2, holder->get_parameter("count").as_int());
  // An unknown name makes the whole answer empty.
  EXPECT_TRUE(client.get_parameters({"count", "absent"}, 10s).empty());
  // The single-value getter falls back to the given default when the name is unknown, so 7 is the
  // caller's own number.
  EXPECT_EQ(7, client.get_parameter("absent", 7));

  EXPECT_EQ(
    (std::vector<rclcpp::ParameterType>{rclcpp::PARAMETER_INTEGER, rclcpp::PARAMETER_STRING}),
    client.get_parameter_types({"count", "label"}, 10s));
  // No prefixes and depth 0 ask for everything at any depth. The expected list is sorted and
  // includes the node's own use_sim_time.
  const auto listed = client.list_parameters({}, 0, 10s);
  EXPECT_EQ(
    (std::vector<std::string>{"count", "fixed", "label", "ratio", "use_sim_time"}), listed.names);
  const auto described = client.describe_parameters({"fixed", "count"}, 10s);
  ASSERT_EQ(2u, described.size());
  EXPECT_TRUE(described[0].read_only);
  EXPECT_EQ(rclcpp::PARAMETER_STRING, described[0].type);
  ASSERT_EQ(1u, described[1].integer_range.size());
  EXPECT_EQ(2u, described[1].integer_range[0].step);
}

// With undeclared parameters allowed a remote set declares one (dynamically
// typed) and "not set" removes it; every change is on "/parameter_events".
TEST_F(ParameterServices, UndeclaredWhereAllowedAndEvents)
{
  std::mutex mutex;
  std::vector<rcl_interfaces::msg::ParameterEvent> events;
  auto listener = asker_->create_subscription<rcl_interfaces::msg::ParameterEvent>(
    "/parameter_events", rclcpp::ParameterEventsQoS(),
    [&](const rcl_interfaces::msg::ParameterEvent & e) {
      std::lock_guard<std::mutex> lock(mutex);
      // use_sim_time may be announced before this subscription matched.
      const bool clock_parameter =
        e.new_parameters.size() == 1 && e.new_parameters[0].name == "use_sim_time";
      // The topic is shared by nodes, so events are filtered by sender. Dropping the use_sim_time
      // announcement keeps the positions fixed, which the checks on got[0] to got[3] rely on.
      if (e.node == "/robot/loose" && !clock_parameter) { events.push_back(e); }
    });
  auto loose = serve("loose", rclcpp::NodeOptions().allow_undeclared_parameters(true));
  start_spinning();
  // The subscription lives on the asking node, which the sync client spins.
  rclcpp::SyncParametersClient client(asker_, "/robot/loose");
  ASSERT_TRUE(client.wait_for_service(10s));
  // Waits until the serving node itself sees the subscriber; an event published before that match
  // could be missed and shift the expected sequence.
  ASSERT_TRUE(eventually([&] { return loose->count_subscribers("/parameter_events") > 0; }));

  loose->declare_parameter("declared", 1);
  // The first remote set creates the parameter and so is expected as "new". The second may switch
  // from integer to text because the parameter is dynamically typed, and is expected as "changed".
  ASSERT_TRUE(client.set_parameters({{"extra", 3}}, 10s).at(0).successful);
  ASSERT_TRUE(client.set_parameters({{"extra", "now text"}}, 10s).at(0).successful);
  EXPECT_EQ("now text", loose->get_parameter("extra").as_string());
  EXPECT_TRUE(loose->describe_parameter("extra").dynamic_typing);
  // A parameter built from a name alone has type "not set", which for a dynamically typed one
  // means removal and is expected as "deleted".
  ASSERT_TRUE(client.set_parameters({rclcpp::Parameter("extra")}, 10s).at(0).successful);
  EXPECT_FALSE(loose->has_parameter("extra"));

  // Returns a copy made under the lock, so callers can inspect it without holding the mutex.
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  };
  ASSERT_TRUE(eventually([&] {
    // The listing itself is not used. Waiting for its answer spins the asking node, which is what
    // lets the event callback run.
    client.list_parameters({}, 1, 1s);  // spins the asking node
    return seen().size() >= 4;
  })) << seen().size();
  const auto got = seen();
  ASSERT_EQ(1u, got[0].new_parameters.size());
  EXPECT_EQ("declared", got[0].new_parameters[0].name);
  ASSERT_EQ(1u, got[1].new_parameters.size());
  EXPECT_EQ("extra", got[1].new_parameters[0].name);
  EXPECT_EQ(3, got[1].new_parameters[0].value.integer_value);
  ASSERT_EQ(1u, got[2].changed_parameters.size());
  EXPECT_EQ("now text", got[2].changed_parameters[0].value.string_value);
  ASSERT_EQ(1u, got[3].deleted_parameters.size());
  EXPECT_EQ("extra", got[3].deleted_parameters[0].name);
  EXPECT_GT(got[3].stamp.sec, 0);
}

// The request a service answers from `asker`, over DDS; nullptr when none came.
template <typename ServiceT>
std::shared_ptr<typename ServiceT::Response> ask(
  const std::shared_ptr<rclcpp::Node> & asker, const std::string & service,
  const typename ServiceT::Request & request)
{
  // Makes a client for this one call and sends a copy of the request, so the caller may reuse its
  // own. Waits up to 10 s for the service and 20 s for the answer, spinning `asker` meanwhile; it
  // must therefore not be spinning elsewhere. Callers check for nullptr first, which separates "no
  // answer" from a refusal.
  auto client = asker->create_client<ServiceT>(service);
  if (!client->wait_for_service(10s)) { return nullptr; }
  auto future = client->async_send_request(std::make_shared<typename ServiceT::Request>(request));
  if (rclcpp::spin_until_future_complete(asker, future, 20s) != rclcpp::FutureReturnCode::SUCCESS) {
    return nullptr;
  }
  return future.get();
}

// Fills the wire message directly rather than going through rclcpp::Parameter, so the test can
// afterwards overwrite the type with a number that no parameter type has.
rcl_interfaces::msg::Parameter integer_parameter(const std::string & name, int64_t value)
{
  rcl_interfaces::msg::Parameter p;
  p.name = name;
  p.value.type = rclcpp::PARAMETER_INTEGER;
  p.value.integer_value = value;
  return p;
}

// Requests beyond what one answer may cost are refused before any work, in
// the form each service has for a refusal; at the bounds they are answered.
// A value of an unknown type is refused, not read as "not set" (which would
// delete a dynamically typed parameter).
TEST_F(ParameterServices, LargeRequestsAndUnknownTypesAreRefused)
{
  namespace srv = rcl_interfaces::srv;
  // Undeclared names are allowed here so that a refusal of "extra" comes from its size and not
  // from its missing declaration.
  auto holder = serve("holder", rclcpp::NodeOptions().allow_undeclared_parameters(true));
  holder->declare_parameter("count", 4);
  holder->declare_parameter("a.b", 1);
  start_spinning();
  const std::string at = "/robot/holder/";
  using rclcpp::detail::kMaxParameterRequestItems;

  // One name repeated is enough, as the bound counts entries and not distinct names: 1000 copies
  // yield 1000 values.
  const std::vector<std::string> bound(kMaxParameterRequestItems, "count");
  std::vector<std::string> over = bound;
  over.push_back("count");
  std::string deep_name = "a";
  // Starts at one level and adds 64, giving 65 levels in a name of just 129 bytes, so depth is
  // what gets it refused and not length.
  for (int i = 0; i < 64; ++i) { deep_name += ".a"; }
  struct NamesCase
  {
    const char * what;
    std::vector<std::string> names;
    size_t answered;  // values, types and descriptors
  };
  // The two bad names are paired with the valid "count", yet the expected answer is 0 and not 1:
  // one bad name empties the whole answer.
  const NamesCase names_cases[] = {
    {"1000 names", bound, kMaxParameterRequestItems},
    {"1001 names", over, 0},
    {"a name of 1025 bytes", {"count", std::string(1025, 'n')}, 0},
    {"a name of 65 levels", {"count", deep_name}, 0},
  };
  for (const auto & c : names_cases) {
    SCOPED_TRACE(c.what);
    srv::GetParameters::Request get;
    get.names = c.names;
    auto values = ask<srv::GetParameters>(asker_, at + "get_parameters", get);
    ASSERT_TRUE(values);
    EXPECT_EQ(c.answered, values->values.size());
    srv::GetParameterTypes::Request types;
    types.names = c.names;
    auto typed = ask<srv::GetParameterTypes>(asker_, at + "get_parameter_types", types);
    ASSERT_TRUE(typed);
    EXPECT_EQ(c.answered, typed->types.size());
    srv::DescribeParameters::Request describe;
    describe.names = c.names;
    auto described = ask<srv::DescribeParameters>(asker_, at + "describe_parameters", describe);
    ASSERT_TRUE(described);
    EXPECT_EQ(c.answered, described->descriptors.size());
    srv::ListParameters::Request list;
    list.prefixes = c.names;
    auto listed = ask<srv::ListParameters>(asker_, at + "list_parameters", list);
    ASSERT_TRUE(listed);
    // Listing differs from the other three: the names act as prefixes, and 1000 equal ones still
    // match the single parameter "count", so one name is expected instead of 1000.
    EXPECT_EQ(c.answered ? 1u : 0u, listed->result.names.size());
  }

  // These would set count to 6, a value that differs from the declared 4, so a partly applied
  // request would show in the check after the loop.
  std::vector<rcl_interfaces::msg::Parameter> sets(
    kMaxParameterRequestItems + 1, integer_parameter("count", 6));
  auto huge_array = integer_parameter("extra", 0);
  huge_array.value.type = rclcpp::PARAMETER_INTEGER_ARRAY;
  huge_array.value.integer_array_value.assign(rclcpp::detail::kMaxParameterArrayElements + 1, 7);
  auto huge_text = integer_parameter("extra", 0);
  huge_text.value.type = rclcpp::PARAMETER_STRING;
  // The text alone is exactly as long as the bound; the rest of the request is what takes it over.
  huge_text.value.string_value.assign(rclcpp::detail::kMaxParameterRequestBytes, 't');
  auto unknown_type = integer_parameter("count", 9);
  unknown_type.value.type = 10;
  struct SetCase
  {
    const char * what;
    std::vector<rcl_interfaces::msg::Parameter> parameters;
    std::string reason;
  };
  const SetCase set_cases[] = {
    {"1001 parameters", sets, "request refused: more than 1000 parameters"},
    {"100001 array elements", {huge_array}, "has more than 100000 array elements"},
    {"1 MiB of text", {huge_text}, "request refused: larger than 1048576 bytes"},
    {"type 10", {unknown_type}, "has invalid type: unknown type 10"},
  };
  for (const auto & c : set_cases) {
    SCOPED_TRACE(c.what);
    srv::SetParameters::Request set;
    set.parameters = c.parameters;
    auto results = ask<srv::SetParameters>(asker_, at + "set_parameters", set);
    ASSERT_TRUE(results);
    // A refusal of the whole request is reported as one result, even for the 1001 parameters of
    // the first case.
    ASSERT_EQ(1u, results->results.size());
    EXPECT_FALSE(results->results[0].successful);
    // Searches for a part of the reason, because some messages also carry text around it.
    EXPECT_NE(std::string::npos, results->results[0].reason.find(c.reason))
      << results->results[0].reason;
    srv::SetParametersAtomically::Request atomic;
    atomic.parameters = c.parameters;
    auto result =
      ask<srv::SetParametersAtomically>(asker_, at + "set_parameters_atomically", atomic);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->result.successful);
    EXPECT_NE(std::string::npos, result->result.reason.find(c.reason)) << result->result.reason;
  }
  // After both the plain and the atomic calls neither 6 nor 9 has reached count, and "extra" was
  // not created although undeclared names are allowed.
  EXPECT_EQ(4, holder->get_parameter("count").as_int());
  EXPECT_FALSE(holder->has_parameter("extra"));

  // A dynamically typed parameter survives a set of an unknown type.
  ASSERT_TRUE(holder->set_parameter(rclcpp::Parameter("dynamic", 3)).successful);
  auto unknown_dynamic = integer_parameter("dynamic", 0);
  unknown_dynamic.value.type = 200;
  srv::SetParameters::Request set;
  set.parameters = {unknown_dynamic};
  auto results = ask<srv::SetParameters>(asker_, at + "set_parameters", set);
  ASSERT_TRUE(results);
  ASSERT_EQ(1u, results->results.size());
  EXPECT_FALSE(results->results[0].successful);
  // Checked before the value is read, since the failure this guards against is the parameter being
  // gone altogether.
  ASSERT_TRUE(holder->has_parameter("dynamic"));
  EXPECT_EQ(3, holder->get_parameter("dynamic").as_int());

  // At the bound a set is answered per parameter.
  srv::SetParameters::Request thousand;
  // Exactly 1000 entries pass, and the answer then holds one result per entry even though they all
  // name the same parameter; contrast the single result for 1001.
  thousand.parameters.assign(kMaxParameterRequestItems, integer_parameter("count", 8));
  auto answered = ask<srv::SetParameters>(asker_, at + "set_parameters", thousand);
  ASSERT_TRUE(answered);
  EXPECT_EQ(kMaxParameterRequestItems, answered->results.size());
  EXPECT_EQ(8, holder->get_parameter("count").as_int());
}

}  // namespace
