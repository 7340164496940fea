// Parameters from the command line, parameter files and node options;
// name resolution, remapping and invalid names.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "test_support.hpp"

namespace
{

// A private context initialised with `args` after a program name.
rclcpp::Context::SharedPtr context_with(const std::vector<std::string> & args)
{
  // The vector holds borrowed pointers into the strings of `args`, and there is no terminating
  // null entry. So `args` must stay alive and unchanged until init has returned, and the count
  // passed along is what bounds the array.
  std::vector<const char *> argv{"prog"};
  for (const auto & a : args) { argv.push_back(a.c_str()); }
  auto context = std::make_shared<rclcpp::Context>();
  context->init(static_cast<int>(argv.size()), argv.data());
  return context;
}

// Ties a node to the given context instead of the process-wide default one. The arguments of one
// test thus stay away from the nodes of another, and each test shuts down its own context at the
// end.
rclcpp::NodeOptions on(const rclcpp::Context::SharedPtr & context)
{
  rclcpp::NodeOptions options;
  options.context(context);
  return options;
}

using rclcpp_test::TempFile;

}  // namespace

TEST(Parameters, DeclaredTypesDefaultsAndEmptyArrays)
{
  auto context = context_with({});
  auto node = std::make_shared<rclcpp::Node>("typed", on(context));
  // declare_parameter returns the value in effect after overrides. This context has none, so each
  // call must hand back its own default.
  EXPECT_EQ(node->declare_parameter("b", true), true);
  EXPECT_EQ(node->declare_parameter("i", 7), 7);
  EXPECT_EQ(node->declare_parameter("d", 2.5), 2.5);
  EXPECT_EQ(node->declare_parameter("s", "text"), "text");
  EXPECT_EQ(
    node->declare_parameter("ia", std::vector<int64_t>{1, 2}), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(node->declare_parameter("sa", std::vector<std::string>{}), std::vector<std::string>{});
  // An empty vector still carries its element type, so the parameter becomes a string array and
  // not an unset value. The double array below checks the same for another element type.
  EXPECT_EQ(node->get_parameter("sa").get_type(), rclcpp::PARAMETER_STRING_ARRAY);
  EXPECT_EQ(node->declare_parameter("da", std::vector<double>{}), std::vector<double>{});
  EXPECT_EQ(node->get_parameter("da").get_type(), rclcpp::PARAMETER_DOUBLE_ARRAY);
  EXPECT_EQ(node->get_parameter("i").as_int(), 7);
  EXPECT_EQ(node->get_parameter("s").as_string(), "text");
  EXPECT_THROW(node->get_parameter("missing"), rclcpp::exceptions::ParameterNotDeclaredException);
  // Declaring a name twice throws even when the type agrees. The first value, 7, is not replaced.
  EXPECT_THROW(
    node->declare_parameter("i", 1), rclcpp::exceptions::ParameterAlreadyDeclaredException);
  // The as_...() accessors throw ParameterTypeException, while the typed template reads tested
  // further down throw InvalidParameterTypeException. Code that catches one of them must match the
  // accessor it calls.
  EXPECT_THROW(node->get_parameter("i").as_string(), rclcpp::ParameterTypeException);
  // use_sim_time is always there.
  EXPECT_FALSE(node->get_parameter("use_sim_time").as_bool());
  context->shutdown("done");
}

TEST(Parameters, CommandLineFileAndOptionOverridesInOrder)
{
  // Three spellings of a node key are used: the wildcard, a full name in one key, and a name split
  // over nested maps. `label` stands under two keys that match /ns/over, and the later, more
  // specific one has to win. The block for other_node must reach neither node.
  TempFile yaml(
    "/**:\n"
    "  ros__parameters:\n"
    "    count: 3\n"
    "    label: from_all\n"
    "    gains: [1.0, 2.0]\n"
    "    empty: []\n"
    "/ns/over:\n"
    "  ros__parameters:\n"
    "    label: from_node_key\n"
    "    nested:\n"
    "      depth: 4\n"
    "deep:\n"
    "  ns:\n"
    "    over:\n"
    "      ros__parameters:\n"
    "        nested_key: 8\n"
    "other_node:\n"
    "  ros__parameters:\n"
    "    count: 99\n");
  // The -p rules name no node, so they apply to whichever node of this context declares them.
  // Their values are parsed as YAML: 0.25 becomes a double, true a bool and [a, b] a string array.
  auto context = context_with(
    {"--ros-args", "--params-file", yaml.path, "-p", "ratio:=0.25", "-p", "flag:=true", "-p",
     "names:=[a, b]"});
  auto options = on(context);
  options.append_parameter_override("from_options", 11);
  // The namespace is given without a slash and becomes /ns, so the full name is /ns/over. Without
  // that step the "/ns/over" key in the file would not match.
  auto node = std::make_shared<rclcpp::Node>("over", "ns", options);
  // The default 1 loses to the 3 under the wildcard; the 99 belongs to other_node and must not
  // show up.
  EXPECT_EQ(node->declare_parameter("count", 1), 3);
  EXPECT_EQ(node->declare_parameter("label", "none"), "from_node_key");
  EXPECT_EQ(node->declare_parameter("ratio", 0.5), 0.25);
  EXPECT_EQ(node->declare_parameter("flag", false), true);
  // Nested maps below ros__parameters are flattened with dots, so nested: {depth: 4} is declared
  // as "nested.depth".
  EXPECT_EQ(node->declare_parameter("nested.depth", 0), 4);
  EXPECT_EQ(
    node->declare_parameter("gains", std::vector<double>{}), (std::vector<double>{1.0, 2.0}));
  // An empty list in a file takes the declared array type.
  EXPECT_EQ(node->declare_parameter("empty", std::vector<int64_t>{5}), std::vector<int64_t>{});
  EXPECT_EQ(
    node->declare_parameter("names", std::vector<std::string>{}),
    (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(node->declare_parameter("from_options", 0), 11);
  auto deep_options = on(context);
  // This node has the same base name but the full name /deep/ns/over, which is what the nested
  // keys deep, ns and over spell. Matching by base name alone would mix up the two nodes.
  auto deep = std::make_shared<rclcpp::Node>("over", "/deep/ns", deep_options);
  EXPECT_EQ(deep->declare_parameter("nested_key", 0), 8);
  EXPECT_EQ(deep->declare_parameter("count", 1), 3);  // "/**" reaches it too
  EXPECT_EQ(node->get_parameter_overrides().count("count"), 1u);
  context->shutdown("done");
}

TEST(Parameters, RequiredAndWrongTypeAndReadOnly)
{
  // Both values are parsed as strings. That suits `needed`, but `rate` is declared as a double
  // below, which provokes the type error.
  auto context = context_with({"--ros-args", "-p", "needed:=/tmp/x", "-p", "rate:=fast"});
  auto node = std::make_shared<rclcpp::Node>("strict", on(context));
  EXPECT_EQ(node->declare_parameter<std::string>("needed"), "/tmp/x");
  // With neither a default nor an override, the template form has nothing to return, so it throws.
  EXPECT_THROW(
    node->declare_parameter<std::string>("absent"),
    rclcpp::exceptions::UninitializedStaticallyTypedParameterException);
  // The default 10.0 fixes the type as double. The override "fast" cannot take it, and the
  // declaration fails instead of quietly falling back to 10.0.
  EXPECT_THROW(
    node->declare_parameter("rate", 10.0), rclcpp::exceptions::InvalidParameterTypeException);
  rcl_interfaces::msg::ParameterDescriptor ro;
  ro.read_only = true;
  node->declare_parameter("fixed", 1, ro);
  // set_parameter reports a refusal in its result and does not throw here, so callers have to look
  // at `successful`. The stored value stays 1.
  EXPECT_FALSE(node->set_parameter(rclcpp::Parameter("fixed", 2)).successful);
  EXPECT_EQ(node->get_parameter("fixed").as_int(), 1);
  node->declare_parameter("mutable", 1);
  EXPECT_TRUE(node->set_parameter(rclcpp::Parameter("mutable", 2)).successful);
  // The integer default also fixed the type, so a string is refused later on. The value read next
  // is 2, the last one accepted.
  EXPECT_FALSE(node->set_parameter(rclcpp::Parameter("mutable", "two")).successful);
  EXPECT_EQ(node->get_parameter("mutable").as_int(), 2);
  context->shutdown("done");
}

// Declaring with a type but no default, reading with the wrong type, and
// undeclaring: the values and exception types rclcpp gives.
TEST(Parameters, TypedWithoutDefaultAndWrongTypeReads)
{
  auto context = context_with({"--ros-args", "-p", "given:=4", "-p", "text:=abc"});
  auto node = std::make_shared<rclcpp::Node>("typed_no_default", on(context));
  using rclcpp::exceptions::InvalidParameterTypeException;
  using rclcpp::exceptions::ParameterUninitializedException;

  // Declaring succeeds with no value; only reading it throws.
  const rclcpp::ParameterValue & v = node->declare_parameter("count", rclcpp::PARAMETER_INTEGER);
  // The type in the value is what is stored now, while the type in the descriptor, checked below,
  // is the one declared. They differ until a value is set.
  EXPECT_EQ(v.get_type(), rclcpp::PARAMETER_NOT_SET);
  EXPECT_TRUE(node->has_parameter("count"));
  EXPECT_THROW(node->get_parameter("count"), ParameterUninitializedException);
  rclcpp::Parameter p;
  // The overloads with an output argument return false for an unset parameter where the plain
  // getter throws. They also leave the output alone, which is why `n` starts at -1 and must still
  // be -1.
  EXPECT_FALSE(node->get_parameter("count", p));
  int64_t n = -1;
  EXPECT_FALSE(node->get_parameter("count", n));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(node->describe_parameter("count").type, rclcpp::PARAMETER_INTEGER);
  // It keeps its static type once set.
  EXPECT_FALSE(node->set_parameter(rclcpp::Parameter("count", "many")).successful);
  EXPECT_TRUE(node->set_parameter(rclcpp::Parameter("count", 9)).successful);
  EXPECT_EQ(node->get_parameter("count").as_int(), 9);
  // With an override the value is there at once.
  EXPECT_EQ(node->declare_parameter("given", rclcpp::PARAMETER_INTEGER).get<int64_t>(), 4);

  // The template form throws at declaration, and the parameter stays declared.
  EXPECT_THROW(
    node->declare_parameter<double>("gain"),
    rclcpp::exceptions::UninitializedStaticallyTypedParameterException);
  EXPECT_TRUE(node->has_parameter("gain"));
  // A handler for ParameterUninitializedException catches this failure too. A new name is needed
  // because "gain" is still declared, and declaring it again would fail for that reason instead.
  EXPECT_THROW(node->declare_parameter<double>("other_gain"), ParameterUninitializedException);

  rcl_interfaces::msg::ParameterDescriptor dynamic;
  dynamic.dynamic_typing = true;
  // A fixed type and dynamic typing contradict each other, so the combination is refused as a bad
  // argument. PARAMETER_NOT_SET as the declared type, tested next, is refused likewise because it
  // fixes no type.
  EXPECT_THROW(
    node->declare_parameter("dyn", rclcpp::PARAMETER_INTEGER, dynamic), std::invalid_argument);
  EXPECT_THROW(node->declare_parameter("unset", rclcpp::PARAMETER_NOT_SET), std::invalid_argument);
  EXPECT_THROW(
    node->declare_parameter("no_value", rclcpp::ParameterValue()), InvalidParameterTypeException);

  // Reading into a variable of another type.
  node->declare_parameter("text", "x");
  // Each read is wrapped in a callable so that one loop can run them all and name the one that
  // failed. `text` holds "abc" and `given` holds the integer 4, and neither is converted, not even
  // 4 to a double. The fallback of the or-form covers a missing value, not a wrong type.
  struct Read
  {
    const char * name;
    std::function<void()> read;
  };
  for (const Read & r : std::vector<Read>{
         {"int from string",
          [&] {
            int64_t i;
            node->get_parameter("text", i);
          }},
         {"double from int",
          [&] {
            double d;
            node->get_parameter("given", d);
          }},
         {"string from int",
          [&] {
            std::string s;
            node->get_parameter("given", s);
          }},
         {"or-form", [&] {
            int64_t i;
            node->get_parameter_or("text", i, int64_t{0});
          }}}) {
    EXPECT_THROW(r.read(), InvalidParameterTypeException) << r.name;
  }
  std::string text;
  EXPECT_TRUE(node->get_parameter("text", text));
  EXPECT_EQ(text, "abc");

  // Undeclaring: unknown, read-only and statically typed ones refuse.
  rcl_interfaces::msg::ParameterDescriptor ro;
  ro.read_only = true;
  node->declare_parameter("fixed", 1, ro);
  // Reuses the descriptor with dynamic typing. This is what lets "loose" be undeclared below,
  // while "text", whose type is fixed, refuses.
  node->declare_parameter("loose", rclcpp::ParameterValue(2), dynamic);
  EXPECT_THROW(
    node->undeclare_parameter("nothing"), rclcpp::exceptions::ParameterNotDeclaredException);
  EXPECT_THROW(node->undeclare_parameter("fixed"), rclcpp::exceptions::ParameterImmutableException);
  EXPECT_THROW(node->undeclare_parameter("text"), InvalidParameterTypeException);
  // A refused undeclare must leave the parameter in place.
  EXPECT_TRUE(node->has_parameter("text"));
  node->undeclare_parameter("loose");
  EXPECT_FALSE(node->has_parameter("loose"));
  context->shutdown("done");
}

// Reading by prefix into a map of one type, and ranges applied to the
// value a parameter starts with.
TEST(Parameters, PrefixReadsOfAnotherTypeAndRangesAtDeclaration)
{
  // 12 lies outside the range 0 to 10 declared below. 0.3 lies inside 0 to 1 but is not an exact
  // multiple of the step 0.1 in binary floating point.
  auto context = context_with({"--ros-args", "-p", "limited:=12", "-p", "stepped:=0.3"});
  auto node = std::make_shared<rclcpp::Node>("prefixed", on(context));
  node->declare_parameter("gains.left", 1.5);
  node->declare_parameter("gains.right", 2.5);
  std::map<std::string, double> gains;
  EXPECT_TRUE(node->get_parameters("gains", gains));
  // The keys come back without the prefix and its dot: "gains.left" is stored under "left".
  EXPECT_EQ((std::map<std::string, double>{{"left", 1.5}, {"right", 2.5}}), gains);
  node->declare_parameter("mixed.a", 1.0);
  node->declare_parameter("mixed.b", "text");
  std::map<std::string, double> mixed;
  // One entry of another type makes the whole read throw; the entries that would fit are not
  // returned on their own.
  EXPECT_THROW(
    node->get_parameters("mixed", mixed), rclcpp::exceptions::InvalidParameterTypeException);
  EXPECT_THROW(
    node->get_parameter("mixed.b").get_value<double>(),
    rclcpp::exceptions::InvalidParameterTypeException);

  rcl_interfaces::msg::ParameterDescriptor ints;
  // The range field is a sequence holding at most one element, and an empty one means no limit. It
  // has to be resized before element 0 can be written.
  ints.integer_range.resize(1);
  ints.integer_range[0].from_value = 0;
  ints.integer_range[0].to_value = 10;
  // A try block is used so that the message can be compared as well as the type. The default 5
  // would pass the range, so the exception shows that the override 12 is what gets checked.
  try {
    node->declare_parameter("limited", 5, ints);
    ADD_FAILURE() << "an override out of range was accepted";
  } catch (const rclcpp::exceptions::InvalidParameterValueException & e) {
    EXPECT_STREQ(
      "parameter 'limited' could not be set: Parameter {limited} doesn't comply with integer "
      "range.",
      e.what());
  }
  // A value rejected by its range leaves nothing declared. That differs from the template form
  // without a value, after which the name stays declared.
  EXPECT_FALSE(node->has_parameter("limited"));
  rcl_interfaces::msg::ParameterDescriptor steps;
  steps.floating_point_range.resize(1);
  steps.floating_point_range[0].from_value = 0.0;
  steps.floating_point_range[0].to_value = 1.0;
  // In doubles 0.3 / 0.1 gives 2.9999999999999996 and not 3, so a strict test for a whole number
  // of steps would reject this override.
  steps.floating_point_range[0].step = 0.1;
  // 0.3 is three steps of 0.1 within rounding.
  EXPECT_EQ(0.3, node->declare_parameter("stepped", 0.5, steps));
  context->shutdown("done");
}

TEST(Parameters, ListingDescribingAndPrinting)
{
  auto context = context_with({});
  auto node = std::make_shared<rclcpp::Node>("lister", "/robot", on(context));
  EXPECT_EQ(node->get_effective_namespace(), "/robot");
  node->declare_parameter("a", 1);
  // The names are chosen for the prefix "arm": "arm.gain" and "arm.left.gain" lie below it, while
  // "arms" merely begins with the same letters and must not be listed with them.
  node->declare_parameter("arm.gain", 2.0);
  node->declare_parameter("arm.left.gain", 3.0);
  node->declare_parameter("arms", "x");
  using Names = std::vector<std::string>;
  struct Case
  {
    Names prefixes;
    uint64_t depth;
    Names names;
    Names prefixes_out;
  };
  // Depth 0 means no limit; otherwise a name is listed when it has fewer separators than the
  // depth. For prefix "arm" and depth 2, "arm.gain" has one dot and is listed, "arm.left.gain" has
  // two and is not. A name equal to the prefix matches too, as "arms" does. The vectors are
  // compared in order, so the listing must come out sorted.
  for (const Case & c : std::vector<Case>{
         {{}, 0, {"a", "arm.gain", "arm.left.gain", "arms", "use_sim_time"}, {"arm", "arm.left"}},
         {{}, 1, {"a", "arms", "use_sim_time"}, {}},
         {{"arm"}, 0, {"arm.gain", "arm.left.gain"}, {"arm", "arm.left"}},
         // The depth below a prefix counts the separator after it.
         {{"arm"}, 2, {"arm.gain"}, {"arm"}},
         {{"arms"}, 1, {"arms"}, {}},
         {{"none"}, 0, {}, {}}}) {
    const auto r = node->list_parameters(c.prefixes, c.depth);
    EXPECT_EQ(r.names, c.names) << c.prefixes.size() << " " << c.depth;
    EXPECT_EQ(r.prefixes, c.prefixes_out) << c.prefixes.size() << " " << c.depth;
  }
  // An undeclared name yields PARAMETER_NOT_SET in its position here, whereas describe_parameters
  // throws for it.
  EXPECT_EQ(
    node->get_parameter_types({"a", "arms", "missing"}),
    (std::vector<uint8_t>{
      rclcpp::PARAMETER_INTEGER, rclcpp::PARAMETER_STRING, rclcpp::PARAMETER_NOT_SET}));
  const auto d = node->describe_parameters({"a", "arm.gain"});
  // Asserted, not just expected, because d[1] is read next.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].name, "arm.gain");
  EXPECT_EQ(d[1].type, rclcpp::PARAMETER_DOUBLE);
  EXPECT_THROW(
    node->describe_parameters({"missing"}), rclcpp::exceptions::ParameterNotDeclaredException);

  std::ostringstream os;
  // One parameter prints as a single object with its value in quotes whatever its type. A vector
  // puts another pair of braces around its comma-separated elements.
  os << rclcpp::Parameter("a", 5) << " "
     << std::vector<rclcpp::Parameter>{rclcpp::Parameter("b", true), rclcpp::Parameter("s", "t")};
  EXPECT_EQ(
    os.str(),
    "{\"name\": \"a\", \"type\": \"integer\", \"value\": \"5\"} "
    "{{\"name\": \"b\", \"type\": \"bool\", \"value\": \"true\"}, "
    "{\"name\": \"s\", \"type\": \"string\", \"value\": \"t\"}}");
  context->shutdown("done");
}

TEST(Parameters, MalformedCommandLineIsRejected)
{
  // One context serves all three attempts. A failed init must not count as initialised, or the
  // next call would fail for that reason instead of for its own arguments. None succeeds, so there
  // is nothing to shut down.
  auto context = std::make_shared<rclcpp::Context>();
  const char * bad_flag[] = {"prog", "--ros-args", "--no-such-flag"};
  EXPECT_THROW(context->init(3, bad_flag), rclcpp::exceptions::UnknownROSArgsError);
  const char * bad_rule[] = {"prog", "--ros-args", "-p", "novalue"};
  EXPECT_THROW(context->init(4, bad_rule), rclcpp::exceptions::UnknownROSArgsError);
  const char * bad_file[] = {"prog", "--ros-args", "--params-file", "/nonexistent/params.yaml"};
  EXPECT_THROW(context->init(4, bad_file), std::runtime_error);
}

TEST(Names, ResolutionRemappingAndNodeRenaming)
{
  // The namespace and topic rules hold for all nodes of the context. The `renamed:` prefix limits
  // the __node rule to the node of that name, so "base" below keeps its name.
  auto context = context_with(
    {"--ros-args", "-r", "__ns:=/robot", "-r", "chatter:=talk", "-r", "renamed:__node:=other", "-r",
     "/abs:=/moved"});
  auto node = std::make_shared<rclcpp::Node>("base", on(context));
  EXPECT_STREQ(node->get_namespace(), "/robot");
  EXPECT_STREQ(node->get_fully_qualified_name(), "/robot/base");
  auto base = node->get_node_base_interface();
  struct Case
  {
    const char * in;
    const char * out;
  };
  // Names are expanded to full form before the rules are applied. "chatter" becomes
  // /robot/chatter, which the rule, expanded the same way, turns into /robot/talk. "/abs" is
  // absolute and matches its rule directly. "~" stands for the node's full name and {node} for its
  // base name.
  for (const Case & c : std::vector<Case>{
         {"x", "/robot/x"},
         {"/x", "/x"},
         {"~/x", "/robot/base/x"},
         {"~", "/robot/base"},
         {"chatter", "/robot/talk"},
         {"/abs", "/moved"},
         {"{node}/state", "/robot/base/state"}}) {
    EXPECT_EQ(base->resolve_topic_or_service_name(c.in, false), c.out) << c.in;
  }
  auto renamed = std::make_shared<rclcpp::Node>("renamed", on(context));
  EXPECT_STREQ(renamed->get_name(), "other");
  // Node options' own arguments come first; global ones can be ignored.
  auto options = on(context);
  options.arguments({"--ros-args", "-r", "__node:=local", "-r", "__ns:=/mine"});
  options.use_global_arguments(false);
  auto local = std::make_shared<rclcpp::Node>("base", options);
  EXPECT_STREQ(local->get_fully_qualified_name(), "/mine/local");
  // The global chatter rule is ignored for this node, so the name is merely expanded into its own
  // namespace and does not become /mine/talk.
  EXPECT_EQ(
    local->get_node_base_interface()->resolve_topic_or_service_name("chatter", false),
    "/mine/chatter");
  context->shutdown("done");
}

TEST(Names, ExpandTopicOrServiceName)
{
  struct Case
  {
    const char * name;
    const char * node;
    const char * ns;
    bool service;
    const char * out;
  };
  // This function needs no node or context and applies no remapping. The root namespace must not
  // give a doubled slash, hence /chatter. "{node}/state" turns into the relative talker/state and
  // then gets the namespace, while "{ns}/x" is absolute after substitution and gets none.
  for (const Case & c : std::vector<Case>{
         {"chatter", "talker", "/", false, "/chatter"},
         {"chatter", "talker", "/ns", false, "/ns/chatter"},
         {"/chatter", "talker", "/ns", false, "/chatter"},
         {"~/chatter", "talker", "/ns", false, "/ns/talker/chatter"},
         {"~", "talker", "/ns", true, "/ns/talker"},
         {"{node}/state", "talker", "/ns", false, "/ns/talker/state"},
         {"{ns}/x", "talker", "/ns", true, "/ns/x"}}) {
    EXPECT_EQ(rclcpp::expand_topic_or_service_name(c.name, c.node, c.ns, c.service), c.out)
      << c.name << " " << c.ns;
  }
  using namespace rclcpp::exceptions;
  // Each call has one faulty part and otherwise valid ones, so the exception type tells which
  // argument was rejected.
  EXPECT_THROW(rclcpp::expand_topic_or_service_name("x", "bad-node", "/"), InvalidNodeNameError);
  EXPECT_THROW(
    rclcpp::expand_topic_or_service_name("x", "node", "relative"), InvalidNamespaceError);
  EXPECT_THROW(rclcpp::expand_topic_or_service_name("a b", "node", "/"), InvalidTopicNameError);
  // The last argument marks a service name. The same bad text then raises the service exception
  // instead of the topic one.
  EXPECT_THROW(
    rclcpp::expand_topic_or_service_name("a b", "node", "/", true), InvalidServiceNameError);
  EXPECT_THROW(rclcpp::expand_topic_or_service_name("{bad}", "node", "/"), InvalidTopicNameError);
}

TEST(Names, InvalidNamesThrow)
{
  auto context = context_with({});
  EXPECT_THROW(rclcpp::Node("bad-name", on(context)), rclcpp::exceptions::InvalidNodeNameError);
  EXPECT_THROW(rclcpp::Node("1st", on(context)), rclcpp::exceptions::InvalidNodeNameError);
  EXPECT_THROW(rclcpp::Node("ok", "/a//b", on(context)), rclcpp::exceptions::InvalidNamespaceError);
  EXPECT_THROW(rclcpp::Node("ok", "/a b", on(context)), rclcpp::exceptions::InvalidNamespaceError);
  // A node adds the missing slash to a relative namespace, while expand_topic_or_service_name
  // refuses one.
  rclcpp::Node node("fine", "relative_ns", on(context));
  EXPECT_STREQ(node.get_namespace(), "/relative_ns");
  auto base = node.get_node_base_interface();
  // In order: a space, an empty part between slashes, a leading digit, a trailing slash, a tilde
  // without a slash after it, and the empty name.
  for (const char * bad : {"a b", "x//y", "1abc", "trailing/", "~x", ""}) {
    EXPECT_THROW(
      base->resolve_topic_or_service_name(bad, false), rclcpp::exceptions::InvalidTopicNameError)
      << bad;
  }
  EXPECT_THROW(
    base->resolve_topic_or_service_name("bad svc", true),
    rclcpp::exceptions::InvalidServiceNameError);
  context->shutdown("done");
}
