// Set-up, parameters, the mode service, the base service calls, start-up
// parking, the control loop and shutdown of the base teleoperation node.
#include "fenwo_base_control/base_teleop.hpp"
#include "fenwo_base_control/base_motion.hpp"
#include "base_teleop_parameters.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <type_traits>
#include <variant>

namespace fenwo_base_control
{

using namespace std::chrono_literals;

namespace
{

constexpr const char * kParkingService = "move/SetParkingMode";

// Fractions below one nanosecond are cut off by the cast: 0.5 s becomes 500000000 ns, and a 50 Hz
// period of 0.02 s becomes 20000000 ns.
std::chrono::nanoseconds seconds_to_duration(double seconds)
{
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

}  // namespace

// The stamps take the node clock's type because subtracting two rclcpp::Time values of different
// clock types throws. A stamp of zero nanoseconds stands for "not yet": the warning throttles and
// the recovery wait test for it.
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
  // Must come first: the topic names, service names and control period below are read from
  // params_.
  declare_parameters();

  // Depth 1 keeps just the newest sample, so a slow callback acts on the current stick or body
  // pose and not on a backlog.
  const auto command_stream = rclcpp::QoS(1).best_effort().durability_volatile();
  const auto reliable10 = rclcpp::QoS(10).reliable().durability_volatile();
  // Transient local keeps the last value for late subscribers, so a node started afterwards still
  // learns the current mode, hold state and re-anchor count.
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

  // The clients need a group of their own. The mode service, the control timer and the
  // subscriptions share the node's default group, and their callbacks block inside call_service
  // while waiting for a reply. The reply is handled in this group on the executor's second thread;
  // in the default group it could not run and each such call would time out.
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

  // The fallback of 1 s repeats the one in control_loop, so the timer period and the dt handed to
  // the ticks stay equal.
  const double period = params_.control_frequency >= 1.0 ? 1.0 / params_.control_frequency : 1.0;
  control_timer_ = create_wall_timer(seconds_to_duration(period), [this] { control_loop(); });
  // Polls every 500 ms until the base has accepted parking or a mode other than 0 is active.
  startup_parking_timer_ = create_wall_timer(500ms, [this] { startup_parking_tick(); });

  // Gives the latched topics a first value, so that subscribers need not wait for the first
  // change.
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

// The callback captures this, so it is removed before the object goes away. If the context is
// already down, the pre-shutdown callback has done the stopping and parking and nothing could be
// sent now; if it is still valid, the node is being destroyed on its own and has to do it here.
BaseTeleop::~BaseTeleop()
{
  auto context = get_node_base_interface()->get_context();
  context->remove_pre_shutdown_callback(pre_shutdown_);
  if (context->is_valid()) { stop_and_park_now(); }
}

// Reads each listed parameter into its member of params_, then forces the ranges that the rest of
// the node relies on. Runs once, from the constructor; nothing here reacts to a later parameter
// change.
void BaseTeleop::declare_parameters()
{
  BaseTeleopParameters & p = params_;
  const BaseTeleopParameters d;
  const auto & table = base_teleop_parameters();
  for (const auto & field : base_teleop_parameter_fields()) {
    // field.member is a variant of member pointers, so the lambda is compiled once per member type
    // and T picks the matching way to declare and convert the value.
    std::visit(
      [&](auto member) {
        using T = std::decay_t<decltype(p.*member)>;
        if constexpr (std::is_same_v<T, double>) {
          // The joystick shaping values reach the base directly: a NaN
          // there would be commanded, so every double must be finite.
          const double value = table.declare<double>(*this, field.name);
          // Falls back to the default of the same member in d, an untouched BaseTeleopParameters.
          // This has to happen before the range limits below, since std::max and std::clamp do not
          // reliably remove a NaN.
          p.*member = std::isfinite(value) ? value : d.*member;
          if (!std::isfinite(value)) {
            RCLCPP_WARN(
              get_logger(), "parameter '%s' is not finite; using %.3f", field.name, d.*member);
          }
        } else if constexpr (std::is_same_v<T, int>) {
          // Saturated here; each integer's own range is applied below.
          p.*member = static_cast<int>(std::clamp<int64_t>(
            table.declare<int64_t>(*this, field.name), std::numeric_limits<int>::min(),
            std::numeric_limits<int>::max()));
        } else {
          // Strings and booleans are taken as declared; only wholebody_source is checked further
          // down.
          p.*member = table.declare<T>(*this, field.name);
        }
      },
      field.member);
  }
  // Keeps the control period at 1 s or less and rules out a division by zero.
  p.control_frequency = std::max(1.0, p.control_frequency);
  // With 0 no stick message ever counts as fresh, because fresh() wants an age strictly below the
  // timeout; mode 1 then sends only zero commands.
  p.joy_timeout = std::max(0.0, p.joy_timeout);
  p.max_linear_speed = std::max(0.0, p.max_linear_speed);
  p.max_angular_speed = std::max(0.0, p.max_angular_speed);
  p.vr_body_timeout = std::max(0.01, p.vr_body_timeout);
  p.reset_timeout = std::max(0.01, p.reset_timeout);
  // The weight of the new sample: 1 follows the raw heading without smoothing, 0 keeps the heading
  // the filter started with. midpoint_filter_alpha works the same way for the position.
  p.wholebody_yaw_filter_alpha = std::clamp(p.wholebody_yaw_filter_alpha, 0.0, 1.0);
  // The code that picks the source compares only with "foot_midpoint" and treats any other text as
  // the pelvis, so the stored name is made to agree with that.
  if (p.wholebody_source != "pelvis" && p.wholebody_source != "foot_midpoint") {
    RCLCPP_WARN(
      get_logger(), "unknown wholebody_source '%s', falling back to 'pelvis'",
      p.wholebody_source.c_str());
    p.wholebody_source = "pelvis";
  }
  p.midpoint_filter_alpha = std::clamp(p.midpoint_filter_alpha, 0.0, 1.0);
  p.ik_timeout = std::max(0.01, p.ik_timeout);
  p.local_state_timeout = std::max(0.01, p.local_state_timeout);
  // With 0 the hold still lasts at least two good ticks: the first records the time, the next one
  // anchors.
  p.recovery_stable_time = std::max(0.0, p.recovery_stable_time);
  // Zero means different things in these limits. A max_target_speed of 0 holds the target position
  // where it is and a max_target_yaw_rate of 0 holds the target yaw, whereas a max_target_lead or
  // max_yaw_sample_jump of 0 switches that check off.
  p.max_target_speed = std::max(0.0, p.max_target_speed);
  p.max_target_lead = std::max(0.0, p.max_target_lead);
  p.max_target_yaw_rate = std::max(0.0, p.max_target_yaw_rate);
  p.max_support_yaw_difference = std::clamp(p.max_support_yaw_difference, 0.0, M_PI);
  p.max_yaw_sample_jump = std::clamp(p.max_yaw_sample_jump, 0.0, M_PI);
  // The request field is a uint8_t. Without the clamp a value of 300 would wrap to 44 in
  // call_set_control_mode and select another mode; here it becomes 255.
  p.manual_control_mode = std::clamp(p.manual_control_mode, 0, 255);
  p.auto_control_mode = std::clamp(p.auto_control_mode, 0, 255);
  p.zero_cmd_burst = std::clamp(p.zero_cmd_burst, 1, 1000);
}

// ---- base service calls -----------------------------------------------------

template <typename ServiceT>
std::optional<typename ServiceT::Response::SharedPtr> BaseTeleop::call_service(
  const typename rclcpp::Client<ServiceT>::SharedPtr & client,
  typename ServiceT::Request::SharedPtr request, const std::string & what, std::string & error)
{
  // The timeout applies twice, once to finding the service and once to the reply, so a call can
  // block for up to 2 * reset_timeout. Entering a mode makes two calls and can take up to four
  // times that.
  const auto timeout = seconds_to_duration(params_.reset_timeout);
  if (!client->wait_for_service(timeout)) {
    error = what + " unavailable";
    return std::nullopt;
  }
  // Sends and then waits in place. This works only when a second executor thread serves the client
  // group; the result is empty if no reply came, with the reason in error. A reply that reports a
  // refusal is still returned and is left to the caller to judge.
  auto pending = client->async_send_request(request);
  if (pending.future.wait_for(timeout) != std::future_status::ready) {
    // Drops the client's record of the request, which would otherwise stay in its pending list.
    // The server may still carry the request out after this.
    client->remove_pending_request(pending.request_id);
    error = what + " timed out";
    return std::nullopt;
  }
  return pending.future.get();
}

bool BaseTeleop::call_set_control_mode(int mode, std::string & error)
{
  auto request = std::make_shared<move::srv::SetControlMode::Request>();
  // Does not lose bits, because declare_parameters has limited the mode to 0..255.
  request->mode = static_cast<uint8_t>(mode);
  const auto response = call_service<move::srv::SetControlMode>(
    control_mode_client_, request,
    "control mode service '" + params_.set_control_mode_service + "'", error);
  if (!response) { return false; }
  // Zero means accepted. Any other code is turned into text here, so that callers only pass the
  // error string on.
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

// Same pattern as the two calls above, but a Trigger reply reports its result in success and has
// no error code. anchor_wholebody uses it to put the base's local frame at a new origin.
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
  // run_joy_tick limits acceleration from the last command, so clearing it makes the next entry
  // into mode 1 start from standstill.
  joy_cmd_ = {0.0, 0.0, 0.0};
}

// Both base calls come before any local change. If one fails, active_mode_ and the mode 2 state
// are as they were and set_mode_callback reports the old mode. Mode 2 is wound up only once the
// base has accepted, and joy_cmd_ then starts at zero.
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
    // This also holds if a call below fails: mode 1 stays active, and the next joystick tick ramps
    // up again from zero.
    stop_burst();
    joy_cmd_ = {0.0, 0.0, 0.0};
  }
  if (!call_set_control_mode(params_.manual_control_mode, error)) { return false; }
  if (!call_set_parking_mode(false, error)) { return false; }
  // enter_wholebody_hold returns at once when the flag is already set, so it is cleared to make
  // sure that the freeze target, the filter reset and the published hold state really happen.
  wholebody_holding_ = false;
  wholebody_tracking_ = false;
  // Mode 2 starts in the hold. run_wholebody_tick leaves it later, after the inputs were good and
  // an anchoring succeeded, so the operator's position at the moment of the mode switch does not
  // matter.
  enter_wholebody_hold("waiting for both hands, stable body tracking, and base state");
  return true;
}

void BaseTeleop::exit_wholebody()
{
  wholebody_tracking_ = false;
  // Replaces the last following target by the base's present pose, so that no distant target is
  // left behind. With a stale or non-finite state that pose is unknown and nothing is sent.
  if (local_state_fresh()) { publish_freeze_target(); }
  stop_burst();
  // Old filter values belong to the old anchor. With the ready flags down, the next sample in mode
  // 2 is taken whole instead of being blended with them.
  position_filter_ready_ = false;
  yaw_filter_ready_ = false;
  yaw_sample_valid_ = false;
  wholebody_holding_ = false;
  filtered_yaw_ = 0.0;
  filtered_position_ = Planar{};
  recovery_since_ = rclcpp::Time(0, 0, get_clock()->get_clock_type());
  publish_wholebody_holding();
}

// error_code carries the mode that is active when the reply is sent, not an error number; success
// and message tell whether the request was met. The callback may block in the base service calls,
// and while it does the control loop and the subscriptions wait.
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
  // Checked on the 64-bit value, before it is narrowed to int below; a large number could
  // otherwise turn into a valid mode.
  if (r < 0 || r > 2) {
    response->success = false;
    response->message = "invalid mode " + std::to_string(r) + " (0=off,1=joy)";
    return;
  }
  // A repeated mode 1 or 2 is answered without calling the base, so a running drive or anchor is
  // not disturbed. Mode 0 is left out because a repeated 0 sends the parking request again.
  if (r == m && r != 0) {
    response->success = true;
    response->message = "already in mode " + std::to_string(m);
    return;
  }
  std::string error;
  // Captures by reference, so it reports the error text and the mode as they stand when it is
  // called, after the failed call.
  auto reject = [&] {
    response->success = false;
    response->message = error;
    response->error_code = active_mode_;
    RCLCPP_WARN(get_logger(), "mode switch to %d rejected: %s", static_cast<int>(r), error.c_str());
  };
  // Lets a caller retry parking after an earlier attempt failed, since the mode is already 0 then.
  if (r == 0 && m == 0) {
    response->success = call_set_parking_mode(true, error);
    response->error_code = active_mode_;
    response->message = response->success ? "already in mode 0 (parking enabled)" : error;
    return;
  }
  if (r == 0) {
    if (m == 1) { exit_joy(); }
    if (m == 2) { exit_wholebody(); }
    // The node stops driving and is in mode 0 before it asks for parking. If parking fails from
    // mode 1, the reply has success false but error_code 0: the mode did change, only the parking
    // is missing, and another request for 0 retries it.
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
  // Set only after the entry succeeded, so a refused switch keeps the old mode both here and on
  // the latched topic.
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
  // Once a mode has been chosen, a late start-up request would park a base that is meant to drive,
  // so the timer ends itself here.
  if (active_mode_ != 0 || startup_parked_) {
    startup_parking_timer_->cancel();
    return;
  }
  // Keeps a single request in flight; the reply clears the flag.
  if (startup_request_pending_) { return; }
  // Never blocks: while the base's services are missing, the mode service
  // and the intake keep running.
  if (!parking_client_->service_is_ready()) {
    const rclcpp::Time now = get_clock()->now();
    // The tick runs every 500 ms, but the warning appears at once and then at most every 2 s,
    // about every fourth tick.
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
  // Uses a reply callback where call_service would wait. An error code leaves startup_parked_
  // false, so the next tick asks again.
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
  // The stop goes out before the parking request, so the base is not asked to park while a driving
  // command is its latest one.
  stop_burst();
  // Only looks whether the service is there and does not wait for it, so a missing base cannot
  // delay the shutdown. The reply is ignored, as the executor may no longer be running to deliver
  // it.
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
  // Grows by one with each successful anchoring, which lets subscribers notice that the base's
  // local frame has been reset and that older poses in it no longer apply.
  m.data = reanchor_seq_;
  reanchor_pub_->publish(m);
}

void BaseTeleop::publish_manual_cmd(double vx, double vy, double wz)
{
  geometry_msgs::msg::TwistStamped m;
  m.header.stamp = get_clock()->now();
  m.header.frame_id = "base_link";
  // The speed caps are applied here as well as in run_joy_tick, so they hold for whoever calls
  // this method. Fields not set stay zero, the message default.
  m.twist.linear.x = clamp_speed(vx, params_.max_linear_speed);
  m.twist.linear.y = clamp_speed(vy, params_.max_linear_speed);
  m.twist.angular.z = clamp_speed(wz, params_.max_angular_speed);
  manual_cmd_pub_->publish(m);
}

void BaseTeleop::publish_zero_manual_cmd(int count)
{
  // A count of zero or less still sends one zero command.
  for (int i = 0; i < std::max(1, count); ++i) { publish_manual_cmd(0.0, 0.0, 0.0); }
}

void BaseTeleop::control_loop()
{
  // The nominal period, not the measured time. The acceleration, speed and yaw-rate limits
  // therefore apply per tick: at 50 Hz each tick counts as 0.02 s, even when it comes late. In
  // mode 0 the loop publishes nothing.
  const double dt = params_.control_frequency >= 1.0 ? 1.0 / params_.control_frequency : 1.0;
  if (active_mode_ == 1) {
    run_joy_tick(dt);
  } else if (active_mode_ == 2) {
    run_wholebody_tick(dt);
  }
}

}  // namespace fenwo_base_control
