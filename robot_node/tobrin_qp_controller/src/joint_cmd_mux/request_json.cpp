/*
 * Reads typed values from request JSON without the library's silent conversions between kinds of
 * number. parse_request_object admits only an object, and the readers then fetch single keys from
 * it. Failures are thrown as the JSON library's own exceptions, so callers handle one family of
 * errors.
 */
#include "request_json.hpp"

#include <limits>

#include "tobrin_qp_controller/bounded_json.hpp"
namespace tobrin_qp_controller::joint_mux
{
namespace
{

[[noreturn]] void wrong_type(const char * kind, const json & value)
{
  throw json::type_error::create(
    302, std::string("type must be ") + kind + ", but is " + value.type_name(), &value);
}

[[noreturn]] void out_of_range(const json & value)
{
  throw json::out_of_range::create(406, "number out of range: " + value.dump(), &value);
}

}  // namespace

json parse_request_object(const std::string & text)
{
  json request = parse_network_json(text);
  if (!request.is_object()) { wrong_type("object", request); }
  return request;
}

// Stored unsigned values up to 9223372036854775807 fit; one more is out of range. A float is
// refused even when whole, such as 3.0.
std::int64_t read_integer(const json & request, const char * key)
{
  const json & value = request.at(key);
  if (value.is_number_unsigned()) {
    const auto number = value.get<json::number_unsigned_t>();
    if (number > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      out_of_range(value);
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) { return value.get<json::number_integer_t>(); }
  if (value.is_number_float()) { wrong_type("integer", value); }
  wrong_type("number", value);
}

std::uint64_t read_unsigned(const json & request, const char * key)
{
  const json & value = request.at(key);
  if (value.is_number_unsigned()) { return value.get<json::number_unsigned_t>(); }
  // A non-negative value can also be stored as signed, for example when built from an int, so only
  // negative ones are refused.
  if (value.is_number_integer()) {
    const auto number = value.get<json::number_integer_t>();
    if (number < 0) { out_of_range(value); }
    return static_cast<std::uint64_t>(number);
  }
  if (value.is_number_float()) { wrong_type("integer", value); }
  wrong_type("number", value);
}

// The reference points into request and is valid only while that value lives unchanged.
const std::string & read_text(const json & request, const char * key)
{
  const json & value = request.at(key);
  if (!value.is_string()) { wrong_type("string", value); }
  return value.get_ref<const std::string &>();
}

// Invalid UTF-8 becomes the replacement character instead of making dump throw.
std::string compact_text(const json & document)
{
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only a missing key gives the fallback; null or 0 throws.
bool read_flag_or(const json & request, const char * key, bool fallback)
{
  const auto it = request.find(key);
  if (it == request.end()) { return fallback; }
  if (!it->is_boolean()) { wrong_type("boolean", *it); }
  return it->get<bool>();
}

}  // namespace tobrin_qp_controller::joint_mux
