// A request to a node's parameter services as it comes from the network: 1
// byte picks the service, the rest is the request's CDR. It is decoded,
// checked against the bounds and answered by a node's parameters (declared,
// ranged, read-only and undeclared allowed), and the answer encoded, as the
// service does. Only CdrError (a request that does not decode) may leave.
#include <functional>

#include "fuzz_support.hpp"
#include "parameter_requests.hpp"
#include "rclcpp/detail/parameter_request_limits.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace
{

using rclcpp::detail::NodeParametersInterface;
namespace srv = rcl_interfaces::srv;

std::shared_ptr<NodeParametersInterface> fresh_parameters()
{
  auto p = std::make_shared<NodeParametersInterface>(
    std::vector<rclcpp::Parameter>{{"overridden", 3}}, true, false);
  rcl_interfaces::msg::ParameterDescriptor ranged;
  ranged.integer_range.resize(1);
  ranged.integer_range[0].from_value = 0;
  ranged.integer_range[0].to_value = 10;
  ranged.integer_range[0].step = 2;
  p->declare_parameter("count", rclcpp::ParameterValue(int64_t{4}), ranged, false);
  rcl_interfaces::msg::ParameterDescriptor fixed;
  fixed.read_only = true;
  p->declare_parameter("fixed", rclcpp::ParameterValue(std::string("text")), fixed, false);
  p->declare_parameter(
    "gains.left", rclcpp::ParameterValue(std::vector<double>{1.0, 2.0}), {}, false);
  p->declare_parameter("overridden", rclcpp::ParameterValue(int64_t{1}), {}, false);
  return p;
}

template <typename ServiceT>
void answer_one(const uint8_t * data, size_t size)
{
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  rosidl_runtime_cpp::CdrReader reader(data, size);
  Response response;
  if (reader.remaining() > rclcpp::detail::kMaxParameterRequestBytes) {
    rclcpp::detail::refuse(response, "too large");
  } else {
    Request request;
    rosidl_runtime_cpp::MessageTypeSupport<Request>::deserialize(reader, request);
    auto parameters = fresh_parameters();
    rclcpp::detail::answer(*parameters, request, response);
  }
  (void)rosidl_runtime_cpp::to_cdr(response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  if (size < 1) { return 0; }
  static const std::function<void(const uint8_t *, size_t)> services[] = {
    answer_one<srv::GetParameters>,      answer_one<srv::GetParameterTypes>,
    answer_one<srv::SetParameters>,      answer_one<srv::SetParametersAtomically>,
    answer_one<srv::DescribeParameters>, answer_one<srv::ListParameters>,
  };
  try {
    services[data[0] % 6](data + 1, size - 1);
  } catch (const rosidl_runtime_cpp::CdrError &) {}
  return 0;
}
