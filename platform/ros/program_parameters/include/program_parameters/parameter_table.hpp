// One table of a program's parameters: the node declares every parameter
// through it, and the program's --help prints it, so the two cannot drift
// apart. A name the table does not list cannot be declared through it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <rclcpp/node.hpp>
#include <rclcpp/parameter_value.hpp>

namespace program_parameters
{

struct ParameterEntry
{
  std::string name;   // may hold a placeholder, as in "<joint>.max_velocity"
  rclcpp::ParameterType type = rclcpp::PARAMETER_NOT_SET;
  rclcpp::ParameterValue default_value;  // not set: required, or computed at start
  std::string description;  // shown by --help and `ros2 param describe`
  bool read_only = true;
  bool required = false;  // no default and none computed: the program cannot start without it
};

// A parameter read into a member of a settings struct, whose default-made value
// holds the parameter's default, so that a name and its default are written once.
template <typename Settings>
struct SettingField
{
  using Member = std::variant<
    bool Settings::*, int Settings::*, std::int64_t Settings::*, double Settings::*,
    std::string Settings::*, std::vector<std::int64_t> Settings::*,
    std::vector<double> Settings::*, std::vector<std::string> Settings::*>;
  const char * name;
  Member member;
  const char * description = "";
};

class ParameterTable
{
public:
  // A parameter with a fixed default (its type is the default's type).
  ParameterTable & add(
    std::string name, rclcpp::ParameterValue default_value, std::string description = {});
  // A parameter the program cannot start without.
  ParameterTable & add_required(
    std::string name, rclcpp::ParameterType type, std::string description = {});
  // A parameter whose default the program computes at start; `how` says from what.
  ParameterTable & add_computed(std::string name, rclcpp::ParameterType type, std::string how);
  // The last added parameter may be set while the program runs.
  ParameterTable & settable();
  // One parameter per field, with the default its member holds in a default-made Settings.
  template <typename Settings>
  ParameterTable & add_settings(const std::vector<SettingField<Settings>> & fields)
  {
    const Settings defaults;
    for (const auto & field : fields) {
      std::visit(
        [&](auto member) {
          add(field.name, rclcpp::ParameterValue(defaults.*member), field.description);
        },
        field.member);
    }
    return *this;
  }

  // The entry named `name`; std::logic_error when the table does not list it.
  const ParameterEntry & entry(std::string_view name) const;
  const std::vector<ParameterEntry> & entries() const { return entries_; }

  // Declares `name` with its table default (a required one without); returns the value.
  // A required parameter that was not given throws, as rclcpp does.
  const rclcpp::ParameterValue & declare(rclcpp::Node & node, const std::string & name) const;
  template <typename T>
  T declare(rclcpp::Node & node, const std::string & name) const
  {
    return declare(node, name).get<T>();
  }
  // Declares a computed (or placeholder) entry `listed_as` under `name` with a default
  // worked out at start.
  const rclcpp::ParameterValue & declare(
    rclcpp::Node & node, const std::string & name, const rclcpp::ParameterValue & computed_default,
    std::string_view listed_as = {}) const;
  template <typename T>
  T declare(
    rclcpp::Node & node, const std::string & name, const T & computed_default,
    std::string_view listed_as = {}) const
  {
    return declare(node, name, rclcpp::ParameterValue(computed_default), listed_as).template get<T>();
  }

  // Usage line, summary and one row per parameter: name, type, default (in the form a
  // parameter file takes), description.
  void print_help(std::ostream & out, std::string_view program, std::string_view summary) const;

private:
  std::vector<ParameterEntry> entries_;
};

// True when the command line asks for help (--help or -h before any --ros-args).
bool help_requested(int argc, const char * const * argv);

// A value as a parameter file writes it: strings quoted, floats with a point, lists in brackets.
std::string yaml_text(const rclcpp::ParameterValue & value);

}  // namespace program_parameters
