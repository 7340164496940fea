// The QP controller node "qp_controller": the whole-body QP core driven by
// the robot's feedback and the multiplexers' selections, publishing shaped
// joint commands once per control period.
#pragma once

#include <memory>

#include <rclcpp/node.hpp>
#include <rclcpp/node_options.hpp>

namespace tobrin_qp_controller
{

// Builds the node (std::make_shared, so shared_from_this works). Throws what
// construction throws: std::invalid_argument for a parameter or layout
// error, std::runtime_error from the loaders of the QP core.
std::shared_ptr<rclcpp::Node> make_qp_controller_node(const rclcpp::NodeOptions & options);

}  // namespace tobrin_qp_controller
