// The playback command: one JSON object, served on the playback/control
// service (with a reply) and the control/playback_control topic.
#include "recording_playback/bag_playback_node.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "recording_playback/json_text.hpp"

namespace recording_playback
{

namespace
{

using Json = nlohmann::json;

// Sent as recovery_action in the stop report while the node is quarantined.
const char * kRecoveryText =
  "retry_stop; if ownership changed or ACK remains unavailable, safely restart Replay module "
  "before Load/Play";
const char * kDrainingText =
  "Previous mux transition is still draining; retry play after it completes";

// First string among top-level key1, params key1, top-level key2, params key2.
std::string string_argument(
  const Json & command, const Json & params, const char * key1, const char * key2)
{
  // The key decides before the place does: for {"path": "a", "params": {"bag_path": "b"}} the keys
  // "bag_path" and "path" yield "b", because both places are searched for "bag_path" first. Values
  // that are not strings are passed over.
  for (const char * key : {key1, key2}) {
    for (const Json * doc : {&command, &params}) {
      if (!doc->is_object()) { continue; }
      const auto it = doc->find(key);
      if (it != doc->end() && it->is_string()) { return it->get<std::string>(); }
    }
  }
  return "";
}

// Searches in the same order as string_argument. Numeric text such as "2.0" is not a number here
// and is passed over, so the fallback applies; key2 may be null when a command has only one key.
double number_argument(
  const Json & command, const Json & params, const char * key1, const char * key2, double fallback)
{
  for (const char * key : {key1, key2}) {
    if (key == nullptr) { continue; }
    for (const Json * doc : {&command, &params}) {
      if (!doc->is_object()) { continue; }
      const auto it = doc->find(key);
      if (it != doc->end() && it->is_number()) { return it->get<double>(); }
    }
  }
  return fallback;
}

// The top-level value when present, else the params value, else the
// default; a present value that is not a string throws the library's error.
std::string declared_text(
  const Json & command, const Json & params, const char * key, const std::string & fallback)
{
  std::string value = fallback;
  // The params value is converted first, so a wrong type there throws even if the top-level value
  // is valid. The callbacks turn that exception into an error reply or a log line.
  if (params.is_object() && params.contains(key)) { value = params.at(key).get<std::string>(); }
  if (command.is_object() && command.contains(key)) { value = command.at(key).get<std::string>(); }
  return value;
}

// Whether "bag_path" or "path" is present but holds no string.
bool path_given_as_non_text(const Json & command, const Json & params)
{
  // Used only after a load has failed with an empty path, to tell a path of the wrong type from
  // one that was left out.
  for (const char * key : {"bag_path", "path"}) {
    for (const Json * doc : {&command, &params}) {
      if (!doc->is_object()) { continue; }
      const auto it = doc->find(key);
      if (it != doc->end() && !it->is_string()) { return true; }
    }
  }
  return false;
}

// The service callback recognizes a failure by the status "error" alone, so a failed command must
// answer through this shape.
Json error_reply(const std::string & message)
{
  return Json{{"status", "error"}, {"error_message", message}};
}

}  // namespace

// Separates the local stop from the downstream one: the status is "stopped" even while a
// revocation is still pending. A client that needs the sources to be released must look at
// downstream_revoked.
Json BagPlaybackNode::stop_report() const
{
  return Json{
    {"status", "stopped"},
    {"local_stopped", true},
    {"downstream_revoked",
     !revoke_pending() && !revoke_failed() && !joint_grant_ && !quarantined_},
    {"revocation_state", revocation_state()},
    {"revocation_results", revocation_results()},
    {"recovery_action", quarantined_ ? kRecoveryText : "none"},
    {"quarantined", quarantined_},
    {"error_message", last_error_}};
}

// Runs one command for both the service and the topic and returns its reply as JSON. Exceptions
// from argument parsing are left to the two callbacks.
Json BagPlaybackNode::handle_command(const Json & command)
{
  Json params = Json::object();
  std::string name;
  if (command.is_object()) {
    const auto p = command.find("params");
    if (p != command.end() && p->is_object()) { params = *p; }
    const auto t = command.find("type");
    const auto c = command.find("command");
    // "type" wins over "command" when both hold strings. A command that is no object, or has
    // neither, keeps an empty name and ends as an unknown command.
    if (t != command.end() && t->is_string()) {
      name = t->get<std::string>();
    } else if (c != command.end() && c->is_string()) {
      name = c->get<std::string>();
    }
  }
  // Stopping must still work during shutdown, while commands that could start or move playback are
  // refused.
  if (hesk::shutdown_requested.load() && name != "stop" && name != "status") {
    return error_reply("PLAYBACK_SHUTTING_DOWN");
  }
  // The state the playback is in or on its way to: an accepted play that is
  // still selecting sources or moving to the bag's start goes on to play by
  // itself, so it answers "playing"; only a pause makes it "paused".
  const auto playing_reply = [this]() {
    return Json{{"status", playing_ && !paused_ ? "playing" : "paused"}};
  };

  if (name == "load") {
    const std::string path = string_argument(command, params, "bag_path", "path");
    const std::string format = declared_text(command, params, "format", "auto");
    const std::string profile = declared_text(command, params, "recorded_profile_id", "");
    // True means only that the read has started; problems inside the bag show up later in
    // finish_load. False means the request was refused at once and a previously loaded bag is
    // still in place.
    if (load_bag(path, format, profile)) {
      // The reading runs off the executor; the reply follows when it ends.
      return Json{{"status", "loading"}};
    }
    if (path.empty() && path_given_as_non_text(command, params)) {
      load_reason_ = "REPLAY_BAG_PATH_NOT_TEXT";
    }
    return error_reply(load_error_.empty() ? "failed to load bag" : load_error_);
  }
  if (name == "play") {
    if (messages_.empty()) { return error_reply("No bag file loaded"); }
    if (quarantined_) { return error_reply(last_error_); }
    // A revocation in progress or a held joint grant blocks play in any case. The mux transition,
    // pending request and restore count only when not playing, since a running playback goes
    // through such transitions itself.
    if (
      revoke_pending() || joint_grant_ ||
      (!playing_ && (transition_active_ || pending_mux_request_ || restore_pending_))) {
      return error_reply(kDrainingText);
    }
    play();
    // play() returns nothing, so playing_ tells whether it was accepted.
    return playing_ ? playing_reply() : error_reply(last_error_);
  }
  if (name == "pause") {
    // The same command pauses and resumes; the reply is built from the state after the toggle, so
    // the client learns which of the two happened.
    toggle_pause();
    return quarantined_ ? error_reply(last_error_) : playing_reply();
  }
  if (name == "stop") {
    stop();
    return stop_report();
  }
  if (name == "seek") {
    if (messages_.empty()) { return error_reply("No bag file loaded"); }
    // A missing or non-numeric time seeks to 0.0, the start of the bag. The reply repeats the
    // requested time.
    const double target = number_argument(command, params, "timestamp", "time", 0.0);
    seek(target);
    if (quarantined_) { return error_reply(last_error_); }
    return Json{{"status", "seeked"}, {"time", target}};
  }
  if (name == "set_rate") {
    const double rate = number_argument(command, params, "rate", nullptr, 1.0);
    set_playback_rate(rate);
    // Answers with the rate now in force rather than the requested one, so a client can see
    // whether its value was taken.
    return Json{{"status", "rate_set"}, {"rate", playback_rate_}};
  }
  RCLCPP_WARN(get_logger(), "Unknown playback command type: %s", name.c_str());
  return error_reply("Unknown playback command type: " + name);
}

// Takes the service handle and request header so that the answer can be sent later. Commands other
// than an accepted load are answered before this returns.
void BagPlaybackNode::control_service_callback(
  std::shared_ptr<rclcpp::Service<JsonCommand>> service, std::shared_ptr<rmw_request_id_t> header,
  std::shared_ptr<JsonCommand::Request> request)
{
  JsonCommand::Response response;
  try {
    const Json command =
      request->command_json.empty() ? Json::object() : tobrin_qp_controller::parse_network_json(request->command_json);
    const Json reply = handle_command(command);
    const std::string status = text_or(reply, "status");
    if (status == "loading") {
      // No response is sent here: the handle and header wait in load_replies_ until finish_load
      // answers them. Sending one now as well would answer the same request twice.
      load_replies_.emplace_back(std::move(service), std::move(header));
      return;
    }
    response.success = status != "error";
    response.message = text_or(reply, "error_message");
    response.result_json = compact_json(reply);
  } catch (const std::exception & e) {
    response.success = false;
    response.message = e.what();
    response.result_json = compact_json(error_reply(e.what()));
    RCLCPP_ERROR(get_logger(), "Playback control service failed: %s", e.what());
  }
  // Sending has its own try block, so a failed send is only logged and does not escape into the
  // executor.
  try {
    service->send_response(*header, response);
  } catch (const std::exception & e) {
    RCLCPP_ERROR(get_logger(), "Playback control reply failed: %s", e.what());
  }
}

// The reply is dropped because a topic has no return path. A load started here adds nothing to
// load_replies_, so its outcome reaches only the log and the node's load state.
void BagPlaybackNode::control_topic_callback(std::shared_ptr<const std_msgs::msg::String> message)
{
  try {
    handle_command(tobrin_qp_controller::parse_network_json(message->data));
  } catch (const std::exception & e) {
    RCLCPP_ERROR(get_logger(), "Error processing control command: %s", e.what());
  }
}

}  // namespace recording_playback
