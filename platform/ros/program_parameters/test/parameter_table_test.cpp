// The parameter table a program declares from and prints as its --help.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include <rclcpp/rclcpp.hpp>

#include "program_parameters/parameter_table.hpp"

namespace
{

using program_parameters::ParameterTable;

// Gives each test a context of its own instead of the global one, so that nodes and shutdowns of
// one test do not carry over into the next.
class ParameterTableTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Just the program name: no parameter overrides can slip in from a command line.
    const char * argv[] = {"prog"};
    context_ = std::make_shared<rclcpp::Context>();
    context_->init(1, argv);
  }
  void TearDown() override { context_->shutdown("test done"); }

  // Takes the options by value, so a test's overrides are kept and the caller's object stays
  // unchanged. Nodes have to be made here to land in context_, since the global context is not
  // initialised by this fixture.
  std::shared_ptr<rclcpp::Node> node(rclcpp::NodeOptions options = {})
  {
    options.context(context_);
    return std::make_shared<rclcpp::Node>("table_test", options);
  }

  rclcpp::Context::SharedPtr context_;
};

// Holds one entry of each kind: fixed defaults, a required one, a computed one, a placeholder and
// a settable one. The closing settable() applies to "bag" alone, as the entry added last. The help
// test below depends on this order and on the widths of these names.
ParameterTable sample_table()
{
  ParameterTable t;
  t.add("rate_hz", 250.0, "control rate")
    .add("names", std::vector<std::string>{"left", "right"})
    .add("count", 4)
    .add_required("robot_ip", rclcpp::PARAMETER_STRING, "address of the robot controller")
    .add_computed("home", rclcpp::PARAMETER_DOUBLE_ARRAY, "from the robot profile")
    .add_computed("<joint>.max_velocity", rclcpp::PARAMETER_DOUBLE, "from the velocity limits file")
    .add("bag", "").settable();
  return t;
}

TEST_F(ParameterTableTest, DeclaresWithTheTableDefaultsAndDescriptors)
{
  const ParameterTable t = sample_table();
  rclcpp::NodeOptions options;
  // Overrides have to be in the options before the node is made. "count" has a default of 4 to
  // beat, while "robot_ip" has none and could not be declared without its override.
  options.append_parameter_override("count", 9).append_parameter_override("robot_ip", "10.0.0.2");
  auto n = node(options);
  EXPECT_DOUBLE_EQ(t.declare<double>(*n, "rate_hz"), 250.0);
  EXPECT_EQ(t.declare<std::vector<std::string>>(*n, "names"), (std::vector<std::string>{"left", "right"}));
  EXPECT_EQ(t.declare<int64_t>(*n, "count"), 9);  // a given value beats the default
  EXPECT_EQ(t.declare<std::string>(*n, "robot_ip"), "10.0.0.2");
  EXPECT_EQ(t.declare<std::string>(*n, "bag"), "");

  // Reads the descriptor back from the node, which shows that the flag and text of the table's
  // entry got there.
  const auto rate = n->describe_parameter("rate_hz");
  EXPECT_TRUE(rate.read_only);
  EXPECT_EQ(rate.description, "control rate");
  // The override above could set a read-only parameter at declaration, but a set on the running
  // node is refused.
  EXPECT_FALSE(n->set_parameter(rclcpp::Parameter("rate_hz", 10.0)).successful);
  EXPECT_FALSE(n->describe_parameter("bag").read_only);
  EXPECT_TRUE(n->set_parameter(rclcpp::Parameter("bag", "/data/run1")).successful);
}

TEST_F(ParameterTableTest, ComputedDefaultsAndPlaceholders)
{
  const ParameterTable t = sample_table();
  auto n = node();
  // The default is passed by the caller because the table holds none for "home"; the last argument
  // is left out, so the entry is looked up under the same name.
  EXPECT_EQ(
    t.declare<std::vector<double>>(*n, "home", std::vector<double>{0.1, 0.2}),
    (std::vector<double>{0.1, 0.2}));
  // The real joint name is declared, while type and description come from the placeholder row.
  EXPECT_DOUBLE_EQ(t.declare<double>(*n, "l1.max_velocity", 1.5, "<joint>.max_velocity"), 1.5);
  EXPECT_EQ(n->describe_parameter("l1.max_velocity").description, "from the velocity limits file");
}

// Declaring what the table does not say is a programming error, caught the first time the
// program starts, not a silent drift between --help and the node.
TEST_F(ParameterTableTest, RefusesWhatTheTableDoesNotSay)
{
  const ParameterTable t = sample_table();
  auto n = node();
  // Fails in the lookup, before the node is asked for anything.
  EXPECT_THROW(t.declare(*n, "not_listed"), std::logic_error);
  // "home" is listed as a list of doubles, so the integer 3 fails the type comparison.
  EXPECT_THROW(t.declare(*n, "home", rclcpp::ParameterValue(3)), std::logic_error);
  // The name looked up is the last argument, and the table has no "<joint>.speed" row; the type
  // never comes into it.
  EXPECT_THROW(t.declare(*n, "l1.speed", rclcpp::ParameterValue(1.0), "<joint>.speed"), std::logic_error);
  // Listed and required, but this node was made without overrides, so there is no value to return.
  EXPECT_THROW(t.declare(*n, "robot_ip"), rclcpp::exceptions::ParameterUninitializedException);
  EXPECT_THROW(ParameterTable().settable(), std::logic_error);
}

// The member initialisers are the single source of the defaults that the test below expects in the
// table.
struct Settings
{
  double rate_hz = 250.0;
  int count = 4;
  std::vector<std::string> names{"left", "right"};
};

TEST(ParameterTableSettings, TakesEachDefaultFromADefaultMadeStruct)
{
  ParameterTable t;
  // Fields without a third value take the empty description that SettingField gives them.
  t.add_settings(std::vector<program_parameters::SettingField<Settings>>{
    {"rate_hz", &Settings::rate_hz, "control rate"},
    {"count", &Settings::count},
    {"names", &Settings::names}});
  // An ASSERT, so that a wrong number of entries stops the test before the lookups by name.
  ASSERT_EQ(t.entries().size(), 3u);
  EXPECT_EQ(t.entry("rate_hz").default_value, rclcpp::ParameterValue(250.0));
  EXPECT_EQ(t.entry("rate_hz").description, "control rate");
  // The int member is stored as a 64-bit integer, hence the comparison with int64_t and the
  // integer type below.
  EXPECT_EQ(t.entry("count").default_value, rclcpp::ParameterValue(int64_t{4}));
  EXPECT_EQ(t.entry("count").type, rclcpp::PARAMETER_INTEGER);
  EXPECT_EQ(
    t.entry("names").default_value, rclcpp::ParameterValue(std::vector<std::string>{"left", "right"}));
}

TEST(ParameterTableHelp, ListsEveryParameterWithItsDefault)
{
  std::ostringstream out;
  sample_table().print_help(out, "railyard", "The joint command multiplexer.");
  const std::string text = out.str();
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the usage line.
  EXPECT_EQ(text.rfind("Usage: railyard [--help] [--ros-args", 0), 0u) << text;
  EXPECT_NE(text.find("The joint command multiplexer."), std::string::npos);
  // Compared as one block, which pins the order of the rows as well as the columns. The longest
  // name has 20 characters and the longest type 8, so defaults and descriptions start after 34
  // characters.
  const std::string rows =
    "  rate_hz               double    250.0\n"
    "                                  control rate\n"
    "  names                 string[]  [\"left\", \"right\"]\n"
    "  count                 integer   4\n"
    "  robot_ip              string    (required)\n"
    "                                  address of the robot controller\n"
    "  home                  double[]  (computed at start)\n"
    "                                  from the robot profile\n"
    "  <joint>.max_velocity  double    (computed at start)\n"
    "                                  from the velocity limits file\n"
    "  bag                   string    \"\"  [settable]\n";
  EXPECT_NE(text.find(rows), std::string::npos) << text;
}

TEST(ParameterTableHelp, ValuesAreWrittenAsAParameterFileReadsThem)
{
  // Each value is paired with its exact text. The string 12 keeps its quotes so that it does not
  // read back as an integer, 2.0 keeps its point, and 1.0 / 3.0 shows the shortest digits that
  // give the same double.
  const std::vector<std::pair<rclcpp::ParameterValue, std::string>> cases = {
    {true, "true"},
    {int64_t{-3}, "-3"},
    {2.0, "2.0"},
    {0.1, "0.1"},
    {1e-9, "1e-09"},
    {250.0, "250.0"},
    {-1e20, "-1e+20"},
    {1.0 / 3.0, "0.3333333333333333"},
    {std::string("a \"q\" \\"), "\"a \\\"q\\\" \\\\\""},
    {std::string("12"), "\"12\""},
    {std::vector<int64_t>{}, "[]"},
    {std::vector<double>{0.5, 3.0}, "[0.5, 3.0]"},
    {std::vector<bool>{true, false}, "[true, false]"},
    {rclcpp::ParameterValue(), "~"},
  };
  for (const auto & [value, text] : cases) {
    EXPECT_EQ(program_parameters::yaml_text(value), text);
  }
}

TEST(ParameterTableHelp, HelpIsAskedBeforeTheRosArguments)
{
  // Covers both spellings, an unknown argument before the request, a request after --ros-args,
  // which does not count, and "--helpful", which shows that the whole argument is compared.
  const std::vector<std::pair<std::vector<const char *>, bool>> cases = {
    {{"prog", "--help"}, true},
    {{"prog", "-h"}, true},
    {{"prog", "--other", "--help"}, true},
    {{"prog"}, false},
    {{"prog", "--ros-args", "-p", "x:=1"}, false},
    {{"prog", "--ros-args", "--help"}, false},
    {{"prog", "--helpful"}, false},
  };
  for (const auto & [args, expected] : cases) {
    // The vectors have no null pointer at the end as a real argv has; help_requested stops at argc
    // and does not look for one.
    EXPECT_EQ(
      program_parameters::help_requested(static_cast<int>(args.size()), args.data()), expected)
      << args.back();
  }
}

}  // namespace
