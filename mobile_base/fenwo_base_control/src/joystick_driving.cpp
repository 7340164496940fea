// Mode 1: the right thumbstick translates the base, the left one turns it.
#include "fenwo_base_control/base_motion.hpp"
#include "fenwo_base_control/base_teleop.hpp"

namespace fenwo_base_control
{

// Only stores the message; the control loop does the driving at its own rate. The stamp is the
// arrival time on this node's clock, so the age does not depend on the sender's clock.
void BaseTeleop::joy_left_callback(const sensor_msgs::msg::Joy::SharedPtr message)
{
  last_joy_left_ = message;
  joy_left_stamp_ = get_clock()->now();
}

void BaseTeleop::joy_right_callback(const sensor_msgs::msg::Joy::SharedPtr message)
{
  last_joy_right_ = message;
  joy_right_stamp_ = get_clock()->now();
}

bool BaseTeleop::joy_fresh(
  const sensor_msgs::msg::Joy::SharedPtr & message, const rclcpp::Time & stamp)
{
  return fresh(message != nullptr, stamp, params_.joy_timeout);
}

void BaseTeleop::run_joy_tick(double dt)
{
  const bool left = joy_fresh(last_joy_left_, joy_left_stamp_);
  const bool right = joy_fresh(last_joy_right_, joy_right_stamp_);
  auto stop = [this] {
    joy_cmd_ = {0.0, 0.0, 0.0};
    publish_manual_cmd(0.0, 0.0, 0.0);
  };
  // With no fresh stick the command drops to zero at once, without the acceleration limit, and is
  // sent again on each tick.
  if (!left && !right) {
    stop();
    return;
  }
  double vx = 0.0, vy = 0.0, wz = 0.0;
  // Axis 1 of the right stick drives forward and back, axis 0 sideways. If only this stick is
  // stale or has fewer than two axes, vx and vy stay 0 and the limiter below brings the base down
  // while turning goes on; without a fresh left stick as well, it stops at once.
  if (right && last_joy_right_->axes.size() >= 2) {
    vx = params_.vx_scale * shape_axis(last_joy_right_->axes[1], params_.joy_deadzone);
    vy = params_.vy_scale * shape_axis(last_joy_right_->axes[0], params_.joy_deadzone);
  } else if (right && !left) {
    stop();
    return;
  }
  if (left && !last_joy_left_->axes.empty()) {
    wz = params_.wz_scale * shape_axis(last_joy_left_->axes[0], params_.joy_deadzone);
  }
  // joy_cmd_ keeps the limited and capped value, which is the starting point for the next tick.
  // Storing the raw stick value would defeat the acceleration limit.
  joy_cmd_[0] = clamp_speed(
    limit_acceleration(vx, joy_cmd_[0], params_.max_lin_accel, dt), params_.max_linear_speed);
  joy_cmd_[1] = clamp_speed(
    limit_acceleration(vy, joy_cmd_[1], params_.max_lin_accel, dt), params_.max_linear_speed);
  joy_cmd_[2] = clamp_speed(
    limit_acceleration(wz, joy_cmd_[2], params_.max_ang_accel, dt), params_.max_angular_speed);
  publish_manual_cmd(joy_cmd_[0], joy_cmd_[1], joy_cmd_[2]);
}

}  // namespace fenwo_base_control
