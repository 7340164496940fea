// Body tracking datagrams: keypoints kept raw and retargeted for the hand
// mapping and the feedback, VrBody and elbow poses published, markers handed
// over at their rate.  A packet that would put a keypoint outside the
// tracking volume is refused whole.
#include <stdexcept>

#include "body_packet.hpp"
#include "controller_udp_node.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"

namespace tobrin_teleop
{

// Notes once that tracking has paused. A time of 0 means that no packet is being timed, and
// setting it back to 0 keeps the message from repeating on later calls.
void ControllerUdpNode::expire_body_keypoints(int64_t now_ns)
{
  // The hands keep the last body reference while tracking pauses: dropping
  // it would move a still hand's target by the retargeting offset, and back
  // when tracking returns.
  if (last_body_ns_ == 0 || now_ns - last_body_ns_ <= kBodyFreshnessNs) { return; }
  last_body_ns_ = 0;
  std::lock_guard<std::mutex> lock(body_mutex_);
  if (human_keypoints_.empty()) { return; }
  RCLCPP_INFO(get_logger(), "Body tracking stale; hands keep the last body reference");
}

void ControllerUdpNode::listen_udp_body()
{
  // Comes before the gate check so that stale tracking is noticed while the gate is closed as
  // well.
  expire_body_keypoints(steady_now_ns());
  if (!gate_open()) { return; }
  const Received got = receive_newest_from_headset(body_socket_, 4096);
  if (!got) { return; }
  try {
    const nlohmann::json packet = tobrin_qp_controller::parse_network_json(got->first);
    const BodySample sample = decode_body_packet(packet);
    // The scale is kept between packets, so one without a usable height goes on with the last
    // value.
    height_scale_ = next_height_scale(height_scale_, sample.user_height, robot_height_);
    KeypointMap ret = body_retarget_mode_ == "per_segment"
                        ? retarget_per_segment(sample.raw, human_scale_table_)
                        : retarget_uniform(sample.raw, height_scale_);
    // Checked a second time because scaling can push a point that was inside the volume out of it.
    // Throwing here leaves the stored keypoints as they were.
    if (!keypoints_within_tracking_volume(ret)) {
      throw std::invalid_argument("retargeted body keypoint outside the tracking volume");
    }
    {
      // Both maps change under one lock, so a reader holding it cannot pair raw keypoints with
      // retargeted ones from another packet. Publishing happens after the lock is released.
      std::lock_guard<std::mutex> lock(body_mutex_);
      human_keypoints_ = sample.raw;
      retargeted_keypoints_ = ret;
    }
    last_body_ns_ = steady_now_ns();

    tobrin_msgs::msg::VrBody body;
    body.header.stamp = now();
    body.header.frame_id = "tracking_base_link";
    // Must keep the order of kBodyKeypoints, since one index selects the name, the message field,
    // the orientation and the flag.
    geometry_msgs::msg::Pose * fields[9] = {
      &body.left_elbow_pose, &body.right_elbow_pose, &body.torso_pose,
      &body.head_pose,       &body.pelvis_pose,      &body.left_foot_pose,
      &body.right_foot_pose, &body.left_knee_pose,   &body.right_knee_pose};
    std::map<std::string, geometry_msgs::msg::Pose> poses;
    std::map<std::string, bool> available;
    for (size_t i = 0; i < kBodyKeypoints.size(); ++i) {
      const std::string name = kBodyKeypoints[i];
      const auto it = ret.find(name);
      const bool present = it != ret.end();
      geometry_msgs::msg::Pose pose;
      // An absent keypoint is sent at the origin with an identity rotation, so receivers must look
      // at its available flag before using the pose.
      pose.orientation.w = 1.0;
      if (present) {
        pose.position.x = it->second[0];
        pose.position.y = it->second[1];
        pose.position.z = it->second[2];
        pose.orientation.x = sample.orientation[i][0];
        pose.orientation.y = sample.orientation[i][1];
        pose.orientation.z = sample.orientation[i][2];
        pose.orientation.w = sample.orientation[i][3];
      }
      *fields[i] = pose;
      body.available[i] = present;
      poses[name] = pose;
      available[name] = present;
    }
    vr_body_pub_->publish(body);
    geometry_msgs::msg::PoseStamped elbow;
    elbow.header = body.header;
    // Entries 0 and 1 of kBodyKeypoints are the left and right elbow. An absent elbow publishes
    // nothing, so no false pose at the origin goes out.
    if (body.available[0]) {
      elbow.pose = body.left_elbow_pose;
      elbow_left_pub_->publish(elbow);
    }
    if (body.available[1]) {
      elbow.pose = body.right_elbow_pose;
      elbow_right_pub_->publish(elbow);
    }
    // The markers are built just when someone subscribes and the rate is above 0. At 30 Hz at
    // least 33.3 ms must pass between two sets, and the first is sent at once because the stored
    // time is 0.
    if (visual_debug_rate_hz_ > 0.0 && markers_pub_->get_subscription_count() > 0) {
      const int64_t t = steady_now_ns();
      if (
        last_marker_time_ns_ == 0 ||
        static_cast<double>(t - last_marker_time_ns_) >= 1e9 / visual_debug_rate_hz_) {
        last_marker_time_ns_ = t;
        publish_body_markers(poses, available, body.header.stamp);
      }
    }
  } catch (const std::exception & e) {
    // Parsing, decoding and both volume checks end up here when they throw. The count goes into
    // the text because the log is limited to one line in 5 s and would otherwise hide how many
    // were refused.
    ++refused_body_datagrams_;
    const std::string reason =
      std::string(e.what()) + " (" + std::to_string(refused_body_datagrams_) + " refused)";
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 5000, "Invalid body UDP packet: %s", reason.c_str());
  }
}

}  // namespace tobrin_teleop
