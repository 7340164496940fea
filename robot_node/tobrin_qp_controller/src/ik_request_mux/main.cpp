// turnout: the IK request multiplexer.
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "ik_request_mux_node.hpp"

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  auto node = std::make_shared<tobrin_qp_controller::IkRequestMuxNode>();
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
