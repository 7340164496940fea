// Seeds: one small request of each of the six services, and the requests
// that once stalled a program or changed what they should not: a thousand
// and one names, a name of 65 levels, a set of an unknown value type that
// used to delete a parameter, an array past the element bound.
#include "fuzz_support.hpp"
#include "rcl_interfaces/srv/describe_parameters.hpp"
#include "rcl_interfaces/srv/get_parameter_types.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters_atomically.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace
{

namespace srv = rcl_interfaces::srv;

template <typename Request>
FuzzInput seed(uint8_t service, const Request & request)
{
  FuzzInput out{service};
  const auto cdr = rosidl_runtime_cpp::to_cdr(request);
  out.insert(out.end(), cdr.begin(), cdr.end());
  return out;
}

rcl_interfaces::msg::Parameter parameter(const std::string & name, uint8_t type)
{
  rcl_interfaces::msg::Parameter p;
  p.name = name;
  p.value.type = type;
  p.value.integer_value = 6;
  p.value.double_value = 0.5;
  p.value.string_value = "text";
  p.value.double_array_value = {1.0, 2.5};
  return p;
}

}  // namespace

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  srv::GetParameters::Request get;
  get.names = {"count", "fixed", "absent"};
  out.push_back(seed(0, get));
  srv::GetParameterTypes::Request types;
  types.names = {"count", "gains.left"};
  out.push_back(seed(1, types));
  srv::SetParameters::Request set;
  set.parameters = {
    parameter("count", 2), parameter("fixed", 4), parameter("new", 3), parameter("gains.left", 8),
    parameter("overridden", 0)};
  out.push_back(seed(2, set));
  srv::SetParametersAtomically::Request atomic;
  atomic.parameters = {parameter("count", 2), parameter("ratio", 3)};
  out.push_back(seed(3, atomic));
  srv::DescribeParameters::Request describe;
  describe.names = {"count", "undeclared"};
  out.push_back(seed(4, describe));
  srv::ListParameters::Request list;
  list.prefixes = {"gains", ""};
  list.depth = 1;
  out.push_back(seed(5, list));

  srv::GetParameters::Request many;
  many.names.assign(1001, "c");
  out.push_back(seed(0, many));
  std::string deep = "a";
  for (int i = 0; i < 64; ++i) { deep += ".a"; }
  srv::ListParameters::Request deep_prefix;
  deep_prefix.prefixes = {deep};
  out.push_back(seed(5, deep_prefix));
  srv::SetParameters::Request unknown_type;
  unknown_type.parameters = {parameter("new", 10), parameter("count", 255)};
  out.push_back(seed(2, unknown_type));
  srv::SetParametersAtomically::Request huge;
  huge.parameters = {parameter("new", 7)};
  huge.parameters[0].value.bool_array_value.assign(100001, true);
  out.push_back(seed(3, huge));
}
