// Plain IK requests (no IK multiplexer session): the newest admissible one
// waits for the control step.
#include "qp_controller_ros2_wrapper.hpp"

#include <tobrin_qp_controller/finite_checks.hpp>

#include "input_rules.hpp"

namespace tobrin_qp_controller
{

void QPControllerNode::ik_request_callback(const tobrin_msgs::msg::IKRequest::SharedPtr msg)
{
  if (!ik_selection_.epoch.empty() || params_.require_joint_cmd_mux) {return;}
  if (!finite_request(*msg)) {return;}
  const std::int64_t s = stamp_ns(msg->header.stamp);
  if (!request_stamp_admissible(s, ros_now_ns(), takeover_stamp_floor_known_, takeover_stamp_floor_)) {
    return;
  }
  latest_ik_request_ = PendingRequest{msg, SourceSession{}, s, 0, false};
  newest_request_stamp_ns_ = s;
}

}  // namespace tobrin_qp_controller
