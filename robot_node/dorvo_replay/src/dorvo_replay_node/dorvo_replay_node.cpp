// Set-up and lifecycle of the replay node: parameters, entities in their
// order, the writer thread, the final stop and the cooperative shutdown.
#include "dorvo_replay_node.hpp"

#include <chrono>
#include <stdexcept>

#include "dorvo_replay/replay_names.hpp"
#include "dorvo_replay_node_parameters.hpp"
#include "replay_texts.hpp"

namespace dorvo_replay
{

namespace
{

// Keeps only the newest sample and never resends, which suits a stream where a late sample is
// worthless. A subscriber that asks for reliable delivery does not match a best-effort publisher.
rclcpp::QoS stream_qos()
{
  return rclcpp::QoS(rclcpp::KeepLast(1)).best_effort().durability_volatile();
}

// A best-effort subscription matches reliable and best-effort publishers alike, so the inputs are
// received whichever the sender offers. The depth decides how many samples may wait for a callback
// before the oldest is overwritten.
rclcpp::QoS recorded_input_qos(size_t depth)
{
  return rclcpp::QoS(rclcpp::KeepLast(depth)).best_effort().durability_volatile();
}

rclcpp::QoS tool_qos()
{
  return rclcpp::QoS(rclcpp::KeepLast(10)).reliable().durability_volatile();
}

// With transient_local the subscription also gets the last selection published before this node
// started, provided that the publisher offers transient_local too.
rclcpp::QoS latched_qos()
{
  return rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
}

// Monotonic time, so a change of the wall clock can neither shorten nor stretch the shutdown grace
// measured with it.
int64_t steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

}  // namespace

DorvoReplayNode::DorvoReplayNode() : rclcpp::Node("dorvo_replay_node")
{
  const auto & parameters = dorvo_replay_node_parameters();
  input_topic_ = parameters.declare<std::string>(*this, "input_topic");
  mink_request_topic_ = parameters.declare<std::string>(*this, "mink_request_topic");
  joint_cmd_mux_service_ = parameters.declare<std::string>(*this, "joint_cmd_mux_service");
  bag_topic_ = parameters.declare<std::string>(*this, "bag_topic");
  // The default is given here rather than taken from the parameter table because it depends on the
  // user's home folder.
  record_dir_ =
    parameters.declare<std::string>(*this, "record_dir", expand_user("~/dorvo_replay_bags"));
  playback_bag_ = parameters.declare<std::string>(*this, "playback_bag");
  storage_id_ = parameters.declare<std::string>(*this, "storage_id");
  loop_playback_ = parameters.declare<bool>(*this, "loop_playback");
  auto_switch_joint_cmd_source_ = parameters.declare<bool>(*this, "auto_switch_joint_cmd_source");
  idle_joint_cmd_source_ =
    static_cast<int>(parameters.declare<int64_t>(*this, "idle_joint_cmd_source"));
  replay_joint_cmd_source_ =
    static_cast<int>(parameters.declare<int64_t>(*this, "replay_joint_cmd_source"));
  hand_left_topic_ = parameters.declare<std::string>(*this, "hand_left_topic");
  hand_right_topic_ = parameters.declare<std::string>(*this, "hand_right_topic");
  gripper_left_topic_ = parameters.declare<std::string>(*this, "gripper_left_topic");
  gripper_right_topic_ = parameters.declare<std::string>(*this, "gripper_right_topic");
  ros_namespace_ = parameters.declare<std::string>(*this, "ros_namespace");
  const auto core = parameters.declare<std::vector<std::string>>(*this, "core_record_topics");
  const auto global = parameters.declare<std::vector<std::string>>(*this, "global_record_topics");
  video_dir_name_ = parameters.declare<std::string>(*this, "video_dir_name");
  camera_service_ = parameters.declare<std::string>(*this, "camera_service");
  record_camera_ = parameters.declare<bool>(*this, "record_camera");
  camera_required_ = parameters.declare<bool>(*this, "camera_required");
  camera_service_timeout_sec_ = parameters.declare<double>(*this, "camera_service_timeout_sec");
  subscription_qos_depth_ =
    static_cast<int>(parameters.declare<int64_t>(*this, "subscription_qos_depth"));
  write_queue_warn_threshold_ =
    static_cast<int>(parameters.declare<int64_t>(*this, "write_queue_warn_threshold"));
  max_write_queue_ = static_cast<int>(parameters.declare<int64_t>(*this, "max_write_queue"));
  topic_scan_interval_sec_ = parameters.declare<double>(*this, "topic_scan_interval_sec");
  // A playback holds its whole bag in memory: larger bags are refused.
  const int64_t max_bag_bytes = parameters.declare<int64_t>(*this, "max_bag_bytes");
  const int64_t default_max_bag_bytes =
    parameters.entry("max_bag_bytes").default_value.get<int64_t>();
  // Zero or a negative value means the table's default, not "no limit"; -1 cast straight to
  // uint64_t would become a huge cap.
  max_bag_bytes_ = static_cast<uint64_t>(max_bag_bytes > 0 ? max_bag_bytes : default_max_bag_bytes);

  // The checks come before any entity or thread exists. A throwing constructor does not run the
  // destructor, so shutdown_node() would not be there to join a writer thread started earlier.
  if (storage_id_ != "mcap") { throw std::invalid_argument(texts::kStorageIdInvalid); }
  if (
    camera_service_timeout_sec_ <= 0.0 || subscription_qos_depth_ < 1 ||
    write_queue_warn_threshold_ < 1 || max_write_queue_ < 1 || topic_scan_interval_sec_ <= 0.0) {
    throw std::invalid_argument(texts::kLimitsInvalid);
  }
  build_allowed_topics(core, global);

  // The session client and the selection subscription share this group, so their callbacks run one
  // at a time.
  mux_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  // request_camera() blocks its caller until the reply arrives. The reply is handled in this
  // separate group, so another executor thread can deliver it while the caller's own group is
  // busy.
  camera_group_ = create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  // Playback requests wait for a bag to load and the replay source to be
  // acquired; in a group of their own the status and the shutdown go on.
  playback_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  // The recorded inputs keep a history as deep as the generic recordings and
  // are taken in a group of their own: neither a late executor turn nor the
  // topic scan or a status report may overwrite a request before it is
  // queued. Mutually exclusive, so that their order is kept.
  record_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  const auto record_qos = recorded_input_qos(static_cast<size_t>(subscription_qos_depth_));
  rclcpp::SubscriptionOptions record_options;
  record_options.callback_group = record_group_;

  input_subscription_ = create_subscription<IKRequest>(
    input_topic_, record_qos,
    [this](std::shared_ptr<IKRequest> m, const rclcpp::MessageInfo & info) {
      // Gaps are counted before the sample is handled, as the missing samples came before it.
      count_missed(ik_request_gaps_, info);
      ik_request_callback(std::move(m));
    },
    record_options);
  replay_request_publisher_ = create_publisher<IKRequest>(mink_request_topic_, stream_qos());
  // What the multiplexer forwards for its replay source in either of its
  // modes: the request under the selection this node holds.
  replay_envelope_publisher_ =
    create_publisher<IKInputEnvelope>(mink_request_topic_ + "/envelope", stream_qos());
  hand_left_subscription_ = create_subscription<JointState>(
    hand_left_topic_, record_qos,
    [this](std::shared_ptr<JointState> m, const rclcpp::MessageInfo & info) {
      count_missed(hand_left_gaps_, info);
      hand_left_callback(std::move(m));
    },
    record_options);
  hand_right_subscription_ = create_subscription<JointState>(
    hand_right_topic_, record_qos,
    [this](std::shared_ptr<JointState> m, const rclcpp::MessageInfo & info) {
      count_missed(hand_right_gaps_, info);
      hand_right_callback(std::move(m));
    },
    record_options);
  // These are the topics the hand subscriptions above listen to, so samples published in playback
  // also come back to this node's own hand callbacks.
  hand_left_publisher_ = create_publisher<JointState>(hand_left_topic_, stream_qos());
  hand_right_publisher_ = create_publisher<JointState>(hand_right_topic_, stream_qos());
  gripper_left_publisher_ = create_publisher<Float32>(gripper_left_topic_, tool_qos());
  gripper_right_publisher_ = create_publisher<Float32>(gripper_right_topic_, tool_qos());
  mux_session_client_ = create_client<JsonCommand>(
    joint_cmd_mux_service_ + "/session", rmw_qos_profile_services_default, mux_group_);
  rclcpp::SubscriptionOptions mux_options;
  mux_options.callback_group = mux_group_;
  selection_subscription_ = create_subscription<std_msgs::msg::String>(
    "info/ik_request_mux/selection", latched_qos(),
    [this](const std_msgs::msg::String & m) { selection_callback(m); }, mux_options);
  camera_client_ =
    create_client<VideoCapture>(camera_service_, rmw_qos_profile_services_default, camera_group_);
  create_services();
  status_publisher_ = create_publisher<std_msgs::msg::String>(
    "info/dorvo_replay/status", rclcpp::QoS(rclcpp::KeepLast(10)));

  // The three timers of this node name no group and so share the node's default, mutually
  // exclusive one: they never overlap, but a slow one delays the others. The timer made by
  // spin_with_shutdown() joins them there, so shutdown_step() does not run beside camera_timer_.
  status_timer_ = create_wall_timer(std::chrono::milliseconds(500), [this] { publish_status(); });
  topic_scan_timer_ = create_wall_timer(
    std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(topic_scan_interval_sec_)),
    [this] { refresh_recording_topics(); });
  // Unlike the callbacks, which wait for the executor to spin, this thread runs at once. Whatever
  // writer_loop() uses must be set up before this line.
  writer_thread_ = std::thread([this] { writer_loop(); });
  camera_timer_ =
    create_wall_timer(std::chrono::milliseconds(100), [this] { compensate_camera(); });

  RCLCPP_INFO(
    get_logger(),
    "dorvo_replay ready: record_input=%s, mink_request=%s, record_dir=%s, record_topics=%zu, "
    "camera=%s",
    input_topic_.c_str(), mink_request_topic_.c_str(), record_dir_.c_str(), allowed_topics_.size(),
    record_camera_ ? camera_service_.c_str() : "disabled");
  RCLCPP_INFO(
    get_logger(),
    "[control_trace] event=mux_client_ready caller_node=%s service=%s auto_switch=%s "
    "playback_source=%d idle_source=%d",
    get_fully_qualified_name(), mux_session_client_->get_service_name(),
    auto_switch_joint_cmd_source_ ? "true" : "false", replay_joint_cmd_source_,
    idle_joint_cmd_source_);
}

// Joins the threads if the cooperative shutdown did not; destroying a std::thread that is still
// joinable would terminate the process.
DorvoReplayNode::~DorvoReplayNode()
{
  shutdown_node();
}

void DorvoReplayNode::count_missed(
  hesk::PublicationGapCounter & gaps, const rclcpp::MessageInfo & info)
{
  // Every message goes through the counter, recorded or not, so that a
  // session starts from the publisher's last number, not from a stale one.
  const uint64_t missed = gaps.missed_before(info);
  // A loss counts only while recording. It then weighs on the exit code: if 3 samples were missed
  // and dropped_messages_ is still not zero at the end, shutdown_step() reports failure.
  if (missed != 0 && recording_) { dropped_messages_ += missed; }
}

std::string DorvoReplayNode::resolve_node_topic(const std::string & name) const
{
  return resolve_topic(name, get_namespace());
}

// The order matters: playback ends first, then the recording, and the writer thread last, because
// the recording's remaining messages need that thread to be written.
void DorvoReplayNode::shutdown_node()
{
  // The exchange lets exactly one caller do the work; a later or concurrent call returns at once
  // without waiting for it. Setting the flag also makes load_bag_entries_off_thread() cancel a
  // load in progress.
  if (node_stopped_.exchange(true)) { return; }
  {
    // Held across the join, so the playback thread must never wait for state_mutex_, or both would
    // block for good. playback_mutex_ is let go before the join for the same reason.
    std::lock_guard<std::mutex> state(state_mutex_);
    {
      std::lock_guard<std::mutex> playback(playback_mutex_);
      playback_stop_requested_ = true;
    }
    if (playback_thread_.joinable()) { playback_thread_.join(); }
  }
  shutdown_recording();
  {
    // The flag is set under the mutex so that the writer cannot miss the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    writer_stop_ = true;
  }
  queue_cv_.notify_all();
  if (writer_thread_.joinable()) { writer_thread_.join(); }
}

// The first call does the blocking stop work; later calls only see whether the camera has settled.
// A result of {false, false} keeps the spin loop going for another step, and any other result ends
// it.
hesk::ShutdownProgress DorvoReplayNode::shutdown_step()
{
  if (!shutdown_started_) {
    shutdown_started_ = true;
    shutdown_node();
    // The grace for a pending camera call runs from when the call is left
    // pending, which is after the (blocking) stop work above.
    shutdown_deadline_ = steady_now_ns() + static_cast<int64_t>(camera_service_timeout_sec_ * 1e9);
  }
  // Must run before state_mutex_ is taken here, since it try-locks that same non-recursive mutex
  // itself. It may replace a late start by a pending stop call, which does not extend the
  // deadline.
  compensate_camera();
  std::lock_guard<std::mutex> state(state_mutex_);
  if (camera_pending_.valid()) {
    // With a timeout of 1.0 s the deadline lies 1,000,000,000 ns after the stop work, which leaves
    // about ten steps of 100 ms before the camera is given up.
    if (steady_now_ns() < shutdown_deadline_) { return {false, false}; }
    RCLCPP_ERROR(get_logger(), "%s", texts::kShutdownIncomplete);
    return {false, true};
  }
  // Nothing is pending any more, yet a camera still marked as recording or unresolved, a write
  // error or a lost message means the session is not whole, so the program exits with 1.
  if (camera_recording_ || camera_unresolved_ || write_errors_ != 0 || dropped_messages_ != 0) {
    RCLCPP_ERROR(get_logger(), "%s", texts::kShutdownIncomplete);
    return {false, true};
  }
  return {true, true};
}

}  // namespace dorvo_replay
