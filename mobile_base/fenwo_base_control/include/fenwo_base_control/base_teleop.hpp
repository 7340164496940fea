// The base teleoperation node "base_teleop": drives the mobile base in mode 0
// (off, parked), 1 (thumbsticks) or 2 (following the operator's body).
//
// Every subscription, the mode service and both timers share the node's
// default (mutually exclusive) callback group; the base service clients have
// a group of their own, so that a callback blocked in a service wait gets
// its response through the second executor thread.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "geometry_msgs/msg/pose_stamped.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "move/msg/state.hpp"
#include "move/srv/set_control_mode.hpp"
#include "move/srv/set_parking_mode.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/joy.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_msgs/msg/int32.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "tobrin_msgs/msg/ik_request.hpp"
#include "tobrin_msgs/msg/vr_body.hpp"
#include "tobrin_msgs/srv/int.hpp"

namespace fenwo_base_control
{

struct BaseTeleopParameters
{
  double control_frequency = 100.0;
  std::string joy_left_topic = "control/vr_joy_L";
  std::string joy_right_topic = "control/vr_joy_R";
  std::string manual_cmd_topic = "move/ManualMoveCmd";
  std::string position_cmd_topic = "control/base_controller/cmd_vel";
  double joy_deadzone = 0.1;
  double vx_scale = 0.5;
  double vy_scale = -0.5;
  double wz_scale = -1.0;
  double max_lin_accel = 3.0;
  double max_ang_accel = 6.0;
  double joy_timeout = 0.3;
  // Hard caps of every velocity sent to the base, whatever the scales or a
  // forwarding peer say.
  double max_linear_speed = 1.0;
  double max_angular_speed = 2.0;
  bool enable_wholebody_base_teleop = false;
  std::string vr_body_topic = "control/vr_body";
  double vr_body_timeout = 0.3;
  std::string ik_request_topic = "control/ik_request/vr";
  std::string target_topic = "/target_pose";
  std::string local_state_topic = "info/base_local_state";
  std::string reset_service = "control/base_local_reset";
  double reset_timeout = 1.0;
  double wholebody_scale = 1.0;
  double wholebody_yaw_filter_alpha = 0.4;
  std::string wholebody_source = "pelvis";
  double midpoint_filter_alpha = 0.5;
  bool wholebody_follow_yaw = true;
  double ik_timeout = 0.3;
  double local_state_timeout = 0.3;
  double recovery_stable_time = 0.2;
  double max_target_speed = 2.0;
  double max_target_lead = 1.0;
  double max_target_yaw_rate = 2.0;
  double max_support_yaw_difference = 1.5708;
  double max_yaw_sample_jump = 0.75;
  std::string set_control_mode_service = "move/SetControlMode";
  int manual_control_mode = 1;
  int auto_control_mode = 0;
  int zero_cmd_burst = 5;
};

class BaseTeleop : public rclcpp::Node
{
public:
  explicit BaseTeleop(const rclcpp::NodeOptions & options = rclcpp::NodeOptions());
  // Stops and parks the base when the context still allows it.
  virtual ~BaseTeleop();

  const BaseTeleopParameters & parameters() const { return params_; }

private:
  using Request = tobrin_msgs::msg::IKRequest;
  struct Planar
  {
    double x = 0.0;
    double y = 0.0;
  };

  void declare_parameters();

  // Mode service and transitions.
  void set_mode_callback(
    const tobrin_msgs::srv::Int::Request::SharedPtr request,
    tobrin_msgs::srv::Int::Response::SharedPtr response);
  bool enter_joy(std::string & error);
  void exit_joy();
  bool enter_wholebody(std::string & error);
  void exit_wholebody();

  // Blocking calls of the base's services (at most reset_timeout for the
  // service, again for the answer).
  bool call_set_control_mode(int mode, std::string & error);
  bool call_set_parking_mode(bool enable, std::string & error);
  bool call_local_reset(std::string & error);
  template <typename ServiceT>
  std::optional<typename ServiceT::Response::SharedPtr> call_service(
    const typename rclcpp::Client<ServiceT>::SharedPtr & client,
    typename ServiceT::Request::SharedPtr request, const std::string & what, std::string & error);

  // Start-up parking: asks without blocking the node, one request at a time.
  void startup_parking_tick();
  // Stop burst and a parking request without waiting: shutdown's last words.
  void stop_and_park_now();

  void publish_active_mode();
  void publish_wholebody_holding();
  void publish_reanchor_sequence();
  void publish_zero_manual_cmd(int count);
  void publish_manual_cmd(double vx, double vy, double wz);
  void stop_burst() { publish_zero_manual_cmd(params_.zero_cmd_burst); }
  void control_loop();

  // Joystick driving (mode 1).
  void joy_left_callback(const sensor_msgs::msg::Joy::SharedPtr message);
  void joy_right_callback(const sensor_msgs::msg::Joy::SharedPtr message);
  bool joy_fresh(const sensor_msgs::msg::Joy::SharedPtr & message, const rclcpp::Time & stamp);
  void run_joy_tick(double dt);

  // Whole-body following (mode 2).
  void vr_body_callback(const tobrin_msgs::msg::VrBody::SharedPtr message);
  void ik_request_callback(const Request::SharedPtr message);
  void local_state_callback(const move::msg::State::SharedPtr message);
  void position_cmd_callback(const geometry_msgs::msg::TwistStamped::SharedPtr message);
  void run_wholebody_tick(double dt);
  bool source_available(const Request & request) const;
  Planar source_position(const Request & request) const;
  std::optional<double> support_yaw(const Request & request) const;
  void update_wholebody_tracking(const Request & request);
  bool fresh(bool present, const rclcpp::Time & stamp, double timeout) const;
  bool vr_body_fresh() const;
  bool ik_fresh() const;
  bool local_state_fresh() const;
  bool wholebody_both_hands_enabled() const;
  Request::SharedPtr wholebody_tracking_sample() const;
  bool anchor_wholebody(std::string & error);
  void enter_wholebody_hold(const std::string & reason);
  void leave_wholebody_hold();
  void publish_target(double x, double y, double yaw);
  void publish_identity_target() { publish_target(0.0, 0.0, 0.0); }
  void publish_freeze_target();

  BaseTeleopParameters params_;

  // Node state; touched only from the default callback group.
  int active_mode_ = 0;
  sensor_msgs::msg::Joy::SharedPtr last_joy_left_;
  sensor_msgs::msg::Joy::SharedPtr last_joy_right_;
  rclcpp::Time joy_left_stamp_;
  rclcpp::Time joy_right_stamp_;
  std::array<double, 3> joy_cmd_{0.0, 0.0, 0.0};
  Request::SharedPtr body_request_;
  rclcpp::Time body_stamp_;
  Request::SharedPtr ik_request_;
  rclcpp::Time ik_stamp_;
  move::msg::State::SharedPtr local_state_;
  rclcpp::Time local_state_stamp_;
  bool wholebody_holding_ = false;
  bool wholebody_tracking_ = false;
  // Set by a failed or timed-out local reset, cleared by the next successful
  // anchoring: meanwhile every base state pins the target at the pose it
  // reports, because the base may reset its frame at any moment and its
  // stamps cannot tell when.
  bool pin_until_anchored_ = false;
  rclcpp::Time recovery_since_;
  int32_t reanchor_seq_ = 0;
  bool position_filter_ready_ = false;
  Planar filtered_position_;
  bool yaw_filter_ready_ = false;
  double filtered_yaw_ = 0.0;
  bool yaw_sample_valid_ = false;
  Planar anchor_position_;
  double anchor_yaw_ = 0.0;
  Planar target_position_;
  double target_yaw_ = 0.0;
  rclcpp::Time last_parking_warning_;
  rclcpp::Time last_reanchor_warning_;
  rclcpp::Time last_forward_warning_;

  // Start-up parking runs across both callback groups.
  std::atomic<bool> startup_request_pending_{false};
  std::atomic<bool> startup_parked_{false};

  rclcpp::Subscription<sensor_msgs::msg::Joy>::SharedPtr joy_left_sub_;
  rclcpp::Subscription<sensor_msgs::msg::Joy>::SharedPtr joy_right_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::VrBody>::SharedPtr vr_body_sub_;
  rclcpp::Subscription<Request>::SharedPtr ik_request_sub_;
  rclcpp::Subscription<move::msg::State>::SharedPtr local_state_sub_;
  rclcpp::Subscription<geometry_msgs::msg::TwistStamped>::SharedPtr position_cmd_sub_;
  rclcpp::Publisher<geometry_msgs::msg::TwistStamped>::SharedPtr manual_cmd_pub_;
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr target_pub_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr active_mode_pub_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr holding_pub_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr reanchor_pub_;
  rclcpp::CallbackGroup::SharedPtr client_group_;
  rclcpp::Client<std_srvs::srv::Trigger>::SharedPtr reset_client_;
  rclcpp::Client<move::srv::SetControlMode>::SharedPtr control_mode_client_;
  rclcpp::Client<move::srv::SetParkingMode>::SharedPtr parking_client_;
  rclcpp::Service<tobrin_msgs::srv::Int>::SharedPtr mode_service_;
  rclcpp::TimerBase::SharedPtr control_timer_;
  rclcpp::TimerBase::SharedPtr startup_parking_timer_;
  rclcpp::Context::PreShutdownCallbackHandle pre_shutdown_;
};

}  // namespace fenwo_base_control
