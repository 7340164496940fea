/*
 * Gathers the numbers of pose and request messages so that they can be tested for NaN and infinity
 * or written out as JSON. A request fails at its first bad pose, before its joint positions are
 * looked at.
 */
#include "tobrin_qp_controller/finite_checks.hpp"

namespace tobrin_qp_controller
{
namespace
{

bool finite_pose(const geometry_msgs::msg::Pose & pose)
{
  const double values[] = {pose.position.x,    pose.position.y,    pose.position.z,
                           pose.orientation.x, pose.orientation.y, pose.orientation.z,
                           pose.orientation.w};
  return finite_values(values);
}

}  // namespace

bool finite_request(const tobrin_msgs::msg::IKRequest & request)
{
  const geometry_msgs::msg::Pose * poses[] = {
    &request.left_hand_pose,   &request.right_hand_pose, &request.left_elbow_pose,
    &request.right_elbow_pose, &request.torso_pose,      &request.head_pose,
    &request.pelvis_pose,      &request.left_foot_pose,  &request.right_foot_pose,
    &request.left_knee_pose,   &request.right_knee_pose};
  for (const auto * pose : poses) {
    if (!finite_pose(*pose)) { return false; }
  }
  return finite_values(request.joint_state.position);
}

// The order is position x, y, z, then the quaternion with w last, so the identity pose gives 0, 0,
// 0, 0, 0, 0, 1.
nlohmann::json pose_values(const geometry_msgs::msg::Pose & pose)
{
  return nlohmann::json::array(
    {pose.position.x, pose.position.y, pose.position.z, pose.orientation.x, pose.orientation.y,
     pose.orientation.z, pose.orientation.w});
}

}  // namespace tobrin_qp_controller
