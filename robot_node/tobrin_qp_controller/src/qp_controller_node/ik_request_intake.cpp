// Plain IK requests (no IK multiplexer session): the newest admissible one
// waits for the control step.
#include "qp_controller_ros2_wrapper.hpp"

#include <tobrin_qp_controller/finite_checks.hpp>

namespace tobrin_qp_controller
{

void QPControllerNode::ik_request_callback(const tobrin_msgs::msg::IKRequest::SharedPtr msg)
{
  if (!ik_selection_.epoch.empty() || params_.require_joint_cmd_mux) {return;}
  if (!finite_request(*msg)) {return;}
  const auto & stamp = msg->header.stamp;
  const std::int64_t s = (stamp.sec < 0 || stamp.nanosec > 999'999'999u) ? 0 :
    static_cast<std::int64_t>(stamp.sec) * 1'000'000'000 + static_cast<std::int64_t>(stamp.nanosec);
  const std::int64_t now = ros_now_ns();
  if (s == 0 || s > now || now - s > 499'999'999) {return;}
  if (takeover_stamp_floor_known_ && s <= takeover_stamp_floor_) {return;}
  latest_ik_request_ = PendingRequest{msg, SourceSession{}, s, 0, false};
  newest_request_stamp_ns_ = s;
}

}  // namespace tobrin_qp_controller
