/*
 * Converts between text, YAML and parameter values for the param verbs. Typed text goes through
 * the YAML parser, and its scalars are then typed by YAML 1.1 rules here before becoming a
 * ParameterValue. In the other direction values are printed in Python's style, or gathered into a
 * tree by their dotted names and written as YAML. The writer uses the same number parsers as the
 * reader to decide which strings need quotes, so a change to those rules affects both directions.
 * Parameter files are read by rclcpp, and only the choice and order of entries is made here.
 */
#include "cli/param_values.hpp"
#include "interfaces/dynamic_message.hpp"
#include "rclcpp/detail/parameter_file.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace ros2cli
{

namespace
{

using rclcpp::ParameterValue;

// ---- YAML 1.1 scalars, as a Python YAML loader types them ----

struct Scalar
{
  // The kind decides which of the fields below is meaningful. resolve_plain() fills `s` with the
  // source text for each kind, so a non-empty `s` doesn't imply a string.
  enum Kind { Null, Bool, Int, Float, Str };
  explicit Scalar(Kind k) : kind(k) {}
  Kind kind;
  bool b = false;
  int64_t i = 0;
  double d = 0.0;
  std::string s;
};

// YAML 1.1 lets digits be grouped, as in "1_000", where the C parsers would stop at the
// underscore.
std::string without_underscores(std::string s)
{
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  return s;
}

// The regex decides the form, then sign and prefix are stripped to find the base: "-0x1F" becomes
// "1F" in base 16 and gives -31, "017" is octal and gives 15. "089" fits no form and is no
// integer. `out` is written only on success.
bool parse_int(const std::string & text, int64_t & out)
{
  static const std::regex re(
    "[-+]?0b[01_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+");
  if (!std::regex_match(text, re)) { return false; }
  std::string t = without_underscores(text);
  bool negative = false;
  if (t[0] == '-' || t[0] == '+') {
    negative = t[0] == '-';
    t = t.substr(1);
  }
  int base = 10;
  if (t.size() > 1 && t[0] == '0') {
    if (t[1] == 'b') {
      base = 2;
      t = t.substr(2);
    } else if (t[1] == 'x') {
      base = 16;
      t = t.substr(2);
    } else {
      base = 8;
    }
  }
  // strtoull sets errno on overflow but doesn't clear it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  char * end = nullptr;
  const unsigned long long v = std::strtoull(t.c_str(), &end, base);
  // The negative side reaches one further, so that the smallest int64_t is accepted. A number past
  // the limit is refused, and as parse_float() demands a dot, it ends up as a string.
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (errno != 0 || *end != '\0' || v > limit) { return false; }
  // Negating while still unsigned avoids signed overflow for 9223372036854775808, which has no
  // positive int64_t.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Needs a dot, and a sign in any exponent: "1.5e+3" is a float, while "1e3" and "1.5e3" are not
// and stay strings. Infinity and NaN are taken only in their dotted spellings.
bool parse_float(const std::string & text, double & out)
{
  static const std::regex re(
    "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?");
  static const std::regex inf("[-+]?\\.(?:inf|Inf|INF)");
  static const std::regex nan("\\.(?:nan|NaN|NAN)");
  if (std::regex_match(text, inf)) {
    out = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (std::regex_match(text, nan)) {
    out = std::nan("");
    return true;
  }
  if (!std::regex_match(text, re)) { return false; }
  out = std::strtod(without_underscores(text).c_str(), nullptr);
  return true;
}

// Tries null, boolean, integer, float in that order and falls back to string. The trailing empty
// alternative in null_re makes empty text null. The words are matched whole, so "no" is false but
// "none" is a string.
Scalar resolve_plain(const std::string & text)
{
  static const std::regex null_re("~|null|Null|NULL|");
  static const std::regex true_re("yes|Yes|YES|true|True|TRUE|on|On|ON");
  static const std::regex false_re("no|No|NO|false|False|FALSE|off|Off|OFF");
  Scalar s(Scalar::Str);
  s.s = text;
  if (std::regex_match(text, null_re)) {
    s.kind = Scalar::Null;
  } else if (std::regex_match(text, true_re) || std::regex_match(text, false_re)) {
    s.kind = Scalar::Bool;
    s.b = std::regex_match(text, true_re);
  } else if (parse_int(text, s.i)) {
    s.kind = Scalar::Int;
  } else if (parse_float(text, s.d)) {
    s.kind = Scalar::Float;
  }
  return s;
}

// yaml-cpp gives quoted scalars the tag "!", so '5' in quotes stays a string while a plain 5
// becomes an integer.
Scalar resolve(const YAML::Node & node)
{
  if (node.Tag() == "!") {
    Scalar s(Scalar::Str);
    s.s = node.Scalar();
    return s;
  }
  return resolve_plain(node.Scalar());
}

// A sequence of one kind becomes that array (integers count as booleans'
// kin, as Python's bool is an int); nullopt for anything else.
std::optional<ParameterValue> array_of(const YAML::Node & seq)
{
  std::vector<Scalar> items;
  for (const auto & item : seq) {
    if (!item.IsScalar()) { return std::nullopt; }
    items.push_back(resolve(item));
  }
  auto all = [&](auto pred) { return std::all_of(items.begin(), items.end(), pred); };
  // all_of is true for an empty list, so "[]" becomes an empty boolean array. This test must
  // precede the next one, which would accept pure booleans too and turn them into integers.
  if (all([](const Scalar & s) { return s.kind == Scalar::Bool; })) {
    std::vector<bool> v;
    for (const auto & s : items) { v.push_back(s.b); }
    return ParameterValue(v);
  }
  if (all([](const Scalar & s) { return s.kind == Scalar::Bool || s.kind == Scalar::Int; })) {
    std::vector<int64_t> v;
    // Reached with at least one integer present: [true, 2] becomes [1, 2].
    for (const auto & s : items) { v.push_back(s.kind == Scalar::Bool ? s.b : s.i); }
    return ParameterValue(v);
  }
  if (all([](const Scalar & s) { return s.kind == Scalar::Float; })) {
    std::vector<double> v;
    for (const auto & s : items) { v.push_back(s.d); }
    return ParameterValue(v);
  }
  if (all([](const Scalar & s) { return s.kind == Scalar::Str; })) {
    std::vector<std::string> v;
    for (const auto & s : items) { v.push_back(s.s); }
    return ParameterValue(v);
  }
  // Mixtures such as [1, 2.5], and lists holding a null, have no array type; value_from_text()
  // then keeps the whole text as a string.
  return std::nullopt;
}

// Gives nullopt for Null alone; value_from_text() relies on that when it dereferences the result.
std::optional<ParameterValue> scalar_value(const Scalar & s)
{
  switch (s.kind) {
    case Scalar::Bool:
      return ParameterValue(s.b);
    case Scalar::Int:
      return ParameterValue(s.i);
    case Scalar::Float:
      return ParameterValue(s.d);
    case Scalar::Str:
      return ParameterValue(s.s);
    case Scalar::Null:
      break;
  }
  return std::nullopt;
}

// ---- Python's printing ----

std::string py_byte_repr(uint8_t c)
{
  // Writes a byte as a Python bytes object of length one: 65 gives b'A' and 0 gives b'\x00'.
  // Backslash and quote lie within the printable range, so they must be caught before it is
  // tested.
  if (c == '\\' || c == '\'') { return std::string("b'\\") + static_cast<char>(c) + "'"; }
  if (c == '\n') { return "b'\\n'"; }
  if (c == '\t') { return "b'\\t'"; }
  if (c == '\r') { return "b'\\r'"; }
  if (c >= 0x20 && c < 0x7f) { return std::string("b'") + static_cast<char>(c) + "'"; }
  char buf[12];
  std::snprintf(buf, sizeof buf, "b'\\x%02x'", c);
  return buf;
}

// Wrapping the result in std::string lets `f` return either a string or a literal, as the boolean
// lambda does.
template <typename T, typename F>
std::string py_list(const std::vector<T> & v, F f)
{
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) { out += (i ? ", " : "") + std::string(f(v[i])); }
  return out + "]";
}

// print(value) of what a Python node hands back for the value.
std::string py_value(const ParameterValue & v)
{
  switch (v.get_type()) {
    case rclcpp::PARAMETER_NOT_SET:
      return "None";
    case rclcpp::PARAMETER_BOOL:
      return v.get<bool>() ? "True" : "False";
    case rclcpp::PARAMETER_INTEGER:
      return std::to_string(v.get<int64_t>());
    case rclcpp::PARAMETER_DOUBLE:
      return float_repr(v.get<double>());
    case rclcpp::PARAMETER_STRING:
      // A string on its own is printed bare, as print() does; inside an array each goes through
      // string_repr, as Python lists show their items.
      return v.get<std::string>();
    case rclcpp::PARAMETER_BYTE_ARRAY:
      return py_list(v.get<std::vector<uint8_t>>(), py_byte_repr);
    case rclcpp::PARAMETER_BOOL_ARRAY:
      return py_list(v.get<std::vector<bool>>(), [](bool b) { return b ? "True" : "False"; });
    case rclcpp::PARAMETER_INTEGER_ARRAY:
      return py_list(
        v.get<std::vector<int64_t>>(), [](int64_t i) { return std::to_string(i); });
    case rclcpp::PARAMETER_DOUBLE_ARRAY:
      return py_list(v.get<std::vector<double>>(), float_repr);
    case rclcpp::PARAMETER_STRING_ARRAY:
      return py_list(v.get<std::vector<std::string>>(), string_repr);
  }
  return "";
}

// ---- YAML as a Python YAML dumper writes it ----

bool resolves_to_other_than_string(const std::string & s)
{
  // Also covers forms that resolve_plain() leaves as strings but YAML 1.1 gives another meaning:
  // base-60 numbers (12:30 is 750), text shaped like a date, the merge key "<<" and "=".
  static const std::regex other(
    "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
    "~|null|Null|NULL|<<|=|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\\.[0-9_]*)?|"
    "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?.*");
  int64_t i;
  double d;
  if (std::regex_match(s, other) || parse_int(s, i) || parse_float(s, d)) { return true; }
  // What C's number parsing reads whole ("1e3", "inf", "0x1F") would come
  // back from a parameter file as a number.
  char * end = nullptr;
  std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size();
}

// Picks one of three forms: double quotes if there are control characters, no quotes if the text
// reads back unchanged, single quotes otherwise. So the string 5 is written '5', "a: b" is quoted,
// and "it's" stays plain.
std::string yaml_string(const std::string & s)
{
  bool printable = true;
  // Bytes from 0x80 up count as printable, so UTF-8 text passes through unescaped.
  for (unsigned char c : s) { printable = printable && c >= 0x20 && c != 0x7f; }
  if (!printable) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }
  // The emptiness test must come first, since front() and back() are undefined on an empty string;
  // an empty string ends up as ''.
  bool plain = !s.empty() && s.front() != ' ' && s.back() != ' ' &&
               !resolves_to_other_than_string(s) &&
               std::string("#,[]{}&*!|>'\"%@`").find(s.front()) == std::string::npos &&
               s.find(": ") == std::string::npos && s.find(" #") == std::string::npos &&
               s.back() != ':';
  // These characters are indicators only when a space or the end follows: "-x" may stay plain, "-
  // x" and "-" may not.
  if (plain && (s.front() == '-' || s.front() == '?' || s.front() == ':')) {
    plain = s.size() > 1 && s[1] != ' ';
  }
  if (plain) { return s; }
  std::string out = "'";
  // Doubling the quote is the only escape that single-quoted YAML has.
  for (char c : s) { out += c == '\'' ? std::string("''") : std::string(1, c); }
  return out + "'";
}

// A text like "1e+16" is rewritten to "1.0e+16", because a YAML 1.1 float needs the dot;
// parse_float() would refuse the first form.
std::string yaml_float(double v)
{
  if (std::isnan(v)) { return ".nan"; }
  if (std::isinf(v)) { return v > 0 ? ".inf" : "-.inf"; }
  std::string text = float_repr(v);
  if (text.find('.') == std::string::npos && text.find('e') != std::string::npos) {
    text.replace(text.find('e'), 1, ".0e");
  }
  return text;
}

// An empty list is written inline, since a key with nothing after it would read as null. Items
// stand at the key's own indent, which YAML allows for a sequence inside a mapping.
template <typename T, typename F>
std::string yaml_list(const std::vector<T> & v, F f, const std::string & indent)
{
  if (v.empty()) { return " []\n"; }
  std::string out = "\n";
  for (const auto & x : v) { out += indent + "- " + std::string(f(x)) + "\n"; }
  return out;
}

// " <value>\n" after "key:", or a block sequence on the following lines.
std::string yaml_value(const std::optional<ParameterValue> & value, const std::string & indent)
{
  if (!value) { return " null\n"; }
  const ParameterValue & v = *value;
  switch (v.get_type()) {
    case rclcpp::PARAMETER_NOT_SET:
      return " null\n";
    case rclcpp::PARAMETER_BOOL:
      return v.get<bool>() ? " true\n" : " false\n";
    case rclcpp::PARAMETER_INTEGER:
      return " " + std::to_string(v.get<int64_t>()) + "\n";
    case rclcpp::PARAMETER_DOUBLE:
      return " " + yaml_float(v.get<double>()) + "\n";
    case rclcpp::PARAMETER_STRING:
      return " " + yaml_string(v.get<std::string>()) + "\n";
    // Bytes are written as plain numbers, 65 as "- 65", unlike the b'A' form py_value() prints.
    case rclcpp::PARAMETER_BYTE_ARRAY:
      return yaml_list(
        v.get<std::vector<uint8_t>>(), [](uint8_t b) { return std::to_string(b); }, indent);
    case rclcpp::PARAMETER_BOOL_ARRAY:
      return yaml_list(
        v.get<std::vector<bool>>(), [](bool b) { return b ? "true" : "false"; }, indent);
    case rclcpp::PARAMETER_INTEGER_ARRAY:
      return yaml_list(
        v.get<std::vector<int64_t>>(), [](int64_t i) { return std::to_string(i); }, indent);
    case rclcpp::PARAMETER_DOUBLE_ARRAY:
      return yaml_list(v.get<std::vector<double>>(), yaml_float, indent);
    case rclcpp::PARAMETER_STRING_ARRAY:
      return yaml_list(v.get<std::vector<std::string>>(), yaml_string, indent);
  }
  return " null\n";
}

// One level of the nested mapping. A null parameter is a leaf whose `value` is empty, so is_leaf,
// not `value`, tells leaves from branches. The map keeps keys sorted, which makes the output
// independent of the order of insertion.
struct Tree
{
  std::optional<ParameterValue> value;
  bool is_leaf = false;
  std::map<std::string, Tree> children;
};

// Dotted names nest at their first dot; a name that is already a value
// keeps it.
void insert(Tree & tree, const std::string & name, const std::optional<ParameterValue> & value)
{
  const auto dot = name.find('.');
  if (dot == std::string::npos) {
    // operator[] creates the entry on first use. If the name already has children it stays a
    // branch and the value is left out; a repeated leaf takes the newest value.
    auto & leaf = tree.children[name];
    if (leaf.children.empty()) {
      leaf.is_leaf = true;
      leaf.value = value;
    }
    return;
  }
  // "a.b.c" descends through "a" and "b" and ends in the leaf "c". Once "a" is a leaf, "a.b" is
  // dropped here.
  auto & branch = tree.children[name.substr(0, dot)];
  if (branch.is_leaf) { return; }
  insert(branch, name.substr(dot + 1), value);
}

// Walks depth first, two more spaces per level. yaml_value() brings its own leading space or
// newline and its final newline, so nothing is added around it. Keys are quoted like values, so a
// parameter called "on" isn't read back as a boolean.
void write(const Tree & tree, const std::string & indent, std::string & out)
{
  for (const auto & [key, child] : tree.children) {
    out += indent + yaml_string(key) + ":";
    if (child.is_leaf) {
      out += yaml_value(child.value, indent);
    } else {
      out += "\n";
      write(child, indent + "  ", out);
    }
  }
}

}  // namespace

std::string type_label(uint8_t type)
{
  // The order follows the ParameterType constants, 0 for not set up to 9 for string array; the
  // bound check below must match the number of entries.
  static const char * const labels[] = {
    "not set",       "boolean",       "integer",      "double",       "string",
    "byte array",    "boolean array", "integer array", "double array", "string array"};
  return type < 10 ? labels[type] : "unknown type";
}

// Doesn't reject input: what isn't a typed scalar or a uniform list is kept as the string typed.
// That covers invalid YAML, mappings like "{a: 1}", null and empty text. Quoting forces a string,
// so '5' in quotes sets the text 5.
rclcpp::ParameterValue value_from_text(const std::string & text)
{
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception &) {
    return ParameterValue(text);
  }
  if (node.IsScalar()) {
    const Scalar s = resolve(node);
    if (s.kind == Scalar::Null) { return ParameterValue(text); }
    return *scalar_value(s);
  }
  if (node.IsSequence()) {
    if (auto a = array_of(node)) { return *a; }
  }
  return ParameterValue(text);
}

std::string get_line(const rclcpp::ParameterValue & value, bool hide_type)
{
  if (hide_type) { return py_value(value); }
  // Indexed by the type's numeric value, so the order must follow the parameter type constants.
  static const char * const labels[] = {
    "Parameter not set.",   "Boolean value is:",   "Integer value is:",
    "Double value is:",     "String value is:",    "Byte values are:",
    "Boolean values are:",  "Integer values are:", "Double values are:",
    "String values are:"};
  const std::string label = labels[value.get_type()];
  if (value.get_type() == rclcpp::PARAMETER_NOT_SET) { return label; }
  return label + " " + py_value(value);
}

std::string describe_text(const rcl_interfaces::msg::ParameterDescriptor & d)
{
  std::ostringstream out;
  out << "Parameter name: " << d.name << "\n";
  out << "  Type: " << type_label(d.type) << "\n";
  if (!d.description.empty()) { out << "  Description: " << d.description << "\n"; }
  out << "  Constraints:\n";
  if (d.read_only) { out << "    Read only: true\n"; }
  // A range is shown only when it fits the parameter's type. The message holds at most one range,
  // hence index 0. A step of zero puts no restriction on the value and is left out.
  if (d.type == rclcpp::PARAMETER_INTEGER && !d.integer_range.empty()) {
    const auto & r = d.integer_range[0];
    out << "    Min value: " << r.from_value << "\n    Max value: " << r.to_value << "\n";
    if (r.step != 0) { out << "    Step: " << r.step << "\n"; }
  } else if (d.type == rclcpp::PARAMETER_DOUBLE && !d.floating_point_range.empty()) {
    const auto & r = d.floating_point_range[0];
    out << "    Min value: " << float_repr(r.from_value) << "\n    Max value: "
        << float_repr(r.to_value) << "\n";
    if (r.step != 0.0) { out << "    Step: " << float_repr(r.step) << "\n"; }
  }
  if (!d.additional_constraints.empty()) {
    out << "    Additional constraints: " << d.additional_constraints << "\n";
  }
  return out.str();
}

// Builds the file form: the node name, then ros__parameters, then the nested values. For an
// integer "rate" of 10 on "/talker" the lines are "/talker:", "  ros__parameters:" and "    rate:
// 10".
std::string dump_yaml(
  const std::string & node,
  const std::vector<std::pair<std::string, std::optional<rclcpp::ParameterValue>>> & entries)
{
  Tree parameters;
  for (const auto & [name, value] : entries) { insert(parameters, name, value); }
  std::string out = yaml_string(node) + ":\n  ros__parameters:";
  // The braces mark an empty mapping; the bare key would read as null.
  if (parameters.children.empty()) { return out + " {}\n"; }
  out += "\n";
  write(parameters, "    ", out);
  return out;
}

std::vector<rclcpp::Parameter> parameters_from_file(
  const std::string & path, const std::string & node, bool use_wildcard)
{
  const rclcpp::detail::ParameterFile file = rclcpp::detail::read_parameter_file(path);
  const auto has_key = [&](const std::string & key) {
    return std::find(file.node_keys.begin(), file.node_keys.end(), key) != file.node_keys.end();
  };
  // The wildcard's entries first, so that the node's own win.
  std::vector<std::string> keys;
  if (use_wildcard && has_key("/**")) { keys.emplace_back("/**"); }
  if (has_key(node)) { keys.push_back(node); }
  // Naming the nodes the file does hold helps to spot a wrong namespace or a missing slash.
  if (keys.empty()) {
    std::string nodes;
    for (const auto & k : file.node_keys) { nodes += (nodes.empty() ? "'" : ", '") + k + "'"; }
    throw std::runtime_error(
      "Param file does not contain parameters for " + node + ",  only for nodes: " + nodes);
  }
  std::vector<rclcpp::Parameter> out;
  for (const auto & key : keys) {
    for (const auto & e : file.entries) {
      if (e.node_pattern == key) { out.emplace_back(e.name, e.value); }
    }
  }
  return out;
}

}  // namespace ros2cli
