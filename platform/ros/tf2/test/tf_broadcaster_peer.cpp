// Peer of the cross-process test: latches two static links in two sends
// (world -> base, base -> camera) and broadcasts base -> tool every 20 ms
// with translation (0.5, s, 0) and yaw s, s the seconds since the first
// stamp: linear in time, so interpolation between samples is exact.
#include <chrono>
#include <cstdio>
#include <memory>

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "rclcpp/rclcpp.hpp"
#include "tf2/LinearMath/Quaternion.h"
#include "tf2_ros/static_transform_broadcaster.h"
#include "tf2_ros/transform_broadcaster.h"

namespace
{

geometry_msgs::msg::TransformStamped link(
  const rclcpp::Time & stamp, const char * parent, const char * child, double x, double y, double z,
  double yaw)
{
  geometry_msgs::msg::TransformStamped t;
  t.header.stamp = stamp;
  t.header.frame_id = parent;
  t.child_frame_id = child;
  t.transform.translation.x = x;
  t.transform.translation.y = y;
  t.transform.translation.z = z;
  tf2::Quaternion q;
  q.setRPY(0.0, 0.0, yaw);
  t.transform.rotation.x = q.x();
  t.transform.rotation.y = q.y();
  t.transform.rotation.z = q.z();
  t.transform.rotation.w = q.w();
  return t;
}

}  // namespace

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  auto node = std::make_shared<rclcpp::Node>("tf2_test_broadcaster");
  tf2_ros::StaticTransformBroadcaster static_broadcaster(node);
  static_broadcaster.sendTransform(link(node->now(), "world", "base", 1.0, 0.0, 0.0, 0.0));
  static_broadcaster.sendTransform(link(node->now(), "base", "camera", 0.0, 0.0, 0.5, 0.0));
  tf2_ros::TransformBroadcaster broadcaster(*node);
  bool announced = false;
  const rclcpp::Time start = node->now();
  auto timer = node->create_wall_timer(std::chrono::milliseconds(20), [&]() {
    const rclcpp::Time now = node->now();
    const double s = (now - start).seconds();
    broadcaster.sendTransform(link(now, "base", "tool", 0.5, s, 0.0, s));
    if (!announced) {
      std::printf("broadcasting\n");
      std::fflush(stdout);
      announced = true;
    }
  });
  // Bounded even when the test that started it dies.
  auto deadline = node->create_wall_timer(std::chrono::seconds(60), []() { rclcpp::shutdown(); });
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
