// The factory that owns the node through std::make_shared.
#include <tobrin_qp_controller/qp_controller_node.hpp>

#include "qp_controller_ros2_wrapper.hpp"

namespace tobrin_qp_controller
{

std::shared_ptr<rclcpp::Node> make_qp_controller_node(const rclcpp::NodeOptions & options)
{
  return std::make_shared<QPControllerNode>(options);
}

}  // namespace tobrin_qp_controller
