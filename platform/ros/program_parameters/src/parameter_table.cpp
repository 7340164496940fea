/*
 * Keeps the program's parameters in one vector, declares them on a node and prints them as help.
 * The add functions append entries in call order; declare finds an entry by name and hands its
 * default, description and read-only flag to the node, while print_help walks the same vector and
 * writes the defaults through yaml_text. Since settable changes the last entry, it has to come
 * right after the add it is meant for. A name that is not listed, or a computed default of another
 * type than the listed one, ends in std::logic_error.
 */
#include "program_parameters/parameter_table.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>
#include <stdexcept>

namespace program_parameters
{
namespace
{

// A read-only parameter can still get its value from an override when it is declared; the flag
// makes later sets fail.
rcl_interfaces::msg::ParameterDescriptor descriptor_of(const ParameterEntry & entry)
{
  rcl_interfaces::msg::ParameterDescriptor descriptor;
  descriptor.read_only = entry.read_only;
  descriptor.description = entry.description;
  return descriptor;
}

// There is no default label, so a compiler that checks switches can report an enumerator without a
// case. The type that is not set falls through to "any".
std::string type_name(rclcpp::ParameterType type)
{
  switch (type) {
    case rclcpp::PARAMETER_BOOL: return "bool";
    case rclcpp::PARAMETER_INTEGER: return "integer";
    case rclcpp::PARAMETER_DOUBLE: return "double";
    case rclcpp::PARAMETER_STRING: return "string";
    case rclcpp::PARAMETER_BYTE_ARRAY: return "byte[]";
    case rclcpp::PARAMETER_BOOL_ARRAY: return "bool[]";
    case rclcpp::PARAMETER_INTEGER_ARRAY: return "integer[]";
    case rclcpp::PARAMETER_DOUBLE_ARRAY: return "double[]";
    case rclcpp::PARAMETER_STRING_ARRAY: return "string[]";
    case rclcpp::PARAMETER_NOT_SET: break;
  }
  return "any";
}

// The shortest text that reads back as the same double, with a point so that a
// parameter file reads it as a float again.
std::string double_text(double d)
{
  // to_chars would write "nan" and "inf", which YAML reads as plain strings, so these get their
  // YAML spellings first.
  if (std::isnan(d)) { return ".nan"; }
  if (std::isinf(d)) { return d > 0 ? ".inf" : "-.inf"; }
  // The longest shortest form of a double has 24 characters, as in -2.2250738585072014e-308.
  // to_chars adds no zero byte, so the text is built from the range up to `end`.
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof(buffer), d).ptr;
  std::string text(buffer, end);
  // 250.0 comes out as "250" and becomes "250.0", as a bare 250 would be read as an integer;
  // "1e-09" has an exponent and stays as it is.
  if (text.find_first_of(".e") == std::string::npos) { text += ".0"; }
  return text;
}

std::string quoted(const std::string & s)
{
  std::string out = "\"";
  for (const char c : s) {
    // A quote would end the YAML string early and a backslash would start an escape, so both get a
    // backslash in front.
    if (c == '"' || c == '\\') { out += '\\'; }
    out += c;
  }
  return out + "\"";
}

template <typename T, typename Format>
std::string list_text(const std::vector<T> & values, Format format)
{
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The separator goes before each value but the first, so an empty list gives "[]".
    if (i > 0) { out += ", "; }
    out += format(values[i]);
  }
  return out + "]";
}

}  // namespace

std::string yaml_text(const rclcpp::ParameterValue & value)
{
  switch (value.get_type()) {
    case rclcpp::PARAMETER_BOOL: return value.get<bool>() ? "true" : "false";
    case rclcpp::PARAMETER_INTEGER: return std::to_string(value.get<int64_t>());
    case rclcpp::PARAMETER_DOUBLE: return double_text(value.get<double>());
    case rclcpp::PARAMETER_STRING: return quoted(value.get<std::string>());
    case rclcpp::PARAMETER_BYTE_ARRAY:
      // to_string widens the byte to a number, so 65 is written as 65 and not as the letter A.
      return list_text(value.get<std::vector<uint8_t>>(), [](uint8_t b) { return std::to_string(b); });
    case rclcpp::PARAMETER_BOOL_ARRAY:
      return list_text(
        value.get<std::vector<bool>>(), [](bool b) { return std::string(b ? "true" : "false"); });
    case rclcpp::PARAMETER_INTEGER_ARRAY:
      return list_text(value.get<std::vector<int64_t>>(), [](int64_t i) { return std::to_string(i); });
    case rclcpp::PARAMETER_DOUBLE_ARRAY:
      return list_text(value.get<std::vector<double>>(), double_text);
    case rclcpp::PARAMETER_STRING_ARRAY:
      return list_text(value.get<std::vector<std::string>>(), quoted);
    case rclcpp::PARAMETER_NOT_SET: break;
  }
  // YAML's null, for a value that is not set.
  return "~";
}

ParameterTable & ParameterTable::add(
  std::string name, rclcpp::ParameterValue default_value, std::string description)
{
  // Read here because default_value is moved from in the entry below.
  const rclcpp::ParameterType type = default_value.get_type();
  entries_.push_back(
    {std::move(name), type, std::move(default_value), std::move(description), true, false});
  return *this;
}

ParameterTable & ParameterTable::add_required(
  std::string name, rclcpp::ParameterType type, std::string description)
{
  // The empty braces leave the default not set, which declare and print_help take as "no fixed
  // default"; the last flag sets this entry apart from a computed one.
  entries_.push_back({std::move(name), type, {}, std::move(description), true, true});
  return *this;
}

ParameterTable & ParameterTable::add_computed(
  std::string name, rclcpp::ParameterType type, std::string how)
{
  entries_.push_back({std::move(name), type, {}, std::move(how), true, false});
  return *this;
}

ParameterTable & ParameterTable::settable()
{
  // back() on an empty vector is undefined, so the wrong call order is turned into an exception.
  if (entries_.empty()) { throw std::logic_error("settable() before any parameter was added"); }
  entries_.back().read_only = false;
  return *this;
}

const ParameterEntry & ParameterTable::entry(std::string_view name) const
{
  // A linear search in the order of adding; of two entries with the same name the first is found.
  for (const auto & e : entries_) {
    if (e.name == name) { return e; }
  }
  throw std::logic_error("parameter '" + std::string(name) + "' is not in the program's table");
}

const rclcpp::ParameterValue & ParameterTable::declare(
  rclcpp::Node & node, const std::string & name) const
{
  const ParameterEntry & e = entry(name);
  if (e.default_value.get_type() != rclcpp::PARAMETER_NOT_SET) {
    return node.declare_parameter(name, e.default_value, descriptor_of(e));
  }
  // Without a default only the type is declared, so the value has to come from an override.
  const rclcpp::ParameterValue & value = node.declare_parameter(name, e.type, descriptor_of(e));
  // Keeps an unset value from reaching the caller, whose get<T>() could not use it.
  if (value.get_type() == rclcpp::PARAMETER_NOT_SET) {
    throw rclcpp::exceptions::UninitializedStaticallyTypedParameterException(name);
  }
  return value;
}

const rclcpp::ParameterValue & ParameterTable::declare(
  rclcpp::Node & node, const std::string & name, const rclcpp::ParameterValue & computed_default,
  std::string_view listed_as) const
{
  // The lookup may go through a placeholder row, but the node gets the real name:
  // "l1.max_velocity" is checked against "<joint>.max_velocity".
  const ParameterEntry & e = entry(listed_as.empty() ? std::string_view(name) : listed_as);
  // Checked before the node is touched, so a mismatch leaves nothing declared.
  if (e.type != computed_default.get_type()) {
    throw std::logic_error(
      "parameter '" + name + "' is listed as " + type_name(e.type) + " but declared as " +
      type_name(computed_default.get_type()));
  }
  return node.declare_parameter(name, computed_default, descriptor_of(e));
}

void ParameterTable::print_help(
  std::ostream & out, std::string_view program, std::string_view summary) const
{
  out << "Usage: " << program << " [--help] [--ros-args [-p NAME:=VALUE]... [--params-file FILE]...]\n";
  if (!summary.empty()) { out << "\n" << summary << "\n"; }
  out << "\nParameters (read-only unless marked \"settable\"; defaults as a parameter file writes "
         "them):\n";
  // A first pass finds the widest name and type, so that the second can line up the columns.
  std::size_t name_width = 0;
  std::size_t type_width = 0;
  for (const auto & e : entries_) {
    name_width = std::max(name_width, e.name.size());
    type_width = std::max(type_width, type_name(e.type).size());
  }
  // Puts a description under the default column: a 20-character name and an 8-character type give
  // 2 + 20 + 2 + 8 + 2 = 34 spaces.
  const std::string indent(2 + name_width + 2 + type_width + 2, ' ');
  for (const auto & e : entries_) {
    const std::string type = type_name(e.type);
    out << "  " << e.name << std::string(name_width - e.name.size() + 2, ' ') << type
        << std::string(type_width - type.size() + 2, ' ');
    if (e.default_value.get_type() != rclcpp::PARAMETER_NOT_SET) {
      out << yaml_text(e.default_value);
    } else {
      out << (e.required ? "(required)" : "(computed at start)");
    }
    if (!e.read_only) { out << "  [settable]"; }
    out << "\n";
    if (!e.description.empty()) { out << indent << e.description << "\n"; }
  }
}

bool help_requested(int argc, const char * const * argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // What follows --ros-args belongs to ROS, so a --help after it is not taken as a request to
    // this program.
    if (arg == "--ros-args") { return false; }
    if (arg == "--help" || arg == "-h") { return true; }
  }
  return false;
}

}  // namespace program_parameters
