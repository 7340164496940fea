// Construction of the playback node: parameters, ROS entities and the two
// state inputs (live joint positions, robot profile).
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "playback_node_parameters.hpp"
#include "recording_playback/bag_playback_node.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "recording_playback/json_text.hpp"

namespace recording_playback
{

namespace
{

// The 14 limits given, or the table's default with a warning when they are not 14.
std::array<double, 14> limits_or_default(
  rclcpp::Node & node, const program_parameters::ParameterTable & parameters,
  const std::string & name, const char * warning)
{
  // The table entry for this name must itself hold 14 values: the copy below writes into a fixed
  // array of 14 and has no length check of its own.
  std::vector<double> values = parameters.declare<std::vector<double>>(node, name);
  if (values.size() != 14) {
    RCLCPP_WARN(node.get_logger(), "%s", warning);
    values = parameters.entry(name).default_value.get<std::vector<double>>();
  }
  std::array<double, 14> out{};
  std::copy(values.begin(), values.end(), out.begin());
  return out;
}

// The bag recorder's root: BAG_STORAGE_ROOT + "/recorded_bags".
std::string default_storage_root()
{
  const char * env = std::getenv("BAG_STORAGE_ROOT");
  return env && *env ? std::string(env) + "/recorded_bags" : std::string();
}

// The replay recorder's folder, "~/dorvo_replay_bags" with HOME expanded.
std::string default_replay_bags_dir()
{
  const char * home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/dorvo_replay_bags" : std::string();
}

// Expands a leading "~" only when it stands alone or is followed by a slash: with HOME=/home/u,
// "~" gives "/home/u" and "~/bags" gives "/home/u/bags", while "~bob/bags" comes back unchanged.
// Without HOME every path comes back as given.
std::string expand_home(const std::string & path)
{
  const char * home = std::getenv("HOME");
  if (!home || path.empty() || path[0] != '~') { return path; }
  if (path.size() == 1) { return home; }
  return path[1] == '/' ? std::string(home) + path.substr(1) : path;
}

}  // namespace

// The order matters: create_entities uses ros_namespace_ for the gripper topics, and
// warn_without_storage_root reads storage_roots_, so the parameters come first. The key can be
// published only once key_pub_ exists.
BagPlaybackNode::BagPlaybackNode() : rclcpp::Node("bag_playback_node")
{
  declare_parameters();
  create_entities();
  std_msgs::msg::Bool key;
  // key_pub_ is transient local, so this false stays available to a subscriber that joins later,
  // until another value is published.
  key.data = false;
  key_pub_->publish(key);
  warn_without_storage_root();
  RCLCPP_INFO(
    get_logger(), "Bag playback node started; service ready: %s; whitelist=%zu",
    "playback/control", topic_whitelist_.size());
}

// Returns silently as soon as one root is an existing absolute folder, so a single missing root
// gives no warning. An empty root has no root directory and therefore counts as unusable.
void BagPlaybackNode::warn_without_storage_root() const
{
  for (const auto & root : storage_roots_) {
    // The error_code overload keeps a missing or unreadable folder from throwing out of the
    // constructor; such a root just counts as no directory.
    std::error_code ec;
    if (std::filesystem::path(root).has_root_directory() && std::filesystem::is_directory(root, ec)) {
      return;
    }
  }
  RCLCPP_WARN(
    get_logger(),
    "No bag storage root is usable (record_bags_storage_dir %s, replay_bags_storage_dir %s): "
    "every load is refused until one of them is an existing absolute folder",
    compact_json(storage_roots_[0]).c_str(), compact_json(storage_roots_[1]).c_str());
}

// Asks a running load to stop and then waits for it, so that its future is finished before the
// members are destroyed. valid() is false when there is no load to wait for, and wait() must not
// be called then.
BagPlaybackNode::~BagPlaybackNode()
{
  load_cancel_ = true;
  if (load_future_.valid()) { load_future_.wait(); }
}

// Declares the parameters against the shared table and copies them into members. Values out of
// range are handled in three ways: limits of the wrong length, the sync rate and the bag size fall
// back to the table's default, while a bad switch timeout throws and so stops construction.
void BagPlaybackNode::declare_parameters()
{
  const auto & parameters = playback_node_parameters();
  topic_whitelist_ = parameters.declare<std::vector<std::string>>(*this, "topic_whitelist");
  storage_id_ = parameters.declare<std::string>(*this, "storage_id");
  playback_rate_default_ = parameters.declare<double>(*this, "playback_rate_default");
  playback_rate_min_ = parameters.declare<double>(*this, "playback_rate_min");
  playback_rate_max_ = parameters.declare<double>(*this, "playback_rate_max");
  home_vel_limit_ = limits_or_default(
    *this, parameters, "home_vel_limit", "home_vel_limit must have 14 elements; using 0.2 rad/s");
  home_acc_limit_ = limits_or_default(
    *this, parameters, "home_acc_limit", "home_acc_limit must have 14 elements; using 0.5 rad/s^2");
  sync_move_rate_hz_ = parameters.declare<double>(*this, "sync_move_rate_hz");
  ros_namespace_ = parameters.declare<std::string>(*this, "ros_namespace");
  legacy_joint_layout_ = parameters.declare<std::string>(*this, "legacy_joint_layout");
  legacy_zun1172_profile_id_ = parameters.declare<std::string>(*this, "legacy_zun1172_profile_id");
  auto_switch_sources_ = parameters.declare<bool>(*this, "auto_switch_sources");
  source_switch_timeout_sec_ = parameters.declare<double>(*this, "source_switch_timeout_sec");
  // ROS integer parameters are 64 bits wide and are narrowed here. The joint source is counted
  // from one: begin_pre_move_trajectory compares and sends it minus one, so the default 4 appears
  // as 3 in the joint session.
  pre_move_joint_source_ =
    static_cast<std::int32_t>(parameters.declare<int64_t>(*this, "pre_move_joint_source"));
  qp_joint_source_ =
    static_cast<std::int32_t>(parameters.declare<int64_t>(*this, "qp_joint_source"));
  replay_ik_source_ =
    static_cast<std::int32_t>(parameters.declare<int64_t>(*this, "replay_ik_source"));
  restore_joint_source_fallback_ =
    static_cast<std::int32_t>(parameters.declare<int64_t>(*this, "restore_joint_source_fallback"));
  restore_ik_source_fallback_ =
    static_cast<std::int32_t>(parameters.declare<int64_t>(*this, "restore_ik_source_fallback"));
  // Loadable bags lie in the bag recorder's root or in the replay
  // recorder's folder, so that the bags of both can be played; the largest
  // bag is held in memory whole.
  const std::string recorder_root =
    parameters.declare<std::string>(*this, "record_bags_storage_dir", default_storage_root());
  // Index 0 is the bag recorder's root and index 1 the replay recorder's folder; the warning
  // prints them by these positions. A recorder root explicitly set to the empty string still falls
  // back to the environment's default, whereas an empty replay folder stays empty.
  storage_roots_ = {
    recorder_root.empty() ? default_storage_root() : expand_home(recorder_root),
    expand_home(parameters.declare<std::string>(
      *this, "replay_bags_storage_dir", default_replay_bags_dir()))};
  const int64_t max_bytes = parameters.declare<int64_t>(*this, "max_bag_bytes");
  const int64_t default_max_bytes = parameters.entry("max_bag_bytes").default_value.get<int64_t>();
  // Zero or a negative size is replaced before the cast, since a negative number cast to unsigned
  // would become a huge limit: -1 would turn into 2^64 - 1 bytes.
  max_bag_bytes_ = static_cast<std::uint64_t>(max_bytes > 0 ? max_bytes : default_max_bytes);
  release_manifest_path_ = parameters.declare<std::string>(*this, "release_manifest_path");

  // joint_grant_tick multiplies this by 1e9 to get its deadline. With NaN or infinity the
  // comparison there would never be true and an unanswered request would stay outstanding for
  // good.
  if (!std::isfinite(source_switch_timeout_sec_) || source_switch_timeout_sec_ <= 0.0) {
    throw std::invalid_argument("source_switch_timeout_sec must be finite and positive");
  }
  // Written as a negated comparison so that NaN is caught as well as zero and negative rates.
  // pre_move_step divides by this value to get its period.
  if (!(sync_move_rate_hz_ > 0.0)) {
    sync_move_rate_hz_ = parameters.entry("sync_move_rate_hz").default_value.get<double>();
  }
  playback_rate_ = playback_rate_default_;
}

// Creates every publisher, subscription, client, service and timer of the node. Names without a
// leading slash resolve in the node's own namespace, those with one are absolute, and the gripper
// topics get their namespace from ros_namespace_. The callbacks run only when the node is spun, so
// none of them sees a half-built set of entities.
void BagPlaybackNode::create_entities()
{
  // Sensor QoS is best effort: samples may be lost, and a subscriber that demands reliable
  // delivery does not connect to a publisher using it.
  const auto sensor = rclcpp::SensorDataQoS();
  const auto depth10 = rclcpp::QoS(rclcpp::KeepLast(10)).reliable();
  // Transient local keeps the last message for late joiners. A subscription with this profile
  // matches only publishers that are transient local too, so the profile and status inputs below
  // need such publishers.
  const auto latched = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();

  ik_replay_pub_ = create_publisher<tobrin_msgs::msg::IKRequest>("control/ik_request/replay", sensor);
  hand_left_pub_ =
    create_publisher<sensor_msgs::msg::JointState>("/hand_left/joint_commands_playback", sensor);
  hand_right_pub_ =
    create_publisher<sensor_msgs::msg::JointState>("/hand_right/joint_commands_playback", sensor);
  gripper_left_pub_ = create_publisher<std_msgs::msg::Float32>(
    topic_in_namespace(ros_namespace_, "/control/gripperValueL"), depth10);
  gripper_right_pub_ = create_publisher<std_msgs::msg::Float32>(
    topic_in_namespace(ros_namespace_, "/control/gripperValueR"), depth10);

  joint_states_sub_ = create_subscription<sensor_msgs::msg::JointState>(
    "joint_states", sensor,
    [this](std::shared_ptr<const sensor_msgs::msg::JointState> m) { joint_states_callback(m); });
  subscribe_source(true, 0);
  subscribe_source(false, 0);

  joint_session_client_ = create_client<JsonCommand>("control/joint_cmd_mux/select/session");
  ik_session_client_ = create_client<JsonCommand>("control/ik_request_mux/select/session");
  // The group must exist before the clients that are given it. Being mutually exclusive, it runs
  // one response handler at a time even under a multi-threaded executor; the last argument adds it
  // to the node's executor automatically.
  client_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, true);
  source_action_client_ = create_client<JsonCommand>(
    "control/source_action/session", rmw_qos_profile_services_default, client_group_);
  source_action_robot_revoke_client_ = create_client<JsonCommand>(
    "control/source_action/robot_revoke", rmw_qos_profile_services_default, client_group_);

  joint_batch_pub_ =
    create_publisher<tobrin_msgs::msg::JointCommandEnvelope>("control/replay/joint_batch", sensor);
  profile_sub_ = create_subscription<std_msgs::msg::String>(
    "info/robot_profile", latched,
    [this](std::shared_ptr<const std_msgs::msg::String> m) { robot_profile_callback(m); });
  feedback_sub_ = create_subscription<tobrin_msgs::msg::Jointfeedback>(
    "info/joint_feedback", sensor,
    [this](std::shared_ptr<const tobrin_msgs::msg::Jointfeedback> m) { feedback_callback(m); });
  replay_action_pub_ = create_publisher<std_msgs::msg::String>("info/replay_action", latched);
  envelope_pub_ =
    create_publisher<tobrin_msgs::msg::IKInputEnvelope>("control/ik_request/replay/envelope", sensor);
  // The clients are stored in the order of this list, so changing the list changes which index
  // belongs to which service.
  for (const char * name :
       {"control/replay/qp_revoke", "control/replay/mux_revoke", "control/replay/robot_revoke"}) {
    replay_revoke_clients_.push_back(
      create_client<JsonCommand>(name, rmw_qos_profile_services_default, client_group_));
  }

  joint_batch_sub_ = create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
    "control/joint_batch", sensor,
    [this](std::shared_ptr<const tobrin_msgs::msg::JointCommandEnvelope> m) {
      joint_batch_callback(m);
    });
  qp_status_sub_ = create_subscription<std_msgs::msg::String>(
    "info/vla_qp_status", latched,
    [this](std::shared_ptr<const std_msgs::msg::String> m) { qp_status_callback(m); });
  robot_state_sub_ = create_subscription<std_msgs::msg::Int16MultiArray>(
    "info/robot_state", sensor,
    [this](std::shared_ptr<const std_msgs::msg::Int16MultiArray> m) { robot_state_callback(m); });
  control_sub_ = create_subscription<std_msgs::msg::String>(
    "control/playback_control", depth10,
    [this](std::shared_ptr<const std_msgs::msg::String> m) { control_topic_callback(m); });
  // A callback taking the service and the request header gets no automatic reply. The response has
  // to be sent explicitly through the service with this header, which allows it to be sent after
  // the callback has returned.
  control_service_ = create_service<JsonCommand>(
    "playback/control",
    [this](
      std::shared_ptr<rclcpp::Service<JsonCommand>> service,
      std::shared_ptr<rmw_request_id_t> header, std::shared_ptr<JsonCommand::Request> request) {
      control_service_callback(std::move(service), std::move(header), std::move(request));
    });
  status_pub_ = create_publisher<std_msgs::msg::String>("playback_status", depth10);
  key_pub_ = create_publisher<std_msgs::msg::Bool>("playback_key", latched);

  status_timer_ = create_wall_timer(std::chrono::milliseconds(100), [this]() { publish_status(); });
  // Ticks every 1 ms, while status goes out every 100 ms. Slower work, such as the pre-move stream
  // at sync_move_rate_hz_, has to hold itself back with its own due time.
  tick_timer_ = create_wall_timer(std::chrono::milliseconds(1), [this]() { playback_tick(); });
}

// Gives the 14 positions in the order of the profile's planner.joint_names, or nothing if the
// message cannot be mapped with certainty. Used for live joint states and for recorded ones alike,
// so both ends of the pre-move share one joint order.
std::optional<std::array<double, 14>> BagPlaybackNode::zun_joint_positions(
  const sensor_msgs::msg::JointState & state) const
{
  if (state.position.size() != 14) { return std::nullopt; }
  // One NaN or infinite position rejects the whole message rather than just its joint.
  for (const double p : state.position) {
    if (!std::isfinite(p)) { return std::nullopt; }
  }
  std::array<double, 14> out{};
  // Positions without names can be ordered only by convention: they are taken as they stand if
  // legacy_joint_layout_ is "zun14" and refused otherwise. This path needs no robot profile, the
  // named one does.
  if (state.name.empty()) {
    if (legacy_joint_layout_ != "zun14") { return std::nullopt; }
    std::copy(state.position.begin(), state.position.end(), out.begin());
    return out;
  }
  if (state.name.size() != 14 || !robot_profile_.is_object()) { return std::nullopt; }
  const auto planner = robot_profile_.find("planner");
  if (planner == robot_profile_.end() || !planner->is_object()) { return std::nullopt; }
  const auto names = planner->find("joint_names");
  if (names == planner->end() || !names->is_array() || names->size() != 14) { return std::nullopt; }
  // A name appearing twice would make the search below silently take the first of its two
  // positions, so duplicates are refused beforehand.
  for (std::size_t i = 0; i < 14; ++i) {
    for (std::size_t j = i + 1; j < 14; ++j) {
      if (state.name[i] == state.name[j]) { return std::nullopt; }
    }
  }
  for (std::size_t i = 0; i < 14; ++i) {
    const auto & wanted = (*names)[i];
    if (!wanted.is_string()) { return std::nullopt; }
    const auto & text = wanted.get_ref<const std::string &>();
    // Looks up where the message carries the i-th profile joint. If the profile's first name
    // stands at index 9 of the message, out[0] becomes position[9]. A profile name the message
    // lacks ends the search at 14 and rejects the message.
    std::size_t k = 0;
    while (k < 14 && state.name[k] != text) { ++k; }
    if (k == 14) { return std::nullopt; }
    out[i] = state.position[k];
  }
  return out;
}

void BagPlaybackNode::joint_states_callback(
  std::shared_ptr<const sensor_msgs::msg::JointState> message)
{
  // A message that cannot be mapped leaves the earlier positions in place. feedback_callback
  // writes the same member, so it holds whichever source reported usable values last.
  if (auto positions = zun_joint_positions(*message)) { current_joint_positions_ = positions; }
}

// Keeps the latest profile, which named joint states, trajectory validation and source-action
// requests depend on.
void BagPlaybackNode::robot_profile_callback(std::shared_ptr<const std_msgs::msg::String> message)
{
  Json parsed;
  try {
    parsed = tobrin_qp_controller::parse_network_json(message->data);
  } catch (const std::exception &) {
    // Drops the old profile too: from here on named joint states are refused until a readable
    // profile arrives. The sources are failed whether or not a playback is running.
    robot_profile_ = nullptr;
    fail_sources("REPLAY_PROFILE_INVALID", false);
    return;
  }
  // Only a different profile during playback is a failure. The same content sent again passes, and
  // so does the first profile after start or after an unreadable one, because the stored value is
  // null then. The comparison has to come before the assignment below.
  if (!robot_profile_.is_null() && parsed != robot_profile_ && playing_) {
    fail_sources("REPLAY_PROFILE_CHANGED", false);
  }
  robot_profile_ = std::move(parsed);
}

// Time on the node's clock, the one to compare with message header stamps. It follows simulated
// time when the node uses it, and may therefore jump.
std::int64_t BagPlaybackNode::ros_now_ns() const
{
  return get_clock()->now().nanoseconds();
}

// Monotonic time for ages, periods and time-outs. Its zero point is arbitrary, so it must not be
// compared with header stamps or with ros_now_ns.
std::int64_t BagPlaybackNode::steady_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

}  // namespace recording_playback
