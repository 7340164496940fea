// The QP controller program's parameter services against huge requests: each
// is refused in the service's own answer form, the program's memory stays
// where it was, and its 20 ms status timer, on the same executor thread,
// keeps publishing while the requests are answered.
#include "process_fixture.hpp"

#include <fstream>
#include <mutex>

#include <rcl_interfaces/srv/describe_parameters.hpp>
#include <rcl_interfaces/srv/get_parameters.hpp>
#include <rcl_interfaces/srv/list_parameters.hpp>
#include <rcl_interfaces/srv/set_parameters.hpp>
#include <std_msgs/msg/string.hpp>

namespace
{

using namespace qp_process_test;
using namespace std::chrono_literals;
namespace srv = rcl_interfaces::srv;
using Clock = std::chrono::steady_clock;

// Peak resident memory of a process, in kB (VmHWM).
long peak_kb(pid_t pid)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Searching from position 0 only makes this a prefix test, so the name is not matched later in
    // a line. stol skips the blanks after the colon and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) { return std::stol(line.substr(6)); }
  }
  // Reached when the process has gone and its status file does not open, or when the file has no
  // such line.
  return -1;
}

// Two threads share this fixture: `spinning` runs the executor, which completes service answers
// and records status arrivals, while the test thread blocks in ask() and reads the arrivals
// afterwards.
class ParameterRequestProcess : public QpControllerProcess
{
protected:
  void SetUp() override
  {
    start_peers();
    start_node(kZunParams);
    asker = std::make_shared<rclcpp::Node>("parameter_asker");
    status_sub = asker->create_subscription<std_msgs::msg::String>(
      "info/vla_qp_status", rclcpp::QoS(10).reliable(), [this](const std_msgs::msg::String &) {
        std::lock_guard<std::mutex> lock(mutex);
        arrivals.push_back(Clock::now());
      });
    executor.add_node(asker);
    // ask() blocks on a future without spinning, so answers arrive only because this thread runs
    // the executor.
    spinning = std::thread([this] { executor.spin(); });
  }

  void TearDown() override
  {
    // cancel() makes spin() return, so the join can end. The join comes before the node is removed
    // and before the members go: destroying a thread that is still joinable terminates the
    // program.
    executor.cancel();
    if (spinning.joinable()) { spinning.join(); }
    executor.remove_node(asker);
    QpControllerProcess::TearDown();
  }

  // Null means either no service within 15 s or no answer within 30 s, so callers assert on the
  // result before they read it.
  template <typename ServiceT>
  std::shared_ptr<typename ServiceT::Response> ask(
    const std::string & service, std::shared_ptr<typename ServiceT::Request> request)
  {
    auto client = asker->create_client<ServiceT>("/qp_controller/" + service);
    if (!client->wait_for_service(15s)) { return nullptr; }
    auto future = client->async_send_request(request);
    if (future.wait_for(30s) != std::future_status::ready) { return nullptr; }
    return future.get();
  }

  // The longest time between two status messages since `from`.
  std::chrono::milliseconds longest_gap_since(Clock::time_point from)
  {
    std::lock_guard<std::mutex> lock(mutex);
    Clock::duration longest{0};
    // Starting from `from` counts the silence before the first message as a gap. With messages 20,
    // 40 and 190 ms after `from` and a call at 200 ms, the gaps are 20, 20, 150 and 10, and the
    // result is 150.
    Clock::time_point last = from;
    for (const auto & t : arrivals) {
      if (t < from) { continue; }
      longest = std::max(longest, t - last);
      last = t;
    }
    // The silence still running counts too. Without this step a timer that stopped for good would
    // show no gap after its last message.
    longest = std::max(longest, Clock::now() - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  }

  size_t arrivals_since(Clock::time_point from)
  {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(
      std::count_if(arrivals.begin(), arrivals.end(), [&](auto t) { return t >= from; }));
  }

  std::shared_ptr<rclcpp::Node> asker;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub;
  rclcpp::executors::SingleThreadedExecutor executor;
  std::thread spinning;
  // Guards `arrivals`, which the executor thread appends to while the test thread reads it.
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
};

TEST_F(ParameterRequestProcess, HugeRequestsAreRefusedWhileTheStatusTimerKeepsTime)
{
  // The window moves with each poll, as now() is taken anew. A 20 ms timer gives about 50 messages
  // a second, so 20 shows it running while allowing for a slow machine.
  ASSERT_TRUE(eventually([&] { return arrivals_since(Clock::now() - 1s) >= 20; }))
    << "the status timer runs before the requests";
  // Taken once the node is up, so its startup is not counted. The peak never falls, so even memory
  // that a request took briefly and gave back shows in the later reading.
  const long peak_before = peak_kb(node->pid());

  auto million_prefixes = std::make_shared<srv::ListParameters::Request>();
  million_prefixes->prefixes.assign(1000000, "qp_prefix_");
  auto million_names = std::make_shared<srv::GetParameters::Request>();
  million_names->names.assign(1000000, "control_rate_hz_name");
  auto many_sets = std::make_shared<srv::SetParameters::Request>();
  rcl_interfaces::msg::Parameter p;
  p.name = "no_such_parameter";
  // Type 2 is an integer in rcl_interfaces; the value itself stays at its default.
  p.value.type = 2;
  many_sets->parameters.assign(200000, p);
  auto thousand_prefixes = std::make_shared<srv::ListParameters::Request>();
  thousand_prefixes->prefixes.assign(1000, "qp_prefix_");
  // Only the last of the 1000 prefixes names a parameter, so finding it in the answer shows that
  // the whole list was worked through.
  thousand_prefixes->prefixes.back() = "use_sim_time";

  // Several rounds: one quiet answer could be luck of the timer phase.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto start = Clock::now();
    auto listed = ask<srv::ListParameters>("list_parameters", million_prefixes);
    ASSERT_TRUE(listed);
    // A list answer has no field for a reason, so refusal shows as an empty result; the same holds
    // for the values of a get below.
    EXPECT_TRUE(listed->result.names.empty());
    auto got = ask<srv::GetParameters>("get_parameters", million_names);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->values.empty());
    auto set = ask<srv::SetParameters>("set_parameters", many_sets);
    ASSERT_TRUE(set);
    // One result stands for the whole refused request instead of 200000, and it carries the
    // reason.
    EXPECT_EQ(set->results.size(), 1u);
    // The empty() test comes first so that results[0] is not read when there is none; both cases
    // fail the expectation.
    EXPECT_FALSE(set->results.empty() || set->results[0].successful);
    EXPECT_NE(set->results.at(0).reason.find("request refused"), std::string::npos)
      << set->results[0].reason;
    // At the bound the request is answered in full.
    auto bounded = ask<srv::ListParameters>("list_parameters", thousand_prefixes);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->result.names, std::vector<std::string>{"use_sim_time"});
    // Leaves room for about five timer periods after the last answer, so a timer that did not
    // resume adds to the gap measured next.
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(longest_gap_since(start).count(), 200) << "ms without a status message";
  }
  // A set at the bound, of a parameter to the value it has: answered in full,
  // each parameter on its own with its event, and still between the timers.
  auto everything = std::make_shared<srv::ListParameters::Request>();
  // A request without prefixes, at its default depth of 0, lists the parameters at every level.
  auto names = ask<srv::ListParameters>("list_parameters", everything);
  ASSERT_TRUE(names);
  auto describe = std::make_shared<srv::DescribeParameters::Request>();
  describe->names = names->result.names;
  auto described = ask<srv::DescribeParameters>("describe_parameters", describe);
  ASSERT_TRUE(described);
  auto first = std::make_shared<srv::GetParameters::Request>();
  for (const auto & d : described->descriptors) {
    // Keeps the first parameter that is not read-only, since setting a read-only one would be
    // rejected for a reason unrelated to the request's size.
    if (!d.read_only && first->names.empty()) { first->names = {d.name}; }
  }
  ASSERT_FALSE(first->names.empty()) << "a parameter that may be set";
  auto value = ask<srv::GetParameters>("get_parameters", first);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->values.size(), 1u);
  auto same = std::make_shared<srv::SetParameters::Request>();
  rcl_interfaces::msg::Parameter unchanged;
  unchanged.name = first->names[0];
  unchanged.value = value->values[0];
  // Writing back the value just read leaves the node's configuration as it was, so the rounds can
  // repeat.
  same->parameters.assign(1000, unchanged);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("set round " + std::to_string(round));
    const auto start = Clock::now();
    auto set = ask<srv::SetParameters>("set_parameters", same);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->results.size(), 1000u);
    EXPECT_TRUE(set->results[999].successful) << unchanged.name << ": " << set->results[999].reason;
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(longest_gap_since(start).count(), 200) << "ms without a status message";
  }
  const long peak_after = peak_kb(node->pid());
  // The peaks are in kB, so the bound is 300 MiB of growth over all rounds, the refused requests
  // and the ones at the bound together.
  EXPECT_LT(peak_after - peak_before, 300 * 1024) << peak_before << " kB before";
  EXPECT_TRUE(node->wait_for_output("request refused", 1s)) << node->output();
}

}  // namespace
