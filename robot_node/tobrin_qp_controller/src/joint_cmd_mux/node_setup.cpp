// Construction of the node: parameters, source table and entities, in the
// order the neighbours rely on (the selection is the only thing published
// during construction).
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "joint_cmd_mux_node.hpp"
#include "joint_cmd_mux_parameters.hpp"
#include "mux_texts.hpp"

namespace tobrin_qp_controller
{
namespace
{

using joint_mux::make_topic;
namespace texts = joint_mux::texts;

// For joint commands only the newest value counts: depth 1 replaces an unread command, best effort
// does not resend a lost one, and volatile durability keeps an old command from reaching a late
// subscriber.
rclcpp::QoS command_profile()
{
  rclcpp::QoS qos(rclcpp::KeepLast(1));
  qos.best_effort().durability_volatile();
  return qos;
}

// For states that a late subscriber must learn at once: transient local durability keeps the last
// message and hands it over on connection. A subscription with this profile matches only
// publishers that offer the same durability.
rclcpp::QoS state_profile()
{
  rclcpp::QoS qos(rclcpp::KeepLast(1));
  qos.reliable().transient_local();
  return qos;
}

// The rate must not be zero; both callers pass rates that went through checked_rate. 200 Hz gives
// 5000000 ns, and fractions are cut off, so 30 Hz gives 33333333 ns.
std::chrono::nanoseconds timer_period(double rate_hz)
{
  return std::chrono::nanoseconds(static_cast<std::int64_t>((1.0 / rate_hz) * 1e9));
}

}  // namespace

JointCmdMuxNode::JointCmdMuxNode() : JointCmdMuxNode(rclcpp::NodeOptions()) {}

// The two subscriptions made between the reading steps may exist before the source table does,
// because no callback runs until the node is spun. The selection is filled in and published last,
// when the start source is checked and the publishers exist.
JointCmdMuxNode::JointCmdMuxNode(const rclcpp::NodeOptions & options)
: rclcpp::Node("joint_cmd_mux", options),
  command_qos_(command_profile()),
  state_qos_(state_profile())
{
  // Set first, so the selection has its epoch before publish_active_source runs at the end of the
  // constructor.
  selection_.epoch = new_source_epoch();
  read_settings_before_inputs();
  robot_state_sub_ = create_subscription<std_msgs::msg::Int16MultiArray>(
    "info/robot_state", rclcpp::QoS(rclcpp::KeepLast(10)).reliable().durability_volatile(),
    [this](const std_msgs::msg::Int16MultiArray & m) { robot_state_callback(m); });
  ik_active_source_sub_ = create_subscription<std_msgs::msg::Int32>(
    "info/ik_request_mux/active_source", state_qos_,
    [this](const std_msgs::msg::Int32 & m) { ik_active_source_callback(m); });
  read_settings_after_inputs();
  create_entities();
  switch_stamp_ns_ = ros_now_ns();
  // Copied after read_settings_after_inputs, which has replaced an out-of-range start source by
  // -1.
  selection_.source = active_source_;
  publish_active_source();
  RCLCPP_INFO(
    get_logger(), texts::kStartLine, active_source_, active_source_name().c_str(),
    settings_.output_prefix.c_str());
}

JointCmdMuxNode::~JointCmdMuxNode() = default;

// Declares the first group of parameters and stores the values after cleaning them. Corrections
// are collected as notes and logged together at the end. The movability rules are filled from the
// cleaned values, so that step has to stay behind the reads.
void JointCmdMuxNode::read_settings_before_inputs()
{
  using S = joint_mux::MuxSettings;
  // Supplies the fallback values that checked_rate receives for the two rates.
  const S defaults;
  auto & s = settings_;
  s.source_names = declare_setting(*this, &S::source_names);
  s.source_prefixes = declare_setting(*this, &S::source_prefixes);
  s.output_prefix = joint_mux::normalise_prefix(declare_setting(*this, &S::output_prefix));
  s.switch_service = declare_setting(*this, &S::switch_service);
  s.compat_set_input_service = declare_setting(*this, &S::compat_set_input_service);
  s.compat_input_mode_topic = declare_setting(*this, &S::compat_input_mode_topic);
  s.latest_joint_cmd_topic = declare_setting(*this, &S::latest_joint_cmd_topic);
  s.switch_seed_joint_cmd_topic = declare_setting(*this, &S::switch_seed_joint_cmd_topic);
  s.joint_feedback_topic = declare_setting(*this, &S::joint_feedback_topic);
  // Clamped while still 64 bits wide. The counts must be known before robot_body_active is worked
  // out below, and they decide later which groups are published.
  s.body_joint_count = joint_mux::clamp_joint_count(declare_setting(*this, &S::body_joint_count), 6);
  s.head_joint_count = joint_mux::clamp_joint_count(declare_setting(*this, &S::head_joint_count), 3);
  s.publish_cached_on_switch = declare_setting(*this, &S::publish_cached_on_switch);
  std::vector<joint_mux::SettingNote> notes;
  s.transition_duration =
    joint_mux::checked_duration(declare_setting(*this, &S::transition_duration), notes);
  s.transition_rate_hz = joint_mux::checked_rate(
    "transition_rate_hz", declare_setting(*this, &S::transition_rate_hz),
    defaults.transition_rate_hz, notes);
  s.latest_joint_cmd_rate_hz = joint_mux::checked_rate(
    "latest_joint_cmd_rate_hz", declare_setting(*this, &S::latest_joint_cmd_rate_hz),
    defaults.latest_joint_cmd_rate_hz, notes);
  s.smooth_initial_output = declare_setting(*this, &S::smooth_initial_output);
  s.smooth_on_switch = declare_setting(*this, &S::smooth_on_switch);
  s.require_initial_feedback = declare_setting(*this, &S::require_initial_feedback);
  s.require_robot_movable = declare_setting(*this, &S::require_robot_movable);
  // With no body joints the result is false whatever the parameter says. The declaration stands
  // left of && so that the parameter is declared in that case too.
  s.robot_body_active = declare_setting(*this, &S::robot_body_active) && s.body_joint_count > 0;
  s.robot_lift_active = declare_setting(*this, &S::robot_lift_active);
  s.robot_body_movable_modes = declare_setting(*this, &S::robot_body_movable_modes);
  s.robot_lift_movable_modes = declare_setting(*this, &S::robot_lift_movable_modes);
  // Without the movable requirement the motion flag starts true, and set_motion_ready never
  // changes it. With the requirement it starts false and waits for set_motion_ready(true).
  motion_ready_ = !s.require_robot_movable;
  // The rules hold copies, so a later change to settings_ would not reach them.
  movability_rules_.arms_only = s.arms_only();
  movability_rules_.body_joint_count = s.body_joint_count;
  movability_rules_.robot_body_active = s.robot_body_active;
  movability_rules_.robot_lift_active = s.robot_lift_active;
  movability_rules_.body_movable_modes = s.robot_body_movable_modes;
  movability_rules_.lift_movable_modes = s.robot_lift_movable_modes;
  for (const auto & note : notes) {
    RCLCPP_WARN(get_logger(), "Parameter %s %s", note.parameter.c_str(), note.text.c_str());
  }
}

// Reads the remaining parameters and builds the source table. The order matters: the table is
// fitted first, then the states, the default modes and the check of the start source use its final
// size.
void JointCmdMuxNode::read_settings_after_inputs()
{
  using S = joint_mux::MuxSettings;
  auto & s = settings_;
  std::vector<joint_mux::SettingNote> notes;
  s.feedback_timeout =
    joint_mux::checked_feedback_timeout(declare_setting(*this, &S::feedback_timeout), notes);
  for (const auto & note : notes) {
    RCLCPP_WARN(get_logger(), "Parameter %s %s", note.parameter.c_str(), note.text.c_str());
  }
  s.source_action_request_history =
    joint_mux::clamp_request_history(declare_setting(*this, &S::source_action_request_history));
  // The limit is set before trim(), which applies it to what is already stored.
  source_action_requests_.limit = static_cast<std::size_t>(s.source_action_request_history);
  source_action_requests_.trim();
  // Kept as the raw 64-bit value, because the number of sources is not known until the table has
  // been fitted.
  const std::int64_t requested_source = declare_setting(*this, &S::active_source);

  source_names_ = s.source_names;
  source_prefixes_ = s.source_prefixes;
  // Works on the node's own copies, so settings_ keeps the names and prefixes as they were given.
  joint_mux::fit_source_table(source_names_, source_prefixes_);
  // One empty state per prefix. The subscription callbacks index this vector by source number, so
  // its size must not shrink later.
  sources_.assign(source_prefixes_.size(), SourceState{});
  // The default is worked out from the fitted prefixes, so this cannot move above
  // fit_source_table.
  source_modes_ = joint_cmd_mux_parameters().declare(
    *this, "source_modes", joint_mux::default_source_modes(source_prefixes_, s.arms_only()));
  // A bad list stops the construction instead of being replaced by a default. create_entities
  // reads source_modes_[i] for each prefix and relies on the matching length.
  if (!joint_mux::valid_source_modes(source_modes_, source_prefixes_.size())) {
    throw std::invalid_argument(texts::kModesInvalid);
  }
  // Clamped before the cast, so a huge value becomes 1024 instead of wrapping.
  s.ik_source_count = static_cast<int>(
    std::clamp<std::int64_t>(declare_setting(*this, &S::ik_source_count), 1, 1024));

  // The whole value is range-checked: 2^32 is not source 0.
  if (requested_source >= -1 && requested_source < source_count()) {
    // With a source count of 4, the values -1 to 3 are taken, while 4 is logged and becomes -1.
    active_source_ = static_cast<int>(requested_source);
  } else {
    RCLCPP_WARN(
      get_logger(), texts::kInvalidInitialSource, static_cast<long long>(requested_source));
    active_source_ = -1;
  }
  // Written back so that settings_ shows the source in effect, not a refused request.
  s.active_source = active_source_;
}

// Creates the publishers, subscriptions, services and timers from the checked settings. Some
// depend on a topic or service name being set, others on the arms-only layout; their pointers stay
// null otherwise, which is why code such as set_motion_ready tests batch_pub_ before using it.
void JointCmdMuxNode::create_entities()
{
  const auto & s = settings_;
  const std::string & out = s.output_prefix;
  left_pub_ =
    create_publisher<tobrin_msgs::msg::JointcmdArm>(make_topic(out, "joint_cmd_A"), command_qos_);
  right_pub_ =
    create_publisher<tobrin_msgs::msg::JointcmdArm>(make_topic(out, "joint_cmd_B"), command_qos_);
  body_pub_ = create_publisher<tobrin_msgs::msg::JointcmdBody>(
    make_topic(out, "joint_cmd_body"), command_qos_);
  head_pub_ = create_publisher<tobrin_msgs::msg::JointcmdHead>(
    make_topic(out, "joint_cmd_head"), command_qos_);
  active_source_pub_ =
    create_publisher<std_msgs::msg::Int32>("info/joint_cmd_mux/active_source", state_qos_);
  // An empty name means no topic, so compat_mode_pub_ stays null and its users have to allow for
  // that.
  if (!s.compat_input_mode_topic.empty()) {
    compat_mode_pub_ =
      create_publisher<std_msgs::msg::Int32>(s.compat_input_mode_topic, state_qos_);
  }
  latest_pub_ =
    create_publisher<sensor_msgs::msg::JointState>(s.latest_joint_cmd_topic, state_qos_);
  seed_pub_ =
    create_publisher<sensor_msgs::msg::JointState>(s.switch_seed_joint_cmd_topic, state_qos_);
  // Feedback comes at 500 Hz: a deeper reader keeps samples that arrive while
  // another callback runs, so the recent history has no holes.
  rclcpp::QoS feedback_qos{rclcpp::KeepLast(kFeedbackReaderDepth)};
  feedback_qos.best_effort().durability_volatile();
  feedback_sub_ = create_subscription<tobrin_msgs::msg::Jointfeedback>(
    s.joint_feedback_topic, feedback_qos,
    [this](const tobrin_msgs::msg::Jointfeedback & m) { joint_feedback_callback(m); });

  // Each source gets a batch subscription; a legacy source also gets one for each of the four
  // joint groups. The index is captured by value and remains the source's number for the life of
  // the node.
  for (std::size_t i = 0; i < source_prefixes_.size(); ++i) {
    const std::string & prefix = source_prefixes_[i];
    const bool legacy = source_modes_[i] == joint_mux::kLegacyMode;
    source_subs_.push_back(create_subscription<Envelope>(
      make_topic(prefix, "joint_batch"), command_qos_, [this, i, legacy](const Envelope & batch) {
        // For a legacy source the batch is dropped here, so its commands enter through the group
        // topics alone and are not taken twice.
        if (!legacy) { receive_batch(i, batch, 0); }
      }));
    // An explicit source has no group subscriptions, so a single joint_cmd_A under its prefix has
    // no effect.
    if (!legacy) { continue; }
    // The member pointer tells subscribe_group which part of SourceState the topic fills, and its
    // type fixes the message type.
    subscribe_group(i, make_topic(prefix, "joint_cmd_A"), &SourceState::left);
    subscribe_group(i, make_topic(prefix, "joint_cmd_B"), &SourceState::right);
    subscribe_group(i, make_topic(prefix, "joint_cmd_body"), &SourceState::body);
    subscribe_group(i, make_topic(prefix, "joint_cmd_head"), &SourceState::head);
  }

  switch_srv_ = create_service<Int>(
    s.switch_service,
    [this](
      const std::shared_ptr<rmw_request_id_t> h, const std::shared_ptr<Int::Request> rq,
      std::shared_ptr<Int::Response> rs) { switch_source_callback(h, rq, rs); });
  if (!s.compat_set_input_service.empty()) {
    compat_srv_ = create_service<Int>(
      s.compat_set_input_service,
      [this](
        const std::shared_ptr<rmw_request_id_t> h, const std::shared_ptr<Int::Request> rq,
        std::shared_ptr<Int::Response> rs) { compat_set_input_callback(h, rq, rs); });
  }

  // An idle start (-1) has no source to blend to, so nothing is left pending.
  initial_output_pending_ = s.smooth_initial_output && active_source_ >= 0;
  transition_timer_ =
    create_wall_timer(timer_period(s.transition_rate_hz), [this] { transition_timer_callback(); });
  latest_timer_ = create_wall_timer(
    timer_period(s.latest_joint_cmd_rate_hz), [this] { publish_latest_joint_cmd_q(); });

  // Turns a member function that takes references into a service callback, so the JSON handlers
  // need not deal with shared pointers.
  const auto json_service = [this](const std::string & name, auto handler) {
    return create_service<JsonCommand>(
      name, [this, handler](
              const std::shared_ptr<JsonCommand::Request> rq,
              std::shared_ptr<JsonCommand::Response> rs) { (this->*handler)(*rq, *rs); });
  };
  setup_eef_output();
  setup_final_kinematics();
  // Only this layout uses batches with per-arm authorisation, so its publisher, grants and revoke
  // services are made here alone.
  if (arms_only()) {
    batch_pub_ = create_publisher<Envelope>(make_topic(out, "joint_batch"), command_qos_);
    for (int arm = 0; arm < 2; ++arm) {
      // Arm 0 is bound to enableL and arm 1 to enableR. The returned subscriptions are stored,
      // because a subscription ends when its last pointer is dropped.
      enable_subs_.push_back(create_subscription<std_msgs::msg::Bool>(
        arm == 0 ? "control/enableL" : "control/enableR", rclcpp::SensorDataQoS(),
        [this, arm](const std_msgs::msg::Bool & m) { enable_callback(arm, m); }));
    }
    vr_connected_sub_ = create_subscription<std_msgs::msg::Bool>(
      "info/vr_connected", rclcpp::QoS(rclcpp::KeepLast(10)).reliable().durability_volatile(),
      [this](const std_msgs::msg::Bool & m) { vr_connected_callback(m); });
    ik_selection_sub_ = create_subscription<std_msgs::msg::String>(
      "info/ik_request_mux/selection", state_qos_,
      [this](const std_msgs::msg::String & m) { ik_selection_callback(m); });
    // Deep enough that inputs arriving together while a callback runs are
    // not lost before the batches computed from them.
    input_envelope_sub_ = create_subscription<tobrin_msgs::msg::IKInputEnvelope>(
      "control/ik_request/envelope",
      rclcpp::QoS(rclcpp::KeepLast(16)).best_effort().durability_volatile(),
      [this](const tobrin_msgs::msg::IKInputEnvelope & m) { input_envelope_callback(m); });
    // Binds a grant topic to a fixed source number. The depth sets how many unread grants are
    // kept: up to 64 for source 2, while for source 3 a newer grant replaces the one before it.
    const auto grant_topic = [this](const char * topic, std::size_t depth, std::int32_t source) {
      grant_subs_.push_back(create_subscription<std_msgs::msg::String>(
        topic, rclcpp::QoS(rclcpp::KeepLast(depth)).reliable().transient_local(),
        [this, source](const std_msgs::msg::String & m) { grant_callback(source, m); }));
    };
    grant_topic("info/vla_action", 64, 2);
    grant_topic("info/replay_action", 1, 3);
    setup_planner();
    setup_source_action();
    // The number passed to grant_revoke_callback must match the one its grant topic was bound to
    // above: 2 here, 3 for the replay service.
    vla_revoke_srv_ = create_service<JsonCommand>(
      "control/vla/mux_revoke",
      [this](
        const std::shared_ptr<JsonCommand::Request> rq, std::shared_ptr<JsonCommand::Response> rs) {
        grant_revoke_callback(2, *rq, *rs);
      });
    replay_revoke_srv_ = create_service<JsonCommand>(
      "control/replay/mux_revoke",
      [this](
        const std::shared_ptr<JsonCommand::Request> rq, std::shared_ptr<JsonCommand::Response> rs) {
        grant_revoke_callback(3, *rq, *rs);
      });
  }
  selection_pub_ =
    create_publisher<std_msgs::msg::String>("info/joint_cmd_mux/selection", state_qos_);
  fence_srv_ = json_service("control/joint_mux/fence_ik", &JointCmdMuxNode::fence_callback);
  selection_revoke_srv_ =
    json_service("control/joint_cmd_mux/revoke", &JointCmdMuxNode::selection_revoke_callback);
  // The name follows the configured switch service, so renaming that to "mux/select" moves this
  // one to "mux/select/session".
  session_srv_ = json_service(s.switch_service + "/session", &JointCmdMuxNode::session_callback);
}

template <typename GroupT>
void JointCmdMuxNode::subscribe_group(
  std::size_t index, const std::string & topic, std::optional<GroupT> SourceState::*slot)
{
  // One template serves the four message types; slot selects the part of SourceState that has the
  // same type.
  source_subs_.push_back(
    create_subscription<GroupT>(topic, command_qos_, [this, index, slot](const GroupT & message) {
      // Source 0 drops what was stamped before the IK source last changed.
      if (index == 0 && joint_mux::stamp_ns(message.header.stamp) < legacy_input_cutoff_ns_) {
        // Only strictly older stamps are dropped: with a cutoff of 1000 ns, 999 is dropped and
        // 1000 passes. Other sources are not tested.
        return;
      }
      // Stored before receive_legacy, which gets just the index and so has to find the new message
      // in the table.
      sources_[index].*slot = message;
      receive_legacy(index);
    }));
}

// Gives a printable name for any value of active_source_. The negative case is handled first,
// since -1 cast to size_t would be a huge index.
std::string JointCmdMuxNode::active_source_name() const
{
  if (active_source_ < 0) { return "idle"; }
  if (static_cast<std::size_t>(active_source_) < source_names_.size()) {
    return source_names_[static_cast<std::size_t>(active_source_)];
  }
  return "invalid";
}

// Reads the node's ROS clock, which follows simulated time when that is enabled and can then jump
// or stand still. It serves message stamps and revocation times; feedback age is measured with
// steady_now_ns.
std::int64_t JointCmdMuxNode::ros_now_ns() const
{
  return get_clock()->now().nanoseconds();
}

// Never runs backwards, which makes it fit for measuring ages and timeouts. Its starting point is
// arbitrary, so its values must not be compared with message stamps.
std::int64_t JointCmdMuxNode::steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// Wall clock time, which can jump when the system time is set, so it does not suit measuring
// intervals.
std::int64_t JointCmdMuxNode::system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

}  // namespace tobrin_qp_controller
