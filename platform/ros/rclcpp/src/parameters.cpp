/*
 * Turns parameter types, values and whole parameters into text and into rcl_interfaces messages
 * and back, and keeps a node's table of declared parameters. Values enter the table through
 * declare_parameter or set_parameters_atomically, which check type and range and ask the on-set
 * callbacks before they store anything, then hand a ParameterEvent to the event sink. Overrides
 * are gathered at construction and consulted when a parameter is declared. The table, callbacks
 * and sink share one recursive mutex, so a callback or sink running under it can read parameters
 * from the same thread without deadlock.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "rclcpp/exceptions.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/parameter.hpp"

namespace rclcpp
{

std::string to_string(ParameterType type)
{
  // With no default label a compiler can warn when an enumerator is missing; a value outside the
  // enumeration falls through to the last return.
  switch (type) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return "bool";
    case PARAMETER_INTEGER:
      return "integer";
    case PARAMETER_DOUBLE:
      return "double";
    case PARAMETER_STRING:
      return "string";
    case PARAMETER_BYTE_ARRAY:
      return "byte_array";
    case PARAMETER_BOOL_ARRAY:
      return "bool_array";
    case PARAMETER_INTEGER_ARRAY:
      return "integer_array";
    case PARAMETER_DOUBLE_ARRAY:
      return "double_array";
    case PARAMETER_STRING_ARRAY:
      return "string_array";
  }
  return "unknown type";
}

std::ostream & operator<<(std::ostream & os, ParameterType type)
{
  return os << to_string(type);
}

namespace
{
// The formatter f turns one element into something streamable, so one loop serves the different
// element types. Elements are separated but not quoted, and an empty vector gives "[]".
template <typename T, typename F>
std::string join(const std::vector<T> & v, F f)
{
  std::ostringstream os;
  os << "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) { os << ", "; }
    os << f(v[i]);
  }
  os << "]";
  return os.str();
}
}  // namespace

std::string to_string(const ParameterValue & value)
{
  switch (value.get_type()) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return value.get<bool>() ? "true" : "false";
    case PARAMETER_INTEGER:
      return std::to_string(value.get<int64_t>());
    case PARAMETER_DOUBLE: {
      // A stream keeps six significant digits and switches to exponents, so 1e-9 prints as 1e-09,
      // where std::to_string would print 0.000000.
      std::ostringstream os;
      os << value.get<double>();
      return os.str();
    }
    case PARAMETER_STRING:
      return value.get<std::string>();
    case PARAMETER_BYTE_ARRAY:
      // std::to_string promotes the byte to a number, so 65 prints as 65; streaming a uint8_t
      // directly would print the character A.
      return join(value.get<std::vector<uint8_t>>(), [](uint8_t b) { return std::to_string(b); });
    case PARAMETER_BOOL_ARRAY:
      return join(value.get<std::vector<bool>>(), [](bool b) { return b ? "true" : "false"; });
    case PARAMETER_INTEGER_ARRAY:
      return join(value.get<std::vector<int64_t>>(), [](int64_t i) { return std::to_string(i); });
    case PARAMETER_DOUBLE_ARRAY:
      return join(value.get<std::vector<double>>(), [](double d) {
        std::ostringstream os;
        os << d;
        return os.str();
      });
    case PARAMETER_STRING_ARRAY:
      return join(value.get<std::vector<std::string>>(), [](const std::string & s) { return s; });
  }
  return "";
}

std::string to_string(const Parameter & parameter)
{
  // The value is put in quotes whatever its type, so an integer 5 appears as "5" and the type
  // field is what tells it from a string.
  return "{\"name\": \"" + parameter.get_name() + "\", \"type\": \"" + parameter.get_type_name() +
         "\", \"value\": \"" + parameter.value_to_string() + "\"}";
}

std::ostream & operator<<(std::ostream & os, const Parameter & parameter)
{
  return os << to_string(parameter);
}

std::ostream & operator<<(std::ostream & os, const std::vector<Parameter> & parameters)
{
  // The list goes in braces, not brackets, and an empty list prints "{}".
  os << "{";
  for (size_t i = 0; i < parameters.size(); i++) {
    if (i) { os << ", "; }
    os << parameters[i];
  }
  return os << "}";
}

ParameterValue::ParameterValue(const rcl_interfaces::msg::ParameterValue & value)
{
  // The message has a separate field for each type, and only the one named by its type is read;
  // data in the others is ignored.
  switch (value.type) {
    case PARAMETER_BOOL:
      *this = ParameterValue(value.bool_value);
      break;
    case PARAMETER_INTEGER:
      *this = ParameterValue(value.integer_value);
      break;
    case PARAMETER_DOUBLE:
      *this = ParameterValue(value.double_value);
      break;
    case PARAMETER_STRING:
      *this = ParameterValue(value.string_value);
      break;
    case PARAMETER_BYTE_ARRAY:
      *this = ParameterValue(value.byte_array_value);
      break;
    case PARAMETER_BOOL_ARRAY:
      *this = ParameterValue(value.bool_array_value);
      break;
    case PARAMETER_INTEGER_ARRAY:
      *this = ParameterValue(value.integer_array_value);
      break;
    case PARAMETER_DOUBLE_ARRAY:
      *this = ParameterValue(value.double_array_value);
      break;
    case PARAMETER_STRING_ARRAY:
      *this = ParameterValue(value.string_array_value);
      break;
    // Leaves the object as default construction made it. This is a legal type, unlike the numbers
    // that reach the default label.
    case PARAMETER_NOT_SET:
      break;
    default:
      // Read as "not set", it would delete a dynamically typed parameter.
      throw std::invalid_argument("unknown parameter type " + std::to_string(value.type));
  }
}

// The reverse of the constructor from a message: the type number is written first, then the one
// field that belongs to it, while the other fields keep their defaults. A value that is not set
// sends just its type.
rcl_interfaces::msg::ParameterValue ParameterValue::to_value_msg() const
{
  rcl_interfaces::msg::ParameterValue m;
  m.type = static_cast<uint8_t>(type_);
  switch (type_) {
    case PARAMETER_NOT_SET:
      break;
    case PARAMETER_BOOL:
      m.bool_value = get<bool>();
      break;
    case PARAMETER_INTEGER:
      m.integer_value = get<int64_t>();
      break;
    case PARAMETER_DOUBLE:
      m.double_value = get<double>();
      break;
    case PARAMETER_STRING:
      m.string_value = get<std::string>();
      break;
    case PARAMETER_BYTE_ARRAY:
      m.byte_array_value = get<std::vector<uint8_t>>();
      break;
    case PARAMETER_BOOL_ARRAY:
      m.bool_array_value = get<std::vector<bool>>();
      break;
    case PARAMETER_INTEGER_ARRAY:
      m.integer_array_value = get<std::vector<int64_t>>();
      break;
    case PARAMETER_DOUBLE_ARRAY:
      m.double_array_value = get<std::vector<double>>();
      break;
    case PARAMETER_STRING_ARRAY:
      m.string_array_value = get<std::vector<std::string>>();
      break;
  }
  return m;
}

rcl_interfaces::msg::Parameter Parameter::to_parameter_msg() const
{
  rcl_interfaces::msg::Parameter m;
  m.name = name_;
  m.value = value_.to_value_msg();
  return m;
}

Parameter Parameter::from_parameter_msg(const rcl_interfaces::msg::Parameter & parameter)
{
  // The message type is a plain byte, so a sender can put any number in it. Checking here, before
  // the value is built, lets the exception carry the parameter's name; the one thrown by the
  // ParameterValue constructor knows only the number.
  if (parameter.value.type > PARAMETER_STRING_ARRAY) {
    throw exceptions::InvalidParameterTypeException(
      parameter.name, "unknown type " + std::to_string(parameter.value.type));
  }
  return Parameter(parameter.name, ParameterValue(parameter.value));
}

namespace node_interfaces
{
namespace
{

// Relies on the order of the enumeration, in which the array types start at PARAMETER_BYTE_ARRAY
// and follow the scalars. A scalar type added after it would be taken for an array.
bool is_array(ParameterType t)
{
  return t >= PARAMETER_BYTE_ARRAY;
}

// An empty array from a parameter file has no element type of its own.
ParameterValue empty_array_of(ParameterType t)
{
  switch (t) {
    case PARAMETER_BYTE_ARRAY:
      return ParameterValue(std::vector<uint8_t>{});
    case PARAMETER_BOOL_ARRAY:
      return ParameterValue(std::vector<bool>{});
    case PARAMETER_INTEGER_ARRAY:
      return ParameterValue(std::vector<int64_t>{});
    case PARAMETER_DOUBLE_ARRAY:
      return ParameterValue(std::vector<double>{});
    // String arrays land here. The caller has already tested is_array, so a scalar type does not
    // reach this label.
    default:
      return ParameterValue(std::vector<std::string>{});
  }
}

// Scalars and unset values are not empty arrays, and neither is an empty string; those give false.
bool is_empty_array(const ParameterValue & v)
{
  switch (v.get_type()) {
    case PARAMETER_BYTE_ARRAY:
      return v.get<std::vector<uint8_t>>().empty();
    case PARAMETER_BOOL_ARRAY:
      return v.get<std::vector<bool>>().empty();
    case PARAMETER_INTEGER_ARRAY:
      return v.get<std::vector<int64_t>>().empty();
    case PARAMETER_DOUBLE_ARRAY:
      return v.get<std::vector<double>>().empty();
    case PARAMETER_STRING_ARRAY:
      return v.get<std::vector<std::string>>().empty();
    default:
      return false;
  }
}

std::string wrong_type(const std::string & name, ParameterType have, ParameterType want)
{
  return "Wrong parameter type, parameter {" + name + "} is of type {" + to_string(have) +
         "}, setting it to {" + to_string(want) + "} is not allowed.";
}

std::string out_of_range(const std::string & name, const char * range_type)
{
  return "Parameter {" + name + "} doesn't comply with " + range_type + " range.";
}

// The tolerance grows with the size of the numbers: near 1 it is about 2.2e-16 * 2 * 100 =
// 4.4e-14. Against 0 just 0 itself passes, because the difference and the sum are then the same
// size.
bool nearly_equal(double x, double y)
{
  return std::abs(x - y) <= std::numeric_limits<double>::epsilon() * std::abs(x + y) * 100;
}

// The descriptor's range, when it has one for the value's type: inside it,
// on a bound, or on a step from the lower bound.
rcl_interfaces::msg::SetParametersResult check_range(
  const rcl_interfaces::msg::ParameterDescriptor & d, const std::string & name,
  const ParameterValue & value)
{
  rcl_interfaces::msg::SetParametersResult r;
  r.successful = true;
  // Only the first range in the descriptor is used. A range for the other numeric type, or a value
  // that is an array, is passed over and the result stays successful.
  if (!d.integer_range.empty() && value.get_type() == PARAMETER_INTEGER) {
    const int64_t v = value.get<int64_t>();
    const auto & range = d.integer_range[0];
    // A bound is accepted even when the step does not reach it: with range 0 to 10 and step 3, 10
    // passes here although 10 % 3 is 1.
    if (v == range.from_value || v == range.to_value) { return r; }
    // With range 0 to 10 and step 3, 9 passes since 9 % 3 is 0, and 8 is refused since 8 % 3 is 2.
    // A step of 0 means that any value inside counts, and testing for it first also avoids a
    // division by zero.
    if (
      v < range.from_value || v > range.to_value ||
      (range.step != 0 &&
       static_cast<uint64_t>(v - range.from_value) % range.step != 0)) {
      r.successful = false;
      r.reason = out_of_range(name, "integer");
    }
    return r;
  }
  if (!d.floating_point_range.empty() && value.get_type() == PARAMETER_DOUBLE) {
    const double v = value.get<double>();
    const auto & range = d.floating_point_range[0];
    if (nearly_equal(v, range.from_value) || nearly_equal(v, range.to_value)) { return r; }
    // NaN fails both comparisons, so it is refused by any floating point range.
    bool ok = v >= range.from_value && v <= range.to_value;
    if (ok && range.step != 0.0) {
      // Finds the nearest step and compares with that point, as a floating point remainder would
      // be upset by rounding. With range 0 to 1 and step 0.1, 0.3 rounds to 3 steps and matches 3
      // * 0.1 within the tolerance; 0.32 also rounds to 3 steps but is too far from 0.3 and is
      // refused.
      const double steps = std::round((v - range.from_value) / range.step);
      ok = nearly_equal(v, range.from_value + steps * range.step);
    }
    if (!ok) {
      r.successful = false;
      r.reason = out_of_range(name, "floating point");
    }
  }
  return r;
}

}  // namespace

NodeParametersInterface::NodeParametersInterface(
  const std::vector<Parameter> & option_overrides, bool allow_undeclared,
  bool automatically_declare_from_overrides)
: allow_undeclared_(allow_undeclared)
{
  // When a name occurs twice, the later override wins.
  for (const auto & p : option_overrides) { overrides_[p.get_name()] = p.get_parameter_value(); }
  // These entries take their static type from the override and go straight into the table: no
  // callback can be registered yet and no event sink is set. A later declare_parameter for such a
  // name throws as already declared.
  if (automatically_declare_from_overrides) {
    for (const auto & kv : overrides_) {
      Entry e;
      e.value = kv.second;
      e.static_type = kv.second.get_type();
      parameters_[kv.first] = e;
    }
  }
}

// Settles the static type, picks the default or the override, validates the choice and only then
// inserts it. A throw before the insertion leaves the table as it was, so the name can be declared
// again. The returned reference points at the stored value, so it shows later changes and must not
// be used after the parameter is removed.
const ParameterValue & NodeParametersInterface::declare_parameter(
  const std::string & name, const ParameterValue & default_value,
  const rcl_interfaces::msg::ParameterDescriptor & descriptor, bool ignore_override,
  ParameterType static_type)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (name.empty()) {
    throw exceptions::InvalidParametersException("parameter name must not be empty");
  }
  if (parameters_.count(name)) {
    throw exceptions::ParameterAlreadyDeclaredException(
      "parameter '" + name + "' has already been declared");
  }
  Entry e;
  e.descriptor = descriptor;
  e.descriptor.name = name;
  // Dynamic typing beats an explicit static_type, which in turn beats the type of the default.
  // PARAMETER_NOT_SET as static type therefore means that the type may change later.
  e.static_type = descriptor.dynamic_typing
                    ? PARAMETER_NOT_SET
                    : (static_type != PARAMETER_NOT_SET ? static_type : default_value.get_type());
  // Happens when neither the default nor static_type names a type, leaving nothing to hold later
  // values to.
  if (!descriptor.dynamic_typing && e.static_type == PARAMETER_NOT_SET) {
    throw exceptions::InvalidParameterTypeException(
      name, "cannot declare a statically typed parameter with an uninitialized value");
  }
  e.value = default_value;
  auto it = overrides_.find(name);
  if (!ignore_override && it != overrides_.end()) {
    ParameterValue v = it->second;
    // Types must match exactly, without numeric conversion: an integer override 5 for a double
    // parameter throws. The one exception is an empty array, which is rebuilt with the declared
    // element type because it holds no elements that could disagree.
    if (e.static_type != PARAMETER_NOT_SET && v.get_type() != e.static_type) {
      if (is_array(e.static_type) && is_empty_array(v)) {
        v = empty_array_of(e.static_type);
      } else {
        throw exceptions::InvalidParameterTypeException(
          name, wrong_type(name, e.static_type, v.get_type()));
      }
    }
    e.value = v;
  }
  // A typed parameter without a value stays declared; reading it throws.
  e.descriptor.type =
    static_cast<uint8_t>(e.static_type != PARAMETER_NOT_SET ? e.static_type : e.value.get_type());
  // The initial value passes the range and the on-set callbacks like any later change.
  if (e.value.get_type() != PARAMETER_NOT_SET) {
    auto r = check_range(e.descriptor, name, e.value);
    // Callbacks see only values that passed the range check, here as a list of one parameter.
    if (r.successful) { r = call_callbacks_locked({Parameter(name, e.value)}); }
    if (!r.successful) {
      throw exceptions::InvalidParameterValueException(
        "parameter '" + name + "' could not be set: " + r.reason);
    }
  }
  // The entry has been moved into the table, so the event and the return value must read the
  // stored copy and not e.
  const ParameterValue & stored = parameters_.emplace(name, std::move(e)).first->second.value;
  rcl_interfaces::msg::ParameterEvent event;
  event.new_parameters.push_back(Parameter(name, stored).to_parameter_msg());
  publish_event_locked(event);
  return stored;
}

void NodeParametersInterface::undeclare_parameter(const std::string & name)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    throw exceptions::ParameterNotDeclaredException(
      "cannot undeclare parameter '" + name + "' which has not yet been declared");
  }
  // Together with the static type check below, this leaves only writable, dynamically typed
  // parameters that can be undeclared.
  if (it->second.descriptor.read_only) {
    throw exceptions::ParameterImmutableException(
      "cannot undeclare parameter '" + name + "' because it is read-only");
  }
  if (it->second.static_type != PARAMETER_NOT_SET) {
    throw exceptions::InvalidParameterTypeException(
      name, "cannot undeclare an statically typed parameter");
  }
  // The event takes a copy of the last value before the erase, which invalidates the iterator.
  rcl_interfaces::msg::ParameterEvent event;
  event.deleted_parameters.push_back(Parameter(name, it->second.value).to_parameter_msg());
  parameters_.erase(it);
  publish_event_locked(event);
}

void NodeParametersInterface::set_event_sink(
  std::function<void(rcl_interfaces::msg::ParameterEvent &)> sink)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Replaces any earlier sink; an empty function turns events off, as publish_event_locked tests
  // for it.
  event_sink_ = std::move(sink);
}

// The caller must hold the mutex, which stays locked while the sink runs. Events thus reach the
// sink in the order of the changes, and a slow sink delays other threads that use the parameters.
void NodeParametersInterface::publish_event_locked(rcl_interfaces::msg::ParameterEvent & event)
{
  if (event_sink_) { event_sink_(event); }
}

bool NodeParametersInterface::has_parameter(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return parameters_.count(name) > 0;
}

Parameter NodeParametersInterface::get_parameter(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    // With undeclared parameters allowed, a missing name gives a parameter without a value instead
    // of an exception.
    if (allow_undeclared_) { return Parameter(name); }
    throw exceptions::ParameterNotDeclaredException(name);
  }
  // Typed but without a value: declared with a static type and neither a default nor an override.
  // A dynamically typed parameter that is not set is returned as it is.
  if (
    it->second.value.get_type() == PARAMETER_NOT_SET &&
    it->second.static_type != PARAMETER_NOT_SET) {
    throw exceptions::ParameterUninitializedException(name);
  }
  return Parameter(name, it->second.value);
}

// The variant that does not throw: undeclared and unset names both give false, and the output
// argument is then left untouched.
bool NodeParametersInterface::get_parameter(const std::string & name, Parameter & parameter) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it == parameters_.end() || it->second.value.get_type() == PARAMETER_NOT_SET) { return false; }
  parameter = Parameter(name, it->second.value);
  return true;
}

std::vector<Parameter> NodeParametersInterface::get_parameters(
  const std::vector<std::string> & names) const
{
  std::vector<Parameter> out;
  // One undeclared name makes the whole call throw unless undeclared parameters are allowed.
  // Results keep the order of the names, duplicates included.
  for (const auto & n : names) { out.push_back(get_parameter(n)); }
  return out;
}

bool NodeParametersInterface::get_parameters_by_prefix(
  const std::string & prefix, std::map<std::string, Parameter> & parameters) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The added dot keeps the match on whole name parts: prefix "a" finds "a.b" but neither "ab" nor
  // "a" itself. An empty prefix matches any name.
  const std::string full = prefix.empty() ? "" : prefix + ".";
  bool any = false;
  for (const auto & kv : parameters_) {
    if (kv.first.compare(0, full.size(), full) == 0) {
      // The key loses the prefix while the Parameter keeps its full name: for prefix "a", "a.b.c"
      // is stored under "b.c". Entries already in the caller's map stay unless they have the same
      // key.
      parameters[kv.first.substr(full.size())] = Parameter(kv.first, kv.second.value);
      any = true;
    }
  }
  return any;
}

rcl_interfaces::msg::ParameterDescriptor NodeParametersInterface::describe_parameter(
  const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) { throw exceptions::ParameterNotDeclaredException(name); }
  return it->second.descriptor;
}

std::vector<std::string> NodeParametersInterface::list_parameter_names() const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto & kv : parameters_) { out.push_back(kv.first); }
  return out;
}

// A name is listed when it equals a prefix or lies below one within the depth; without prefixes,
// depth alone decides. Depth 0 means no limit. Under a prefix the count includes the dot right
// after it: for "foo" and depth 2, "foo.bar" has one dot and is listed, while "foo.bar.baz" has
// two and is not.
rcl_interfaces::msg::ListParametersResult NodeParametersInterface::list_parameters(
  const std::vector<std::string> & prefixes, uint64_t depth) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The dots of name after its first `from` characters, below depth.
  auto within_depth = [depth](const std::string & name, size_t from) {
    return depth == 0 ||
           static_cast<uint64_t>(std::count(name.begin() + from, name.end(), '.')) < depth;
  };
  rcl_interfaces::msg::ListParametersResult result;
  for (const auto & kv : parameters_) {
    const std::string & name = kv.first;
    bool listed = prefixes.empty() && within_depth(name, 0);
    // Without copies: this runs parameters x prefixes times.
    for (const auto & prefix : prefixes) {
      if (listed) { break; }
      // The size test comes first so that name[prefix.size()] stays within the name, and the dot
      // test keeps "foobar" out of prefix "foo".
      listed = name == prefix ||
               (name.size() > prefix.size() && name[prefix.size()] == '.' &&
                name.compare(0, prefix.size(), prefix) == 0 && within_depth(name, prefix.size()));
    }
    if (!listed) { continue; }
    result.names.push_back(name);
    // The parent is everything before the last dot, "foo.bar" for "foo.bar.baz", and it is added
    // once however many parameters share it. A name without a dot adds none.
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) {
      const std::string prefix = name.substr(0, dot);
      if (
        std::find(result.prefixes.begin(), result.prefixes.end(), prefix) ==
        result.prefixes.end()) {
        result.prefixes.push_back(prefix);
      }
    }
  }
  return result;
}

std::vector<rcl_interfaces::msg::ParameterDescriptor> NodeParametersInterface::describe_parameters(
  const std::vector<std::string> & names) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<rcl_interfaces::msg::ParameterDescriptor> out;
  for (const auto & name : names) {
    auto it = parameters_.find(name);
    if (it != parameters_.end()) {
      out.push_back(it->second.descriptor);
    } else if (allow_undeclared_) {
      // A stand-alone descriptor carrying just the name keeps the result aligned with the
      // requested names, one entry for each.
      rcl_interfaces::msg::ParameterDescriptor d;
      d.name = name;
      out.push_back(d);
    } else {
      throw exceptions::ParameterNotDeclaredException(name);
    }
  }
  return out;
}

std::vector<uint8_t> NodeParametersInterface::get_parameter_types(
  const std::vector<std::string> & names) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint8_t> out;
  for (const auto & name : names) {
    auto it = parameters_.find(name);
    // An undeclared name reports "not set" rather than throwing, whether or not undeclared
    // parameters are allowed.
    out.push_back(static_cast<uint8_t>(
      it == parameters_.end() ? PARAMETER_NOT_SET : it->second.value.get_type()));
  }
  return out;
}

// The caller must hold the mutex. The first refusal ends the round and its reason is returned;
// with no live callback the result is success.
rcl_interfaces::msg::SetParametersResult NodeParametersInterface::call_callbacks_locked(
  const std::vector<Parameter> & params) const
{
  rcl_interfaces::msg::SetParametersResult result;
  result.successful = true;
  for (const auto & weak : callbacks_) {
    // The lock keeps the handle alive during the call. Handles whose owner has dropped them are
    // skipped here and cleared out by remove_on_set_parameters_callback.
    if (auto h = weak.lock()) {
      result = h->callback(params);
      if (!result.successful) { return result; }
    }
  }
  return result;
}

// Works in passes over the whole list: names and write access, then types and ranges, then the
// callbacks, and storing last. A refusal in an earlier pass returns before anything has changed,
// so either the whole list is applied or none of it.
rcl_interfaces::msg::SetParametersResult NodeParametersInterface::set_parameters_atomically(
  const std::vector<Parameter> & parameters)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  rcl_interfaces::msg::SetParametersResult result;
  result.successful = true;
  // Declared or allowed, and writable, before anything else is judged.
  for (const auto & p : parameters) {
    if (p.get_name().empty()) {
      throw exceptions::InvalidParametersException("parameter name must not be empty");
    }
    auto it = parameters_.find(p.get_name());
    if (it == parameters_.end()) {
      if (allow_undeclared_) { continue; }
      // An undeclared name is an exception, while a read-only parameter, a wrong type or a value
      // out of range comes back as an unsuccessful result.
      throw exceptions::ParameterNotDeclaredException(
        "parameter '" + p.get_name() + "' cannot be set because it was not declared");
    }
    if (it->second.descriptor.read_only) {
      result.successful = false;
      result.reason = "parameter '" + p.get_name() + "' cannot be set because it is read-only";
      return result;
    }
  }
  for (const auto & p : parameters) {
    auto it = parameters_.find(p.get_name());
    if (it == parameters_.end()) { continue; }  // implicitly declared: dynamically typed
    const Entry & e = it->second;
    if (e.static_type != PARAMETER_NOT_SET && p.get_type() != e.static_type) {
      result.successful = false;
      // Setting to "not set" is a request to remove, which a static type forbids, so it gets its
      // own message instead of the type mismatch text.
      result.reason = p.get_type() == PARAMETER_NOT_SET
                        ? "cannot undeclare a statically typed parameter"
                        : wrong_type(p.get_name(), e.static_type, p.get_type());
      return result;
    }
    result = check_range(e.descriptor, p.get_name(), p.get_parameter_value());
    if (!result.successful) { return result; }
  }
  // The callbacks get the complete list once, so they can judge values that depend on each other.
  result = call_callbacks_locked(parameters);
  if (!result.successful) { return result; }

  rcl_interfaces::msg::ParameterEvent event;
  for (const auto & p : parameters) {
    // Looked up afresh for each item, because a name may occur twice in the list: the first may
    // add or erase the entry that the second then meets.
    auto it = parameters_.find(p.get_name());
    if (p.get_type() == PARAMETER_NOT_SET) {
      // Setting a dynamically typed parameter to "not set" removes it.
      if (it != parameters_.end()) {
        event.deleted_parameters.push_back(p.to_parameter_msg());
        parameters_.erase(it);
      }
      continue;
    }
    if (it == parameters_.end()) {
      Entry e;
      e.descriptor.name = p.get_name();
      e.descriptor.dynamic_typing = true;
      it = parameters_.emplace(p.get_name(), std::move(e)).first;
      event.new_parameters.push_back(p.to_parameter_msg());
    } else {
      event.changed_parameters.push_back(p.to_parameter_msg());
    }
    it->second.value = p.get_parameter_value();
    // Follows the value, since a dynamically typed parameter may change type with each set;
    // describe_parameter then reports the current one.
    it->second.descriptor.type = static_cast<uint8_t>(p.get_type());
  }
  // One event covers the whole list, sorted into new, changed and deleted parameters.
  publish_event_locked(event);
  return result;
}

std::vector<rcl_interfaces::msg::SetParametersResult> NodeParametersInterface::set_parameters(
  const std::vector<Parameter> & parameters)
{
  std::vector<rcl_interfaces::msg::SetParametersResult> out;
  // Each parameter is its own transaction, so one refused value does not stop the rest. An
  // exception does end the loop, and parameters set before it stay set.
  for (const auto & p : parameters) { out.push_back(set_parameters_atomically({p})); }
  return out;
}

OnSetParametersCallbackHandle::SharedPtr NodeParametersInterface::add_on_set_parameters_callback(
  OnSetParametersCallbackHandle::OnParametersSetCallbackType callback)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto handle = std::make_shared<OnSetParametersCallbackHandle>();
  handle->callback = std::move(callback);
  // Newest first, as rclcpp calls them.
  callbacks_.insert(callbacks_.begin(), handle);
  // The list holds only a weak reference, so the caller must keep this handle; once the last copy
  // is gone the callback is no longer called.
  return handle;
}

void NodeParametersInterface::remove_on_set_parameters_callback(
  const OnSetParametersCallbackHandle * handle)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  callbacks_.erase(
    std::remove_if(
      callbacks_.begin(), callbacks_.end(),
      [&](const std::weak_ptr<OnSetParametersCallbackHandle> & w) {
        auto s = w.lock();
        // Expired entries are dropped along with the requested one.
        return !s || s.get() == handle;
      }),
    callbacks_.end());
}

}  // namespace node_interfaces
}  // namespace rclcpp
