// The marker view of the operator's body and the end effectors: 9 spheres,
// 2 arrows and the skeleton lines, all in "tracking_base_link".
#include "body_packet.hpp"
#include "controller_udp_node.hpp"

namespace tobrin_teleop
{
namespace
{

// One colour for each kBodyKeypoints entry, matched by index. A tenth keypoint would need a tenth
// row, or the loop below would read past the end.
constexpr float kSphereColours[9][3] = {{0.2F, 0.8F, 0.2F}, {0.2F, 0.2F, 0.8F}, {0.9F, 0.6F, 0.1F},
                                        {0.9F, 0.9F, 0.2F}, {0.9F, 0.2F, 0.9F}, {0.0F, 0.7F, 0.7F},
                                        {0.7F, 0.4F, 0.1F}, {0.1F, 0.9F, 0.5F}, {0.5F, 0.5F, 0.9F}};

// Fills what all markers share. Viewers identify a marker by ns and id together, so a pair must
// stay the same from one message to the next; action, scale and colour are left to the caller.
visualization_msgs::msg::Marker base_marker(
  const builtin_interfaces::msg::Time & stamp, const char * ns, int id, int type)
{
  visualization_msgs::msg::Marker m;
  m.header.stamp = stamp;
  m.header.frame_id = "tracking_base_link";
  m.ns = ns;
  m.id = id;
  m.type = type;
  m.frame_locked = false;
  return m;
}

// The array holds the position first, then the quaternion with w last.
geometry_msgs::msg::Pose pose_of(const std::array<double, 7> & p)
{
  geometry_msgs::msg::Pose out;
  out.position.x = p[0];
  out.position.y = p[1];
  out.position.z = p[2];
  out.orientation.x = p[3];
  out.orientation.y = p[4];
  out.orientation.z = p[5];
  out.orientation.w = p[6];
  return out;
}

}  // namespace

// Both maps must hold all nine kBodyKeypoints names, absent keypoints included, because at()
// throws on a missing one. The skeleton edges use the same nine names.
void ControllerUdpNode::publish_body_markers(
  const std::map<std::string, geometry_msgs::msg::Pose> & poses,
  const std::map<std::string, bool> & available, const builtin_interfaces::msg::Time & stamp)
{
  using visualization_msgs::msg::Marker;
  visualization_msgs::msg::MarkerArray array;
  for (size_t i = 0; i < kBodyKeypoints.size(); ++i) {
    const std::string name = kBodyKeypoints[i];
    Marker m = base_marker(stamp, "vr_body", static_cast<int>(i), Marker::SPHERE);
    // No lifetime is set, so a sphere would stay at its last place after its keypoint is lost;
    // DELETE takes it away.
    m.action = available.at(name) ? Marker::ADD : Marker::DELETE;
    m.pose = poses.at(name);
    m.scale.x = m.scale.y = m.scale.z = 0.08;
    m.color.r = kSphereColours[i][0];
    m.color.g = kSphereColours[i][1];
    m.color.b = kSphereColours[i][2];
    m.color.a = 0.9F;
    array.markers.push_back(m);
  }
  const auto arrow =
    [&](int id, bool has, const std::array<double, 7> & pose, float r, float g, float b) {
      Marker m = base_marker(stamp, "vr_controller", id, Marker::ARROW);
      m.action = has ? Marker::ADD : Marker::DELETE;
      m.pose = pose_of(pose);
      // For an arrow placed by a pose, x is the length and y and z are the shaft's width and
      // height.
      m.scale.x = 0.16;
      m.scale.y = 0.03;
      m.scale.z = 0.03;
      m.color.r = r;
      m.color.g = g;
      m.color.b = b;
      m.color.a = 0.95F;
      array.markers.push_back(m);
    };
  arrow(100, has_eef_pose_left_, last_eef_pose_left_, 0.1F, 0.7F, 1.0F);
  arrow(101, has_eef_pose_right_, last_eef_pose_right_, 1.0F, 0.4F, 0.2F);
  // A line list joins its points two by two, and scale.x is the line width. Being sent with the
  // same id, it replaces the previous skeleton.
  Marker skeleton = base_marker(stamp, "vr_body_skeleton", 200, Marker::LINE_LIST);
  skeleton.action = Marker::ADD;
  skeleton.scale.x = 0.025;
  skeleton.color.r = 0.95F;
  skeleton.color.g = 0.95F;
  skeleton.color.b = 0.2F;
  skeleton.color.a = 0.95F;
  for (const auto & [a, b] : kBodySkeletonEdges) {
    // A line needs both ends: without the head, torso to head is left out and the other seven
    // lines stay.
    if (!available.at(a) || !available.at(b)) { continue; }
    skeleton.points.push_back(poses.at(a).position);
    skeleton.points.push_back(poses.at(b).position);
  }
  array.markers.push_back(skeleton);
  markers_pub_->publish(array);
}

}  // namespace tobrin_teleop
