// The output stage: one IKRequest every cycle (all flags false while nothing
// is engaged), preceded by its provenance envelope while the IK request
// multiplexer has selected teleoperation; the two mode services and the two
// multiplexer selections.
#include <algorithm>

#include <nlohmann/json.hpp>
#include <tf2/exceptions.h>

#include "armsteer_texts.hpp"
#include "pilot_arm_node.hpp"
#include "pose_conversion.hpp"

namespace armsteer
{

namespace
{

// The IK request multiplexer's teleoperation source, which the envelopes
// always name.
constexpr std::int32_t kTeleopIkSource = 1;
// A newly selected joint source must have this value before its operator grip is accepted.
constexpr std::int32_t kQpJointSource = 0;

// Splits nanoseconds into the two message fields: 2,500,000,000 becomes 2 s and 500,000,000 ns.
builtin_interfaces::msg::Time to_stamp(std::int64_t ns)
{
  builtin_interfaces::msg::Time t;
  // A negative remainder would wrap to a huge unsigned nanosec, so negative times become zero.
  ns = std::max<std::int64_t>(ns, 0);
  t.sec = static_cast<std::int32_t>(ns / 1'000'000'000);
  t.nanosec = static_cast<std::uint32_t>(ns % 1'000'000'000);
  return t;
}

}  // namespace

// Works out, once a cycle, whether the gates are open and whether teleoperation is active. One
// hooked arm with a fresh pose is enough in the per-arm variant; the standard one needs both
// hands. It runs before the hook() calls, so a hand that hooks in this cycle counts as active from
// the next.
void Pilot_arm_node::update_teleop_hook_state(std::int64_t now)
{
  teleop_gate_ok_ = teleop_active_ = false;
  if (!source_gate_open() || !vr_gate_open() || release_pending_ || !feedback_ready()) { return; }
  teleop_gate_ok_ = true;
  if (params_.zun_arm_hooks) {
    teleop_active_ = (hands_[kLeft].hooked && arm_pose_fresh(kLeft)) ||
                     (hands_[kRight].hooked && arm_pose_fresh(kRight));
    return;
  }
  // Lasts one cycle: with the gates open it is cleared here and set again only when both hands
  // have just become hooked.
  both_hooked_edge_ = false;
  if (hands_[kLeft].hooked && hands_[kRight].hooked) {
    if (!both_hands_hooked_) {
      both_hands_hooked_ = true;
      both_hooked_edge_ = true;
      both_hooked_ns_ = now;
      neck_stall_warned_ = false;
      RCLCPP_INFO(get_logger(), "%s", texts::kBothHooked);
    }
    teleop_active_ = true;
  } else {
    both_hands_hooked_ = false;
  }
}

// Goes through the message types to use the shared transform helper. The stamped pose needs no
// header because the transform is passed in explicitly.
pinocchio::SE3 Pilot_arm_node::express_in_ik_request_frame(
  const pinocchio::SE3 & pose, const geometry_msgs::msg::TransformStamped & transform) const
{
  geometry_msgs::msg::PoseStamped stamped;
  stamped.pose = se3_to_pose(pose);
  return pose_to_se3(transform_pose(stamped, transform).pose);
}

// Absolute mode returns the stored hand target. Incremental mode adds the hand's movement since
// the hook to the end effector's pose at the hook. It also runs for hands that are not hooked;
// their flag stays false in the request.
pinocchio::SE3 Pilot_arm_node::hand_request_target(Side side) const
{
  const HandState & hand = hands_[side];
  if (!params_.use_incremental_hand_targets) { return hand.hand_target; }
  // The per-arm variant ignores the configured scale and follows the hand one to one.
  const double s = params_.zun_arm_hooks ? 1.0 : params_.incremental_hand_translation_scale;
  // The rotation since the hook, taken in the base frame, is applied on top of the end effector's
  // anchor. It is not scaled.
  const Eigen::Matrix3d r = hand.hand_target.rotation() * hand.hand_anchor.rotation().transpose() *
                            hand.eef_anchor.rotation();
  // With scale 2, a hand moved from x = 0.10 to 0.15 and an end effector anchored at 0.40, the
  // target is 0.50.
  const Eigen::Vector3d p = (hand.hand_target.translation() - hand.hand_anchor.translation()) * s +
                            hand.eef_anchor.translation();
  return pinocchio::SE3(r, p);
}

// The order matters: gate state first, then torso and head targets, then the presses that use the
// torso reference, and last the flags, stamp and messages, which depend on the hooks just decided.
void Pilot_arm_node::process_ik_request()
{
  // Copied at the start so that the envelope can name the selection under which this cycle's
  // targets were computed.
  const tobrin_qp_controller::SourceSession selection = ik_selection_;
  const std::int64_t now = now_ns();
  update_teleop_hook_state(now);

  // Body flags of skeleton mode count only while the body sample is current,
  // so a body tracker that stops cannot age the hand requests.
  std::array<bool, 9> body_flags = vr_body_available_;
  if (body_pose_mode_ == 0 && !body_flags_fresh(now)) { body_flags.fill(false); }

  // The skeleton poses are the starting values. In mode 1 they are replaced if the neck
  // calculation yields targets; otherwise neck_valid stays false and the torso and head are not
  // flagged.
  pinocchio::SE3 torso_target = vr_body_poses_[2];
  pinocchio::SE3 head_target = vr_body_poses_[3];
  bool neck_valid = false;
  if (body_pose_mode_ == 1) {
    if (auto targets = update_neck_head_targets(now, teleop_active_, both_hooked_edge_)) {
      torso_target = targets->first;
      head_target = targets->second;
      neck_valid = true;
    }
  }
  // Prefers a torso that is valid now and falls back to the last one sent with its flag set. With
  // neither, hook distances are measured without a torso correction.
  std::optional<pinocchio::SE3> torso_reference;
  if (neck_valid || (body_pose_mode_ == 0 && body_flags[2])) {
    torso_reference = torso_target;
  } else if (captured_torso_reference_) {
    torso_reference = captured_torso_reference_;
  }

  publish_teleop_eef_feedback(torso_reference);
  // Presses of both variants are judged here, right after the cycle's
  // forward kinematics, whatever the phase of the feedback stream. The
  // per-arm 1 ms timers alone would not do: they run just before this cycle
  // in the same moments, so feedback that lands in the millisecond after the
  // cycle leaves them without current kinematics for as long as that phase
  // holds.
  hook(kLeft, torso_reference);
  hook(kRight, torso_reference);
  // Evaluated after the hook() calls, so a hand accepted in this cycle is already in this cycle's
  // request.
  bool usable[2];
  for (Side side : {kLeft, kRight}) {
    usable[side] = teleop_gate_ok_ && hands_[side].hooked && hand_pose_fresh(side);
  }

  // Request frame: one lookup per cycle, the base frame when it fails.
  std::string request_frame = params_.ik_request_frame;
  // Stays empty if the request frame is the base frame or the lookup fails; place() then leaves
  // poses in the base frame.
  std::optional<geometry_msgs::msg::TransformStamped> transform;
  if (request_frame != params_.base_name) {
    try {
      transform = tf_buffer_->lookupTransform(
        params_.ik_request_frame, params_.base_name, tf2::TimePointZero);
    } catch (const tf2::TransformException & e) {
      RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), kWarnThrottleMs,
        "IKRequest frame transform %s <- %s failed: %s; falling back to %s",
        params_.ik_request_frame.c_str(), params_.base_name.c_str(), e.what(),
        params_.base_name.c_str());
      // The frame name must change along with the poses, or base-frame numbers would be labelled
      // with another frame.
      request_frame = params_.base_name;
    }
  }
  auto place = [&](const pinocchio::SE3 & pose) {
    return se3_to_pose(transform ? express_in_ik_request_frame(pose, *transform) : pose);
  };

  // Flags.
  std::array<bool, 11> flags{};
  flags[0] = usable[kLeft];
  flags[1] = usable[kRight];
  // Body parts are flagged only while at least one hand is in use; without a hand the request asks
  // for nothing.
  if (usable[kLeft] || usable[kRight]) {
    if (params_.zun_arm_hooks) {
      // hands only
    } else if (body_pose_mode_ == 1) {
      flags[4] = flags[5] = neck_valid;
    } else {
      // An elbow counts only together with its own hand. The remaining parts need either hand.
      flags[2] = usable[kLeft] && body_flags[0];
      flags[3] = usable[kRight] && body_flags[1];
      // The hands take flags 0 and 1, so body flags sit two places later: flag 4 is body entry 2,
      // the torso, and flag 10 is entry 8, the right knee.
      for (std::size_t i = 4; i <= 10; ++i) { flags[i] = body_flags[i - 2]; }
    }
    // Remembered for cycles in which a hand is still in use but no torso is valid. Once no hand is
    // in use, it is forgotten below.
    if (flags[4]) { captured_torso_reference_ = torso_target; }
  } else {
    captured_torso_reference_.reset();
  }

  // Stamp: the oldest input the flagged parts rely on.
  const std::int64_t left_ns = hands_[kLeft].hand_target_stamp_ns;
  const std::int64_t right_ns = hands_[kRight].hand_target_stamp_ns;
  // A starting value for a request without a usable hand; the branches below replace it with the
  // stamps of the hands in use. With left at 100 and right at 130, both in use give 100, and the
  // right hand alone gives 130.
  std::int64_t t = teleop_active_ ? std::min(left_ns, right_ns) : feedback_stamp_ns_;
  if (usable[kLeft] && usable[kRight]) {
    t = std::min(left_ns, right_ns);
  } else if (usable[kLeft]) {
    t = left_ns;
  } else if (usable[kRight]) {
    t = right_ns;
  }
  // The first two flags are the hands, already counted. If any body part is flagged, an older body
  // sample pulls the stamp back: 100 with a body stamp of 90 becomes 90.
  if (std::any_of(flags.begin() + 2, flags.end(), [](bool f) { return f; })) {
    t = std::min(t, vr_body_stamp_ns_);
  }

  // A member reused between cycles, so a field that is not assigned below keeps its earlier
  // content.
  tobrin_msgs::msg::IKRequest & request = request_;
  request.header.stamp = to_stamp(t);
  request.header.frame_id = request_frame;
  // Poses are filled in whether or not their part is flagged. The available array tells which of
  // them count.
  request.left_hand_pose = place(hand_request_target(kLeft));
  request.right_hand_pose = place(hand_request_target(kRight));
  request.left_elbow_pose = place(vr_body_poses_[0]);
  request.right_elbow_pose = place(vr_body_poses_[1]);
  request.torso_pose = place(torso_target);
  request.head_pose = place(head_target);
  request.pelvis_pose = place(vr_body_poses_[4]);
  request.left_foot_pose = place(vr_body_poses_[5]);
  request.right_foot_pose = place(vr_body_poses_[6]);
  request.left_knee_pose = place(vr_body_poses_[7]);
  request.right_knee_pose = place(vr_body_poses_[8]);
  for (std::size_t i = 0; i < 11; ++i) { request.available[i] = flags[i]; }
  request.joint_state.position.assign(
    joint_config_.data(), joint_config_.data() + joint_config_.size());

  // Needs a ready teleoperation selection that is still the one copied at the start. Otherwise the
  // plain request goes out alone.
  if (
    ik_selection_ready_ && selection.source == kTeleopIkSource && !selection.epoch.empty() &&
    ik_selection_.matches(selection.epoch, selection.revision, kTeleopIkSource)) {
    tobrin_msgs::msg::IKInputEnvelope envelope;
    envelope.request = request;
    envelope.target_semantics = 0;
    envelope.source = kTeleopIkSource;
    envelope.owner_epoch = selection.epoch;
    envelope.selection_revision = selection.revision;
    // Advances only when an envelope is sent, so cycles without one leave no gap in the numbering.
    envelope.sequence = ++envelope_sequence_;
    envelope.provenance_verified = false;
    envelope_pub_->publish(envelope);
  }
  request_pub_->publish(request);
}

// Checks the range first, then whether a control is pressed, and only then switches. The
// error_code field carries the mode in force after the call, in refusals too.
void Pilot_arm_node::set_teleop_mode_callback(
  std::shared_ptr<tobrin_msgs::srv::Int::Request> request,
  std::shared_ptr<tobrin_msgs::srv::Int::Response> response)
{
  const std::int64_t v = request->data;
  // Checked before the value is narrowed to 32 bits below.
  if (v < 0 || v > 3) {
    response->error_code = teleop_mode_;
    response->success = false;
    response->message = texts::kInvalidTeleopMode;
    return;
  }
  const bool pressed = hands_[kLeft].enable_pressed || hands_[kRight].enable_pressed;
  // Asking for the current mode succeeds even while a control is pressed; only a real change is
  // refused.
  if (v != teleop_mode_ && pressed) {
    response->error_code = teleop_mode_;
    response->success = false;
    response->message = texts::kTeleopModeBusy;
    RCLCPP_WARN(
      get_logger(),
      "Rejecting teleop mode switch %s -> %s while enable is pressed (left=%s, right=%s)",
      texts::teleop_mode_name(teleop_mode_), texts::teleop_mode_name(static_cast<long>(v)),
      hands_[kLeft].enable_pressed ? "on" : "off", hands_[kRight].enable_pressed ? "on" : "off");
    return;
  }
  const std::int32_t old = teleop_mode_;
  teleop_mode_ = static_cast<std::int32_t>(v);
  publish_mode(teleop_mode_pub_, teleop_mode_);
  response->error_code = teleop_mode_;
  response->success = true;
  response->message = std::string(texts::kTeleopModeSet) + texts::teleop_mode_name(teleop_mode_);
  if (old != teleop_mode_) {
    // In the per-arm variant a new mode takes effect with both hands disarmed, so a fresh release
    // is needed. The standard variant keeps its release state.
    if (params_.zun_arm_hooks) { request_teleop_rearm(); }
    RCLCPP_INFO(
      get_logger(), "Teleop mode switched: %s -> %s", texts::teleop_mode_name(old),
      texts::teleop_mode_name(teleop_mode_));
  }
}

// Follows the same steps as the teleoperation mode service, but a change here clears body and neck
// state and does not re-arm the hands.
void Pilot_arm_node::set_body_pose_mode_callback(
  std::shared_ptr<tobrin_msgs::srv::Int::Request> request,
  std::shared_ptr<tobrin_msgs::srv::Int::Response> response)
{
  const std::int64_t v = request->data;
  if (v < 0 || v > 1) {
    response->error_code = body_pose_mode_;
    response->success = false;
    response->message = texts::kInvalidBodyMode;
    return;
  }
  const bool pressed = hands_[kLeft].enable_pressed || hands_[kRight].enable_pressed;
  if (v != body_pose_mode_) {
    if (pressed) {
      response->error_code = body_pose_mode_;
      response->success = false;
      response->message = texts::kBodyModeBusy;
      RCLCPP_WARN(
        get_logger(),
        "Rejecting body pose mode switch %s -> %s while enable is pressed (left=%s, right=%s)",
        texts::body_pose_mode_name(body_pose_mode_),
        texts::body_pose_mode_name(static_cast<long>(v)),
        hands_[kLeft].enable_pressed ? "on" : "off", hands_[kRight].enable_pressed ? "on" : "off");
      return;
    }
    const std::int32_t old = body_pose_mode_;
    body_pose_mode_ = static_cast<std::int32_t>(v);
    // Availability, calibration and the both-hands state were gathered under the old mode.
    // Clearing them keeps the new mode from using old samples.
    vr_body_available_.fill(false);
    clear_neck_head_state();
    clear_both_hooked_state();
    RCLCPP_INFO(
      get_logger(), "Body pose mode switched: %s -> %s", texts::body_pose_mode_name(old),
      texts::body_pose_mode_name(body_pose_mode_));
  }
  // Also published if the mode did not change, so a repeated request still announces the current
  // one.
  publish_mode(body_pose_mode_pub_, body_pose_mode_);
  response->error_code = body_pose_mode_;
  response->success = true;
  response->message =
    std::string(texts::kBodyModeSet) + texts::body_pose_mode_name(body_pose_mode_);
}

// Takes over the IK multiplexer's selection. A change of epoch, revision or source re-arms both
// hands; a change of readiness alone does not.
void Pilot_arm_node::ik_selection_callback(const std_msgs::msg::String & msg)
{
  tobrin_qp_controller::SourceSession session;
  bool ready = false;
  try {
    const auto json = nlohmann::json::parse(msg.data);
    session = tobrin_qp_controller::SourceSession::parse(json);
    if (json.contains("ready")) { ready = json.at("ready").get<bool>(); }
  } catch (const std::exception &) {
    // An unreadable message keeps the last selection but marks it not ready, which stops the
    // envelopes until a valid message arrives.
    ik_selection_ready_ = false;
    return;
  }
  if (
    ik_selection_.epoch.empty() || session.epoch != ik_selection_.epoch ||
    session.revision != ik_selection_.revision || session.source != ik_selection_.source) {
    ik_selection_ = session;
    request_teleop_rearm();
  }
  // Stored after a possible re-arm. A message without a "ready" entry counts as not ready.
  ik_selection_ready_ = ready;
}

// Follows the joint multiplexer's selection and may turn the operator grip it carries into a
// replacement for the fresh release. The grip must come with a newer revision of the same epoch
// and name the current IK selection as its upstream.
void Pilot_arm_node::joint_selection_callback(const std_msgs::msg::String & msg)
{
  try {
    const auto json = nlohmann::json::parse(msg.data);
    const auto session = tobrin_qp_controller::SourceSession::parse(json);
    // A repeat returns before the grips are touched, so periodic messages do not cancel a grip
    // that is still waiting.
    if (
      !joint_selection_.epoch.empty() && session.epoch == joint_selection_.epoch &&
      session.revision == joint_selection_.revision && session.source == joint_selection_.source) {
      return;
    }
    // Must be computed before the next statement overwrites the old selection. Revision 4 to 5 in
    // one epoch advances; a different epoch does not, whatever its revision.
    const bool advanced =
      session.epoch == joint_selection_.epoch && session.revision > joint_selection_.revision;
    joint_selection_ = session;
    // Any new selection cancels grips granted under the previous one, even if it grants none
    // itself.
    hands_[kLeft].operator_grip_ns = hands_[kRight].operator_grip_ns = 0;
    const std::int64_t g =
      json.contains("operator_grip_ns") ? json.at("operator_grip_ns").get<std::int64_t>() : 0;
    if (
      !advanced || session.source != kQpJointSource || !ik_selection_ready_ ||
      ik_selection_.source != kTeleopIkSource) {
      return;
    }
    if (
      json.at("upstream_ik_epoch").get<std::string>() != ik_selection_.epoch ||
      json.at("upstream_ik_revision").get<std::uint64_t>() != ik_selection_.revision) {
      return;
    }
    const std::int64_t now = now_ns();
    // The grip must not precede the last re-arm, lie in the future or be 0.5 s old or more. At
    // 20.0 s a grip from 19.6 s passes and one from 19.5 s does not.
    if (gates_open() && g > 0 && rearm_request_ns_ <= g && g <= now && now - g < 500'000'000) {
      // Both hands start from a clean state first. The grips are set afterwards because the re-arm
      // erases them.
      request_teleop_rearm();
      hands_[kLeft].operator_grip_ns = hands_[kRight].operator_grip_ns = g;
    }
  } catch (const std::exception &) {
    // Unreadable input, or a missing upstream entry, forgets the selection and disarms both hands.
    // The next valid message then starts over as a new selection.
    joint_selection_ = tobrin_qp_controller::SourceSession{};
    request_teleop_rearm();
  }
}

}  // namespace armsteer
