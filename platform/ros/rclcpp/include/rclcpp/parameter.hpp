// A named parameter value, as rclcpp::Parameter.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/parameter.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/exceptions/exceptions.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp
{

// Pairs a name with a typed value and offers no setters, so an existing object changes only by
// assignment. Construction wraps a plain C++ value in a ParameterValue, and typed reads are
// forwarded to that value, which checks the type. Conversions to messages and text build new
// objects and leave the parameter as it was.
class Parameter
{
public:
  Parameter() = default;
  explicit Parameter(const std::string & name) : name_(name) {}
  Parameter(const std::string & name, const ParameterValue & value) : name_(name), value_(value) {}
  // Delegates to the constructor above. An argument that is already a ParameterValue picks that
  // non-template overload, so the delegation cannot call itself.
  template <typename ValueT>
  Parameter(const std::string & name, ValueT value) : Parameter(name, ParameterValue(value))
  {}

  const std::string & get_name() const { return name_; }
  ParameterType get_type() const { return value_.get_type(); }
  std::string get_type_name() const { return to_string(get_type()); }
  const ParameterValue & get_parameter_value() const { return value_; }

  // A value of another type throws exceptions::InvalidParameterTypeException
  // naming the parameter (the ParameterType forms and as_*() throw
  // ParameterTypeException).
  template <typename T>
  decltype(auto) get_value() const
  {
    try {
      return value_.get<T>();
    } catch (const ParameterTypeException & e) {
      // The stored value does not know which parameter it belongs to, so the exception is rethrown
      // here with the name added.
      throw exceptions::InvalidParameterTypeException(name_, e.what());
    }
  }
  template <ParameterType type>
  decltype(auto) get_value() const
  {
    return value_.get<type>();
  }

  bool as_bool() const { return value_.get<PARAMETER_BOOL>(); }
  int64_t as_int() const { return value_.get<PARAMETER_INTEGER>(); }
  // There is no numeric conversion: a parameter holding the integer 5 throws here instead of
  // returning 5.0.
  double as_double() const { return value_.get<PARAMETER_DOUBLE>(); }
  // The string and array accessors return references, not copies, so the Parameter must outlive
  // their use; calling them on a temporary and keeping the reference leaves it dangling.
  const std::string & as_string() const { return value_.get<PARAMETER_STRING>(); }
  const std::vector<uint8_t> & as_byte_array() const { return value_.get<PARAMETER_BYTE_ARRAY>(); }
  const std::vector<bool> & as_bool_array() const { return value_.get<PARAMETER_BOOL_ARRAY>(); }
  const std::vector<int64_t> & as_integer_array() const
  {
    return value_.get<PARAMETER_INTEGER_ARRAY>();
  }
  const std::vector<double> & as_double_array() const
  {
    return value_.get<PARAMETER_DOUBLE_ARRAY>();
  }
  const std::vector<std::string> & as_string_array() const
  {
    return value_.get<PARAMETER_STRING_ARRAY>();
  }

  std::string value_to_string() const { return to_string(value_); }

  rcl_interfaces::msg::ParameterValue get_value_message() const { return value_.to_value_msg(); }
  rcl_interfaces::msg::Parameter to_parameter_msg() const;
  static Parameter from_parameter_msg(const rcl_interfaces::msg::Parameter & parameter);

  // The name counts too: "x" with 5 and "y" with 5 are different parameters.
  bool operator==(const Parameter & rhs) const
  {
    return name_ == rhs.name_ && value_ == rhs.value_;
  }
  bool operator!=(const Parameter & rhs) const { return !(*this == rhs); }

private:
  std::string name_;
  ParameterValue value_;
};

// {"name": "x", "type": "integer", "value": "5"}
std::string to_string(const Parameter & parameter);
std::ostream & operator<<(std::ostream & os, const Parameter & parameter);
// {<parameter>, <parameter>}
std::ostream & operator<<(std::ostream & os, const std::vector<Parameter> & parameters);

}  // namespace rclcpp
