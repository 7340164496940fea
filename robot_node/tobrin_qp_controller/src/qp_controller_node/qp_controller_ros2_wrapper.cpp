// Construction of the QP controller node: parameters, the QP core, the
// layout and safety checks, the kinematics view and the ROS wiring.
#include "qp_controller_ros2_wrapper.hpp"

#include <ament_index_cpp/get_package_share_directory.hpp>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "node_texts.hpp"
#include "parameter_rules.hpp"
#include "qp_controller_node_parameters.hpp"

namespace tobrin_qp_controller
{

namespace
{

// Keeps the newest sample and does not resend lost ones, which suits data that the next cycle
// replaces. A best-effort publisher does not connect to a subscriber that asks for reliable
// delivery, so a reader of these topics must ask for best effort too.
rclcpp::QoS stream_qos()
{
  return rclcpp::QoS(1).best_effort();
}
// A node that starts late still gets the last sample, so the start order of the nodes does not
// matter. For a subscription this holds only if the publisher is transient local as well; a
// volatile publisher does not match it at all.
rclcpp::QoS latched_qos()
{
  return rclcpp::QoS(1).reliable().transient_local();
}
// Lost samples are resent and up to depth of them wait in the queue. Durability stays volatile, so
// what was sent before the two sides connected is not delivered.
rclcpp::QoS reliable_qos(std::size_t depth)
{
  return rclcpp::QoS(depth).reliable();
}

// Expects params after apply_qp_parameter_rules: scene_path and control_period_s are not ROS
// parameters of their own, so declaring the parameters does not fill them.
QpControllerCore::Options core_options(const QpNodeParams & p, const std::string & config_root)
{
  QpControllerCore::Options o;
  o.config_root = config_root;
  o.model_file = p.scene_path;
  o.ik_tasks_file = p.ik_tasks_file;
  o.collision_pairs_file = p.collision_pairs_file;
  o.velocity_limits_file = p.velocity_limits_file;
  o.dt = p.control_period_s;
  o.posture_cost = p.posture_cost;
  o.damping_cost = p.damping_cost;
  o.kinetic_cost = p.kinetic_cost;
  o.qp_damping = p.qp_damping;
  o.collision_minimum_distance = p.collision_minimum_distance;
  o.collision_detection_distance = p.collision_detection_distance;
  o.qp_solver = p.qp_solver;
  return o;
}

// Joint model kinds of the three-joint waist that follows height only.
bool brenlo_waist_layout(const pinocchio::Model & model, const QpControllerCore & core)
{
  // Joint k must own exactly position k-1 and velocity k-1: waist_joint_2, for example, must have
  // idx_q 1, idx_v 1 and one DoF. Code that addresses the waist as the first three entries depends
  // on this.
  for (int k = 1; k <= 3; ++k) {
    const std::string name = "waist_joint_" + std::to_string(k);
    if (!model.existJointName(name)) { return false; }
    // The name test above has to come first: for an unknown name getJointId returns the joint
    // count, which would index past the end of the arrays below.
    const auto id = static_cast<std::size_t>(model.getJointId(name));
    if (
      model.idx_qs[id] != k - 1 || model.idx_vs[id] != k - 1 || model.nqs[id] != 1 ||
      model.nvs[id] != 1) {
      return false;
    }
    const std::string kind = model.joints[id].shortname();
    // Joint 1 must slide along Z. Joints 2 and 3 may be of any kind whose name begins with
    // JointModelR, such as JointModelRX or JointModelRY; rfind with position 0 tests the beginning
    // only.
    if (k == 1 ? kind != "JointModelPZ" : kind.rfind("JointModelR", 0) != 0) { return false; }
  }
  // Matching joints are not enough: the loaded tasks must also include a torso task.
  return core.task_frame_name("torso").has_value();
}

}  // namespace

std::int64_t QPControllerNode::steady_now_ns()
{
  // This clock does not jump when the system time is set, so it suits ages and timeouts. Its
  // values have their own origin and must not be compared with ros_now_ns() or message stamps.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// The order of the steps matters: the corrected parameters feed the core, the core supplies the
// model, and the layout checks, limits and mapping need that model. A failed check throws, and
// main logs the text and ends with exit code 1 before anything is spun.
QPControllerNode::QPControllerNode(const rclcpp::NodeOptions & options)
: rclcpp::Node("qp_controller", options)
{
  params_ = declare_qp_node_parameters(*this);
  config_root_ = ament_index_cpp::get_package_share_directory("tobrin_qp_controller");
  description_root_ = ament_index_cpp::get_package_share_directory("tobrin_description");
  // Changes params_ in place and reports what it replaced, so each correction is logged with the
  // given value and the one now used. It has to run before core_options reads params_.
  for (const auto & r : apply_qp_parameter_rules(params_, description_root_)) {
    RCLCPP_WARN(
      get_logger(), "parameter '%s' is %g, must be %s; using %g", r.name.c_str(), r.given,
      r.rule.c_str(), r.used);
  }
  // With require_go_home_on_startup off, the node counts as already home and does not wait for a
  // go-home.
  go_home_satisfied_ = !params_.require_go_home_on_startup;
  mode_values_ = {
    params_.teleop_arms_only_mode_value, params_.teleop_arms_head_mode_value,
    params_.teleop_arms_body_mode_value};

  // The model is loaded here, which is why the layout can be checked only afterwards.
  core_ = std::make_unique<QpControllerCore>(core_options(params_, config_root_));
  const pinocchio::Model & model = core_->robot_model();
  if (!layout_matches(model, params_.body_joint_num, params_.ik_head_joint_count)) {
    throw std::invalid_argument(texts::kLayoutMismatch);
  }
  // Narrowed to int only after the layout check has accepted both counts.
  const int B = static_cast<int>(params_.body_joint_num);
  const int H = static_cast<int>(params_.ik_head_joint_count);
  // The four name lists go in the order body, head, left arm, right arm. Swapping two of them
  // would still compile, since they have the same type.
  mapping_ = configure_joint_mapping(
    model, B, H,
    {params_.body_joint_names, params_.head_joint_names, params_.left_arm_joint_names,
     params_.right_arm_joint_names});
  // The two arms take seven joints each, so 14 positions leave no room for body or head joints.
  // This flag selects between the two layouts from here on.
  zun14_ = model.nq == 14;

  // The cutoff is checked even when the filter is off, so a NaN, infinite, zero or negative value
  // stops the start in either case. Switching the filter on is accepted for the 14-joint layout
  // only.
  if (
    !std::isfinite(params_.vla_joint_output_filter_cutoff_hz) ||
    params_.vla_joint_output_filter_cutoff_hz <= 0.0 ||
    (params_.vla_joint_output_filter_enabled && !zun14_)) {
    throw std::invalid_argument(texts::kVlaFilter);
  }
  // Overrides whatever the parameters say, since this layout has no body, lift or moving base to
  // use them on. It has to happen before support_offset_ is configured from the same flags below.
  if (zun14_) {
    params_.robot_body_active = false;
    params_.robot_lift_active = false;
    params_.support_frame_enabled = false;
    params_.base_closure_enabled = false;
  } else {
    if (!layout_matches(model, B, H)) { throw std::invalid_argument(texts::kTeleopLayout); }
    teleop_groups_ = make_teleop_groups(B, H);
    // The mask has one entry per velocity and starts with nothing held. The hold positions start
    // at the core's configuration, so they are usable values before the first hold.
    hold_mask_.assign(static_cast<std::size_t>(model.nv), false);
    const auto & q = core_->configuration();
    hold_positions_.assign(q.data(), q.data() + q.size());
  }
  // The joint count is tested first, so the waist joints are looked up only when there are three
  // body joints.
  if (params_.body_height_only && (B != 3 || !brenlo_waist_layout(model, *core_))) {
    throw std::invalid_argument(texts::kHeightOnly);
  }

  // Copied into plain vectors of nq entries, indexed like the configuration.
  lower_limits_.assign(model.lowerPositionLimit.data(), model.lowerPositionLimit.data() + model.nq);
  upper_limits_.assign(model.upperPositionLimit.data(), model.upperPositionLimit.data() + model.nq);
  velocity_limits_ = core_->joint_velocity_limits();
  check_layout_and_safety_limits();
  if (!zun14_) { configure_home_position_limits(); }

  // The smoother gets the same period as the control timer; with different values its filter would
  // run faster or slower than configured.
  smoother_.w = params_.joint_smoother_w;
  smoother_.z = params_.joint_smoother_z;
  smoother_.dt = params_.control_period_s;

  std::string view_error;
  // Reads the same scene and tasks file as the core, so both describe the same robot and task
  // frames.
  if (!view_.initialize(
        params_.scene_path, config_root_, params_.ik_tasks_file, kUpperBodyTaskNames,
        &view_error)) {
    // Without the view no absolute input of the 14-joint layout can be
    // placed, so that layout refuses to start rather than report ready.
    if (zun14_) { throw std::runtime_error(texts::kViewRequired + view_error); }
    RCLCPP_WARN(get_logger(), "Wrapper kinematics view init failed: %s", view_error.c_str());
  }

  // Applies the first lock before any step can run; it needs both the core and the waist check
  // above.
  if (params_.body_height_only) {
    set_locked_velocity_range(desired_locked_velocity_range(), "Brenlo height_only initialized");
  }
  start_trace_writer();
  vr_disarmed_ = params_.require_vr_connected_for_teleop;
  support_offset_.configure(
    params_.support_frame_enabled, params_.support_frame_filter_alpha, params_.support_frame_use_z,
    params_.ik_request_default_frame, params_.support_frame_source, params_.support_frame_use_yaw);
  support_offset_.configure_closure(params_.base_closure_enabled);
  // Comes late because the handlers use the members set up above. The log banner follows, when
  // nothing is left that could fail the start.
  create_entities();
  log_start_banner();
}

void QPControllerNode::start_trace_writer()
{
  // Without the variable no sink is installed and the core keeps its own trace behaviour.
  const char * path = std::getenv("QP_TRACE_PATH");
  if (path == nullptr) { return; }
  std::string error;
  if (!trace_writer_.start(path, &error)) {
    // The core would retry the open on every traced solve; drop instead.
    RCLCPP_WARN(
      get_logger(), "QP trace file '%s' cannot be opened (%s); trace lines are dropped", path,
      error.c_str());
  }
  // Each line is moved into the writer, not copied. The lambda keeps a pointer to this node, which
  // is sound because the node owns the core that holds the sink.
  core_->trace_sink = [this](std::string && line) { trace_writer_.push(std::move(line)); };
}

// Members are destroyed in reverse order of declaration: the ROS entities first, then the trace
// writer, later the core. Moving a member in the class changes this order.
QPControllerNode::~QPControllerNode() = default;

// Tests the task names only; the joint layout was already checked by the constructor. The error
// names the tasks file, as that is what has to be corrected.
void QPControllerNode::check_layout_and_safety_limits()
{
  // A task file without the hand tasks gives a node that never moves.
  if (!core_->task_frame_name("left_hand") || !core_->task_frame_name("right_hand")) {
    throw std::invalid_argument(std::string(texts::kMissingHandTasks) + params_.ik_tasks_file);
  }
}

// Wraps a subscription handler so that no exception leaves it: the message
// is dropped with a throttled warning and the previous state stays.
template <typename MessageT>
std::function<void(std::shared_ptr<MessageT>)> QPControllerNode::guarded(
  const char * name, void (QPControllerNode::*handler)(std::shared_ptr<MessageT>))
{
  // Keeps the name as a bare pointer, so callers must pass text that lives as long as the
  // subscription; the string literals used here do.
  return [this, name, handler](std::shared_ptr<MessageT> msg) {
    try {
      (this->*handler)(msg);
    } catch (const std::exception & e) {
      // At most one warning a second. The throttle state is a static in code that is instantiated
      // per message type, so handlers of the same type share it: a warning from one Int32 handler
      // can hide another's for that second.
      RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), 1000, "%s dropped a message: %s", name, e.what());
    }
  };
}

// The names are relative unless a parameter gives an absolute one, so they follow the node's
// namespace. Entities made under a condition stay null otherwise, and code that publishes through
// them has to respect the same condition.
void QPControllerNode::create_entities()
{
  const std::string & prefix = params_.output_prefix;
  joint_batch_pub_ = create_publisher<tobrin_msgs::msg::JointCommandEnvelope>(
    make_topic(prefix, "joint_batch"), stream_qos());
  joint_selection_sub_ = create_subscription<std_msgs::msg::String>(
    "info/joint_cmd_mux/selection", latched_qos(),
    guarded("joint_selection_callback", &QPControllerNode::joint_selection_callback));
  ik_selection_sub_ = create_subscription<std_msgs::msg::String>(
    "info/ik_request_mux/selection", latched_qos(),
    guarded("ik_selection_callback", &QPControllerNode::ik_selection_callback));
  robot_profile_sub_ = create_subscription<std_msgs::msg::String>(
    "info/robot_profile", latched_qos(),
    guarded("robot_profile_callback", &QPControllerNode::robot_profile_callback));
  ik_request_sub_ = create_subscription<tobrin_msgs::msg::IKRequest>(
    params_.ik_request_topic, stream_qos(),
    guarded("ik_request_callback", &QPControllerNode::ik_request_callback));
  vla_qp_status_pub_ = create_publisher<std_msgs::msg::String>("info/vla_qp_status", latched_qos());
  // Reports 50 times a second, independent of the control rate. guarded() wraps subscription
  // handlers only, so the timer catches its exceptions itself.
  status_timer_ = create_wall_timer(std::chrono::milliseconds(20), [this]() {
    try {
      publish_vla_qp_status();
    } catch (const std::exception & e) {
      RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), 1000, "QP status report failed: %s", e.what());
    }
  });
  using JsonCommand = tobrin_msgs::srv::JsonCommand;
  // Both services share one handler and differ only in the bound source number: 2 for the policy,
  // 3 for replay, the same numbers that the grant subscriptions below pass on.
  const auto revoke_service = [this](const char * name, std::int32_t source) {
    return create_service<JsonCommand>(
      name, [this, source](
              const std::shared_ptr<JsonCommand::Request> rq,
              std::shared_ptr<JsonCommand::Response> rs) { revoke_callback(source, *rq, *rs); });
  };
  // Up to 64 grants are queued and, if the publisher keeps them, replayed to a late start. The
  // replay topic below uses depth 1, so only its newest message counts.
  const auto grant_qos = rclcpp::QoS(64).reliable().transient_local();
  vla_action_sub_ = create_subscription<std_msgs::msg::String>(
    "info/vla_action", grant_qos,
    [this](const std_msgs::msg::String::SharedPtr msg) { grant_callback(2, *msg); });
  replay_action_sub_ = create_subscription<std_msgs::msg::String>(
    "info/replay_action", latched_qos(),
    [this](const std_msgs::msg::String::SharedPtr msg) { grant_callback(3, *msg); });
  // The long queue keeps a burst of anchors from overwriting each other before the executor gets
  // to them.
  anchor_sub_ = create_subscription<tobrin_msgs::msg::EefCommand>(
    "info/vla_command_anchor", reliable_qos(256),
    guarded("anchor_callback", &QPControllerNode::anchor_callback));
  vla_revoke_srv_ = revoke_service("control/vla/qp_revoke", 2);
  replay_revoke_srv_ = revoke_service("control/replay/qp_revoke", 3);
  // Derived from the request topic, so a renamed request topic moves both: "ik_request" gives
  // "ik_request/envelope".
  ik_envelope_sub_ = create_subscription<tobrin_msgs::msg::IKInputEnvelope>(
    params_.ik_request_topic + "/envelope", stream_qos(),
    guarded("ik_envelope_callback", &QPControllerNode::ik_envelope_callback));
  // Index 0 is the left arm and 1 the right one, as in arms_.
  enable_left_sub_ = create_subscription<std_msgs::msg::Bool>(
    "control/enableL", rclcpp::SensorDataQoS(),
    [this](const std_msgs::msg::Bool::SharedPtr msg) { enable_callback(0, msg->data); });
  enable_right_sub_ = create_subscription<std_msgs::msg::Bool>(
    "control/enableR", rclcpp::SensorDataQoS(),
    [this](const std_msgs::msg::Bool::SharedPtr msg) { enable_callback(1, msg->data); });
  // The 14-joint layout has no base handling, so these three stay null there.
  if (!zun14_) {
    base_mode_sub_ = create_subscription<std_msgs::msg::Int32>(
      params_.base_teleop_mode_topic, latched_qos(),
      guarded("base_teleop_mode_callback", &QPControllerNode::base_teleop_mode_callback));
    base_reanchor_sub_ = create_subscription<std_msgs::msg::Int32>(
      params_.base_teleop_reanchor_topic, latched_qos(),
      guarded("base_teleop_reanchor_callback", &QPControllerNode::base_teleop_reanchor_callback));
    base_odom_sub_ = create_subscription<nav_msgs::msg::Odometry>(
      params_.base_local_odom_topic, stream_qos(),
      guarded("base_local_odom_callback", &QPControllerNode::base_local_odom_callback));
  }
  support_frame_marker_pub_ = create_publisher<visualization_msgs::msg::MarkerArray>(
    params_.support_frame_marker_topic, reliable_qos(1));
  base_pose_pub_ =
    create_publisher<geometry_msgs::msg::PoseStamped>(params_.base_pose_topic, reliable_qos(1));
  upper_body_pub_ = create_publisher<geometry_msgs::msg::PoseArray>(
    params_.upper_body_ik_result_topic, reliable_qos(1));
  upper_body_markers_pub_ = create_publisher<visualization_msgs::msg::MarkerArray>(
    params_.upper_body_ik_markers_topic, reliable_qos(1));
  base_closure_error_pub_ = create_publisher<geometry_msgs::msg::Vector3Stamped>(
    params_.base_closure_error_topic, reliable_qos(1));
  if (params_.require_vr_connected_for_teleop) {
    vr_connected_sub_ = create_subscription<std_msgs::msg::Bool>(
      params_.vr_connected_topic, reliable_qos(10),
      guarded("vr_connected_callback", &QPControllerNode::vr_connected_callback));
  }
  ik_result_pub_ =
    create_publisher<tobrin_msgs::msg::IKResult>(params_.ik_result_topic, stream_qos());
  joint_cmd_a_pub_ = create_publisher<tobrin_msgs::msg::JointcmdArm>(
    make_topic(prefix, "joint_cmd_A"), stream_qos());
  joint_cmd_b_pub_ = create_publisher<tobrin_msgs::msg::JointcmdArm>(
    make_topic(prefix, "joint_cmd_B"), stream_qos());
  // Without body joints the publisher is not created; the head publisher below follows the same
  // rule.
  if (mapping_.body_count > 0) {
    joint_cmd_body_pub_ = create_publisher<tobrin_msgs::msg::JointcmdBody>(
      make_topic(prefix, "joint_cmd_body"), stream_qos());
  }
  if (mapping_.head_count > 0) {
    joint_cmd_head_pub_ = create_publisher<tobrin_msgs::msg::JointcmdHead>(
      make_topic(prefix, "joint_cmd_head"), stream_qos());
  }
  if (params_.publish_zmp_debug) {
    zmp_pub_ = create_publisher<geometry_msgs::msg::PointStamped>("debug/zmp", reliable_qos(1));
    com_pub_ = create_publisher<geometry_msgs::msg::PointStamped>("debug/com_xy", reliable_qos(1));
  }
  // A queue of 10 with reliable delivery, so that short mode changes are seen in turn. The joint
  // feedback below keeps only its newest sample.
  robot_state_sub_ = create_subscription<std_msgs::msg::Int16MultiArray>(
    "info/robot_state", reliable_qos(10),
    guarded("robot_mode_callback", &QPControllerNode::robot_mode_callback));
  feedback_sub_ = create_subscription<tobrin_msgs::msg::Jointfeedback>(
    params_.robot_joint_feedback_topic, stream_qos(),
    guarded("robot_joint_feedback_callback", &QPControllerNode::robot_joint_feedback_callback));
  latest_joint_cmd_sub_ = create_subscription<sensor_msgs::msg::JointState>(
    params_.joint_cmd_mux_latest_joint_cmd_topic, latched_qos(),
    guarded("latest_joint_cmd_callback", &QPControllerNode::latest_joint_cmd_callback));
  switch_seed_sub_ = create_subscription<sensor_msgs::msg::JointState>(
    params_.joint_cmd_mux_switch_seed_joint_cmd_topic, latched_qos(),
    guarded("switch_seed_joint_cmd_callback", &QPControllerNode::switch_seed_joint_cmd_callback));
  joint_active_source_sub_ = create_subscription<std_msgs::msg::Int32>(
    params_.joint_cmd_mux_active_source_topic, latched_qos(),
    guarded("joint_active_source_callback", &QPControllerNode::joint_active_source_callback));
  ik_active_source_sub_ = create_subscription<std_msgs::msg::Int32>(
    params_.ik_request_mux_active_source_topic, latched_qos(),
    guarded("ik_active_source_topic_callback", &QPControllerNode::ik_active_source_topic_callback));
  teleop_mode_sub_ = create_subscription<std_msgs::msg::Int32>(
    params_.teleop_mode_topic, latched_qos(),
    guarded("teleop_mode_callback", &QPControllerNode::teleop_mode_callback));
  body_pose_mode_sub_ = create_subscription<std_msgs::msg::Int32>(
    params_.body_pose_mode_topic, latched_qos(),
    guarded("body_pose_mode_callback", &QPControllerNode::body_pose_mode_callback));
  // Home motion and its recovery exist in the full layout only. The first status goes out right
  // after its publisher is made, so that a late subscriber finds "idle" and not silence.
  if (!zun14_) {
    go_home_status_pub_ =
      create_publisher<std_msgs::msg::String>("info/go_home_status", latched_qos());
    publish_robot_home_recovery_status("idle", "No Home recovery active", 0);
    home_recovery_client_ = create_client<JsonCommand>("control/dorvo_home_recovery");
    // A service callback that takes only the header and the request sends no reply on return. The
    // answer is sent later with the stored header, which lets a long motion finish first.
    go_home_srv_ = create_service<std_srvs::srv::Trigger>(
      "control/go_home", [this](
                           const std::shared_ptr<rmw_request_id_t> header,
                           const std::shared_ptr<std_srvs::srv::Trigger::Request> request) {
        go_home_service_callback(header, request);
      });
  }
  // The period is rounded to whole nanoseconds: 1/30 s becomes 33333333 ns.
  control_timer_ = create_wall_timer(
    std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::llround(params_.control_period_s * 1e9))),
    [this]() { ik_step(); });
}

void QPControllerNode::log_start_banner()
{
  const pinocchio::Model & model = core_->robot_model();
  // The arms start after the body and head joints. With 3 body and 2 head joints o is 5, so the
  // left arm's joints 6 and 7 are at 10 and 11 and the right arm's at 17 and 18.
  const int o = mapping_.body_count + mapping_.head_count;
  const Eigen::VectorXd & home = core_->home_configuration();
  // The home keyframe may be missing: print what exists, never index past it.
  auto home_at = [&home](int i) { return (i >= 0 && i < home.size()) ? home[i] : std::nan(""); };
  RCLCPP_INFO(
    get_logger(),
    "QP controller initialized at %.1f Hz, model=%s, nv=%d, home_q[nq=%d]: L6(idx%d)=%.4f "
    "L7(idx%d)=%.4f  R6(idx%d)=%.4f R7(idx%d)=%.4f",
    params_.control_frequency_hz, params_.scene_path.c_str(), model.nv, model.nv, o + 5,
    home_at(o + 5), o + 6, home_at(o + 6), o + 12, home_at(o + 12), o + 13, home_at(o + 13));
  // Reported at the start and not treated as fatal, since the node can run without going home.
  if (home.size() == 0) {
    RCLCPP_WARN(get_logger(), "Model has no usable \"home\" keyframe; go-home has no target");
  }

  // A zero, negative, infinite or NaN entry counts as no limit: for {2.0, inf, 0.0, 3.0} the
  // result is 2 of 4.
  std::size_t limited = 0;
  for (const double v : velocity_limits_) {
    if (v > 0.0 && std::isfinite(v)) { ++limited; }
  }
  const std::size_t pairs = core_->collision_pair_count();
  RCLCPP_INFO(
    get_logger(),
    "QP safety limits in force: %zu collision pairs, %zu of %d joints velocity-limited", pairs,
    limited, model.nv);
  // Logged as an error, but the node still starts, since an empty pairs file is an allowed
  // setting.
  if (pairs == 0) {
    RCLCPP_ERROR(
      get_logger(),
      "Collision avoidance is off: collision_pairs_file '%s' yields no collision pair",
      params_.collision_pairs_file.c_str());
  }
  // Three outcomes: no limited joint is an error, some give a warning that names the others, and a
  // full set logs nothing further.
  if (limited == 0) {
    RCLCPP_ERROR(
      get_logger(), "Joint velocity limits are off: velocity_limits_file '%s' limits no joint",
      params_.velocity_limits_file.c_str());
  } else if (limited < velocity_limits_.size()) {
    std::string unlimited;
    for (std::size_t i = 0; i < velocity_limits_.size(); ++i) {
      // The same test as in the count above; the two have to change together, or the list of names
      // would not fit the number.
      if (velocity_limits_[i] > 0.0 && std::isfinite(velocity_limits_[i])) { continue; }
      // Falls back to the bare index when the mapping has no name for that entry.
      unlimited += (unlimited.empty() ? "" : ", ") +
                   (i < mapping_.q_names.size() ? mapping_.q_names[i] : std::to_string(i));
    }
    RCLCPP_WARN(
      get_logger(), "velocity_limits_file '%s' gives no velocity limit for: %s",
      params_.velocity_limits_file.c_str(), unlimited.c_str());
  }
}

}  // namespace tobrin_qp_controller
