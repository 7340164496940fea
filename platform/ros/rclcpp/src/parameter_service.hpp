// The parameter services every node serves by default ("<node>/get_parameters"
// and its five siblings, rcl_interfaces types) and its "/parameter_events"
// publisher.
#pragma once

#include <memory>
#include <vector>

#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/service.hpp"

namespace rclcpp
{
class Node;

namespace detail
{

class ParameterService
{
public:
  // Starts the services, and the events when `publish_events`.
  ParameterService(Node & node, bool serve, bool publish_events);
  ~ParameterService();

private:
  std::vector<ServiceBase::SharedPtr> services_;
  std::shared_ptr<node_interfaces::NodeParametersInterface> parameters_;
  std::shared_ptr<Publisher<rcl_interfaces::msg::ParameterEvent>> events_;
};

}  // namespace detail
}  // namespace rclcpp
