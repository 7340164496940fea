// Monitoring outputs of the solved configuration: the upper-body task poses,
// their skeleton markers and the tracked base pose, in the visual output
// frame, built only while someone subscribes.
#include "qp_controller_ros2_wrapper.hpp"

#include <utility>

#include <tobrin_qp_controller/wrapper_kinematics_view.hpp>

namespace tobrin_qp_controller
{

namespace
{

// The rotation goes through Eigen's matrix-to-quaternion conversion, so T must hold a proper
// rotation matrix. The parts are copied by name because Eigen's constructor takes w first while
// the message lists it last.
geometry_msgs::msg::Pose to_pose(const pinocchio::SE3 & T)
{
  geometry_msgs::msg::Pose p;
  p.position.x = T.translation().x();
  p.position.y = T.translation().y();
  p.position.z = T.translation().z();
  const Eigen::Quaterniond q(T.rotation());
  p.orientation.x = q.x();
  p.orientation.y = q.y();
  p.orientation.z = q.z();
  p.orientation.w = q.w();
  return p;
}

geometry_msgs::msg::Point to_point(const Eigen::Vector3d & v)
{
  geometry_msgs::msg::Point p;
  p.x = v.x();
  p.y = v.y();
  p.z = v.z();
  return p;
}

void colour(visualization_msgs::msg::Marker & m, float r, float g, float b, float a)
{
  m.color.r = r;
  m.color.g = g;
  m.color.b = b;
  m.color.a = a;
}

// Segments by task name, looked up among the poses the publisher kept. A name that matches no kept
// task drops its segment without a message, so these strings must follow kUpperBodyTaskNames.
const std::pair<const char *, const char *> kSkeleton[] = {
  {"pelvis", "torso"},         {"torso", "head"},        {"torso", "left_elbow"},
  {"left_elbow", "left_hand"}, {"torso", "right_elbow"}, {"right_elbow", "right_hand"}};

}  // namespace

// Reads the frame from view_, so the caller must have synced the view for this step. Nothing is
// returned when the model has no such frame.
std::optional<pinocchio::SE3> QPControllerNode::world_pose_to_visual_output(
  const pinocchio::SE3 & W)
{
  const std::string & frame = params_.visual_output_frame;
  // The view already gives poses in world, so these cases need no model lookup and cannot fail.
  if (frame.empty() || frame == "world") { return W; }
  const auto F = view_.frame_world_pose(frame);
  if (!F) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 1000, "Visual output frame '%s' not found in Pinocchio model",
      frame.c_str());
    return std::nullopt;
  }
  // This is the inverse of F times W: with F at (1, 0, 0) unrotated and W at (1.5, 0, 0), the
  // result is (0.5, 0, 0).
  return F->actInv(W);
}

void QPControllerNode::publish_base_pose(const rclcpp::Time & time)
{
  // Tested before the sync, so that a step without subscribers spends nothing on forward
  // kinematics.
  if (!base_pose_pub_ || base_pose_pub_->get_subscription_count() == 0) { return; }
  sync_view_from_core();
  const auto B = view_.frame_world_pose(params_.base_pose_frame);
  // A missing base frame and a missing output frame both leave V empty and share the warning
  // below.
  const auto V = B ? world_pose_to_visual_output(*B) : std::nullopt;
  if (!V) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 1000,
      "Cannot publish base pose for '%s' in visual output frame '%s'",
      params_.base_pose_frame.c_str(), params_.visual_output_frame.c_str());
    return;
  }
  geometry_msgs::msg::PoseStamped out;
  out.header.stamp = time;
  out.header.frame_id = params_.visual_output_frame;
  out.pose = to_pose(*V);
  base_pose_pub_->publish(out);
}

void QPControllerNode::publish_upper_body_ik_result(const rclcpp::Time & time)
{
  const bool poses_wanted = upper_body_pub_ && upper_body_pub_->get_subscription_count() > 0;
  const bool markers_wanted =
    upper_body_markers_pub_ && upper_body_markers_pub_->get_subscription_count() > 0;
  if (!poses_wanted && !markers_wanted) { return; }
  sync_view_from_core();
  // Keyed by task because the pose array carries no names; the markers reuse these poses instead
  // of computing them again.
  std::map<std::string, pinocchio::SE3> kept;
  geometry_msgs::msg::PoseArray poses;
  poses.header.stamp = time;
  poses.header.frame_id = params_.visual_output_frame;
  for (const auto & task : kUpperBodyTaskNames) {
    const auto W = view_.task_world_pose(task);
    const auto V = W ? world_pose_to_visual_output(*W) : std::nullopt;
    // A skipped task moves the later ones forward in the array. A reader may rely on positions
    // only when the array has its full length.
    if (!V) { continue; }
    kept.emplace(task, *V);
    poses.poses.push_back(to_pose(*V));
  }
  if (poses_wanted) { upper_body_pub_->publish(poses); }
  if (!markers_wanted) { return; }

  visualization_msgs::msg::MarkerArray markers;
  visualization_msgs::msg::Marker base;
  base.header = poses.header;
  base.action = visualization_msgs::msg::Marker::ADD;
  // Copied while base holds just the header and the action, so the arrow's pose and colour set
  // below do not reach them.
  auto spheres = base, lines = base;
  if (const auto B = view_.frame_world_pose(params_.base_pose_frame)) {
    if (const auto V = world_pose_to_visual_output(*B)) {
      base.ns = "base_pose";
      base.id = 100;
      base.type = visualization_msgs::msg::Marker::ARROW;
      base.pose = to_pose(*V);
      base.scale.x = 0.18;
      base.scale.y = 0.035;
      base.scale.z = 0.035;
      colour(base, 1.0F, 0.9F, 0.2F, 0.95F);
      markers.markers.push_back(base);
    }
  }
  spheres.ns = "upper_body_ik_result";
  // RViz tells markers apart by namespace and id. The spheres and lines share a namespace, so
  // equal ids would make one replace the other.
  spheres.id = 0;
  spheres.type = visualization_msgs::msg::Marker::SPHERE_LIST;
  // The points are already in the header's frame, so the marker's own pose must stay the identity.
  spheres.pose.orientation.w = 1.0;
  spheres.scale.x = spheres.scale.y = spheres.scale.z = 0.05;
  colour(spheres, 1.0F, 0.6F, 0.1F, 0.95F);
  for (const auto & task : kUpperBodyTaskNames) {
    const auto it = kept.find(task);
    if (it != kept.end()) { spheres.points.push_back(to_point(it->second.translation())); }
  }
  lines.ns = "upper_body_ik_result";
  lines.id = 1;
  lines.type = visualization_msgs::msg::Marker::LINE_LIST;
  lines.pose.orientation.w = 1.0;
  lines.scale.x = 0.02;
  colour(lines, 0.2F, 0.9F, 1.0F, 0.95F);
  for (const auto & [from, to] : kSkeleton) {
    const auto a = kept.find(from), b = kept.find(to);
    // LINE_LIST joins points two by two; adding one end alone would shift the pairing of all later
    // segments.
    if (a == kept.end() || b == kept.end()) { continue; }
    lines.points.push_back(to_point(a->second.translation()));
    lines.points.push_back(to_point(b->second.translation()));
  }
  markers.markers.push_back(spheres);
  markers.markers.push_back(lines);
  upper_body_markers_pub_->publish(markers);
}

}  // namespace tobrin_qp_controller
