// Set-up, parameters, the mode service, the base service calls, start-up
// parking, the control loop and shutdown of the base teleoperation node.
#include "fenwo_base_control/base_teleop.hpp"
#include "fenwo_base_control/base_motion.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

namespace
{
// Read at start only: a change at run time would not be taken, so a set is refused.
const auto kReadOnly = rcl_interfaces::msg::ParameterDescriptor().set__read_only(true);
}  // namespace

namespace fenwo_base_control
{

using namespace std::chrono_literals;

namespace
{

constexpr const char * kParkingService = "move/SetParkingMode";

std::chrono::nanoseconds seconds_to_duration(double seconds)
{
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

}  // namespace

BaseTeleop::BaseTeleop(const rclcpp::NodeOptions & options)
: rclcpp::Node("base_teleop", options),
  joy_left_stamp_(0, 0, get_clock()->get_clock_type()),
  joy_right_stamp_(0, 0, get_clock()->get_clock_type()),
  body_stamp_(0, 0, get_clock()->get_clock_type()),
  ik_stamp_(0, 0, get_clock()->get_clock_type()),
  local_state_stamp_(0, 0, get_clock()->get_clock_type()),
  recovery_since_(0, 0, get_clock()->get_clock_type()),
  last_parking_warning_(0, 0, get_clock()->get_clock_type()),
  last_reanchor_warning_(0, 0, get_clock()->get_clock_type()),
  last_forward_warning_(0, 0, get_clock()->get_clock_type())
{
  declare_parameters();

  const auto command_stream = rclcpp::QoS(1).best_effort().durability_volatile();
  const auto reliable10 = rclcpp::QoS(10).reliable().durability_volatile();
  const auto latched = rclcpp::QoS(1).reliable().transient_local();
  joy_left_sub_ = create_subscription<sensor_msgs::msg::Joy>(
    params_.joy_left_topic, command_stream,
    [this](const sensor_msgs::msg::Joy::SharedPtr m) { joy_left_callback(m); });
  joy_right_sub_ = create_subscription<sensor_msgs::msg::Joy>(
    params_.joy_right_topic, command_stream,
    [this](const sensor_msgs::msg::Joy::SharedPtr m) { joy_right_callback(m); });
  vr_body_sub_ = create_subscription<tobrin_msgs::msg::VrBody>(
    params_.vr_body_topic, command_stream,
    [this](const tobrin_msgs::msg::VrBody::SharedPtr m) { vr_body_callback(m); });
  ik_request_sub_ = create_subscription<Request>(
    params_.ik_request_topic, rclcpp::QoS(10).best_effort().durability_volatile(),
    [this](const Request::SharedPtr m) { ik_request_callback(m); });
  local_state_sub_ = create_subscription<move::msg::State>(
    params_.local_state_topic, reliable10,
    [this](const move::msg::State::SharedPtr m) { local_state_callback(m); });
  position_cmd_sub_ = create_subscription<geometry_msgs::msg::TwistStamped>(
    params_.position_cmd_topic, reliable10,
    [this](const geometry_msgs::msg::TwistStamped::SharedPtr m) { position_cmd_callback(m); });

  manual_cmd_pub_ =
    create_publisher<geometry_msgs::msg::TwistStamped>(params_.manual_cmd_topic, reliable10);
  target_pub_ = create_publisher<geometry_msgs::msg::PoseStamped>(params_.target_topic, reliable10);
  active_mode_pub_ =
    create_publisher<std_msgs::msg::Int32>("info/base_teleop/active_mode", latched);
  holding_pub_ =
    create_publisher<std_msgs::msg::Bool>("info/base_teleop/wholebody_holding", latched);
  reanchor_pub_ = create_publisher<std_msgs::msg::Int32>("info/base_teleop/reanchor_seq", latched);

  client_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  reset_client_ = create_client<std_srvs::srv::Trigger>(
    params_.reset_service, rclcpp::ServicesQoS(), client_group_);
  control_mode_client_ = create_client<move::srv::SetControlMode>(
    params_.set_control_mode_service, rclcpp::ServicesQoS(), client_group_);
  parking_client_ =
    create_client<move::srv::SetParkingMode>(kParkingService, rclcpp::ServicesQoS(), client_group_);
  mode_service_ = create_service<tobrin_msgs::srv::Int>(
    "control/base_teleop/set_mode", [this](
                                      const tobrin_msgs::srv::Int::Request::SharedPtr request,
                                      tobrin_msgs::srv::Int::Response::SharedPtr response) {
      set_mode_callback(request, response);
    });

  const double period = params_.control_frequency >= 1.0 ? 1.0 / params_.control_frequency : 1.0;
  control_timer_ = create_wall_timer(seconds_to_duration(period), [this] { control_loop(); });
  startup_parking_timer_ = create_wall_timer(500ms, [this] { startup_parking_tick(); });

  publish_active_mode();
  publish_wholebody_holding();
  publish_reanchor_sequence();

  // On Ctrl-C the context goes down before this node: stop and park while
  // the publishers can still send.
  pre_shutdown_ = get_node_base_interface()->get_context()->add_pre_shutdown_callback(
    [this] { stop_and_park_now(); });

  RCLCPP_INFO(
    get_logger(),
    "base_teleop ready: mode=off, joy -> '%s', wholebody -> '%s' (yaw=%s, "
    "wholebody_base_teleop=%s)",
    params_.manual_cmd_topic.c_str(), params_.target_topic.c_str(),
    params_.wholebody_follow_yaw ? "enabled" : "disabled",
    params_.enable_wholebody_base_teleop ? "enabled" : "disabled");
}

BaseTeleop::~BaseTeleop()
{
  auto context = get_node_base_interface()->get_context();
  context->remove_pre_shutdown_callback(pre_shutdown_);
  if (context->is_valid()) { stop_and_park_now(); }
}

double BaseTeleop::finite_parameter(const std::string & name, double fallback)
{
  const double value = declare_parameter<double>(name, fallback, kReadOnly);
  if (std::isfinite(value)) { return value; }
  RCLCPP_WARN(get_logger(), "parameter '%s' is not finite; using %.3f", name.c_str(), fallback);
  return fallback;
}

void BaseTeleop::declare_parameters()
{
  BaseTeleopParameters & p = params_;
  const BaseTeleopParameters d;
  p.control_frequency = std::max(1.0, finite_parameter("control_frequency", d.control_frequency));
  p.joy_left_topic = declare_parameter<std::string>("joy_left_topic", d.joy_left_topic, kReadOnly);
  p.joy_right_topic =
    declare_parameter<std::string>("joy_right_topic", d.joy_right_topic, kReadOnly);
  p.manual_cmd_topic =
    declare_parameter<std::string>("manual_cmd_topic", d.manual_cmd_topic, kReadOnly);
  p.position_cmd_topic =
    declare_parameter<std::string>("position_cmd_topic", d.position_cmd_topic, kReadOnly);
  // The joystick shaping values reach the base directly: a NaN there would
  // be commanded, so they follow the finite rule too.
  p.joy_deadzone = finite_parameter("joy_deadzone", d.joy_deadzone);
  p.vx_scale = finite_parameter("vx_scale", d.vx_scale);
  p.vy_scale = finite_parameter("vy_scale", d.vy_scale);
  p.wz_scale = finite_parameter("wz_scale", d.wz_scale);
  p.max_lin_accel = finite_parameter("max_lin_accel", d.max_lin_accel);
  p.max_ang_accel = finite_parameter("max_ang_accel", d.max_ang_accel);
  p.joy_timeout = std::max(0.0, finite_parameter("joy_timeout", d.joy_timeout));
  p.max_linear_speed = std::max(0.0, finite_parameter("max_linear_speed", d.max_linear_speed));
  p.max_angular_speed = std::max(0.0, finite_parameter("max_angular_speed", d.max_angular_speed));
  p.enable_wholebody_base_teleop = declare_parameter<bool>(
    "enable_wholebody_base_teleop", d.enable_wholebody_base_teleop, kReadOnly);
  p.vr_body_topic = declare_parameter<std::string>("vr_body_topic", d.vr_body_topic, kReadOnly);
  p.vr_body_timeout = std::max(0.01, finite_parameter("vr_body_timeout", d.vr_body_timeout));
  p.ik_request_topic =
    declare_parameter<std::string>("ik_request_topic", d.ik_request_topic, kReadOnly);
  p.target_topic = declare_parameter<std::string>("target_topic", d.target_topic, kReadOnly);
  p.local_state_topic =
    declare_parameter<std::string>("local_state_topic", d.local_state_topic, kReadOnly);
  p.reset_service = declare_parameter<std::string>("reset_service", d.reset_service, kReadOnly);
  p.reset_timeout = std::max(0.01, finite_parameter("reset_timeout", d.reset_timeout));
  p.wholebody_scale = finite_parameter("wholebody_scale", d.wholebody_scale);
  p.wholebody_yaw_filter_alpha = std::clamp(
    finite_parameter("wholebody_yaw_filter_alpha", d.wholebody_yaw_filter_alpha), 0.0, 1.0);
  p.wholebody_source =
    declare_parameter<std::string>("wholebody_source", d.wholebody_source, kReadOnly);
  if (p.wholebody_source != "pelvis" && p.wholebody_source != "foot_midpoint") {
    RCLCPP_WARN(
      get_logger(), "unknown wholebody_source '%s', falling back to 'pelvis'",
      p.wholebody_source.c_str());
    p.wholebody_source = "pelvis";
  }
  p.midpoint_filter_alpha =
    std::clamp(finite_parameter("midpoint_filter_alpha", d.midpoint_filter_alpha), 0.0, 1.0);
  p.wholebody_follow_yaw =
    declare_parameter<bool>("wholebody_follow_yaw", d.wholebody_follow_yaw, kReadOnly);
  p.ik_timeout = std::max(0.01, finite_parameter("ik_timeout", d.ik_timeout));
  p.local_state_timeout =
    std::max(0.01, finite_parameter("local_state_timeout", d.local_state_timeout));
  p.recovery_stable_time =
    std::max(0.0, finite_parameter("recovery_stable_time", d.recovery_stable_time));
  p.max_target_speed = std::max(0.0, finite_parameter("max_target_speed", d.max_target_speed));
  p.max_target_lead = std::max(0.0, finite_parameter("max_target_lead", d.max_target_lead));
  p.max_target_yaw_rate =
    std::max(0.0, finite_parameter("max_target_yaw_rate", d.max_target_yaw_rate));
  p.max_support_yaw_difference = std::clamp(
    finite_parameter("max_support_yaw_difference", d.max_support_yaw_difference), 0.0, M_PI);
  p.max_yaw_sample_jump =
    std::clamp(finite_parameter("max_yaw_sample_jump", d.max_yaw_sample_jump), 0.0, M_PI);
  p.set_control_mode_service = declare_parameter<std::string>(
    "set_control_mode_service", d.set_control_mode_service, kReadOnly);
  p.manual_control_mode = static_cast<int>(std::clamp<int64_t>(
    declare_parameter<int64_t>("manual_control_mode", d.manual_control_mode, kReadOnly), 0, 255));
  p.auto_control_mode = static_cast<int>(std::clamp<int64_t>(
    declare_parameter<int64_t>("auto_control_mode", d.auto_control_mode, kReadOnly), 0, 255));
  p.zero_cmd_burst = static_cast<int>(std::clamp<int64_t>(
    declare_parameter<int64_t>("zero_cmd_burst", d.zero_cmd_burst, kReadOnly), 1, 1000));
}

// ---- base service calls -----------------------------------------------------

template <typename ServiceT>
std::optional<typename ServiceT::Response::SharedPtr> BaseTeleop::call_service(
  const typename rclcpp::Client<ServiceT>::SharedPtr & client,
  typename ServiceT::Request::SharedPtr request, const std::string & what, std::string & error)
{
  const auto timeout = seconds_to_duration(params_.reset_timeout);
  if (!client->wait_for_service(timeout)) {
    error = what + " unavailable";
    return std::nullopt;
  }
  auto pending = client->async_send_request(request);
  if (pending.future.wait_for(timeout) != std::future_status::ready) {
    client->remove_pending_request(pending.request_id);
    error = what + " timed out";
    return std::nullopt;
  }
  return pending.future.get();
}

bool BaseTeleop::call_set_control_mode(int mode, std::string & error)
{
  auto request = std::make_shared<move::srv::SetControlMode::Request>();
  request->mode = static_cast<uint8_t>(mode);
  const auto response = call_service<move::srv::SetControlMode>(
    control_mode_client_, request,
    "control mode service '" + params_.set_control_mode_service + "'", error);
  if (!response) { return false; }
  if ((*response)->error_code != 0) {
    error = "control mode service error " + std::to_string((*response)->error_code) + ": " +
            (*response)->error_msg;
    return false;
  }
  return true;
}

bool BaseTeleop::call_set_parking_mode(bool enable, std::string & error)
{
  auto request = std::make_shared<move::srv::SetParkingMode::Request>();
  request->enable = enable;
  const auto response = call_service<move::srv::SetParkingMode>(
    parking_client_, request, std::string("parking service '") + kParkingService + "'", error);
  if (!response) { return false; }
  if ((*response)->error_code != 0) {
    error = "parking service error " + std::to_string((*response)->error_code) + ": " +
            (*response)->error_msg;
    return false;
  }
  return true;
}

bool BaseTeleop::call_local_reset(std::string & error)
{
  auto request = std::make_shared<std_srvs::srv::Trigger::Request>();
  const auto response = call_service<std_srvs::srv::Trigger>(
    reset_client_, request, "reset service '" + params_.reset_service + "'", error);
  if (!response) { return false; }
  if (!(*response)->success) {
    error = "reset service failed: " + (*response)->message;
    return false;
  }
  return true;
}

// ---- modes ------------------------------------------------------------------

void BaseTeleop::exit_joy()
{
  stop_burst();
  joy_cmd_ = {0.0, 0.0, 0.0};
}

bool BaseTeleop::enter_joy(std::string & error)
{
  if (!call_set_control_mode(params_.manual_control_mode, error)) { return false; }
  if (!call_set_parking_mode(false, error)) { return false; }
  if (active_mode_ == 2) { exit_wholebody(); }
  joy_cmd_ = {0.0, 0.0, 0.0};
  return true;
}

bool BaseTeleop::enter_wholebody(std::string & error)
{
  // The joystick command must not keep driving the base through the two
  // blocking calls below: stop first.
  if (active_mode_ == 1) {
    stop_burst();
    joy_cmd_ = {0.0, 0.0, 0.0};
  }
  if (!call_set_control_mode(params_.manual_control_mode, error)) { return false; }
  if (!call_set_parking_mode(false, error)) { return false; }
  wholebody_holding_ = false;
  wholebody_tracking_ = false;
  enter_wholebody_hold("waiting for both hands, stable body tracking, and base state");
  return true;
}

void BaseTeleop::exit_wholebody()
{
  wholebody_tracking_ = false;
  if (local_state_fresh()) { publish_freeze_target(); }
  stop_burst();
  position_filter_ready_ = false;
  yaw_filter_ready_ = false;
  yaw_sample_valid_ = false;
  wholebody_holding_ = false;
  filtered_yaw_ = 0.0;
  filtered_position_ = Planar{};
  recovery_since_ = rclcpp::Time(0, 0, get_clock()->get_clock_type());
  publish_wholebody_holding();
}

void BaseTeleop::set_mode_callback(
  const tobrin_msgs::srv::Int::Request::SharedPtr request,
  tobrin_msgs::srv::Int::Response::SharedPtr response)
{
  const int m = active_mode_;
  int64_t r = request->data;
  response->error_code = m;
  if (!params_.enable_wholebody_base_teleop && r == 2) {
    // A request for whole-body following is refused, not served as mode 1:
    // the caller must not believe the base follows the operator.
    response->success = false;
    response->message =
      "mode 2 refused: whole-body following is disabled (enable_wholebody_base_teleop false)";
    RCLCPP_WARN(get_logger(), "mode switch to 2 rejected: %s", response->message.c_str());
    return;
  }
  if (r < 0 || r > 2) {
    response->success = false;
    response->message = "invalid mode " + std::to_string(r) + " (0=off,1=joy)";
    return;
  }
  if (r == m && r != 0) {
    response->success = true;
    response->message = "already in mode " + std::to_string(m);
    return;
  }
  std::string error;
  auto reject = [&] {
    response->success = false;
    response->message = error;
    response->error_code = active_mode_;
    RCLCPP_WARN(get_logger(), "mode switch to %d rejected: %s", static_cast<int>(r), error.c_str());
  };
  if (r == 0 && m == 0) {
    response->success = call_set_parking_mode(true, error);
    response->error_code = active_mode_;
    response->message = response->success ? "already in mode 0 (parking enabled)" : error;
    return;
  }
  if (r == 0) {
    if (m == 1) { exit_joy(); }
    if (m == 2) { exit_wholebody(); }
    active_mode_ = 0;
    publish_active_mode();
    if (!call_set_parking_mode(true, error)) {
      reject();
      return;
    }
    response->success = true;
    response->error_code = 0;
    response->message = "mode 0 (parking enabled)";
    RCLCPP_INFO(get_logger(), "base_teleop mode -> 0 (parking enabled)");
    return;
  }
  const int n = static_cast<int>(r);
  const bool entered = n == 1 ? enter_joy(error) : enter_wholebody(error);
  if (!entered) {
    reject();
    return;
  }
  active_mode_ = n;
  publish_active_mode();
  response->success = true;
  response->error_code = n;
  response->message =
    (n == 2 && wholebody_holding_)
      ? "mode 2 (holding until both hands, body tracking, and base state are ready)"
      : "mode " + std::to_string(n);
  RCLCPP_INFO(get_logger(), "base_teleop mode -> %d", n);
}

// ---- start-up parking and shutdown -----------------------------------------

void BaseTeleop::startup_parking_tick()
{
  if (active_mode_ != 0 || startup_parked_) {
    startup_parking_timer_->cancel();
    return;
  }
  if (startup_request_pending_) { return; }
  // Never blocks: while the base's services are missing, the mode service
  // and the intake keep running.
  if (!parking_client_->service_is_ready()) {
    const rclcpp::Time now = get_clock()->now();
    if (
      last_parking_warning_.nanoseconds() == 0 || (now - last_parking_warning_).seconds() >= 2.0) {
      last_parking_warning_ = now;
      RCLCPP_WARN(
        get_logger(), "startup parking not ready: parking service '%s' unavailable",
        kParkingService);
    }
    return;
  }
  auto request = std::make_shared<move::srv::SetParkingMode::Request>();
  request->enable = true;
  startup_request_pending_ = true;
  parking_client_->async_send_request(
    request, [this](rclcpp::Client<move::srv::SetParkingMode>::SharedFuture future) {
      const auto response = future.get();
      if (response->error_code == 0) {
        startup_parked_ = true;
        RCLCPP_INFO(get_logger(), "base_teleop startup parking enabled");
      } else {
        RCLCPP_WARN(
          get_logger(), "startup parking not ready: parking service error %u: %s",
          response->error_code, response->error_msg.c_str());
      }
      startup_request_pending_ = false;
    });
}

void BaseTeleop::stop_and_park_now()
{
  stop_burst();
  if (parking_client_->service_is_ready()) {
    auto request = std::make_shared<move::srv::SetParkingMode::Request>();
    request->enable = true;
    parking_client_->async_send_request(
      request, [](rclcpp::Client<move::srv::SetParkingMode>::SharedFuture) {});
  }
}

// ---- publishing and the loop ------------------------------------------------

void BaseTeleop::publish_active_mode()
{
  std_msgs::msg::Int32 m;
  m.data = active_mode_;
  active_mode_pub_->publish(m);
}

void BaseTeleop::publish_wholebody_holding()
{
  std_msgs::msg::Bool m;
  m.data = wholebody_holding_;
  holding_pub_->publish(m);
}

void BaseTeleop::publish_reanchor_sequence()
{
  std_msgs::msg::Int32 m;
  m.data = reanchor_seq_;
  reanchor_pub_->publish(m);
}

void BaseTeleop::publish_manual_cmd(double vx, double vy, double wz)
{
  geometry_msgs::msg::TwistStamped m;
  m.header.stamp = get_clock()->now();
  m.header.frame_id = "base_link";
  m.twist.linear.x = clamp_speed(vx, params_.max_linear_speed);
  m.twist.linear.y = clamp_speed(vy, params_.max_linear_speed);
  m.twist.angular.z = clamp_speed(wz, params_.max_angular_speed);
  manual_cmd_pub_->publish(m);
}

void BaseTeleop::publish_zero_manual_cmd(int count)
{
  for (int i = 0; i < std::max(1, count); ++i) { publish_manual_cmd(0.0, 0.0, 0.0); }
}

void BaseTeleop::control_loop()
{
  const double dt = params_.control_frequency >= 1.0 ? 1.0 / params_.control_frequency : 1.0;
  if (active_mode_ == 1) {
    run_joy_tick(dt);
  } else if (active_mode_ == 2) {
    run_wholebody_tick(dt);
  }
}

}  // namespace fenwo_base_control
