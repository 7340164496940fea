// The kinematic model, joint feedback intake and the 2 ms cycle with the
// end-effector publications.
#include <chrono>
#include <iostream>
#include <stdexcept>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/parsers/mjcf.hpp>

#include "armsteer_texts.hpp"
#include "pilot_arm_node.hpp"
#include "pose_conversion.hpp"

namespace armsteer
{

namespace
{

// Turns joint feedback into robot frame placements and publishes the end-effector poses computed
// from them. pin_init() must run first, because the other methods rely on the model, the frame ids
// and the starting configuration it sets. After that, joint_feedback_callback() writes each
// accepted sample into joint_config_ and raises feedback_count_, while pin_tick() runs the
// kinematics on that configuration and copies the count. feedback_ready() compares the two counts
// to tell whether the placements already reflect the newest sample.
std::int64_t steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

}  // namespace

void Pilot_arm_node::pin_init()
{
  RCLCPP_INFO(get_logger(), "MJCF: %s", model_path_.c_str());
  pinocchio::Model model;
  pinocchio::mjcf::buildModel(model_path_, model);
  model_ = model;
  data_ = pinocchio::Data(model_);
  std::cout << "model.nq = " << model_.nq << "\n"
            << "model.nv = " << model_.nv << std::endl;

  const auto nframes = static_cast<std::size_t>(model_.nframes);
  for (int side : {kLeft, kRight}) { eef_frame_[side] = model_.getFrameId(params_.eef_name[side]); }
  // getFrameId() does not fail on an unknown name but returns the number of frames, so an id at or
  // above nframes means not found. With 60 frames the valid ids are 0 to 59.
  if (eef_frame_[kLeft] >= nframes || eef_frame_[kRight] >= nframes) {
    RCLCPP_FATAL(
      get_logger(),
      "End-effector frame '%s' (id %zu) or '%s' (id %zu) not found in the Pinocchio model (%zu "
      "frames); "
      "check eef_name_left/eef_name_right against \"%s\"",
      params_.eef_name[kLeft].c_str(), static_cast<std::size_t>(eef_frame_[kLeft]),
      params_.eef_name[kRight].c_str(), static_cast<std::size_t>(eef_frame_[kRight]), nframes,
      model_path_.c_str());
    throw std::runtime_error(texts::kInvalidEefFrame);
  }
  torso_frame_ = model_.getFrameId(params_.torso_frame_name);
  torso_frame_present_ = torso_frame_ < nframes;
  // A missing torso frame is tolerated unless a hand is hooked relative to it, because
  // publish_teleop_eef_feedback() then indexes data_.oMf with torso_frame_.
  if (
    !torso_frame_present_ &&
    (params_.hook_relative_to_torso[kLeft] || params_.hook_relative_to_torso[kRight])) {
    throw std::invalid_argument(texts::kTorsoFrameMissing);
  }
  head_frame_ = model_.getFrameId("eyes_link");
  head_frame_present_ = head_frame_ < nframes;
  if (!torso_frame_present_) {
    RCLCPP_ERROR(
      get_logger(),
      "torso_frame_name '%s' does not exist in the Pinocchio model; neck mode cannot calibrate",
      params_.torso_frame_name.c_str());
  }
  if (!head_frame_present_) {
    RCLCPP_ERROR(
      get_logger(),
      "Robot head frame '%s' does not exist in the Pinocchio model; neck mode cannot calibrate",
      "eyes_link");
  }
  std::cout << "ee_idL: " << eef_frame_[kLeft] << ", ee_idR: " << eef_frame_[kRight] << std::endl;

  const auto home = model_.referenceConfigurations.find("home");
  joint_config_ = home != model_.referenceConfigurations.end() ? home->second : Eigen::VectorXd();
  for (const auto & name : model_.names) { std::cout << "joint name: " << name << "\n"; }
  std::cout << std::flush;
  // Without a "home" keyframe the configuration is empty and this throws.
  run_forward_kinematics();
}

// The order matters: forwardKinematics() updates only the joint placements, and
// updateFramePlacements() derives data_.oMf from them. Without the second call the frames would
// still show the previous configuration.
void Pilot_arm_node::run_forward_kinematics()
{
  pinocchio::forwardKinematics(model_, data_, joint_config_);
  pinocchio::updateFramePlacements(model_, data_);
}

// A rejected sample leaves joint_config_ and the counters untouched, so the kinematics keep the
// last accepted configuration while feedback_ready() reports false.
void Pilot_arm_node::joint_feedback_callback(std::shared_ptr<tobrin_msgs::msg::Jointfeedback> msg)
{
  const bool was_ok = feedback_ok_;
  feedback_ok_ = validator_.accept(*msg, steady_now_ns());
  if (!feedback_ok_) {
    // Only the change from good to bad feedback asks for a re-arm, so a run of rejected samples
    // asks once.
    if (was_ok) { request_teleop_rearm(); }
    return;
  }
  feedback_rx_ns_ = now_ns();
  const auto & stamp = msg->header.stamp;
  const bool stamp_valid = stamp.sec >= 0 && stamp.nanosec <= 999'999'999u;
  // The cast comes before the multiplication because 32-bit seconds would overflow after 2 s. A
  // stamp of 12 s and 500 ns gives 12'000'000'500; an invalid one is stored as 0.
  feedback_stamp_ns_ =
    stamp_valid ? static_cast<std::int64_t>(stamp.sec) * 1'000'000'000 + stamp.nanosec : 0;
  ++feedback_count_;
  // A stamp that is no valid time cannot show the sample is newer than the
  // last re-arm request.
  if (stamp_valid && feedback_stamp_ns_ >= rearm_request_ns_) { feedback_fresh_ = true; }
  points_a_.clear();
  points_b_.clear();
  flags_a_.clear();
  flags_b_.clear();

  const auto nq = static_cast<std::size_t>(model_.nq);
  // The configuration is laid out as body, head, then 14 arm joints. With 4 body and 2 head joints
  // the arms start at index 6 and end at 19, so the model needs nq of at least 20.
  const std::size_t b = body_count_, h = head_count_, a = b + h;
  if (a + 14 > nq && !size_warned_) {
    size_warned_ = true;
    RCLCPP_WARN(
      get_logger(),
      "joint_feedback_callback: body_joint_num (%zu) + head_joint_num (%zu) + arm joints (%zu) "
      "exceeds model "
      "size (%zu); skipping out-of-range entries. Check body_joint_num/head_joint_num for this "
      "robot.",
      b, h, static_cast<std::size_t>(14), nq);
  }
  // Each loop also stops at nq, so counts that are too large for the model drop the excess joints
  // instead of writing past the end of joint_config_.
  for (std::size_t k = 0; k < b && k < nq; ++k) {
    joint_config_[static_cast<Eigen::Index>(k)] = msg->body_positions[k];
  }
  for (std::size_t k = 0; k < h && b + k < nq; ++k) {
    joint_config_[static_cast<Eigen::Index>(b + k)] = msg->head_positions[k];
  }
  for (std::size_t k = 0; k < 14 && a + k < nq; ++k) {
    joint_config_[static_cast<Eigen::Index>(a + k)] = msg->arm_positions[k];
  }
}

// The count comparison makes this false between the arrival of a sample and the next pin_tick(),
// when joint_config_ is already new but data_ still holds the older placements.
bool Pilot_arm_node::feedback_ready() const
{
  // An arrival time after the clock stepped back is stale too.
  return feedback_ok_ && feedback_fresh_ && within_window(now_ns(), feedback_rx_ns_) &&
         fk_count_ == feedback_count_;
}

void Pilot_arm_node::pin_tick()
{
  run_forward_kinematics();
  // Copied directly after the kinematics, so feedback_ready() can hold for the steps that follow
  // in this same cycle.
  fk_count_ = feedback_count_;
  supervise_engagement();
  // These copies are also what publish_teleop_eef_feedback() sends, so they must be refreshed
  // before the request step.
  eef_pose_[kLeft] = data_.oMf[eef_frame_[kLeft]];
  eef_pose_[kRight] = data_.oMf[eef_frame_[kRight]];
  pub_eef_pose(eef_pose_[kLeft], eef_pose_[kRight]);
  process_ik_request();

  // Markers are built only when someone subscribes. The steady clock paces them, so a change of
  // system time cannot stall them; 20 Hz gives a period of 50'000'000 ns, checked once per cycle.
  if (params_.visual_debug_rate_hz > 0.0 && marker_pub_->get_subscription_count() > 0) {
    const std::int64_t t = steady_now_ns();
    const double period_ns = 1e9 / params_.visual_debug_rate_hz;
    if (last_marker_ns_ == 0 || static_cast<double>(t - last_marker_ns_) >= period_ns) {
      last_marker_ns_ = t;
      publishMarkerArray();
    }
  }
}

void Pilot_arm_node::pub_eef_pose(const pinocchio::SE3 & left, const pinocchio::SE3 & right)
{
  const pinocchio::SE3 * poses[2] = {&left, &right};
  for (int side : {kLeft, kRight}) {
    geometry_msgs::msg::PoseStamped msg;
    msg.header.stamp = get_clock()->now();
    msg.header.frame_id = params_.base_name;
    msg.pose = se3_to_pose(*poses[side]);
    eef_pub_[side]->publish(msg);
  }
}

void Pilot_arm_node::publish_teleop_eef_feedback(
  const std::optional<pinocchio::SE3> & torso_reference)
{
  if (!feedback_ready()) { return; }
  const bool mapped = !params_.use_incremental_hand_targets && torso_reference.has_value();
  pinocchio::SE3 m = pinocchio::SE3::Identity();
  if (mapped && (params_.hook_relative_to_torso[kLeft] || params_.hook_relative_to_torso[kRight])) {
    // This maps poses from the current torso to the reference torso. If the torso has moved 0.1 m
    // forward without turning, m shifts a hand pose 0.1 m back, which cancels the torso's own
    // motion.
    m = *torso_reference * data_.oMf[torso_frame_].inverse();
  }
  std_msgs::msg::Header header;
  header.stamp = get_clock()->now();
  header.frame_id = params_.base_name;
  for (int side : {kLeft, kRight}) {
    geometry_msgs::msg::PoseStamped msg;
    msg.header = header;
    msg.pose = se3_to_pose(
      mapped && params_.hook_relative_to_torso[side] ? m * eef_pose_[side] : eef_pose_[side]);
    teleop_eef_pub_[side]->publish(msg);
  }
}

void Pilot_arm_node::publishMarkerArray()
{
  visualization_msgs::msg::MarkerArray array;
  const auto stamp = get_clock()->now();
  const std::vector<Eigen::Vector3d> * lists[2] = {&points_a_, &points_b_};
  const std::vector<bool> * flags[2] = {&flags_a_, &flags_b_};
  const char * names[2] = {"eef_pointsA", "eef_pointsB"};
  for (int l = 0; l < 2; ++l) {
    for (std::size_t i = 0; i < lists[l]->size(); ++i) {
      visualization_msgs::msg::Marker marker;
      marker.header.frame_id = params_.base_name;
      marker.header.stamp = stamp;
      marker.ns = names[l];
      // Ids restart at 0 for each list; the differing namespaces keep the two sets from replacing
      // each other.
      marker.id = static_cast<std::int32_t>(i);
      marker.type = 2;
      marker.action = 0;
      marker.pose.position.x = (*lists[l])[i].x();
      marker.pose.position.y = (*lists[l])[i].y();
      marker.pose.position.z = (*lists[l])[i].z();
      marker.pose.orientation.w = 1.0;
      marker.scale.x = marker.scale.y = marker.scale.z = 0.02;
      // A point without a matching flag is drawn green, so the flag list may be shorter than the
      // point list.
      const bool red = i < flags[l]->size() && (*flags[l])[i];
      marker.color.r = red ? 1.0f : 0.0f;
      marker.color.g = red ? 0.0f : 1.0f;
      marker.color.b = 0.0f;
      marker.color.a = 1.0f;
      marker.lifetime.sec = 0;
      marker.lifetime.nanosec = 100'000'000;
      array.markers.push_back(marker);
    }
  }
  marker_pub_->publish(array);
}

}  // namespace armsteer
