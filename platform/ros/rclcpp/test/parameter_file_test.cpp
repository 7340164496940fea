// The parameter file reader shared by `--params-file` and `ros2 param load`:
// how scalars are typed, how repeated node keys apply, the bounds on what a
// small file may expand to, and node key matching.
#include <cmath>
#include <string>
#include <vector>

#include "rclcpp/detail/parameter_file.hpp"
#include "test_support.hpp"

namespace
{

using rclcpp::ParameterValue;
using rclcpp::detail::node_pattern_matches;
using rclcpp::detail::read_parameter_file;
using rclcpp_test::TempFile;

ParameterValue value_of(const std::string & yaml_value)
{
  TempFile file("/n:\n  ros__parameters:\n    v: " + yaml_value + "\n");
  const auto read = read_parameter_file(file.path);
  EXPECT_EQ(read.entries.size(), 1u) << yaml_value;
  return read.entries.empty() ? ParameterValue() : read.entries[0].value;
}

std::string refusal_of(const std::string & text)
{
  TempFile file(text);
  try {
    read_parameter_file(file.path);
  } catch (const std::runtime_error & e) {
    return e.what();
  }
  return "";
}

// Nested aliases of maps: `width` aliases per level, `levels` levels deep,
// `width`^`levels` parameters from a file of a few hundred bytes.
std::string alias_bomb(int levels, int width = 10)
{
  std::string text = "l0: &l0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9, j: 10}\n";
  for (int level = 1; level <= levels; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {";
    for (int k = 0; k < width; ++k) {
      text += (k ? ", " : "") + std::string(1, static_cast<char>('a' + k)) + ": " + prev;
    }
    text += "}\n";
  }
  return "/n:\n  ros__parameters:\n    bomb:\n" + [&] {
    std::string indented;
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      indented += "      " + text.substr(at, end - at + 1);
      at = end + 1;
    }
    return indented;
  }();
}

std::string stars(int n)
{
  std::string s;
  for (int i = 0; i < n; ++i) { s += "/**"; }
  return s;
}

}  // namespace

// Plain scalars as a node types them at start (C's number parsing after the
// YAML 1.1 booleans), quoted and tagged ones as text.
TEST(ParameterFile, ScalarsAreTypedAsANodeReadsThem)
{
  struct Case
  {
    const char * yaml;
    ParameterValue expected;
  };
  const Case cases[] = {
    {"0x1F", ParameterValue(int64_t{31})},
    {"017", ParameterValue(int64_t{15})},
    {"008", ParameterValue(8.0)},
    {"1e3", ParameterValue(1000.0)},
    {"-0x10", ParameterValue(int64_t{-16})},
    {"+5", ParameterValue(int64_t{5})},
    {"42", ParameterValue(int64_t{42})},
    {"2.5", ParameterValue(2.5)},
    {"99999999999999999999", ParameterValue(1e20)},  // beyond int64: a double
    {"1_000", ParameterValue(std::string("1_000"))},
    {"0b101", ParameterValue(std::string("0b101"))},
    {"'017'", ParameterValue(std::string("017"))},
    {"\"0x1F\"", ParameterValue(std::string("0x1F"))},
    {"!!str 5", ParameterValue(std::string("5"))},
    {"yes", ParameterValue(true)},
    {"Off", ParameterValue(false)},
    {"y", ParameterValue(std::string("y"))},
    {"text", ParameterValue(std::string("text"))},
    {"-.inf", ParameterValue(-HUGE_VAL)},
    {"[0x10, 017]", ParameterValue(std::vector<int64_t>{16, 15})},
    {"[1, 2.5]", ParameterValue(std::vector<double>{1.0, 2.5})},
    {"[true, no]", ParameterValue(std::vector<bool>{true, false})},
    {"[a, '1']", ParameterValue(std::vector<std::string>{"a", "1"})},
    {"[]", ParameterValue(std::vector<std::string>{})},
  };
  for (const auto & c : cases) { EXPECT_EQ(value_of(c.yaml), c.expected) << c.yaml; }
  EXPECT_TRUE(std::isnan(value_of(".nan").get<double>()));
}

// A node key given twice applies both entries in file order (the later value
// wins where both set one); the key is listed once.
TEST(ParameterFile, RepeatedNodeKeyAppliesBothInOrder)
{
  TempFile file(
    "/n:\n  ros__parameters:\n    a: 1\n    b: 1\n"
    "/**:\n  ros__parameters:\n    c: 3\n"
    "n:\n  ros__parameters:\n    a: 2\n");
  const auto read = read_parameter_file(file.path);
  EXPECT_EQ(read.node_keys, (std::vector<std::string>{"/n", "/**"}));
  std::vector<std::string> seen;
  for (const auto & e : read.entries) {
    seen.push_back(e.node_pattern + " " + e.name + "=" + std::to_string(e.value.get<int64_t>()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/n a=1", "/n b=1", "/** c=3", "/n a=2"}));
}

TEST(ParameterFile, HostileFilesAreRefusedWithinBounds)
{
  struct Case
  {
    const char * name;
    std::string text;
    std::string refusal;  // "" when the file is read
  };
  std::string many_aliases = "/n:\n  ros__parameters:\n    s: &s 1\n    list: [";
  for (int i = 0; i < 1025; ++i) { many_aliases += (i ? ", *s" : "*s"); }
  many_aliases += "]\n";
  std::string deep = "/n:\n  ros__parameters:\n";
  for (int i = 0; i < 70; ++i) { deep += std::string(6 + 2 * i, ' ') + "k:\n"; }
  deep += std::string(6 + 2 * 70, ' ') + "v: 1\n";
  // An alias chain deeper than its text: each level holds the one before.
  std::string chain = "/n:\n  ros__parameters:\n    c0: &c0 {v: 1}\n";
  for (int i = 1; i < 80; ++i) {
    chain += "    c" + std::to_string(i) + ": &c" + std::to_string(i) + " {n: *c" +
             std::to_string(i - 1) + "}\n";
  }
  // Thousands of parameters, as a large real file has.
  std::string large = "/n:\n  ros__parameters:\n";
  for (int i = 0; i < 5000; ++i) { large += "    p" + std::to_string(i) + ": [1.0, 2.0, 3.0]\n"; }
  const Case cases[] = {
    {"10^5 parameters through aliases", alias_bomb(4), ""},
    {"10^7 parameters through aliases", alias_bomb(6), "expands to more than 500000 YAML nodes"},
    {"10^9 parameters through aliases", alias_bomb(8), "expands to more than 500000 YAML nodes"},
    {"1025 aliases", many_aliases, "more than 1024 aliases"},
    {"70 nested maps", deep, "nests deeper than 64 levels"},
    {"an alias chain 80 deep", chain, "nests deeper than 64 levels"},
    {"a self-referencing alias", "/n:\n  ros__parameters:\n    a: &a {b: *a}\n",
     "an alias to a node that contains it"},
    // Keys past 1024 bytes need the explicit form.
    {"a node key of 5000 bytes",
     "? /" + std::string(5000, 'n') + "\n:\n  ros__parameters:\n    a: 1\n",
     "node key of more than 4096 bytes"},
    {"a node key of 1.2 MB of '**'",
     "? " + stars(400000) + "/no_such_node\n:\n  ros__parameters:\n    a: 1\n",
     "node key of more than 4096 bytes"},
    {"a node key of 1000 '**'", "? " + stars(1000) + "/n\n:\n  ros__parameters:\n    a: 1\n", ""},
    {"5000 parameters", large, ""},
    // The YAML parser's events never end after a NUL byte.
    {"a NUL byte", std::string("/n:\n  ros__parameters:\n    a: 1\0b", 33), "contains a NUL byte"},
  };
  for (const auto & c : cases) {
    const std::string refusal = refusal_of(c.text);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "") << c.name;
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.name << ": " << refusal;
      EXPECT_NE(refusal.find("/tmp/rclcpp_params_"), std::string::npos) << refusal;
    }
  }
}

TEST(ParameterFile, NodeKeysMatchTokenWise)
{
  struct Case
  {
    std::string pattern;
    std::string node;
    bool matches;
  };
  const std::string many_stars = stars(1000);
  std::string alternating;
  for (int i = 0; i < 500; ++i) { alternating += "/**/a"; }
  const std::vector<Case> cases = {
    {"/**", "/n", true},
    {"/**", "/ns/deep/n", true},
    {"/*", "/n", true},
    {"/*", "/ns/n", false},
    {"/ns/*", "/ns/n", true},
    {"/**/n", "/n", true},
    {"/**/n", "/a/b/n", true},
    {"/**/n", "/a/b/m", false},
    {"/a/**/b/*", "/a/x/b/y", true},
    {"/a/**/b/*", "/a/b/y", true},
    {"/a/**/b/*", "/a/b", false},
    {"/**/**/**/n", "/a/n", true},
    {"/n", "/n", true},
    {"/n", "/ns/n", false},
    {many_stars + "/no_such_node", "/ns/n", false},
    {many_stars + "/n", "/ns/n", true},
    {alternating, "/a/a/a", false},
    {alternating, "/" + std::string(1000, 'x'), false},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(node_pattern_matches(c.pattern, c.node), c.matches)
      << c.pattern.substr(0, 40) << " " << c.node;
  }
}
