// Teleop IK requests, plain (no IK multiplexer session) or as envelopes of
// the selected teleop source: the newest admissible one waits for the
// control step.
#include "qp_controller_ros2_wrapper.hpp"

#include <cmath>

#include <tobrin_qp_controller/finite_checks.hpp>

#include "input_rules.hpp"
#include "pose_conversion.hpp"

namespace tobrin_qp_controller
{

namespace
{

// Teleop orientations pass through float conversions on their way from the
// headset; anything further from unit norm is not a rotation and would be
// commanded as some other one.
constexpr double kTeleopUnitTolerance = 1e-3;

}  // namespace

bool QPControllerNode::teleop_poses_usable(const tobrin_msgs::msg::IKRequest & request) const
{
  if (!finite_request(request)) { return false; }
  for (std::size_t i = 0; i < 7; ++i) {
    if (!request.available[i]) { continue; }
    const auto & o = request_pose(request, i).orientation;
    const double norm = std::sqrt(o.x * o.x + o.y * o.y + o.z * o.z + o.w * o.w);
    if (!(std::abs(norm - 1.0) <= kTeleopUnitTolerance)) { return false; }
  }
  return true;
}

void QPControllerNode::ik_request_callback(const tobrin_msgs::msg::IKRequest::SharedPtr msg)
{
  if (!ik_selection_.epoch.empty() || params_.require_joint_cmd_mux) { return; }
  if (!teleop_poses_usable(*msg)) { return; }
  const std::int64_t s = stamp_ns(msg->header.stamp);
  if (!request_stamp_admissible(
        s, ros_now_ns(), takeover_stamp_floor_known_, takeover_stamp_floor_)) {
    return;
  }
  latest_ik_request_ = PendingRequest{msg, SourceSession{}, s, 0, false};
  newest_request_stamp_ns_ = s;
}

void QPControllerNode::ik_envelope_callback(const tobrin_msgs::msg::IKInputEnvelope::SharedPtr msg)
{
  // Absolute targets (policy, replay) belong to the absolute input gate.
  if (msg->target_semantics == 1 || (zun14_ && msg->source == 3)) {
    std::lock_guard<std::mutex> lock(mutex_);
    absolute_envelope_locked(*msg);
    return;
  }
  if (
    msg->target_semantics != 0 || !ik_selection_ready_ || ik_selection_.epoch.empty() ||
    msg->owner_epoch != ik_selection_.epoch || msg->selection_revision != ik_selection_.revision ||
    msg->source != ik_selection_.source) {
    return;
  }
  const std::int64_t s = stamp_ns(msg->request.header.stamp);
  if (!request_stamp_admissible(s, ros_now_ns(), false, 0)) { return; }
  // The identity counts before the values are checked.
  teleop_envelope_stamp_ns_ = s;
  teleop_envelope_sequence_ = msg->sequence;
  auto request = std::make_shared<tobrin_msgs::msg::IKRequest>(msg->request);
  if (!teleop_poses_usable(*request)) { return; }
  if (!request_stamp_admissible(
        s, ros_now_ns(), takeover_stamp_floor_known_, takeover_stamp_floor_)) {
    return;
  }
  latest_ik_request_ =
    PendingRequest{request, ik_selection_, s, msg->sequence, msg->provenance_verified};
  newest_request_stamp_ns_ = s;
}

}  // namespace tobrin_qp_controller
