// Mode 2: the base follows the operator's pelvis or foot midpoint and
// heading, guarded by a hold whenever an input is missing or stale.
#include <algorithm>
#include <cmath>

#include "fenwo_base_control/base_motion.hpp"
#include "fenwo_base_control/base_teleop.hpp"

namespace fenwo_base_control
{

namespace
{

// Flags of an IK request and of a body tracking message.
constexpr size_t kLeftHand = 0, kRightHand = 1, kPelvis = 6, kLeftFoot = 7, kRightFoot = 8;
// The two messages number their flags differently: the pelvis is 6 in a request but 4 in a body
// message. vr_body_callback translates between them.
constexpr size_t kBodyPelvis = 4, kBodyLeftFoot = 5, kBodyRightFoot = 6;

// Height is not checked because the base target uses only x and y.
bool finite_xy(const geometry_msgs::msg::Pose & pose)
{
  return std::isfinite(pose.position.x) && std::isfinite(pose.position.y);
}

}  // namespace

// A negative age, as after the clock was set back, counts as stale, and so does an age equal to
// the timeout: with 0.5 s, 0.49 is fresh and 0.5 is not. Presence is tested first because a stamp
// means nothing before the first message.
bool BaseTeleop::fresh(bool present, const rclcpp::Time & stamp, double timeout) const
{
  if (!present) { return false; }
  const double age = (get_clock()->now() - stamp).seconds();
  return age >= 0.0 && age < timeout;
}

bool BaseTeleop::vr_body_fresh() const
{
  return fresh(body_request_ != nullptr, body_stamp_, params_.vr_body_timeout);
}

bool BaseTeleop::ik_fresh() const
{
  return fresh(ik_request_ != nullptr, ik_stamp_, params_.ik_timeout);
}

bool BaseTeleop::local_state_fresh() const
{
  if (!fresh(local_state_ != nullptr, local_state_stamp_, params_.local_state_timeout)) {
    return false;
  }
  // orientation.w is used as a yaw angle in radians here and in publish_freeze_target, not as part
  // of a quaternion.
  const auto & o = local_state_->odometry;
  return std::isfinite(o.position.x) && std::isfinite(o.position.y) &&
         std::isfinite(o.orientation.w);
}

bool BaseTeleop::wholebody_both_hands_enabled() const
{
  // The hands are read from the IK request alone; vr_body_callback copies only the pelvis and feet
  // flags. Mode 2 thus needs fresh IK requests even while body tracking supplies the position.
  return ik_fresh() && ik_request_->available[kLeftHand] && ik_request_->available[kRightHand];
}

// Body tracking is preferred, and the IK request stands in when it is stale. A null result means
// that neither is fresh.
BaseTeleop::Request::SharedPtr BaseTeleop::wholebody_tracking_sample() const
{
  if (vr_body_fresh()) { return body_request_; }
  if (ik_fresh()) { return ik_request_; }
  return nullptr;
}

// Has to hold before source_position is called, which reads the poses without looking at the
// flags.
bool BaseTeleop::source_available(const Request & request) const
{
  if (params_.wholebody_source == "foot_midpoint") {
    return request.available[kLeftFoot] && request.available[kRightFoot] &&
           finite_xy(request.left_foot_pose) && finite_xy(request.right_foot_pose);
  }
  return request.available[kPelvis] && finite_xy(request.pelvis_pose);
}

BaseTeleop::Planar BaseTeleop::source_position(const Request & request) const
{
  if (params_.wholebody_source == "foot_midpoint") {
    // The midpoint of both feet: x values of 0.2 and 0.4 give 0.3.
    return {
      (request.left_foot_pose.position.x + request.right_foot_pose.position.x) / 2.0,
      (request.left_foot_pose.position.y + request.right_foot_pose.position.y) / 2.0};
  }
  return {request.pelvis_pose.position.x, request.pelvis_pose.position.y};
}

// Both feet are needed whatever wholebody_source says, so following the yaw with the pelvis as
// source still depends on foot tracking.
std::optional<double> BaseTeleop::support_yaw(const Request & request) const
{
  if (!request.available[kLeftFoot] || !request.available[kRightFoot]) { return std::nullopt; }
  return support_heading(
    request.left_foot_pose.orientation, request.right_foot_pose.orientation,
    params_.max_support_yaw_difference);
}

// Feeds one sample into the position and yaw filters. The caller must have checked
// source_available. It also runs during a hold, which is how yaw_sample_valid_ can become true
// again and let run_wholebody_tick recover.
void BaseTeleop::update_wholebody_tracking(const Request & request)
{
  const Planar p = source_position(request);
  if (position_filter_ready_) {
    const double a = params_.midpoint_filter_alpha;
    // With a weight of 0.2, a filtered x of 1.0 and a sample of 2.0 give 0.2 * 2.0 + 0.8 * 1.0 =
    // 1.2. The first sample is taken whole, so the filter does not creep up from zero.
    filtered_position_ = {
      a * p.x + (1.0 - a) * filtered_position_.x, a * p.y + (1.0 - a) * filtered_position_.y};
  } else {
    filtered_position_ = p;
    position_filter_ready_ = true;
  }
  if (!params_.wholebody_follow_yaw) { return; }
  const auto heading = support_yaw(request);
  // A missing heading marks the yaw as invalid, and the next tick that still finds it so enters
  // the hold.
  yaw_sample_valid_ = heading.has_value();
  if (!heading) { return; }
  if (!yaw_filter_ready_) {
    filtered_yaw_ = *heading;
    yaw_filter_ready_ = true;
    return;
  }
  const double jump = wrap_angle(*heading - filtered_yaw_);
  // A too large jump leaves the filtered yaw alone and marks the sample invalid. If the hold then
  // begins, it clears the yaw filter, so the next heading is accepted whole and a lasting change
  // of heading cannot block recovery for good.
  if (params_.max_yaw_sample_jump > 0.0 && std::abs(jump) > params_.max_yaw_sample_jump) {
    yaw_sample_valid_ = false;
    return;
  }
  filtered_yaw_ += params_.wholebody_yaw_filter_alpha * jump;
}

void BaseTeleop::vr_body_callback(const tobrin_msgs::msg::VrBody::SharedPtr message)
{
  // Repacked as an IK request, so that the source checks, the filters and the anchoring handle a
  // single type.
  auto request = std::make_shared<Request>();
  request->header = message->header;
  request->pelvis_pose = message->pelvis_pose;
  request->left_foot_pose = message->left_foot_pose;
  request->right_foot_pose = message->right_foot_pose;
  request->available[kPelvis] = message->available[kBodyPelvis];
  request->available[kLeftFoot] = message->available[kBodyLeftFoot];
  request->available[kRightFoot] = message->available[kBodyRightFoot];
  // Stored in every mode, so a sample is at hand when mode 2 is entered; the filters below run
  // only in mode 2.
  body_request_ = request;
  body_stamp_ = get_clock()->now();
  if (active_mode_ != 2) { return; }
  if (source_available(*request)) {
    update_wholebody_tracking(*request);
  } else if (params_.wholebody_follow_yaw) {
    yaw_sample_valid_ = false;
  }
}

void BaseTeleop::ik_request_callback(const Request::SharedPtr message)
{
  ik_request_ = message;
  ik_stamp_ = get_clock()->now();
  // The message is kept for the hand flags in any case, but it feeds the filters only while body
  // tracking is stale. Otherwise two sources would be mixed in one filter.
  if (vr_body_fresh() || active_mode_ != 2) { return; }
  if (source_available(*message)) {
    update_wholebody_tracking(*message);
  } else if (params_.wholebody_follow_yaw) {
    yaw_sample_valid_ = false;
  }
}

void BaseTeleop::local_state_callback(const move::msg::State::SharedPtr message)
{
  local_state_ = message;
  local_state_stamp_ = get_clock()->now();
  // After a failed frame reset the base's frame is uncertain, so each reported pose is sent
  // straight back as the target until an anchoring succeeds.
  if (pin_until_anchored_ && active_mode_ == 2 && local_state_fresh()) { publish_freeze_target(); }
}

void BaseTeleop::position_cmd_callback(const geometry_msgs::msg::TwistStamped::SharedPtr message)
{
  // Outside of active tracking these commands are dropped, so an outside sender cannot move the
  // base during a hold.
  if (active_mode_ != 2 || !wholebody_tracking_ || wholebody_holding_) { return; }
  const auto & t = message->twist;
  const bool finite = std::isfinite(t.linear.x) && std::isfinite(t.linear.y) &&
                      std::isfinite(t.linear.z) && std::isfinite(t.angular.x) &&
                      std::isfinite(t.angular.y) && std::isfinite(t.angular.z);
  // One bad component drops the whole command, because sending the rest would be a motion nobody
  // asked for.
  if (!finite) {
    const rclcpp::Time now = get_clock()->now();
    if (
      last_forward_warning_.nanoseconds() == 0 || (now - last_forward_warning_).seconds() >= 2.0) {
      last_forward_warning_ = now;
      RCLCPP_WARN(get_logger(), "dropping a velocity command with non-finite values");
    }
    return;
  }
  // Copying keeps the sender's header; only the six speeds are replaced by their capped values. It
  // goes out on the same topic as the joystick commands.
  geometry_msgs::msg::TwistStamped forwarded = *message;
  forwarded.twist.linear.x = clamp_speed(t.linear.x, params_.max_linear_speed);
  forwarded.twist.linear.y = clamp_speed(t.linear.y, params_.max_linear_speed);
  forwarded.twist.linear.z = clamp_speed(t.linear.z, params_.max_linear_speed);
  forwarded.twist.angular.x = clamp_speed(t.angular.x, params_.max_angular_speed);
  forwarded.twist.angular.y = clamp_speed(t.angular.y, params_.max_angular_speed);
  forwarded.twist.angular.z = clamp_speed(t.angular.z, params_.max_angular_speed);
  manual_cmd_pub_->publish(forwarded);
}

void BaseTeleop::publish_target(double x, double y, double yaw)
{
  geometry_msgs::msg::PoseStamped m;
  m.header.stamp = get_clock()->now();
  m.header.frame_id = "base_local";
  m.pose.position.x = x;
  m.pose.position.y = y;
  m.pose.position.z = 0.0;
  // A rotation about z only, as a quaternion: a yaw of pi/2 gives z = w = 0.707, and x and y stay
  // 0.
  m.pose.orientation.z = std::sin(yaw / 2.0);
  m.pose.orientation.w = std::cos(yaw / 2.0);
  target_pub_->publish(m);
}

void BaseTeleop::publish_freeze_target()
{
  if (!local_state_) { return; }
  const auto & o = local_state_->odometry;
  publish_target(o.position.x, o.position.y, o.orientation.w);
  // Keeps the stored target equal to the one sent, so a later step starts from there.
  target_position_ = {o.position.x, o.position.y};
}

bool BaseTeleop::anchor_wholebody(std::string & error)
{
  // Everything the anchoring needs is checked before the base's local frame
  // is reset, so that a refused anchoring leaves the old frame and target
  // consistent.
  const Request::SharedPtr sample = wholebody_tracking_sample();
  if (!sample || !source_available(*sample)) {
    error = "wholebody tracking source is stale or unavailable";
    return false;
  }
  std::optional<double> heading;
  if (params_.wholebody_follow_yaw) {
    heading = support_yaw(*sample);
    if (!heading) {
      error = "foot support yaw unavailable or invalid in body tracking";
      return false;
    }
  }
  // The call blocks, and the subscriptions wait with it. The sample taken above is therefore the
  // operator's pose from before the reset, and it becomes the reference below.
  if (!call_local_reset(error)) {
    // The base may have reset its frame although the call failed or timed
    // out, or may still do so later: a target in the old frame could then
    // drive it away.  Pin it at each pose it reports, in whatever frame,
    // until an anchoring succeeds.
    pin_until_anchored_ = true;
    return false;
  }
  pin_until_anchored_ = false;
  // From here on the operator's present position and heading count as zero. The position filter
  // starts at the anchor itself, so the first target after anchoring has no offset.
  const Planar p = source_position(*sample);
  position_filter_ready_ = true;
  filtered_position_ = p;
  anchor_position_ = p;
  yaw_filter_ready_ = false;
  filtered_yaw_ = 0.0;
  if (heading) {
    yaw_filter_ready_ = true;
    yaw_sample_valid_ = true;
    filtered_yaw_ = *heading;
    anchor_yaw_ = *heading;
  }
  // The target is the origin of the freshly reset frame, so the base is asked to stay where it is
  // until the operator moves.
  target_position_ = Planar{};
  target_yaw_ = 0.0;
  publish_identity_target();
  ++reanchor_seq_;
  publish_reanchor_sequence();
  return true;
}

void BaseTeleop::enter_wholebody_hold(const std::string & reason)
{
  // run_wholebody_tick calls this on each bad tick; only the first one stops the base, sends the
  // freeze target and logs.
  if (wholebody_holding_) { return; }
  wholebody_holding_ = true;
  wholebody_tracking_ = false;
  // A zero stamp makes the next good tick start the recovery wait.
  recovery_since_ = rclcpp::Time(0, 0, get_clock()->get_clock_type());
  stop_burst();
  if (local_state_fresh()) { publish_freeze_target(); }
  position_filter_ready_ = false;
  yaw_filter_ready_ = false;
  yaw_sample_valid_ = false;
  filtered_yaw_ = 0.0;
  filtered_position_ = Planar{};
  publish_wholebody_holding();
  RCLCPP_WARN(get_logger(), "wholebody holding: %s", reason.c_str());
}

// Called only after anchor_wholebody succeeded, since tracking needs the new anchor and filters.
// It also opens position_cmd_callback for forwarding.
void BaseTeleop::leave_wholebody_hold()
{
  stop_burst();
  wholebody_holding_ = false;
  wholebody_tracking_ = true;
  recovery_since_ = rclcpp::Time(0, 0, get_clock()->get_clock_type());
  publish_wholebody_holding();
  RCLCPP_INFO(get_logger(), "wholebody inputs stable; tracking resumed after re-anchor");
}

void BaseTeleop::run_wholebody_tick(double dt)
{
  const Request::SharedPtr s = wholebody_tracking_sample();
  // The yaw flag counts only when yaw is followed. The sample is tested for null first, since
  // source_available dereferences it.
  const bool good = s && (yaw_sample_valid_ || !params_.wholebody_follow_yaw) &&
                    source_available(*s) && wholebody_both_hands_enabled() && local_state_fresh();
  if (!good) {
    enter_wholebody_hold("hands/body/source/yaw/deadman/base-state input lost");
    return;
  }
  const rclcpp::Time now = get_clock()->now();
  if (wholebody_holding_) {
    // The first good tick only notes the time. A later good tick tries to anchor once
    // recovery_stable_time has passed, and following begins on the tick after that.
    if (recovery_since_.nanoseconds() == 0) {
      recovery_since_ = now;
      return;
    }
    if ((now - recovery_since_).seconds() < params_.recovery_stable_time) { return; }
    std::string error;
    if (anchor_wholebody(error)) {
      leave_wholebody_hold();
      return;
    }
    // Reads the clock again because the failed reset call may have blocked for a while. The wait
    // starts over, so a failing service is not called on each tick.
    recovery_since_ = get_clock()->now();
    if (
      last_reanchor_warning_.nanoseconds() == 0 ||
      (recovery_since_ - last_reanchor_warning_).seconds() >= 2.0) {
      last_reanchor_warning_ = recovery_since_;
      RCLCPP_WARN(get_logger(), "wholebody re-anchor failed while holding: %s", error.c_str());
    }
    return;
  }
  if (!position_filter_ready_ || (params_.wholebody_follow_yaw && !yaw_filter_ready_)) {
    enter_wholebody_hold("wholebody filters are not anchored");
    return;
  }
  // The operator's movement since the anchoring, scaled: an anchor at 0.2, a filtered x of 0.5 and
  // a scale of 0.5 give 0.15.
  const Planar q{
    params_.wholebody_scale * (filtered_position_.x - anchor_position_.x),
    params_.wholebody_scale * (filtered_position_.y - anchor_position_.y)};
  const double dx = q.x - target_position_.x, dy = q.y - target_position_.y;
  const double distance = std::hypot(dx, dy);
  // At 0.5 m/s and dt 0.02 the target moves at most 0.01 m per tick, so a distance of 0.3 m takes
  // about 30 ticks. The direction is kept by scaling dx and dy alike, and the 1e-9 test avoids a
  // division by almost zero when the step is 0.
  const double step = dt * params_.max_target_speed;
  if (distance > step && distance > 1e-9) {
    target_position_.x += dx * step / distance;
    target_position_.y += dy * step / distance;
  } else {
    target_position_ = q;
  }
  // Keeps the target within max_target_lead of the base's reported position. With the base at 0, a
  // target at 0.8 and a lead of 0.5 it is pulled back to 0.5. The stored target itself is
  // shortened, so a blocked base does not build up distance that it would later rush to cover.
  if (local_state_ && params_.max_target_lead > 0.0) {
    const double bx = local_state_->odometry.position.x, by = local_state_->odometry.position.y;
    const double ex = target_position_.x - bx, ey = target_position_.y - by;
    const double lead = std::hypot(ex, ey);
    if (lead > params_.max_target_lead) {
      target_position_ = {
        bx + ex * params_.max_target_lead / lead, by + ey * params_.max_target_lead / lead};
    }
  }
  if (!params_.wholebody_follow_yaw) {
    target_yaw_ = 0.0;
  } else {
    // The heading relative to the anchor, matching the target yaw of 0 set there. At 0.5 rad/s and
    // dt 0.02 the target turns by at most 0.01 rad per tick.
    const double wanted = filtered_yaw_ - anchor_yaw_;
    if (
      std::isfinite(target_yaw_) && std::isfinite(wanted) && params_.max_target_yaw_rate > 0.0 &&
      dt > 0.0) {
      const double limit = params_.max_target_yaw_rate * dt;
      target_yaw_ += std::clamp(wrap_angle(wanted - target_yaw_), -limit, limit);
    }
  }
  publish_target(target_position_.x, target_position_.y, target_yaw_);
}

}  // namespace fenwo_base_control
