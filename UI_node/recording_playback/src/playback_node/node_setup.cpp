// Construction of the playback node: parameters, ROS entities and the two
// state inputs (live joint positions, robot profile).
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "recording_playback/bag_playback_node.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "recording_playback/json_text.hpp"

namespace
{
// Read at start only: a change at run time would not be taken, so a set is refused.
const auto kReadOnly = rcl_interfaces::msg::ParameterDescriptor().set__read_only(true);
}  // namespace

namespace recording_playback
{

namespace
{

const std::vector<std::string> kDefaultWhitelist{
  "/control/ik_request",     "/joint_states",         "/info/gripper_feedback_L",
  "/info/gripper_feedback_R", "/control/gripperValueL", "/control/gripperValueR",
  "/hand_left/joint_commands", "/hand_right/joint_commands"};

constexpr std::uint64_t kDefaultMaxBagBytes = 2ull * 1024 * 1024 * 1024;

std::array<double, 14> limits_or_default(
  rclcpp::Node & node, const std::vector<double> & values, double fallback, const char * warning)
{
  std::array<double, 14> out{};
  if (values.size() != 14) {
    RCLCPP_WARN(node.get_logger(), "%s", warning);
    out.fill(fallback);
    return out;
  }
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

std::string expand_home(const std::string & path)
{
  const char * home = std::getenv("HOME");
  if (!home || path.empty() || path[0] != '~') { return path; }
  if (path.size() == 1) { return home; }
  return path[1] == '/' ? std::string(home) + path.substr(1) : path;
}

}  // namespace

BagPlaybackNode::BagPlaybackNode() : rclcpp::Node("bag_playback_node")
{
  declare_parameters();
  create_entities();
  std_msgs::msg::Bool key;
  key.data = false;
  key_pub_->publish(key);
  warn_without_storage_root();
  RCLCPP_INFO(
    get_logger(), "Bag playback node started; service ready: %s; whitelist=%zu",
    "playback/control", topic_whitelist_.size());
}

void BagPlaybackNode::warn_without_storage_root() const
{
  for (const auto & root : storage_roots_) {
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

BagPlaybackNode::~BagPlaybackNode()
{
  load_cancel_ = true;
  if (load_future_.valid()) { load_future_.wait(); }
}

void BagPlaybackNode::declare_parameters()
{
  topic_whitelist_ =
    declare_parameter<std::vector<std::string>>("topic_whitelist", kDefaultWhitelist, kReadOnly);
  storage_id_ = declare_parameter<std::string>("storage_id", "mcap", kReadOnly);
  playback_rate_default_ = declare_parameter<double>("playback_rate_default", 1.0, kReadOnly);
  playback_rate_min_ = declare_parameter<double>("playback_rate_min", 0.1, kReadOnly);
  playback_rate_max_ = declare_parameter<double>("playback_rate_max", 5.0, kReadOnly);
  home_vel_limit_ = limits_or_default(
    *this,
    declare_parameter<std::vector<double>>(
      "home_vel_limit", std::vector<double>(14, 0.2), kReadOnly),
    0.2, "home_vel_limit must have 14 elements; using 0.2 rad/s");
  home_acc_limit_ = limits_or_default(
    *this,
    declare_parameter<std::vector<double>>(
      "home_acc_limit", std::vector<double>(14, 0.5), kReadOnly),
    0.5, "home_acc_limit must have 14 elements; using 0.5 rad/s^2");
  sync_move_rate_hz_ = declare_parameter<double>("sync_move_rate_hz", 100.0, kReadOnly);
  ros_namespace_ = declare_parameter<std::string>("ros_namespace", "yx", kReadOnly);
  legacy_joint_layout_ = declare_parameter<std::string>("legacy_joint_layout", "zun14", kReadOnly);
  legacy_zun1172_profile_id_ =
    declare_parameter<std::string>("legacy_zun1172_profile_id", "", kReadOnly);
  auto_switch_sources_ = declare_parameter<bool>("auto_switch_sources", true, kReadOnly);
  source_switch_timeout_sec_ =
    declare_parameter<double>("source_switch_timeout_sec", 2.0, kReadOnly);
  pre_move_joint_source_ =
    static_cast<std::int32_t>(declare_parameter<int64_t>("pre_move_joint_source", 4, kReadOnly));
  qp_joint_source_ =
    static_cast<std::int32_t>(declare_parameter<int64_t>("qp_joint_source", 1, kReadOnly));
  replay_ik_source_ =
    static_cast<std::int32_t>(declare_parameter<int64_t>("replay_ik_source", 3, kReadOnly));
  restore_joint_source_fallback_ = static_cast<std::int32_t>(
    declare_parameter<int64_t>("restore_joint_source_fallback", 0, kReadOnly));
  restore_ik_source_fallback_ = static_cast<std::int32_t>(
    declare_parameter<int64_t>("restore_ik_source_fallback", 0, kReadOnly));
  // Where loadable bags live (the recorder's root by default), the largest
  // bag held in memory, and the installation's release manifest.
  // Loadable bags lie in the bag recorder's root or in the replay
  // recorder's folder, so that the bags of both can be played.
  const std::string recorder_root =
    declare_parameter<std::string>("record_bags_storage_dir", default_storage_root(), kReadOnly);
  storage_roots_ = {
    recorder_root.empty() ? default_storage_root() : expand_home(recorder_root),
    expand_home(declare_parameter<std::string>(
      "replay_bags_storage_dir", default_replay_bags_dir(), kReadOnly))};
  const int64_t max_bytes = declare_parameter<int64_t>(
    "max_bag_bytes", static_cast<int64_t>(kDefaultMaxBagBytes), kReadOnly);
  max_bag_bytes_ = max_bytes > 0 ? static_cast<std::uint64_t>(max_bytes) : kDefaultMaxBagBytes;
  release_manifest_path_ =
    declare_parameter<std::string>("release_manifest_path", kReleaseManifestPath, kReadOnly);

  if (!std::isfinite(source_switch_timeout_sec_) || source_switch_timeout_sec_ <= 0.0) {
    throw std::invalid_argument("source_switch_timeout_sec must be finite and positive");
  }
  if (!(sync_move_rate_hz_ > 0.0)) { sync_move_rate_hz_ = 100.0; }
  playback_rate_ = playback_rate_default_;
}

void BagPlaybackNode::create_entities()
{
  const auto sensor = rclcpp::SensorDataQoS();
  const auto depth10 = rclcpp::QoS(rclcpp::KeepLast(10)).reliable();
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
  tick_timer_ = create_wall_timer(std::chrono::milliseconds(1), [this]() { playback_tick(); });
}

std::optional<std::array<double, 14>> BagPlaybackNode::zun_joint_positions(
  const sensor_msgs::msg::JointState & state) const
{
  if (state.position.size() != 14) { return std::nullopt; }
  for (const double p : state.position) {
    if (!std::isfinite(p)) { return std::nullopt; }
  }
  std::array<double, 14> out{};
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
  for (std::size_t i = 0; i < 14; ++i) {
    for (std::size_t j = i + 1; j < 14; ++j) {
      if (state.name[i] == state.name[j]) { return std::nullopt; }
    }
  }
  for (std::size_t i = 0; i < 14; ++i) {
    const auto & wanted = (*names)[i];
    if (!wanted.is_string()) { return std::nullopt; }
    const auto & text = wanted.get_ref<const std::string &>();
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
  if (auto positions = zun_joint_positions(*message)) { current_joint_positions_ = positions; }
}

void BagPlaybackNode::robot_profile_callback(std::shared_ptr<const std_msgs::msg::String> message)
{
  Json parsed;
  try {
    parsed = tobrin_qp_controller::parse_network_json(message->data);
  } catch (const std::exception &) {
    robot_profile_ = nullptr;
    fail_sources("REPLAY_PROFILE_INVALID", false);
    return;
  }
  if (!robot_profile_.is_null() && parsed != robot_profile_ && playing_) {
    fail_sources("REPLAY_PROFILE_CHANGED", false);
  }
  robot_profile_ = std::move(parsed);
}

std::int64_t BagPlaybackNode::ros_now_ns() const
{
  return get_clock()->now().nanoseconds();
}

std::int64_t BagPlaybackNode::steady_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

}  // namespace recording_playback
