// Typed parameter values: bool, integer, double, string and their arrays.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "rcl_interfaces/msg/parameter_value.hpp"

namespace rclcpp
{

// Holds one parameter value as a type tag plus a variant. The constructors set tag and variant
// together from plain C++ values, widening integers to int64_t and floats to double. Reading by
// kind checks the tag and throws ParameterTypeException on a mismatch; reading as bool, a number,
// a string or an array picks the kind at compile time, goes through that check and then converts
// to the requested width. There are no setters, so a value changes only when a whole new one is
// assigned.
enum ParameterType : uint8_t
{
  // The numbers equal the type constants of rcl_interfaces, which travel in the messages, so
  // existing entries must keep theirs.
  PARAMETER_NOT_SET = 0,
  PARAMETER_BOOL = 1,
  PARAMETER_INTEGER = 2,
  PARAMETER_DOUBLE = 3,
  PARAMETER_STRING = 4,
  PARAMETER_BYTE_ARRAY = 5,
  PARAMETER_BOOL_ARRAY = 6,
  PARAMETER_INTEGER_ARRAY = 7,
  PARAMETER_DOUBLE_ARRAY = 8,
  PARAMETER_STRING_ARRAY = 9,
};

std::string to_string(ParameterType type);
std::ostream & operator<<(std::ostream & os, ParameterType type);

// Thrown when a value is read as another type than it holds.
class ParameterTypeException : public std::runtime_error
{
public:
  ParameterTypeException(ParameterType expected, ParameterType actual)
  : std::runtime_error("expected [" + to_string(expected) + "] got [" + to_string(actual) + "]")
  {}
};

class ParameterValue
{
public:
  ParameterValue() = default;
  // A value as the parameter services carry it; an unknown type reads as not set.
  explicit ParameterValue(const rcl_interfaces::msg::ParameterValue & value);
  ParameterValue(bool v) : type_(PARAMETER_BOOL), value_(v) {}                         // NOLINT
  ParameterValue(int v) : type_(PARAMETER_INTEGER), value_(int64_t{v}) {}              // NOLINT
  ParameterValue(int64_t v) : type_(PARAMETER_INTEGER), value_(v) {}                   // NOLINT
  // Where int64_t is long, long long is a separate type; without this overload such an argument
  // would be ambiguous between the other arithmetic constructors.
  ParameterValue(long long v) : type_(PARAMETER_INTEGER), value_(int64_t{v}) {}        // NOLINT
  ParameterValue(unsigned int v) : type_(PARAMETER_INTEGER), value_(int64_t{v}) {}     // NOLINT
  // Widening is exact but does not restore decimals: 0.1f is stored as about 0.100000001 and
  // differs from a value made from 0.1.
  ParameterValue(float v) : type_(PARAMETER_DOUBLE), value_(double{v}) {}              // NOLINT
  ParameterValue(double v) : type_(PARAMETER_DOUBLE), value_(v) {}                     // NOLINT
  ParameterValue(const std::string & v) : type_(PARAMETER_STRING), value_(v) {}        // NOLINT
  // Without this overload a string literal would pick the bool constructor, because pointer to
  // bool is a built-in conversion and beats the one to std::string. `v` must not be null.
  ParameterValue(const char * v) : type_(PARAMETER_STRING), value_(std::string(v)) {}  // NOLINT
  ParameterValue(const std::vector<uint8_t> & v)
  : type_(PARAMETER_BYTE_ARRAY), value_(v) {}                                              // NOLINT
  ParameterValue(const std::vector<bool> & v) : type_(PARAMETER_BOOL_ARRAY), value_(v) {}  // NOLINT
  ParameterValue(const std::vector<int> & v)                                               // NOLINT
  : type_(PARAMETER_INTEGER_ARRAY), value_(std::vector<int64_t>(v.begin(), v.end()))
  {}
  ParameterValue(const std::vector<int64_t> & v)
  : type_(PARAMETER_INTEGER_ARRAY), value_(v) {}  // NOLINT
  ParameterValue(const std::vector<float> & v)    // NOLINT
  : type_(PARAMETER_DOUBLE_ARRAY), value_(std::vector<double>(v.begin(), v.end()))
  {}
  ParameterValue(const std::vector<double> & v)
  : type_(PARAMETER_DOUBLE_ARRAY), value_(v) {}       // NOLINT
  ParameterValue(const std::vector<std::string> & v)  // NOLINT
  : type_(PARAMETER_STRING_ARRAY), value_(v)
  {}

  ParameterType get_type() const { return type_; }
  rcl_interfaces::msg::ParameterValue to_value_msg() const;

  // get<ParameterType>() reads the value as that kind; get<T>() as a C++ type.
  template <ParameterType type>
  decltype(auto) get() const
  {
    // No conversion between kinds happens here. The branches below return const references into
    // value_, valid until this object is assigned to or destroyed.
    if (type_ != type) { throw ParameterTypeException(type, type_); }
    if constexpr (type == PARAMETER_BOOL) {
      return std::get<bool>(value_);
    } else if constexpr (type == PARAMETER_INTEGER) {
      return std::get<int64_t>(value_);
    } else if constexpr (type == PARAMETER_DOUBLE) {
      return std::get<double>(value_);
    } else if constexpr (type == PARAMETER_STRING) {
      return (std::get<std::string>(value_));
    } else if constexpr (type == PARAMETER_BYTE_ARRAY) {
      return (std::get<std::vector<uint8_t>>(value_));
    } else if constexpr (type == PARAMETER_BOOL_ARRAY) {
      return (std::get<std::vector<bool>>(value_));
    } else if constexpr (type == PARAMETER_INTEGER_ARRAY) {
      return (std::get<std::vector<int64_t>>(value_));
    } else if constexpr (type == PARAMETER_DOUBLE_ARRAY) {
      return (std::get<std::vector<double>>(value_));
    } else {
      return (std::get<std::vector<std::string>>(value_));
    }
  }

  template <typename T>
  decltype(auto) get() const
  {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, ParameterValue>) {
      return (*this);
    } else if constexpr (std::is_same_v<U, bool>) {
      // Has to come before the integral branch: is_integral_v is true for bool as well, so
      // get<bool>() would otherwise ask for an integer and throw on a bool value.
      return get<PARAMETER_BOOL>();
    } else if constexpr (std::is_integral_v<U>) {
      // Narrows without a range check: 300 read as uint8_t gives 44.
      return static_cast<U>(get<PARAMETER_INTEGER>());
    } else if constexpr (std::is_floating_point_v<U>) {
      // Only a stored double gets here; ParameterValue(5).get<double>() throws, because its tag is
      // PARAMETER_INTEGER.
      return static_cast<U>(get<PARAMETER_DOUBLE>());
    } else if constexpr (std::is_convertible_v<U, std::string>) {
      // Also taken for const char *, and the result is then still a const std::string reference.
      return get<PARAMETER_STRING>();
    } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
      return get<PARAMETER_BYTE_ARRAY>();
    } else if constexpr (std::is_same_v<U, std::vector<bool>>) {
      return get<PARAMETER_BOOL_ARRAY>();
    } else if constexpr (std::is_same_v<U, std::vector<int64_t>>) {
      return get<PARAMETER_INTEGER_ARRAY>();
    } else if constexpr (std::is_same_v<U, std::vector<int>>) {
      const auto & v = get<PARAMETER_INTEGER_ARRAY>();
      // The narrowed copy is a local object, so this branch returns by value, unlike the int64_t
      // one, which refers to the stored vector.
      return std::vector<int>(v.begin(), v.end());
    } else if constexpr (std::is_same_v<U, std::vector<double>>) {
      return get<PARAMETER_DOUBLE_ARRAY>();
    } else if constexpr (std::is_same_v<U, std::vector<float>>) {
      const auto & v = get<PARAMETER_DOUBLE_ARRAY>();
      return std::vector<float>(v.begin(), v.end());
    } else {
      static_assert(std::is_same_v<U, std::vector<std::string>>, "unsupported parameter type");
      return get<PARAMETER_STRING_ARRAY>();
    }
  }

  bool operator==(const ParameterValue & rhs) const
  {
    // Kind and content must both match, so integer 1 differs from double 1.0. A double NaN is
    // unequal even to itself.
    return type_ == rhs.type_ && value_ == rhs.value_;
  }
  bool operator!=(const ParameterValue & rhs) const { return !(*this == rhs); }

private:
  ParameterType type_ = PARAMETER_NOT_SET;
  std::variant<
    std::monostate, bool, int64_t, double, std::string, std::vector<uint8_t>, std::vector<bool>,
    std::vector<int64_t>, std::vector<double>, std::vector<std::string>>
    value_;
};

std::string to_string(const ParameterValue & value);

}  // namespace rclcpp
