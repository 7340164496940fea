/*
 * Checks parameter service requests against size limits, has the node's parameter interface do the
 * work and fills in the response. Each answer overload first calls names_problem or
 * parameters_problem and returns a non-empty text at once, before the interface is touched. After
 * that, the reading services run inside answer_or_leave_empty, which turns an exception into a
 * debug message, while the two setting services turn it into an unsuccessful result with the
 * exception's text. The refuse overloads build the refusal form of each response, also for callers
 * that never decoded the request.
 */
#include "parameter_requests.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "rclcpp/detail/parameter_request_limits.hpp"
#include "rclcpp/logging.hpp"

namespace rclcpp::detail
{
namespace
{

// Returns an empty string when the name is within both limits. Otherwise the text starts with
// `what`, and the callers put "request refused: a " in front.
std::string name_problem(const std::string & name, const char * what)
{
  if (name.size() > kMaxParameterNameBytes) {
    return std::string(what) + " longer than " + std::to_string(kMaxParameterNameBytes) + " bytes";
  }
  // A name has one level more than it has dots, hence >= and not >: "a.b.c" has two dots and three
  // levels, so a limit of 2 would refuse it.
  if (
    static_cast<std::size_t>(std::count(name.begin(), name.end(), '.')) >=
    kMaxParameterNameLevels) {
    return std::string(what) + " of more than " + std::to_string(kMaxParameterNameLevels) +
           " levels";
  }
  return {};
}

std::string names_problem(const std::vector<std::string> & names, const char * what)
{
  // Tested before the loop, so that the number of names scanned is bounded as well.
  if (names.size() > kMaxParameterRequestItems) {
    return "request refused: more than " + std::to_string(kMaxParameterRequestItems) + " " + what +
           "s";
  }
  for (const auto & n : names) {
    std::string p = name_problem(n, what);
    if (!p.empty()) { return "request refused: a " + p; }
  }
  return {};
}

std::string parameters_problem(const std::vector<rcl_interfaces::msg::Parameter> & parameters)
{
  if (parameters.size() > kMaxParameterRequestItems) {
    return "request refused: more than " + std::to_string(kMaxParameterRequestItems) +
           " parameters";
  }
  for (const auto & p : parameters) {
    std::string n = name_problem(p.name, "parameter name");
    if (!n.empty()) { return "request refused: a " + n; }
    const auto & v = p.value;
    // The message has a separate field for each array type, and a sender can fill several whatever
    // the type field says. Summing them bounds the whole value.
    const std::size_t elements = v.byte_array_value.size() + v.bool_array_value.size() +
                                 v.integer_array_value.size() + v.double_array_value.size() +
                                 v.string_array_value.size();
    if (elements > kMaxParameterArrayElements) {
      // The name is quoted only after name_problem has passed it, so the reason stays short.
      return "request refused: parameter '" + p.name + "' has more than " +
             std::to_string(kMaxParameterArrayElements) + " array elements";
    }
  }
  return {};
}

rcl_interfaces::msg::SetParametersResult unsuccessful(const std::string & reason)
{
  rcl_interfaces::msg::SetParametersResult r;
  r.successful = false;
  r.reason = reason;
  return r;
}

// A request that names an unknown parameter gets an empty answer, as a
// remote caller cannot be handed the exception.
template <typename F>
void answer_or_leave_empty(const char * what, F && f)
{
  // An `f` given here should write to the response as its last step, so that an exception on the
  // way leaves the response empty.
  try {
    f();
  } catch (const std::exception & e) {
    RCLCPP_DEBUG(rclcpp::get_logger("rclcpp"), "Failed to %s: %s", what, e.what());
  }
}

}  // namespace

std::string answer(
  NodeParametersInterface & parameters, const srv::GetParameters::Request & request,
  srv::GetParameters::Response & response)
{
  std::string refused = names_problem(request.names, "name");
  if (!refused.empty()) { return refused; }
  answer_or_leave_empty("get parameters", [&] {
    // Collected aside and moved in at the end: an exception halfway would otherwise leave a
    // partial list, which the caller could not match to its names.
    std::vector<rcl_interfaces::msg::ParameterValue> values;
    values.reserve(request.names.size());
    for (const auto & p : parameters.get_parameters(request.names)) {
      values.push_back(p.get_value_message());
    }
    response.values = std::move(values);
  });
  // Also reached after a caught exception. The return value reports refusals by the limits only,
  // so an unknown name does not count as one.
  return {};
}

std::string answer(
  NodeParametersInterface & parameters, const srv::GetParameterTypes::Request & request,
  srv::GetParameterTypes::Response & response)
{
  std::string refused = names_problem(request.names, "name");
  if (!refused.empty()) { return refused; }
  // The assignment happens only once the call has returned, so an exception leaves the types
  // untouched.
  answer_or_leave_empty(
    "get parameter types", [&] { response.types = parameters.get_parameter_types(request.names); });
  return {};
}

std::string answer(
  NodeParametersInterface & parameters, const srv::SetParameters::Request & request,
  srv::SetParameters::Response & response)
{
  std::string refused = parameters_problem(request.parameters);
  if (!refused.empty()) {
    refuse(response, refused);
    return refused;
  }
  // Each one on its own, as the in-process set_parameters.
  for (const auto & p : request.parameters) {
    // The try block is inside the loop, so each parameter gets a result at its own index. If the
    // second of three throws, results[1] is unsuccessful and the third is still set.
    try {
      response.results.push_back(
        parameters.set_parameters_atomically({Parameter::from_parameter_msg(p)}));
    } catch (const std::exception & e) {
      response.results.push_back(unsuccessful(e.what()));
    }
  }
  return {};
}

std::string answer(
  NodeParametersInterface & parameters, const srv::SetParametersAtomically::Request & request,
  srv::SetParametersAtomically::Response & response)
{
  std::string refused = parameters_problem(request.parameters);
  if (!refused.empty()) {
    refuse(response, refused);
    return refused;
  }
  // All messages are converted before anything is set, so one that cannot be converted fails the
  // whole request with no parameter changed.
  try {
    std::vector<Parameter> all;
    all.reserve(request.parameters.size());
    for (const auto & p : request.parameters) { all.push_back(Parameter::from_parameter_msg(p)); }
    response.result = parameters.set_parameters_atomically(all);
  } catch (const std::exception & e) {
    response.result = unsuccessful(e.what());
  }
  return {};
}

std::string answer(
  NodeParametersInterface & parameters, const srv::DescribeParameters::Request & request,
  srv::DescribeParameters::Response & response)
{
  std::string refused = names_problem(request.names, "name");
  if (!refused.empty()) { return refused; }
  answer_or_leave_empty("describe parameters", [&] {
    response.descriptors = parameters.describe_parameters(request.names);
  });
  return {};
}

std::string answer(
  NodeParametersInterface & parameters, const srv::ListParameters::Request & request,
  srv::ListParameters::Response & response)
{
  // The work is parameters x prefixes: the prefixes are bounded like names.
  std::string refused = names_problem(request.prefixes, "prefix");
  if (!refused.empty()) { return refused; }
  answer_or_leave_empty("list parameters", [&] {
    // Only the prefixes are checked above; the depth goes to the interface as the caller sent it.
    response.result = parameters.list_parameters(request.prefixes, request.depth);
  });
  return {};
}

// These four responses have no field for a reason, so their refusal is the response left as it is.
// The caller must therefore pass a fresh one.
void refuse(srv::GetParameters::Response &, const std::string &) {}
void refuse(srv::GetParameterTypes::Response &, const std::string &) {}
void refuse(srv::DescribeParameters::Response &, const std::string &) {}
void refuse(srv::ListParameters::Response &, const std::string &) {}

// One result, not one per parameter: the request may not even have been read.
void refuse(srv::SetParameters::Response & response, const std::string & reason)
{
  // Replaces whatever the list held, so the length is 1 even for a request of many parameters.
  response.results.assign(1, unsuccessful(reason));
}

void refuse(srv::SetParametersAtomically::Response & response, const std::string & reason)
{
  response.result = unsuccessful(reason);
}

}  // namespace rclcpp::detail
