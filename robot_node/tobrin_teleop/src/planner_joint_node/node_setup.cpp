// Construction of the planner node and the input callbacks that feed its
// state: robot profile, multiplexer selection, planner authority, feedback.
#include <stdexcept>

#include "planner_joint_node.hpp"
#include "planner_status.hpp"
#include "planner_texts.hpp"

namespace
{
// Read at start only: a change at run time would not be taken, so a set is refused.
const auto kReadOnly = rcl_interfaces::msg::ParameterDescriptor().set__read_only(true);
}  // namespace

namespace waypace
{

using nlohmann::json;

PlannerJointNode::PlannerJointNode() : rclcpp::Node("planner_joint_node")
{
  robot_profile_ = declare_parameter<std::string>("robot_profile", "", kReadOnly);
  if (robot_profile_.empty()) { throw std::invalid_argument(texts::kRobotProfileRequired); }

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
      movej_callback(*rq, *rs);
    });
  go_home_srv_ = create_service<Trigger>(
    "control/go_home", [this](
                         const std::shared_ptr<rmw_request_id_t> header,
                         const std::shared_ptr<Trigger::Request>) { go_home_callback(header); });
  cancel_srv_ = create_service<Trigger>(
    "control/planner/cancel",
    [this](const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> rs) {
      cancel_callback(*rs);
    });
  timer_ = create_wall_timer(std::chrono::milliseconds(2), [this] { step(); });
}

void PlannerJointNode::profile_callback(const std_msgs::msg::String & message)
{
  try {
    profile_json_ = json::parse(message.data);
  } catch (const std::exception &) {
    profile_json_ = nullptr;
    active_ = false;
  }
}

void PlannerJointNode::selection_callback(const std_msgs::msg::String & message)
{
  try {
    const json selection = json::parse(message.data);
    const auto epoch = selection.at("epoch").get<std::string>();
    const auto revision = selection.at("revision").get<std::uint64_t>();
    const auto source = selection.at("source").get<std::int32_t>();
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

void PlannerJointNode::authority_callback(const std_msgs::msg::String & message)
{
  try {
    const json grant = json::parse(message.data);
    if (!session_exists()) { return; }
    for (const char * key : {"epoch", "revision", "motion_id"}) {
      if (grant.at(key) != session_json_.at(key)) { return; }
    }
    const bool grant_active = grant.at("active").get<bool>();
    // A grant that is still open never restarts streaming.
    if (grant_active && !active_) { return; }
    if (grant_active) {
      // An update of the running motion that cannot be streamed ends it
      // here, instead of throwing out of the next tick.
      const std::string problem = grant_problem(grant);
      if (!problem.empty()) {
        active_ = false;
        cancel_unstreamed(session_json_, problem);
        reject(problem);
        return;
      }
    } else {
      active_ = false;
    }
    session_json_ = grant;
    publish_status(session_json_);
  } catch (const std::exception &) {
    active_ = false;
  }
}

std::int64_t PlannerJointNode::latest_feedback_stamp_ns() const
{
  if (!latest_feedback_) { return 0; }
  return feedback_stamp_ns(
    latest_feedback_->header.stamp.sec, latest_feedback_->header.stamp.nanosec);
}

bool PlannerJointNode::session_exists() const
{
  return !empty_json(session_json_);
}

}  // namespace waypace
