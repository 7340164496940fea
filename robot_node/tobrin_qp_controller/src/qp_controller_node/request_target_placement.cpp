// Placement of request poses in the QP world frame through the kinematics
// view, and the height-only torso target.
#include "qp_controller_ros2_wrapper.hpp"

#include <cmath>

#include "node_texts.hpp"
#include "pose_conversion.hpp"

namespace tobrin_qp_controller
{

void QPControllerNode::sync_view_from_core()
{
  const auto & q = core_->configuration();
  view_.sync_configuration(std::vector<double>(q.data(), q.data() + q.size()));
}

namespace
{

// A hand and its elbow follow the stance since that hand's grip.
IkRequestBaseOffset::Reference stance_reference(const std::string & task)
{
  using Reference = IkRequestBaseOffset::Reference;
  if (task == "left_hand" || task == "left_elbow") { return Reference::kLeftHand; }
  if (task == "right_hand" || task == "right_elbow") { return Reference::kRightHand; }
  return Reference::kBody;
}

}  // namespace

std::optional<pinocchio::SE3> QPControllerNode::request_target_to_world(
  const geometry_msgs::msg::Pose & pose, const std::string & frame, bool apply_support_offset,
  IkRequestBaseOffset::Reference stance)
{
  sync_view_from_core();
  pinocchio::SE3 P = pose_to_se3(pose);
  if (apply_support_offset) {
    P = support_offset_.closure_engaged() ? support_offset_.request_to_session(P, stance)
                                          : support_offset_.apply(P, stance);
  }
  if (frame.empty() || frame == "world") { return P; }
  const auto W = view_.frame_world_pose(frame);
  if (!W) {
    RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 1000, texts::kFrameNotFound, frame.c_str());
    return std::nullopt;
  }
  return *W * P;
}

void QPControllerNode::set_request_target(
  const std::string & task, const geometry_msgs::msg::Pose & pose, const std::string & frame,
  bool apply_support_offset)
{
  auto T = request_target_to_world(pose, frame, apply_support_offset, stance_reference(task));
  if (!T) { return; }
  const bool body_task = task == "torso" || task == "head" || task == "pelvis";
  if (body_task && teleop_selected()) {
    T = body_target_since_engagement(task, *T);
    if (!T) { return; }
  }
  if (body_task && support_offset_.closure_engaged()) {
    base_closure_poses_[task] = *T;
    T = limit_base_closure_target_locked(task, support_offset_.session_to_control(*T));
  }
  const bool head_without_offset =
    task == "head" && teleop_selected() && body_pose_mode_known_ && body_pose_mode_ == 1;
  core_->set_named_task_target(task, *T, !head_without_offset);
}

// The operator's body is never where the robot's is: taken as it is, the
// first request of an engagement would pull torso, pelvis and head to the
// operator's stance, and the gripped hands with them. So a body target is
// the robot's placement at the engagement moved by the operator's motion
// since then (rotation and translation taken in the request's frame, as the
// neck mode does): an engagement moves no body joint, and the body follows
// the operator from there. `request_target` is in the world frame, or in the
// session frame while the base closure holds one.
std::optional<pinocchio::SE3> QPControllerNode::body_target_since_engagement(
  const std::string & task, const pinocchio::SE3 & request_target)
{
  auto it = body_engagement_refs_.find(task);
  if (it == body_engagement_refs_.end()) {
    const auto task_frame = core_->task_frame_name(task);
    if (!task_frame) { return std::nullopt; }
    const auto placement = view_.frame_world_pose(*task_frame);
    if (!placement) {
      RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), 1000, texts::kFrameNotFound, task_frame->c_str());
      return std::nullopt;
    }
    // session_to_control(identity) is the inverted base pose of the
    // closure's session (identity without one): its inverse takes the
    // robot's placement into the request's frame.
    const pinocchio::SE3 control_to_request =
      support_offset_.session_to_control(pinocchio::SE3::Identity()).inverse();
    const BodyEngagementReference ref{request_target, control_to_request * *placement};
    it = body_engagement_refs_.emplace(task, ref).first;
  }
  const BodyEngagementReference & ref = it->second;
  const Eigen::Matrix3d rotation =
    request_target.rotation() * ref.request.rotation().transpose() * ref.robot.rotation();
  const Eigen::Vector3d position =
    ref.robot.translation() + (request_target.translation() - ref.request.translation());
  return pinocchio::SE3(rotation, position);
}

bool QPControllerNode::set_height_only_torso_target(
  const geometry_msgs::msg::Pose & pose, const std::string & frame)
{
  const auto W = request_target_to_world(pose, frame, true);
  if (!W || !W->translation().allFinite()) { return false; }
  if (height_ref_frame_ != frame) { height_ref_valid_ = false; }
  if (!height_ref_valid_) {
    const auto torso_frame = core_->task_frame_name("torso");
    if (!torso_frame) { return false; }
    const auto reference = view_.frame_world_pose(*torso_frame);
    if (!reference) { return false; }
    height_ref_pose_ = *reference;
    height_ref_request_z_ = W->translation().z();
    height_ref_q0_ = core_->configuration()[0];
    height_ref_frame_ = frame;
    height_ref_valid_ = true;
  }
  const double dz = W->translation().z() - height_ref_request_z_;
  const double lo = lower_limits_[0] - height_ref_q0_;
  const double hi = upper_limits_[0] - height_ref_q0_;
  const double limited = lo > dz ? lo : (hi < dz ? hi : dz);
  pinocchio::SE3 target = height_ref_pose_;
  target.translation().z() += limited;
  return core_->set_named_task_target("torso", target, true);
}

}  // namespace tobrin_qp_controller
