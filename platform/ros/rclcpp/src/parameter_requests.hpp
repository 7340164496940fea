// The answers of the six parameter services, apart from the transport: each
// checks its request against the limits first, and a request beyond them
// gets the service's refusal form (an empty list, or one unsuccessful
// result with the reason) with nothing else done.
#pragma once

#include <string>

#include "rcl_interfaces/srv/describe_parameters.hpp"
#include "rcl_interfaces/srv/get_parameter_types.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters_atomically.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"

namespace rclcpp::detail
{

namespace srv = rcl_interfaces::srv;
using node_interfaces::NodeParametersInterface;

// Each returns why the request was refused, or "" when it was answered.
// Never throws.
std::string answer(
  NodeParametersInterface & parameters, const srv::GetParameters::Request & request,
  srv::GetParameters::Response & response);
std::string answer(
  NodeParametersInterface & parameters, const srv::GetParameterTypes::Request & request,
  srv::GetParameterTypes::Response & response);
std::string answer(
  NodeParametersInterface & parameters, const srv::SetParameters::Request & request,
  srv::SetParameters::Response & response);
std::string answer(
  NodeParametersInterface & parameters, const srv::SetParametersAtomically::Request & request,
  srv::SetParametersAtomically::Response & response);
std::string answer(
  NodeParametersInterface & parameters, const srv::DescribeParameters::Request & request,
  srv::DescribeParameters::Response & response);
std::string answer(
  NodeParametersInterface & parameters, const srv::ListParameters::Request & request,
  srv::ListParameters::Response & response);

// The refusal form of each service, for a request not even read.
void refuse(srv::GetParameters::Response & response, const std::string & reason);
void refuse(srv::GetParameterTypes::Response & response, const std::string & reason);
void refuse(srv::SetParameters::Response & response, const std::string & reason);
void refuse(srv::SetParametersAtomically::Response & response, const std::string & reason);
void refuse(srv::DescribeParameters::Response & response, const std::string & reason);
void refuse(srv::ListParameters::Response & response, const std::string & reason);

}  // namespace rclcpp::detail
