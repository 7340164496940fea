// railyard: the joint command multiplexer.
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "joint_cmd_mux_node.hpp"

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  auto node = std::make_shared<tobrin_qp_controller::JointCmdMuxNode>();
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
