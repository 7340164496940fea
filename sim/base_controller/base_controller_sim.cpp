// A simulated mobile base controller: serves the control mode, parking and
// local-frame reset services, follows velocity commands and target poses in
// the plane under its own velocity and acceleration limits, and reports its
// pose in its local frame "base_local".
//
// It moves only in control mode 1 (manual) and while not parked. A velocity
// command counts for cmd_timeout seconds (a base's own dead-man watchdog);
// without one, a target pose received in the last second is approached.
// Its parameters and their defaults: base_controller_sim --help.
//
// On info/base_local_state the heading rides in odometry.orientation.w
// (radians), as the base controller's interface has it; move/State carries a
// unit quaternion.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <thread>

#include "geometry_msgs/msg/pose_stamped.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "move/msg/state.hpp"
#include "move/srv/set_control_mode.hpp"
#include "move/srv/set_parking_mode.hpp"
#include "nav_msgs/msg/odometry.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_srvs/srv/trigger.hpp"

#include "base_controller_sim_parameters.hpp"

namespace
{

// The remainder rounds to the nearest whole turn, so the result lies in -pi..pi: 3.5 becomes 3.5 -
// 6.283 = -2.783.
double wrap(double a)
{
  return std::remainder(a, 2.0 * M_PI);
}

// Moves value towards target by at most step and lands on it exactly once within step, so it
// cannot overshoot. From 0 towards 1 with step 0.01 it gives 0.01. The step must not be negative,
// since std::clamp needs its lower bound at or below the upper one.
double approach(double value, double target, double step)
{
  return value + std::clamp(target - value, -step, step);
}

// The callbacks store commands, targets and modes; step(), run by the timer, turns them into
// motion and publishes. State is shared without a lock because main() spins the node on a single
// thread, so callbacks do not overlap. A multi-threaded executor with parallel callback groups
// would need one.
class BaseControllerSim : public rclcpp::Node
{
public:
  BaseControllerSim() : rclcpp::Node("base_controller_sim")
  {
    const auto & parameters = tobrin_sim::base_controller_sim_parameters();
    // The lower bound keeps 1 / rate_ finite, both for the timer period and for dt in step().
    rate_ = std::max(1.0, parameters.declare<double>(*this, "rate"));
    max_lin_ = parameters.declare<double>(*this, "max_linear_speed");
    max_ang_ = parameters.declare<double>(*this, "max_angular_speed");
    max_lin_acc_ = parameters.declare<double>(*this, "max_linear_accel");
    max_ang_acc_ = parameters.declare<double>(*this, "max_angular_accel");
    cmd_timeout_ = parameters.declare<double>(*this, "cmd_timeout");
    gain_ = parameters.declare<double>(*this, "target_gain");
    parked_ = parameters.declare<bool>(*this, "start_parked");
    control_mode_error_ = parameters.declare<int64_t>(*this, "control_mode_error");
    parking_error_ = parameters.declare<int64_t>(*this, "parking_error");
    reset_fails_ = parameters.declare<bool>(*this, "reset_fails");
    // Negative times become 0, so the reset handler has two cases to tell apart: zero and
    // positive.
    reset_delay_ = std::max(0.0, parameters.declare<double>(*this, "reset_delay"));
    reset_lag_ = std::max(0.0, parameters.declare<double>(*this, "reset_lag"));
    state_stamp_zero_ = parameters.declare<bool>(*this, "state_stamp_zero");
    state_stamp_offset_ = parameters.declare<double>(*this, "state_stamp_offset");
    const bool serve = parameters.declare<bool>(*this, "serve_services");

    const auto reliable = rclcpp::QoS(10).reliable();
    state_pub_ = create_publisher<move::msg::State>("info/base_local_state", reliable);
    native_state_pub_ = create_publisher<move::msg::State>("move/State", reliable);
    // Best effort with depth 1 keeps just the newest pose; a subscriber that demands reliable
    // delivery does not match this publisher.
    odom_pub_ = create_publisher<nav_msgs::msg::Odometry>(
      "/info/base_local_odom", rclcpp::QoS(1).best_effort());
    cmd_sub_ = create_subscription<geometry_msgs::msg::TwistStamped>(
      "move/ManualMoveCmd", reliable, [this](const geometry_msgs::msg::TwistStamped & m) {
        const auto & t = m.twist;
        // A NaN would pass through std::clamp into velocity_ and pose_ and stay there, since each
        // tick builds on the last. A rejected command leaves cmd_stamp_ alone, so the previous
        // command goes on ageing.
        if (
          !std::isfinite(t.linear.x) || !std::isfinite(t.linear.y) || !std::isfinite(t.angular.z)) {
          ++rejected_commands_;
          return;
        }
        cmd_ = {t.linear.x, t.linear.y, t.angular.z};
        // The arrival time counts, not the stamp in the message, so the timeout does not depend on
        // the sender's clock.
        cmd_stamp_ = now();
      });
    target_sub_ = create_subscription<geometry_msgs::msg::PoseStamped>(
      "/target_pose", reliable, [this](const geometry_msgs::msg::PoseStamped & m) {
        const auto & q = m.pose.orientation;
        // Only the heading is kept from the quaternion: z = w = 0.7071 gives atan2(1, 0), a
        // quarter turn to the left.
        target_ = {
          m.pose.position.x, m.pose.position.y,
          std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z))};
        target_stamp_ = now();
      });
    // Without these services control_mode_ stays 0, and step() then holds the base still.
    if (serve) {
      mode_srv_ = create_service<move::srv::SetControlMode>(
        "move/SetControlMode", [this](
                                 const move::srv::SetControlMode::Request::SharedPtr req,
                                 move::srv::SetControlMode::Response::SharedPtr res) {
          res->error_code = static_cast<uint32_t>(control_mode_error_);
          if (control_mode_error_ != 0) {
            res->error_msg = "control mode refused";
            return;
          }
          // Leaving mode 1 does not touch velocity_: step() brakes the base within the
          // acceleration limit, whereas parking stops it at once.
          control_mode_ = req->mode;
        });
      parking_srv_ = create_service<move::srv::SetParkingMode>(
        "move/SetParkingMode", [this](
                                 const move::srv::SetParkingMode::Request::SharedPtr req,
                                 move::srv::SetParkingMode::Response::SharedPtr res) {
          res->error_code = static_cast<uint32_t>(parking_error_);
          if (parking_error_ != 0) {
            res->error_msg = "parking refused";
            return;
          }
          parked_ = req->enable;
          if (parked_) { velocity_ = {0.0, 0.0, 0.0}; }
        });
      reset_srv_ = create_service<std_srvs::srv::Trigger>(
        "control/base_local_reset", [this](
                                      const std_srvs::srv::Trigger::Request::SharedPtr,
                                      std_srvs::srv::Trigger::Response::SharedPtr res) {
          // Without a lag the pose is zeroed before the delay and the answer, so states published
          // after the answer are already in the new frame.
          if (!reset_fails_ && reset_lag_ == 0.0) { pose_ = {0.0, 0.0, 0.0}; }
          // The sleep holds the node's only executor thread: until it ends no step runs, no state
          // goes out and incoming commands wait.
          if (reset_delay_ > 0.0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(reset_delay_));
          }
          if (!reset_fails_ && reset_lag_ > 0.0) {
            // The lag counts from the end of the delay: with a delay of 0.2 s and a lag of 0.3 s
            // the pose jumps about 0.5 s after the request was taken up. A further reset in
            // between moves the due time back.
            reset_due_ = now() + rclcpp::Duration::from_seconds(reset_lag_);
          }
          res->success = !reset_fails_;
          res->message = reset_fails_ ? "reset refused" : "local frame reset";
        });
    }
    timer_ = create_wall_timer(
      std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate_)), [this] { step(); });
  }

private:
  // Used for poses and for velocities: pose_ and target_ are in the local frame, velocity_ and
  // cmd_ along the base's own axes.
  struct Planar
  {
    double x, y, yaw;
  };

  // One tick: apply a due reset, choose the wanted velocity, limit speed and then acceleration,
  // integrate the pose, publish. A reset comes first so that the target error and the published
  // pose both use the new frame.
  void step()
  {
    // The nominal period, not the measured one: a late tick moves the base no further than a
    // punctual one.
    const double dt = 1.0 / rate_;
    const rclcpp::Time t = now();
    // Both times must come from the same clock type, as rclcpp throws when comparing different
    // ones; hence RCL_ROS_TIME in the zero stamps.
    if (reset_due_.nanoseconds() != 0 && t >= reset_due_) {
      pose_ = {0.0, 0.0, 0.0};
      reset_due_ = rclcpp::Time(0, 0, RCL_ROS_TIME);
    }
    // Zero is what remains when nothing applies, so a base that loses its command ramps down
    // instead of stopping dead.
    Planar wanted{0.0, 0.0, 0.0};
    const bool may_move = !parked_ && control_mode_ == 1;
    if (may_move && cmd_stamp_.nanoseconds() != 0 && (t - cmd_stamp_).seconds() < cmd_timeout_) {
      wanted = cmd_;
    } else if (
      may_move && target_stamp_.nanoseconds() != 0 && (t - target_stamp_).seconds() < 1.0) {
      // Towards the target: the error in the base's own frame.
      const double ex = target_.x - pose_.x, ey = target_.y - pose_.y;
      // Rotates the error by minus the heading. Facing +y (yaw pi/2) with the target 1 m further
      // along +y, ex = 0 and ey = 1 give x = 1, y = 0: straight ahead.
      const double c = std::cos(pose_.yaw), s = std::sin(pose_.yaw);
      // Speed is proportional to the error, so the approach slows near the target; with a gain of
      // 1.5, an error of 1 m asks for 1.5 m/s before the clamp. Wrapping picks the shorter turn:
      // from -3 to 3 rad it is -0.283, not 6.
      wanted = {
        gain_ * (c * ex + s * ey), gain_ * (-s * ex + c * ey),
        gain_ * wrap(target_.yaw - pose_.yaw)};
    }
    // The axes are limited separately, so a diagonal motion can reach 1.41 times max_lin_.
    wanted.x = std::clamp(wanted.x, -max_lin_, max_lin_);
    wanted.y = std::clamp(wanted.y, -max_lin_, max_lin_);
    wanted.yaw = std::clamp(wanted.yaw, -max_ang_, max_ang_);
    // At 1 m/s^2 and 100 Hz the speed changes by at most 0.01 m/s per tick, so reaching 1 m/s
    // takes 100 ticks.
    velocity_.x = approach(velocity_.x, wanted.x, max_lin_acc_ * dt);
    velocity_.y = approach(velocity_.y, wanted.y, max_lin_acc_ * dt);
    velocity_.yaw = approach(velocity_.yaw, wanted.yaw, max_ang_acc_ * dt);
    // Turns the velocity from the base's axes into the local frame, using the heading from before
    // this tick's rotation; the yaw is therefore updated last.
    const double c = std::cos(pose_.yaw), s = std::sin(pose_.yaw);
    pose_.x += (c * velocity_.x - s * velocity_.y) * dt;
    pose_.y += (s * velocity_.x + c * velocity_.y) * dt;
    pose_.yaw = wrap(pose_.yaw + velocity_.yaw * dt);
    publish(t);
  }

  void publish(const rclcpp::Time & t)
  {
    move::msg::State state;
    // A zero stamp takes precedence over the offset. The odometry copies this header and so
    // carries the same stamp.
    state.header.stamp = state_stamp_zero_
                           ? rclcpp::Time(0, 0, RCL_ROS_TIME)
                           : t + rclcpp::Duration::from_seconds(state_stamp_offset_);
    state.header.frame_id = "base_local";
    state.speed.linear.x = velocity_.x;
    state.speed.linear.y = velocity_.y;
    state.speed.angular.z = velocity_.yaw;
    state.odometry.position.x = pose_.x;
    state.odometry.position.y = pose_.y;
    // The controller's convention: the heading in radians in orientation.w.
    state.odometry.orientation.w = pose_.yaw;
    state.is_parking_mode = parked_;
    state.is_joystick_on = control_mode_ == 1;
    state_pub_->publish(state);
    // The copy differs in its orientation alone, where the quaternion replaces the plain heading.
    move::msg::State native = state;
    native.odometry.orientation.z = std::sin(pose_.yaw / 2.0);
    native.odometry.orientation.w = std::cos(pose_.yaw / 2.0);
    native_state_pub_->publish(native);

    nav_msgs::msg::Odometry odom;
    odom.header = state.header;
    odom.child_frame_id = "base_link";
    odom.pose.pose.position.x = pose_.x;
    odom.pose.pose.position.y = pose_.y;
    odom.pose.pose.orientation.z = std::sin(pose_.yaw / 2.0);
    odom.pose.pose.orientation.w = std::cos(pose_.yaw / 2.0);
    // The speed is along the base's own axes, which is what child_frame_id states for an odometry
    // twist.
    odom.twist.twist = state.speed;
    odom_pub_->publish(odom);
  }

  double rate_, max_lin_, max_ang_, max_lin_acc_, max_ang_acc_, cmd_timeout_, gain_;
  bool parked_;
  int64_t control_mode_error_, parking_error_;
  bool reset_fails_;
  double reset_delay_ = 0.0;
  double reset_lag_ = 0.0;
  bool state_stamp_zero_ = false;
  double state_stamp_offset_ = 0.0;
  // When an accepted reset with reset_lag takes effect; 0: none pending.
  rclcpp::Time reset_due_{0, 0, RCL_ROS_TIME};
  // No motion is possible until a client has set mode 1.
  uint8_t control_mode_ = 0;
  Planar pose_{0.0, 0.0, 0.0};
  Planar velocity_{0.0, 0.0, 0.0};
  Planar cmd_{0.0, 0.0, 0.0};
  Planar target_{0.0, 0.0, 0.0};
  // A stamp of 0 means that none has arrived yet, which step() checks before it computes an age.
  rclcpp::Time cmd_stamp_{0, 0, RCL_ROS_TIME};
  rclcpp::Time target_stamp_{0, 0, RCL_ROS_TIME};
  uint64_t rejected_commands_ = 0;
  rclcpp::Publisher<move::msg::State>::SharedPtr state_pub_, native_state_pub_;
  rclcpp::Publisher<nav_msgs::msg::Odometry>::SharedPtr odom_pub_;
  rclcpp::Subscription<geometry_msgs::msg::TwistStamped>::SharedPtr cmd_sub_;
  rclcpp::Subscription<geometry_msgs::msg::PoseStamped>::SharedPtr target_sub_;
  rclcpp::Service<move::srv::SetControlMode>::SharedPtr mode_srv_;
  rclcpp::Service<move::srv::SetParkingMode>::SharedPtr parking_srv_;
  rclcpp::Service<std_srvs::srv::Trigger>::SharedPtr reset_srv_;
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace

// Help is answered before rclcpp::init, so it needs no running ROS context.
int main(int argc, char ** argv)
{
  if (program_parameters::help_requested(argc, argv)) {
    tobrin_sim::base_controller_sim_parameters().print_help(
      std::cout, "base_controller_sim",
      "A simulated mobile base controller: control mode, parking and local-frame reset "
      "services, velocity commands and target poses followed in the plane.");
    return 0;
  }
  rclcpp::init(argc, argv);
  rclcpp::spin(std::make_shared<BaseControllerSim>());
  rclcpp::shutdown();
  return 0;
}
