// Construction of the planner node and the input callbacks that feed its
// state: robot profile, multiplexer selection, planner authority, feedback.
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "planner_joint_node.hpp"
#include "planner_joint_parameters.hpp"
#include "planner_status.hpp"
#include "planner_texts.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_qp_controller/planner_grant.hpp"

namespace waypace
{

using nlohmann::json;

// Everything but the session client sits in the node's default group, which is mutually exclusive.
// The callbacks and step() therefore share state without locks even with several executor threads,
// and while a handler waits for a reply, no other callback of that group runs.
PlannerJointNode::PlannerJointNode() : rclcpp::Node("planner_joint_node")
{
  try {
    robot_profile_ = planner_joint_parameters().declare<std::string>(*this, "robot_profile");
  } catch (const rclcpp::exceptions::UninitializedStaticallyTypedParameterException &) {
    // Unset says what an empty value says.
  }
  // One check covers an unset and an empty profile, and it throws before any topic or service is
  // created.
  if (robot_profile_.empty()) { throw std::invalid_argument(texts::kRobotProfileRequired); }

  // State topics replay their last message, so a profile, selection or grant published before this
  // node started still arrives.
  const auto state = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
  const auto stream = rclcpp::QoS(rclcpp::KeepLast(1)).best_effort().durability_volatile();

  // The session client alone is reentrant: its replies are taken by another
  // executor thread while a handler of the default group waits in call().
  client_group_ = create_callback_group(rclcpp::CallbackGroupType::Reentrant, true);
  session_client_ = create_client<JsonCommand>(
    "control/planner/session", rmw_qos_profile_services_default, client_group_);
  profile_sub_ = create_subscription<std_msgs::msg::String>(
    "info/robot_profile", state, [this](const std_msgs::msg::String & m) { profile_callback(m); });
  selection_sub_ = create_subscription<std_msgs::msg::String>(
    "info/joint_cmd_mux/selection", state,
    [this](const std_msgs::msg::String & m) { selection_callback(m); });
  status_pub_ = create_publisher<std_msgs::msg::String>("info/go_home_status", state);
  authority_sub_ = create_subscription<std_msgs::msg::String>(
    "info/planner_authority", state,
    [this](const std_msgs::msg::String & m) { authority_callback(m); });
  feedback_sub_ = create_subscription<Feedback>(
    "info/joint_feedback", stream, [this](const Feedback & m) { latest_feedback_ = m; });
  batch_pub_ = create_publisher<Envelope>("control/plan/joint_batch", stream);
  movej_srv_ = create_service<MoveJ>(
    "control/movej",
    [this](const std::shared_ptr<MoveJ::Request> rq, std::shared_ptr<MoveJ::Response> rs) {
      // An exception leaving a service handler would escape the executor's spin, so it becomes a
      // refused reply; the reason goes to the log.
      try {
        movej_callback(*rq, *rs);
      } catch (const std::exception & e) {
        rs->success = false;
        RCLCPP_WARN(get_logger(), "MoveJ refused: %s", e.what());
      }
    });
  // This signature has no response argument, so rclcpp sends nothing on return. The answer must be
  // sent through the service with this header, or the caller keeps waiting.
  go_home_srv_ = create_service<Trigger>(
    "control/go_home", [this](
                         const std::shared_ptr<rmw_request_id_t> header,
                         const std::shared_ptr<Trigger::Request>) { go_home_callback(header); });
  cancel_srv_ = create_service<Trigger>(
    "control/planner/cancel",
    [this](const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> rs) {
      try {
        cancel_callback(*rs);
      } catch (const std::exception & e) {
        rs->success = false;
        // The exception text may hold arbitrary bytes, so it is made valid UTF-8 before it goes
        // into the reply.
        rs->message = tobrin_qp_controller::valid_utf8_text(e.what());
      }
    });
  timer_ = create_wall_timer(std::chrono::milliseconds(2), [this] { step(); });
}

// Unreadable text clears the profile and stops the motion; a readable one replaces the profile and
// leaves active_ alone.
void PlannerJointNode::profile_callback(const std_msgs::msg::String & message)
{
  try {
    profile_json_ = tobrin_qp_controller::parse_network_json(message.data);
  } catch (const std::exception &) {
    profile_json_ = nullptr;
    active_ = false;
  }
}

// Epoch, revision and source together identify a selection. A change in one of them, such as
// revision 4 to 5, stops streaming and records the time; a repeat of the same message does
// neither. All fields are read into locals first, so a bad field cannot leave a half-updated
// selection.
void PlannerJointNode::selection_callback(const std_msgs::msg::String & message)
{
  try {
    // Integers only as JSON integers of the target's range: a float, a
    // boolean or a string is refused, as the multiplexer itself reads them.
    const json selection = tobrin_qp_controller::parse_network_json(message.data);
    const json & epoch_value = selection.at("epoch");
    if (!epoch_value.is_string()) { throw std::invalid_argument("epoch is not a string"); }
    const std::string epoch = epoch_value.get<std::string>();
    const std::uint64_t revision = tobrin_qp_controller::strict_uint64(selection.at("revision"));
    const std::int64_t wide_source = tobrin_qp_controller::strict_int64(selection.at("source"));
    // Checked before narrowing, because 4294967297 would otherwise turn into source 1.
    if (
      wide_source < std::numeric_limits<std::int32_t>::min() ||
      wide_source > std::numeric_limits<std::int32_t>::max()) {
      throw std::out_of_range("source out of range");
    }
    const auto source = static_cast<std::int32_t>(wide_source);
    // An empty stored epoch means no valid selection is held, so the next readable one counts as a
    // change even if its other fields match.
    if (
      selection_epoch_.empty() || epoch != selection_epoch_ || revision != selection_revision_ ||
      source != selection_source_) {
      active_ = false;
      selection_changed_ns_ = now_ns();
    }
    selection_epoch_ = epoch;
    selection_revision_ = revision;
    selection_source_ = source;
  } catch (const std::exception &) {
    selection_epoch_.clear();
    selection_revision_ = 0;
    selection_source_ = -1;
    active_ = false;
  }
}

// Lets the multiplexer's grant update or end the held motion, but never start one. Text that
// cannot be parsed stops streaming even when no session is held.
void PlannerJointNode::authority_callback(const std_msgs::msg::String & message)
{
  try {
    const json grant = tobrin_qp_controller::parse_network_json(message.data);
    if (!session_exists()) { return; }
    const auto named = tobrin_qp_controller::read_planner_grant_header(grant);
    const auto held = tobrin_qp_controller::read_planner_grant_header(session_json_);
    // A grant for another epoch, revision or motion is ignored, so a late message about an earlier
    // motion cannot stop the present one.
    if (
      named.epoch != held.epoch || named.revision != held.revision ||
      named.motion_id != held.motion_id) {
      return;
    }
    const bool grant_active = named.active;
    // A grant that is still open never restarts streaming.
    if (grant_active && !active_) { return; }
    if (grant_active) {
      // An update of the running motion that cannot be streamed ends it
      // here, instead of throwing out of the next tick.
      const std::string problem = grant_problem(grant);
      if (!problem.empty()) {
        // Streaming stops before the cancel goes out, and the cancel names the held session, since
        // the refused grant is never stored.
        active_ = false;
        cancel_unstreamed(session_json_, problem);
        reject(problem);
        return;
      }
    } else {
      active_ = false;
    }
    // Reached by a usable update and by a closing grant alike, so the published status also shows
    // the end of a motion.
    session_json_ = grant;
    publish_status(session_json_);
  } catch (const std::exception &) {
    active_ = false;
  }
}

std::int64_t PlannerJointNode::latest_feedback_stamp_ns() const
{
  // Zero stands for no feedback received yet and must not be read as a real stamp.
  if (!latest_feedback_) { return 0; }
  return feedback_stamp_ns(
    latest_feedback_->header.stamp.sec, latest_feedback_->header.stamp.nanosec);
}

// A finished session still counts as existing, because authority_callback stores the closing grant
// instead of clearing it; active_ tells whether motion is streaming.
bool PlannerJointNode::session_exists() const
{
  return !empty_json(session_json_);
}

}  // namespace waypace
