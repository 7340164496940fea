// Construction of the robot node: parameters, the profile reader, the
// hardware bring-up and the ROS entities, in that order, so that nothing runs
// against a half-configured robot.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "robot_node_parameters.hpp"
#include "robot_node_texts.hpp"
#include "tobrin_robot_node.hpp"

namespace texts = tobrin_robot_node::texts;

namespace
{

const program_parameters::ParameterTable & parameters()
{
  return tobrin_robot_node::robot_node_parameters();
}

const char * enabled(bool flag)
{
  return flag ? "enabled" : "disabled";
}

}  // namespace

// Any failed step throws out of the constructor, and main() then logs the text and exits with 1.
// Parameters have to be declared before the helpers read them, since rclcpp throws on reading an
// undeclared one.
TobrinRobotNode::TobrinRobotNode(const rclcpp::NodeOptions & options)
: rclcpp::Node("tobrin_robot_node", options)
{
  for (const char * name :
       {"left_joints",
        "right_joints",
        "head_joints",
        "body_joints",
        "lift_joints",
        "left_pd.k",
        "left_pd.d",
        "right_pd.k",
        "right_pd.d",
        "body_pd.k",
        "body_pd.d",
        "robot_ip",
        "left_tool",
        "right_tool",
        "speed_ratio",
        "accel_ratio",
        "pd_cmd_cycle_time_ms",
        "robot_type",
        "robot_info_topic",
        "robot_info_publish_period_s",
        "publish_cmd_pos_debug",
        "check_cmd_timestamp"}) {
    parameters().declare(*this, name);
  }
  const bool interference = parameters().declare<bool>(*this, "Interference");
  const bool sdk_interference = parameters().declare<bool>(*this, "sdk_interference_enable");
  parameters().declare(*this, "ff_mode");

  // Either flag alone stops the start, before the profile is read or the robot is contacted.
  if (interference || sdk_interference) { throw std::runtime_error(texts::kInterference); }

  for (const char * name :
       {"mode1_targets", "mode3_targets", "arm_supported_control_modes",
        "body_supported_control_modes", "lift_supported_control_modes"}) {
    parameters().declare(*this, name);
  }

  // The joint groups come first because read_profile() passes group_names on to the profile
  // reader.
  read_joint_groups();
  read_profile();

  std::cout << "Arm active: " << (arms_active ? 1 : 0) << "\n"
            << "Head active: " << (head_active ? 1 : 0) << "\n"
            << "Body active: " << (body_active ? 1 : 0) << "\n"
            << "Lift active: " << (lift_active ? 1 : 0) << "\n"
            << "Joint names loading" << std::endl;
  // This sets the active joint order: left arm, right arm, lift, body, head. It differs from the
  // index order of group_names, where head is 2, body 3 and lift 4. Home recovery walks the groups
  // in the same order, so changing it in one place would assign values to the wrong joints.
  for (const Group g : {Group::left_arm, Group::right_arm, Group::lift, Group::body, Group::head}) {
    const auto & names = group_names[static_cast<std::size_t>(g)];
    joint_names.insert(joint_names.end(), names.begin(), names.end());
  }
  std::cout << "Joint names loaded from parameters:" << std::endl;
  // Sized by the joint names, because joint_cmd_callback_body() writes these by index without
  // resizing them.
  body_target.assign(group_names[3].size(), 0.0);
  lift_target.assign(group_names[4].size(), 0.0);
  arm_supported_control_modes = get_parameter("arm_supported_control_modes").as_integer_array();
  body_supported_control_modes = get_parameter("body_supported_control_modes").as_integer_array();
  lift_supported_control_modes = get_parameter("lift_supported_control_modes").as_integer_array();

  // ROS entities are created only after the hardware is up, so their callbacks can rely on robot
  // being set and the layout being filled.
  bring_up_hardware();
  create_ros_entities();
  publish_robot_info();
  RCLCPP_INFO(get_logger(), "Tobrin Robot Node initialized.");
}

// Reads the five joint lists and enforces their counts. An empty list switches off head, body or
// lift; the arms cannot be left out, as both must name exactly seven joints.
void TobrinRobotNode::read_joint_groups()
{
  const auto left = get_parameter("left_joints").as_string_array();
  const auto right = get_parameter("right_joints").as_string_array();
  const auto head = get_parameter("head_joints").as_string_array();
  const auto body = get_parameter("body_joints").as_string_array();
  const auto lift = get_parameter("lift_joints").as_string_array();
  arms_active = !left.empty() || !right.empty();
  head_active = !head.empty();
  body_active = !body.empty();
  lift_active = !lift.empty();
  if (left.size() != 7 || right.size() != 7) { throw std::runtime_error(texts::kArmJointCount); }
  if (head.size() > 3) { throw std::runtime_error(texts::kHeadJointCount); }
  // the link sends exactly two head positions and refuses any other count
  if (head.size() == 1 || head.size() == 3) { throw std::runtime_error(texts::kHeadJointPair); }
  if (lift.size() > 2) { throw std::runtime_error(texts::kLiftJointCount); }
  if (body.size() > 6) { throw std::runtime_error(texts::kBodyJointCount); }
  // Lift and body share one command message of six values, so the sum is limited too: 2 lift
  // joints with 5 body joints are refused although each count passes alone.
  if (body.size() + lift.size() > 6) { throw std::runtime_error(texts::kBodyLiftCount); }
  // The rest of the node uses these positions as fixed indices: 0 and 1 for the arms, 2 head, 3
  // body, 4 lift.
  group_names = {left, right, head, body, lift};
}

// Loads the installed profile, lets parameters replace the planner's home, velocity and
// acceleration, and keeps the resulting text. Each replaced value is checked before it goes back
// into the payload, so robot_profile_text holds the values in effect.
void TobrinRobotNode::read_profile()
{
  const auto robot_profile = parameters().declare<std::string>(*this, "robot_profile");
  const std::string robot_type = get_parameter("robot_type").as_string();
  tobrin_robot_node::ProfileReading reading =
    tobrin_robot_node::read_installed_profile(robot_type, robot_profile, group_names);
  group_limits = reading.limits;
  nlohmann::json & payload = reading.payload;

  if (payload.contains("planner")) {
    nlohmann::json & planner = payload["planner"];
    // The profile's own value is the parameter's default, so without an override the profile
    // decides.
    const auto home =
      parameters().declare(*this, "home_joints", planner.value("home", std::vector<double>{}));
    tobrin_robot_node::check_planner_home(home, planner.value("limits", nlohmann::json::array()));
    planner["home"] = home;
    const std::vector<double> velocity_caps =
      payload.value("planner_velocity_limits", std::vector<double>{});
    std::vector<double> velocity_bounds;
    // The profile may set a tighter bound than 5.0 but not a looser one: a cap of 3.0 stays 3.0, a
    // cap of 8.0 becomes 5.0.
    for (const double cap : velocity_caps) { velocity_bounds.push_back(std::min(cap, 5.0)); }
    const auto velocity = parameters().declare(
      *this, "home_vel_limit", planner.value("velocity", std::vector<double>{}));
    tobrin_robot_node::check_planner_timing(velocity, velocity_bounds);
    planner["velocity"] = velocity;
    const auto acceleration = parameters().declare(
      *this, "home_acc_limit", planner.value("acceleration", std::vector<double>{}));
    // Acceleration has no bounds from the profile here; the same 20.0 applies to all 14 arm
    // joints.
    tobrin_robot_node::check_planner_timing(acceleration, std::vector<double>(14, 20.0));
    planner["acceleration"] = acceleration;
    // The caps were needed only for the check above and are kept out of the profile text.
    payload.erase("planner_velocity_limits");
  }
  if (payload.contains("home_recovery_velocity_limits")) {
    // Kept as JSON keyed by joint name, since start_dorvo_home_recovery() looks each joint up by
    // name. The move leaves a null behind, so the key is erased as well to keep it out of the
    // text.
    home_recovery_velocity_limits = std::move(payload["home_recovery_velocity_limits"]);
    payload.erase("home_recovery_velocity_limits");
  }
  // Must come after all the edits above, because the text is a snapshot of the payload.
  robot_profile_text = payload.dump();

  // bring_up_hardware() hands these to ConfigureProfile
  profile_id_for_link = reading.profile_id;
  model_digest_for_link = reading.model_digest;
}

// Returns seven finite gains for one arm. Other robot types use the legacy parameter alone. For
// "zun" an explicitly set shared parameter wins over the legacy default, and if both are set they
// must be equal, so that two conflicting settings stop the start instead of one silently losing.
std::vector<double> TobrinRobotNode::resolve_arm_gains(
  const std::string & shared_name, const std::string & legacy_name)
{
  std::vector<double> value = get_parameter(legacy_name).as_double_array();
  // The type is read from the parameter because zun_family is not set until ConfigureProfile() has
  // run, which happens after the gains are resolved.
  if (get_parameter("robot_type").as_string() == "zun") {
    // The legacy value serves as the default, so the shared parameter reads back the gains in use
    // even when nobody sets it.
    parameters().declare(*this, shared_name, value);
    const auto & overrides = get_parameter_overrides();
    // Looks at the overrides, not the value: once declared, the parameter always has a value, and
    // that would not show whether the user set it.
    if (overrides.count(shared_name)) {
      const std::vector<double> shared = get_parameter(shared_name).as_double_array();
      if (overrides.count(legacy_name)) {
        bool equal = shared.size() == value.size();
        // An exact comparison on purpose; a different length also counts as a conflict.
        for (std::size_t i = 0; equal && i < shared.size(); ++i) { equal = shared[i] == value[i]; }
        if (!equal) { throw std::runtime_error(texts::kConflictingGains); }
      }
      value = shared;
    }
  }
  if (value.size() != 7) { throw std::runtime_error(texts::kSevenGains); }
  for (const double v : value) {
    if (!std::isfinite(v)) { throw std::runtime_error(texts::kSevenGains); }
  }
  return value;
}

// Brings the robot from nothing to idle with gains, speeds and tool data applied. Each step
// assumes the ones before it: the profile before the link, the link before the fault reset, and
// the reset before idle mode. A step whose failure is detected throws, so the constructor never
// goes on to create ROS entities.
void TobrinRobotNode::bring_up_hardware()
{
  // Resolved before the robot object exists, so a bad gain setting is reported without contacting
  // the hardware.
  const auto left_k = resolve_arm_gains("left_kd.k", "left_pd.k");
  const auto left_d = resolve_arm_gains("left_kd.d", "left_pd.d");
  const auto right_k = resolve_arm_gains("right_kd.k", "right_pd.k");
  const auto right_d = resolve_arm_gains("right_kd.d", "right_pd.d");

  const std::string robot_type = get_parameter("robot_type").as_string();
  robot = std::make_unique<TobrinRobot>();
  if (!robot->ConfigureProfile(
        robot_type, profile_id_for_link, model_digest_for_link,
        get_parameter("Interference").as_bool(), get_parameter("ff_mode").as_bool())) {
    throw std::runtime_error(robot->last_status);
  }
  robot->group_limits = group_limits;
  robot->SetActiveComponents(arms_active, head_active, body_active, lift_active);
  // Read after ConfigureProfile() has succeeded. The rates below, the fault reset, the arm speed
  // and the choice of topics all depend on it.
  zun_family = robot->zun_family;

  const std::string robot_ip = get_parameter("robot_ip").as_string();
  int pd_cycle_ms = static_cast<int>(get_parameter("pd_cmd_cycle_time_ms").as_int());
  // A value below 1 would give a zero or negative timer period. It is replaced by the table's
  // default with a warning, whereas bad zun rates further down stop the start.
  if (pd_cycle_ms < 1) {
    const auto fallback = parameters().entry("pd_cmd_cycle_time_ms").default_value.get<int64_t>();
    RCLCPP_WARN(
      get_logger(), "Invalid pd_cmd_cycle_time_ms %d, falling back to %d ms", pd_cycle_ms,
      static_cast<int>(fallback));
    pd_cycle_ms = static_cast<int>(fallback);
  }
  int interval = pd_cycle_ms;
  // The zun family separates the timer period, taken from control_rate, from the interval handed
  // to the link, taken from ff_interval. The others use the PD cycle for both.
  if (zun_family) {
    const auto control_rate = parameters().declare<int64_t>(*this, "control_rate");
    const auto joint_states_rate = parameters().declare<int64_t>(*this, "joint_states_rate");
    const auto ff_interval = parameters().declare<int64_t>(*this, "ff_interval");
    pub_joint_states = parameters().declare<bool>(*this, "pub_joint_states");
    if (control_rate < 1 || joint_states_rate < 1 || ff_interval < 1) {
      throw std::runtime_error(texts::kZunRates);
    }
    // The fraction is cut off: a rate of 3 gives 333333333 ns. A rate above 1e9 would give 0,
    // which the next line refuses.
    control_period_ns = static_cast<int64_t>((1.0 / static_cast<double>(control_rate)) * 1e9);
    if (control_period_ns < 1) { throw std::runtime_error(texts::kControlPeriod); }
    // Integer division, never below one tick: rates of 250 and 100 give every 2nd tick, and 50
    // with 100 gives 0, raised to 1.
    joint_state_every_ticks =
      static_cast<int32_t>(std::max<int64_t>(1, control_rate / joint_states_rate));
    interval = static_cast<int>(ff_interval);
  } else {
    // Milliseconds to nanoseconds: a 4 ms cycle gives 4000000 ns, and a joint state every 5 ticks
    // is then one every 20 ms.
    control_period_ns = static_cast<int64_t>(pd_cycle_ms) * 1000000;
    joint_state_every_ticks = 5;
  }
  RCLCPP_INFO(get_logger(), "PD command cycle time: %d ms", interval);
  RCLCPP_INFO(
    get_logger(), "Control timer: %ld ns; joint state every %d ticks.",
    static_cast<long>(control_period_ns), joint_state_every_ticks);

  if (!robot->init(robot_ip, interval)) {
    // The text is copied out first, since last_status belongs to the robot object that is released
    // just below.
    const std::string text = texts::kInitFailedPrefix + robot->last_status;
    RCLCPP_FATAL(get_logger(), "%s", text.c_str());
    robot.reset();
    throw std::runtime_error(text);
  }
  RCLCPP_INFO(get_logger(), "Robot successfully connected.");
  robot_info_type = robot_type;
  publish_cmd_pos_debug = get_parameter("publish_cmd_pos_debug").as_bool();
  check_cmd_timestamp = get_parameter("check_cmd_timestamp").as_bool();
  sdk_version = robot->GetSDKVersion();
  sdk_version_text = format_version(sdk_version);
  controller_version = robot->GetControllerVersion();
  controller_version_text = format_version(controller_version);
  RCLCPP_INFO(
    get_logger(),
    "Robot info initialized: type=%s, sdk_version=%d (%s), controller_version=%d (%s)",
    robot_info_type.c_str(), sdk_version, sdk_version_text.c_str(), controller_version,
    controller_version_text.c_str());
  RCLCPP_INFO(get_logger(), "CMD_Joint_Pos debug publisher: %s", enabled(publish_cmd_pos_debug));
  RCLCPP_INFO(get_logger(), "Joint command timestamp check: %s", enabled(check_cmd_timestamp));

  robot->SetActiveComponents(arms_active, head_active, body_active, lift_active);
  // Old faults are cleared before a mode is requested. The argument is true for every family
  // except zun.
  if (!robot->ClearFault(!zun_family)) { throw std::runtime_error(texts::kInitialFaultReset); }
  robot->SetModeTargets(1, get_parameter("mode1_targets").as_integer_array());
  robot->SetModeTargets(3, get_parameter("mode3_targets").as_integer_array());
  int result = 0;
  // The robot is put into mode 0 before gains and speeds are changed; a refusal carries the result
  // number in the error text.
  if (!robot->SetMode(0, result)) {
    throw std::runtime_error(texts::kInitialIdlePrefix + std::to_string(result));
  }

  const auto body_k = get_parameter("body_pd.k").as_double_array();
  const auto body_d = get_parameter("body_pd.d").as_double_array();
  const int speed_ratio = static_cast<int>(get_parameter("speed_ratio").as_int());
  const int accel_ratio = static_cast<int>(get_parameter("accel_ratio").as_int());
  RCLCPP_INFO(get_logger(), "speed ratio %d", speed_ratio);
  RCLCPP_INFO(get_logger(), "acc ratio %d", accel_ratio);
  robot->SetKDA(left_k, left_d);
  robot->SetKDB(right_k, right_d);
  // One set of gains serves lift and body together, so it is applied when either is active.
  if ((body_active || lift_active) && !robot->SetKDL(body_k, body_d)) {
    throw std::runtime_error(texts::kBodyGains);
  }
  // Arm speed is fixed by family; the speed_ratio and accel_ratio parameters affect only body and
  // lift, and the head always gets 100.
  const int arm_ratio = zun_family ? 30 : 100;
  if (!robot->set_speed_arm(arm_ratio, arm_ratio)) { throw std::runtime_error(texts::kArmSpeed); }
  if ((body_active || lift_active) && !robot->set_speed_body(speed_ratio, accel_ratio)) {
    throw std::runtime_error(texts::kBodySpeed);
  }
  if (head_active && !robot->set_speed_head(100, 100)) {
    throw std::runtime_error(texts::kHeadSpeed);
  }
  const auto left_tool = get_parameter("left_tool").as_double_array();
  const auto right_tool = get_parameter("right_tool").as_double_array();
  // init_tool_dyna() receives bare pointers without a length, so the count has to be checked here.
  if (left_tool.size() != 10 || right_tool.size() != 10) {
    throw std::runtime_error(texts::kToolCount);
  }
  if (!robot->init_tool_dyna(left_tool.data(), right_tool.data())) {
    throw std::runtime_error(texts::kToolApply);
  }
  RCLCPP_INFO(
    get_logger(), "Tool dynamics applied: left mass=%.3f, right mass=%.3f", left_tool[0],
    right_tool[0]);

  // This is what check_feedback() works from. Limits and names are copied from the same groups, so
  // that positions, counted by limits, and velocities, counted by names, refer to the same joints.
  feedback_layout.zun_family = zun_family;
  feedback_layout.body = body_active;
  feedback_layout.lift = lift_active;
  feedback_layout.head = head_active;
  feedback_layout.limits = group_limits;
  feedback_layout.names = group_names;
}

// Creates the timers, publishers, subscriptions and services, choosing by family. Callbacks run
// only once main() spins the node, after the constructor has finished, so creation order within
// this method does not expose a half-built node. Publishers that a family does not use stay unset.
void TobrinRobotNode::create_ros_entities()
{
  const rclcpp::QoS sensor = rclcpp::SensorDataQoS();
  // Depth 1 keeps just the newest command, as an older setpoint is of no use once a newer one has
  // arrived.
  const rclcpp::QoS command = rclcpp::QoS(1).best_effort();
  // Transient local lets a late subscriber still receive the last message, which suits values that
  // are published rarely.
  const rclcpp::QoS latched = rclcpp::QoS(1).reliable().transient_local();
  const rclcpp::QoS depth10 = rclcpp::QoS(10).reliable();

  // Home recovery advances its trajectory by this many seconds per tick, so it must match the
  // timer's period.
  control_period_s = static_cast<double>(control_period_ns) / 1e9;
  for (std::size_t k = 0; k < kObjects; ++k) {
    // The index is captured by value, so each gate keeps its own object number after the loop has
    // ended.
    gates[k] = [this, k] { return submission_gate(k); };
  }
  // Reserved up front so that filling these up to the given size does not allocate while the
  // control loop runs.
  feedback_reason.reserve(512);
  feedback_history.reserve(kFeedbackHistory);
  control_timer = create_wall_timer(
    std::chrono::nanoseconds(control_period_ns), [this] { timer_ctrl_callback(); });

  joint_states_pub = create_publisher<sensor_msgs::msg::JointState>("joint_states", depth10);
  joint_feedback_pub =
    create_publisher<tobrin_msgs::msg::Jointfeedback>("info/joint_feedback", sensor);
  if (!zun_family) {
    imu_pub = create_publisher<sensor_msgs::msg::Imu>("info/imu0", sensor);
    temperatures_pub =
      create_publisher<tobrin_msgs::msg::JointTemperatures>("info/joint_temperatures", sensor);
    temperatures_timer =
      create_wall_timer(std::chrono::seconds(1), [this] { PublishJointTemperatures(); });
  }
  controller_cmd_pos_a_pub =
    create_publisher<tobrin_msgs::msg::JointcmdArm>("info/controller_cmd_pos_A", sensor);
  controller_cmd_pos_b_pub =
    create_publisher<tobrin_msgs::msg::JointcmdArm>("info/controller_cmd_pos_B", sensor);
  if (publish_cmd_pos_debug) {
    cmd_pos_a_pub = create_publisher<tobrin_msgs::msg::JointcmdArm>("info/cmd_pos_A", sensor);
    cmd_pos_b_pub = create_publisher<tobrin_msgs::msg::JointcmdArm>("info/cmd_pos_B", sensor);
    if (!zun_family) {
      cmd_pos_body_pub =
        create_publisher<tobrin_msgs::msg::JointcmdBody>("info/cmd_pos_body", sensor);
      cmd_pos_head_pub =
        create_publisher<tobrin_msgs::msg::JointcmdHead>("info/cmd_pos_head", sensor);
    }
  }
  if (zun_family) {
    // Both selection topics share one handler; the flag tells it whether the message concerns
    // joint commands (false) or IK requests (true).
    joint_selection_sub = create_subscription<std_msgs::msg::String>(
      "info/joint_cmd_mux/selection", latched,
      [this](std_msgs::msg::String::SharedPtr m) { observe_zun_selection(m->data, false); });
    ik_selection_sub = create_subscription<std_msgs::msg::String>(
      "info/ik_request_mux/selection", latched,
      [this](std_msgs::msg::String::SharedPtr m) { observe_zun_selection(m->data, true); });
    vr_connected_sub = create_subscription<std_msgs::msg::Bool>(
      "info/vr_connected", depth10,
      [this](std_msgs::msg::Bool::SharedPtr m) { observe_vr_connected(m->data); });
    enable_subs[0] = create_subscription<std_msgs::msg::Bool>(
      "control/enableL", sensor,
      [this](std_msgs::msg::Bool::SharedPtr m) { observe_arm_enable(0, m->data); });
    enable_subs[1] = create_subscription<std_msgs::msg::Bool>(
      "control/enableR", sensor,
      [this](std_msgs::msg::Bool::SharedPtr m) { observe_arm_enable(1, m->data); });
    joint_batch_sub = create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
      "control/joint_batch", sensor, [this](tobrin_msgs::msg::JointCommandEnvelope::SharedPtr m) {
        accept_zun_batch(*m, std::nullopt);
      });
    ik_input_sub = create_subscription<tobrin_msgs::msg::IKInputEnvelope>(
      "control/ik_request/envelope", sensor,
      [this](tobrin_msgs::msg::IKInputEnvelope::SharedPtr m) { accept_zun_input(*m, true); });
    // The numbers 2 and 3 tell VLA from replay in the shared handler. The two revoke services
    // below pass the same numbers, so they must be changed together.
    vla_action_sub = create_subscription<std_msgs::msg::String>(
      "info/vla_action", rclcpp::QoS(64).reliable().transient_local(),
      [this](std_msgs::msg::String::SharedPtr m) { observe_vla_action(m->data, 2); });
    replay_action_sub = create_subscription<std_msgs::msg::String>(
      "info/replay_action", latched,
      [this](std_msgs::msg::String::SharedPtr m) { observe_vla_action(m->data, 3); });
    vla_revoke_srv = create_service<tobrin_msgs::srv::JsonCommand>(
      "control/vla/robot_revoke",
      [this](
        const std::shared_ptr<tobrin_msgs::srv::JsonCommand::Request> req,
        std::shared_ptr<tobrin_msgs::srv::JsonCommand::Response> res) {
        revoke_service(2, *req, *res);
      });
    replay_revoke_srv = create_service<tobrin_msgs::srv::JsonCommand>(
      "control/replay/robot_revoke",
      [this](
        const std::shared_ptr<tobrin_msgs::srv::JsonCommand::Request> req,
        std::shared_ptr<tobrin_msgs::srv::JsonCommand::Response> res) {
        revoke_service(3, *req, *res);
      });
    vla_anchor_sub = create_subscription<tobrin_msgs::msg::EefCommand>(
      "info/vla_command_anchor", rclcpp::QoS(256).reliable(),
      [this](tobrin_msgs::msg::EefCommand::SharedPtr m) { remember_vla_anchor(*m); });
    // The lifespan drops a submission report after 250 ms, so a slow reader does not get outdated
    // ones from the queue of 256.
    vla_submission_pub = create_publisher<tobrin_msgs::msg::JointCommandEnvelope>(
      "info/vla_sdk_submission",
      rclcpp::QoS(256).reliable().lifespan(rclcpp::Duration::from_nanoseconds(250000000)));
    setup_planner(latched);
    setup_source_action(latched);
  }

  // Both arm topics exist for every family, but legacy_command_admissible() refuses each message
  // when the family is zun.
  joint_cmd_a_sub = create_subscription<tobrin_msgs::msg::JointcmdArm>(
    "control/joint_cmd_A", command,
    [this](tobrin_msgs::msg::JointcmdArm::SharedPtr m) { joint_cmd_callback_A(m); });
  joint_cmd_b_sub = create_subscription<tobrin_msgs::msg::JointcmdArm>(
    "control/joint_cmd_B", command,
    [this](tobrin_msgs::msg::JointcmdArm::SharedPtr m) { joint_cmd_callback_B(m); });
  if (!zun_family) {
    joint_cmd_body_sub = create_subscription<tobrin_msgs::msg::JointcmdBody>(
      "control/joint_cmd_body", command,
      [this](tobrin_msgs::msg::JointcmdBody::SharedPtr m) { joint_cmd_callback_body(m); });
    joint_cmd_head_sub = create_subscription<tobrin_msgs::msg::JointcmdHead>(
      "control/joint_cmd_head", command,
      [this](tobrin_msgs::msg::JointcmdHead::SharedPtr m) { joint_cmd_callback_head(m); });
  }
  set_mode_srv = create_service<tobrin_msgs::srv::Int>(
    "control/set_mode",
    [this](
      const std::shared_ptr<tobrin_msgs::srv::Int::Request> req,
      std::shared_ptr<tobrin_msgs::srv::Int::Response> res) { set_mode_callback(req, res); });
  clear_fault_srv = create_service<std_srvs::srv::Trigger>(
    "control/clear_fault",
    [this](
      const std::shared_ptr<std_srvs::srv::Trigger::Request> req,
      std::shared_ptr<std_srvs::srv::Trigger::Response> res) { clearfault_callback(req, res); });
  get_faults_srv = create_service<tobrin_msgs::srv::GetRobotFaults>(
    "control/get_faults", [this](
                            const std::shared_ptr<tobrin_msgs::srv::GetRobotFaults::Request> req,
                            std::shared_ptr<tobrin_msgs::srv::GetRobotFaults::Response> res) {
      get_faults_callback(req, res);
    });
  set_ready_srv = create_service<std_srvs::srv::Trigger>(
    "control/set_ready",
    [this](
      const std::shared_ptr<std_srvs::srv::Trigger::Request> req,
      std::shared_ptr<std_srvs::srv::Trigger::Response> res) { set_ready_callback(req, res); });
  if (!zun_family) {
    // This service also takes the request header, because home recovery identifies its owner by
    // the writer in it.
    home_recovery_srv = create_service<tobrin_msgs::srv::JsonCommand>(
      "control/dorvo_home_recovery",
      [this](
        const std::shared_ptr<rmw_request_id_t> header,
        const std::shared_ptr<tobrin_msgs::srv::JsonCommand::Request> req,
        std::shared_ptr<tobrin_msgs::srv::JsonCommand::Response> res) {
        home_recovery_callback(header, *req, *res);
      });
  }
  robot_state_pub = create_publisher<std_msgs::msg::Int16MultiArray>("info/robot_state", depth10);
  robot_cmd_state_pub =
    create_publisher<std_msgs::msg::Int16MultiArray>("info/robot_cmd_state", depth10);
  robot_profile_pub = create_publisher<std_msgs::msg::String>("info/robot_profile", latched);
  robot_info_pub = create_publisher<tobrin_msgs::msg::RobotInfo>(
    get_parameter("robot_info_topic").as_string(), depth10);
  double info_period_s = get_parameter("robot_info_publish_period_s").as_double();
  // Anything shorter is raised to 0.1 s, so a setting of 0 or a negative one cannot produce a
  // timer that fires without pause.
  if (!(info_period_s >= 0.1)) {
    info_period_s = 0.1;  // also for NaN
  }
  robot_info_timer = create_wall_timer(
    std::chrono::nanoseconds(static_cast<int64_t>(1e9 * info_period_s)),
    [this] { publish_robot_info(); });
}
