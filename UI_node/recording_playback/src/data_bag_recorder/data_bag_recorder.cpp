// Construction, the command protocol, the status and the shutdown of the bag
// recorder.
#include "recording_playback/data_bag_recorder.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "data_bag_recorder_parameters.hpp"
#include "recording_playback/topic_names.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"

namespace recording_playback
{

namespace
{

// Both names are joined onto the session folder: ".." would leave it, "" would be the folder
// itself, and "a/b" would need a level that is not created.
bool plain_component(const std::string & name)
{
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string dump(const nlohmann::json & value)
{
  // Replacement instead of an exception for invalid UTF-8 (paths, errors).
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Checks the parameters and throws on a bad combination before any timer or service exists, then
// expands the allowed topics into the full names that subscriptions are matched against.
DataBagRecorder::DataBagRecorder(const rclcpp::NodeOptions & options)
: rclcpp::Node("data_bag_recorder", options)
{
  const auto & parameters = data_bag_recorder_parameters();
  const auto allowed = parameters.declare<std::vector<std::string>>(*this, "allowed_topics");
  const auto globals = parameters.declare<std::vector<std::string>>(*this, "global_topics");
  ros_namespace_ = parameters.declare<std::string>(*this, "ros_namespace");
  storage_root_ = parameters.declare<std::string>(*this, "record_bags_storage_dir");
  // The parameter wins over the environment. An unset and an empty BAG_STORAGE_ROOT both leave the
  // root empty, which the check below refuses.
  if (storage_root_.empty()) {
    const char * env = std::getenv("BAG_STORAGE_ROOT");
    if (env && *env) { storage_root_ = std::string(env) + "/recorded_bags"; }
  }
  storage_id_ = parameters.declare<std::string>(*this, "storage_id");
  bag_data_dir_name_ = parameters.declare<std::string>(*this, "bag_data_dir_name");
  video_dir_name_ = parameters.declare<std::string>(*this, "video_dir_name");
  video_file_name_ = parameters.declare<std::string>(*this, "video_file_name");
  default_record_camera_ = parameters.declare<bool>(*this, "record_camera");
  default_camera_required_ = parameters.declare<bool>(*this, "camera_required");
  const int64_t depth = parameters.declare<int64_t>(*this, "subscription_qos_depth");
  parameters.declare(*this, "write_queue_warn_threshold");
  const int64_t queue_limit = parameters.declare<int64_t>(*this, "write_queue_limit");
  session_record_camera_ = default_record_camera_;
  session_camera_required_ = default_camera_required_;

  if (storage_root_.empty() || !std::filesystem::path(storage_root_).has_root_directory()) {
    throw std::invalid_argument(
      "Set host-resolved BAG_STORAGE_ROOT or an absolute record_bags_storage_dir");
  }
  if (default_camera_required_ && !default_record_camera_) {
    throw std::invalid_argument("CAMERA_REQUIRED");
  }
  if (!plain_component(bag_data_dir_name_) || !plain_component(video_dir_name_)) {
    throw std::invalid_argument("RECORD_LAYOUT_INVALID");
  }
  // stop_recording() checks the finished bag as MCAP, so another storage format is refused here
  // instead of failing at each stop.
  if (storage_id_ != "mcap") {
    throw std::invalid_argument("data_bag_recorder requires storage_id=mcap");
  }
  if (depth < 1) {
    throw std::invalid_argument("subscription_qos_depth must be greater than zero");
  }
  // The depth is cut to INT32_MAX to fit its field. A queue limit of 0 or less becomes 1, because
  // with 0 the callback would refuse every message.
  subscription_qos_depth_ = static_cast<int32_t>(std::min<int64_t>(depth, INT32_MAX));
  write_queue_limit_ = static_cast<size_t>(std::max<int64_t>(1, queue_limit));

  for (const auto & g : globals) { global_topic_set_.insert(normalize_absolute_topic(g)); }
  // The root namespace reads "/", which would turn "/joint_states" into "//joint_states", so it is
  // emptied. With ros_namespace "yx", a node in "/r1" allows "/r1/joint_states" and
  // "/yx/joint_states", a node in the root allows "/joint_states" and "/yx/joint_states", and a
  // global topic is allowed only bare.
  std::string ns = get_namespace();
  if (ns == "/") { ns.clear(); }
  const std::string rosns = namespace_prefix(ros_namespace_);
  for (const auto & a : allowed) {
    const std::string t = normalize_absolute_topic(a);
    if (global_topic_set_.count(t)) {
      allowed_topic_set_.insert(t);
      continue;
    }
    if (!ns.empty()) {
      allowed_topic_set_.insert(ns + t);
      if (!rosns.empty()) { allowed_topic_set_.insert("/" + rosns + t); }
      continue;
    }
    // In the root namespace the programs publish their topics bare: record
    // those as well as the ros_namespace form.
    allowed_topic_set_.insert(t);
    if (!rosns.empty()) { allowed_topic_set_.insert("/" + rosns + t); }
  }

  // The client needs its own group. The timers and the control service share the node's default,
  // mutually exclusive group, and one of them may be blocked in request_video(); in that group the
  // answer could not be handled and every request would time out.
  camera_callback_group_ = create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  video_client_ = create_client<VideoCapture>(
    "/recorder/set_recording", rclcpp::ServicesQoS(), camera_callback_group_);
  status_publisher_ = create_publisher<std_msgs::msg::Int32>("recorder/status", rclcpp::QoS(10));
  status_timer_ = create_wall_timer(std::chrono::seconds(1), [this] { publish_status(); });
  // Picks up topics that appear only after the start, within about a second; the call returns at
  // once while nothing is recorded.
  subscription_timer_ =
    create_wall_timer(std::chrono::seconds(1), [this] { ensure_recording_subscriptions(); });
  camera_timer_ =
    create_wall_timer(std::chrono::milliseconds(100), [this] { compensate_camera(); });
  control_service_ = create_service<tobrin_msgs::srv::JsonCommand>(
    "recorder/control", [this](
                          const tobrin_msgs::srv::JsonCommand::Request::SharedPtr request,
                          tobrin_msgs::srv::JsonCommand::Response::SharedPtr response) {
      control_callback(request, response);
    });
  RCLCPP_INFO(
    get_logger(),
    "Bag recorder ready on service recorder/control; no data subscriptions until a start; storage "
    "root %s",
    storage_root_.c_str());
}

// The order matters: the writer thread uses writer_, so it is joined before the writer is reset,
// and the lease goes last. An exception from the stop is caught because it must not leave a
// destructor.
DataBagRecorder::~DataBagRecorder()
{
  try {
    if (recording_) { stop_recording(); }
  } catch (const std::exception & e) {
    RCLCPP_ERROR(get_logger(), "Stopping the recording at destruction failed: %s", e.what());
  }
  finish_writer_thread();
  writer_.reset();
  lease_.release();
}

void DataBagRecorder::publish_status()
{
  std_msgs::msg::Int32 m;
  m.data = recording_ ? 1 : 0;
  status_publisher_->publish(m);
}

// Turns every std::exception from a command into an error reply, so a bad request does not end the
// node. An empty request counts as {} and is answered as an unknown command.
void DataBagRecorder::control_callback(
  const tobrin_msgs::srv::JsonCommand::Request::SharedPtr request,
  tobrin_msgs::srv::JsonCommand::Response::SharedPtr response)
{
  try {
    const json command =
      request->command_json.empty() ? json::object()
                                    : tobrin_qp_controller::parse_network_json(request->command_json);
    const json reply = handle_command(command);
    response->result_json = dump(reply);
    const auto status = reply.find("status");
    const auto error = reply.find("error_message");
    // Only the status "error" makes the call fail; "already recording or no node" is returned with
    // success true.
    response->success = !(status != reply.end() && status->is_string() && *status == "error");
    response->message = error != reply.end() && error->is_string() ? error->get<std::string>() : "";
  } catch (const std::exception & e) {
    // A failed start may already hold the lease. It is given back here unless a recording runs or
    // the camera is unresolved, since both still need it.
    if (!recording_ && !camera_pending() && !camera_quarantined_) { lease_.release(); }
    response->success = false;
    response->message = e.what();
    response->result_json = dump(json{{"error_message", e.what()}, {"status", "error"}});
    RCLCPP_ERROR(get_logger(), "Recorder control service failed: %s", e.what());
  }
}

// "action" is preferred over "command" when both are strings. Input that is not an object leaves
// the name empty and falls through to the unknown-command reply. Failures are thrown and become
// the reply in control_callback().
DataBagRecorder::json DataBagRecorder::handle_command(const json & command)
{
  std::string name;
  if (command.is_object()) {
    const auto action = command.find("action");
    const auto cmd = command.find("command");
    if (action != command.end() && action->is_string()) {
      name = action->get<std::string>();
    } else if (cmd != command.end() && cmd->is_string()) {
      name = cmd->get<std::string>();
    }
  }
  if (name == "get_topics") { return {{"topics", available_topics()}}; }
  if (name == "start") {
    if (recording_) { return {{"status", "already recording or no node"}}; }
    // There is room for one late answer only, and a new session could overwrite it, so a start
    // waits until the earlier camera request is settled.
    if (camera_pending() || camera_quarantined_) {
      throw std::runtime_error("CAMERA_TRANSACTION_UNRESOLVED: " + camera_error_);
    }
    for (const char * key : {"record_camera", "camera_required"}) {
      const auto it = command.find(key);
      if (it != command.end() && !it->is_boolean()) {
        throw std::runtime_error("CAMERA_POLICY_MUST_BE_BOOLEAN");
      }
    }
    session_record_camera_ = command.contains("record_camera")
                               ? command.at("record_camera").get<bool>()
                               : default_record_camera_;
    session_camera_required_ = command.contains("camera_required")
                                 ? command.at("camera_required").get<bool>()
                                 : default_camera_required_;
    // Checked again because a request may override just one of the two values: {"record_camera":
    // false} with a default of camera_required true is refused here.
    if (session_camera_required_ && !session_record_camera_) {
      throw std::runtime_error("CAMERA_REQUIRED");
    }
    camera_error_.clear();
    const auto topics = command.find("topics");
    // Anything but an array is passed on as null, which start_recording() takes as all allowed
    // topics, just like an empty array.
    start_recording(topics != command.end() && topics->is_array() ? *topics : json());
    return {{"status", "started"}};
  }
  if (name == "stop") {
    if (recording_) {
      stop_recording();
      std::string error;
      {
        std::lock_guard<std::mutex> lock(write_mutex_);
        error = storage_error_;
      }
      // By now the recording has ended, so this error reports on the finished session. A second
      // stop would not repeat it but takes the idle path below.
      if (!error.empty()) { throw std::runtime_error(error); }
      return {
        {"status", "stopped"},
        {"camera_error", camera_error_},
        {"camera_pending", camera_pending()},
        {"camera_quarantined", camera_quarantined_}};
    }
    if (camera_pending()) { throw std::runtime_error("CAMERA_COMPENSATION_PENDING"); }
    // A stop while idle is the manual way out of quarantine. The camera is asked to stop once
    // more; if that throws, the lines after it are skipped and both the quarantine and the lease
    // stay.
    if (camera_quarantined_) {
      request_video(false, "");
      camera_recording_ = false;
      camera_quarantined_ = false;
      lease_.release();
    }
    return {{"status", "not recording or no node"}};
  }
  if (name == "status") { return record_status(); }
  if (name == "storage_status") {
    // The writer thread sets storage_error_ too, so it is read under the lock.
    std::lock_guard<std::mutex> lock(write_mutex_);
    return {{"has_error", !storage_error_.empty()}, {"error_message", storage_error_}};
  }
  if (name == "clear_storage_error") {
    // Clearing the text would not settle the camera, so an unresolved camera has to be dealt with
    // first.
    if (camera_pending() || camera_quarantined_) {
      throw std::runtime_error("CAMERA_TRANSACTION_UNRESOLVED");
    }
    std::lock_guard<std::mutex> lock(write_mutex_);
    storage_error_.clear();
    return {{"status", "cleared"}};
  }
  return {{"status", "error"}, {"error_message", "未知录制命令: " + name}};
}

// An empty "topics" list stands for all allowed topics, but also for a selection in which no name
// was allowed; "subscribed_topics" shows what is really being received.
DataBagRecorder::json DataBagRecorder::record_status() const
{
  json topics = json::array();
  if (!record_all_topics_) {
    for (const auto & t : selected_topics_) { topics.push_back(t); }
  }
  json subscribed = json::array();
  for (const auto & entry : recording_subscriptions_) { subscribed.push_back(entry.first); }
  return {
    {"is_recording", recording_},
    {"camera_recording", camera_recording_},
    {"camera_pending", camera_pending()},
    {"camera_quarantined", camera_quarantined_},
    {"camera_error", camera_error_},
    {"written_messages", written_messages_.load()},
    {"write_errors", write_errors_.load()},
    // Messages lost before they reached the writer: refused by its full
    // queue, or never received (gaps in the publishers' sequence numbers).
    {"dropped_messages", lost_messages()},
    {"bag_path", bag_path_},
    {"topics", topics},
    {"subscribed_topics", subscribed}};
}

// Lists the allowed topics that are in the ROS graph right now. A topic with several types is
// shown with the first, the one a subscription would use too.
DataBagRecorder::json DataBagRecorder::available_topics() const
{
  json list = json::array();
  for (const auto & [topic, types] : get_topic_names_and_types()) {
    if (types.empty() || !allowed_topic_set_.count(topic)) { continue; }
    list.push_back({{"name", topic}, {"type", types.front()}});
  }
  return list;
}

// Meant to be called repeatedly. The first call stops the recording, later ones only poll the
// camera: {false, false} while an answer may still come, {true, true} when nothing failed or was
// lost, {false, true} otherwise.
hesk::ShutdownProgress DataBagRecorder::shutdown_step()
{
  const auto steady_now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
  };
  if (!shutdown_started_) {
    shutdown_started_ = true;
    if (recording_) {
      stop_recording();
    } else {
      destroy_recording_subscriptions();
    }
    // The grace counts from after the first step's own (possibly blocking)
    // camera request.
    shutdown_started_ns_ = steady_now();
  }
  compensate_camera();
  if (camera_pending()) {
    // The grace runs from the later of the two stamps. With the shutdown stamped at 100 s and an
    // answer pending since 98 s it ends at 110 s; if a compensating stop then times out at 105 s,
    // it moves to 115 s.
    const int64_t since = std::max(shutdown_started_ns_, pending_camera_since_ns_);
    if (steady_now() < since + 10'000'000'000) { return {false, false}; }
  } else if (
    !camera_recording_ && !camera_quarantined_ && write_errors_ == 0 && lost_messages() == 0) {
    return {true, true};
  }
  RCLCPP_ERROR(get_logger(), "Shutdown incomplete: Camera transaction or bag finalization failed");
  return {false, true};
}

}  // namespace recording_playback
