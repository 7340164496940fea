// Planner sessions on the joint command multiplexer: the blocking session
// call, start and rejection, the deferred go-home answer, MoveJ and cancel.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "planner_joint_node.hpp"
#include "planner_status.hpp"
#include "planner_texts.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_qp_controller/finite_checks.hpp"
#include "tobrin_qp_controller/source_session.hpp"

namespace waypace
{

using nlohmann::json;

namespace
{

// The calling handler blocks for up to this long, so the reply has to be delivered on another
// thread; on the same one each call would time out.
constexpr auto kReplyWait = std::chrono::seconds(1);
// Requests whose reply never came are forgotten after this long.
constexpr auto kForgetUnanswered = std::chrono::seconds(30);
// One nanosecond short of a second: with the strict comparison below, a wait of exactly 1 s
// already counts as too long.
constexpr std::int64_t kHomeFeedbackWaitNs = 999'999'999;

// A reply handed from the client's thread to the waiting handler. Once the
// handler has given up, the reply belongs to the client's thread alone.
struct ReplySlot
{
  // Guards reply and abandoned together, so a reply is either taken by the waiting handler or left
  // to the callback, never both.
  std::mutex mutex;
  std::condition_variable arrived;
  std::shared_ptr<tobrin_msgs::srv::JsonCommand::Response> reply;
  bool abandoned = false;
};

// Sends the whole grant back with its operation replaced, so the identity keys match what was
// granted. The copy leaves the caller's grant unchanged.
json cancel_request(const json & grant)
{
  json request = grant;
  request["operation"] = "cancel";
  return request;
}

// Sends the cancel of a granted motion without waiting; its answer is logged.
void send_cancel(
  rclcpp::Client<tobrin_msgs::srv::JsonCommand> & client, const rclcpp::Logger & logger,
  const json & grant)
{
  // Read and captured by value before sending, because the answer may come after the caller's
  // grant is gone. at() throws without the key, so callers check cancelable_grant first.
  const auto motion = grant.at("motion_id").get<unsigned long long>();
  auto cancel = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
  cancel->command_json = cancel_request(grant).dump();
  client.async_send_request(
    cancel, [logger, motion](rclcpp::Client<tobrin_msgs::srv::JsonCommand>::SharedFuture done) {
      RCLCPP_WARN(logger, texts::kCancelResultLog, motion, done.get()->message.c_str());
    });
}

}  // namespace

// Turns the asynchronous client into a blocking call. The callback and this function share a
// ReplySlot through a shared_ptr, so the slot outlives a call that has timed out and a late reply
// still has somewhere to look.
std::optional<PlannerJointNode::JsonCommand::Response> PlannerJointNode::call(const json & request)
{
  // An absent service is answered at once, without the wait; callers report it with the same text
  // as a time-out.
  if (!session_client_->service_is_ready()) { return std::nullopt; }
  // Pruning happens here and not on a timer, so stale entries go with the next call. Keeping them
  // well past the 1 s wait lets a late grant still reach the callback and be canceled.
  session_client_->prune_requests_older_than(std::chrono::system_clock::now() - kForgetUnanswered);
  auto rq = std::make_shared<JsonCommand::Request>();
  rq->command_json = request.dump();
  const bool start_request = request.value("operation", "") == "start";
  auto slot = std::make_shared<ReplySlot>();
  // Weak, because the client stores this callback while the request is open; a strong pointer
  // would make the client keep itself alive.
  std::weak_ptr<rclcpp::Client<JsonCommand>> client = session_client_;
  const rclcpp::Logger logger = get_logger();
  session_client_->async_send_request(
    rq, [slot, client, logger, start_request](rclcpp::Client<JsonCommand>::SharedFuture future) {
      std::shared_ptr<JsonCommand::Response> reply = future.get();
      {
        std::lock_guard<std::mutex> lock(slot->mutex);
        // Checked under the same mutex that sets it. A reply that comes just before the time-out
        // is delivered, one just after takes the late path below.
        if (!slot->abandoned) {
          slot->reply = std::move(reply);
          slot->arrived.notify_all();
          return;
        }
      }
      // The caller already reported a time-out: a motion granted now would
      // stay open with nobody streaming it.
      if (!start_request || !reply || !reply->success) { return; }
      // An exception leaving this callback would escape into the executor, so a reply that does
      // not parse is logged instead.
      try {
        const json grant = tobrin_qp_controller::parse_network_json(reply->result_json);
        if (!cancelable_grant(grant)) { return; }
        const auto motion = grant.at("motion_id").get<unsigned long long>();
        RCLCPP_WARN(logger, texts::kLateGrantLog, motion);
        if (auto c = client.lock()) { send_cancel(*c, logger, grant); }
      } catch (const std::exception & e) {
        RCLCPP_WARN(logger, "Late planner grant not canceled: %s", e.what());
      }
    });
  std::unique_lock<std::mutex> lock(slot->mutex);
  // The predicate covers a reply that came before the wait began as well as spurious wake-ups. The
  // mutex is held again when the wait ends, so setting abandoned cannot race with the callback.
  if (!slot->arrived.wait_for(lock, kReplyWait, [&] { return slot->reply != nullptr; })) {
    slot->abandoned = true;
    return std::nullopt;
  }
  return *slot->reply;
}

void PlannerJointNode::cancel_unstreamed(const json & grant, const std::string & why)
{
  if (!cancelable_grant(grant)) { return; }
  const auto motion = grant.at("motion_id").get<unsigned long long>();
  RCLCPP_WARN(get_logger(), texts::kUnstreamedCancelLog, motion, why.c_str());
  // Checked before sending, as nothing here waits for the service; without it the motion is just
  // logged.
  if (!session_client_->service_is_ready()) { return; }
  try {
    send_cancel(*session_client_, get_logger(), grant);
  } catch (const std::exception & e) {
    RCLCPP_WARN(get_logger(), "Cancel of planner motion %llu not sent: %s", motion, e.what());
  }
}

// Checks the preconditions, asks the multiplexer for a session and switches streaming on once the
// grant passes. Each failure, thrown ones included, ends in reject, so last_reject_reason_ is set
// whenever this returns false.
bool PlannerJointNode::start(const std::vector<double> & target, bool sync)
{
  try {
    if (active_) { return reject(texts::kBusy); }
    // The emptiness test comes first so that at() is not reached on a null profile. A profile that
    // lacks one of these keys throws and is rejected with the parser's text instead of kNotReady.
    const bool ready =
      !empty_json(profile_json_) && profile_json_.at("profile_id") == json(robot_profile_) &&
      profile_json_.at("robot_platform") == "zun" && profile_json_.at("active_dof") == 14 &&
      planner_selected() && latest_feedback_.has_value();
    if (!ready) { return reject(texts::kNotReady); }
    if (target.size() != kArmJoints || !tobrin_qp_controller::finite_values(target)) {
      return reject(texts::kTargetInvalid);
    }
    const Feedback & feedback = *latest_feedback_;
    json request{
      {"epoch", selection_epoch_},
      {"revision", selection_revision_},
      {"source", selection_source_},
      {"operation", "start"},
      {"request_id", tobrin_qp_controller::new_source_epoch()},
      {"profile_id", robot_profile_},
      {"model_digest", profile_json_.at("model_digest")},
      {"sdk_robot_identity", profile_json_.at("sdk_robot_identity")},
      {"units", "rad"},
      {"joint_names", profile_json_.at("planner").at("joint_names")},
      {"target", target},
      {"start", std::vector<double>(feedback.arm_positions.begin(), feedback.arm_positions.end())},
      {"feedback_stamp_ns", latest_feedback_stamp_ns()}};
    // Set for go-home and left out for MoveJ, which passes false.
    if (sync) { request["trajectory_type"] = "zun1172_sync"; }

    const auto reply = call(request);
    if (!reply) { return reject(texts::kMuxTimeout); }
    if (!reply->success) { return reject(reply->message); }
    json grant = tobrin_qp_controller::parse_network_json(reply->result_json);
    const std::string problem = grant_problem(grant);
    // The multiplexer already holds this motion open, so it is canceled before the caller hears of
    // the rejection.
    if (!problem.empty()) {
      cancel_unstreamed(grant, problem);
      return reject(problem);
    }
    // The session is stored before active_ is set because stream() reads it on every active tick.
    // The first batch of the motion carries sequence 1.
    session_json_ = std::move(grant);
    active_ = true;
    batch_sequence_ = 0;
    publish_status(session_json_);
    return true;
  } catch (const std::exception & e) {
    return reject(e.what());
  }
}

bool PlannerJointNode::reject(const std::string & why)
{
  // The reason may quote a peer's bytes (a reply's message, a parse error).
  const std::string reason = tobrin_qp_controller::valid_utf8_text(why);
  last_reject_reason_ = reason;
  RCLCPP_WARN(get_logger(), texts::kStartRejectedLog, reason.c_str());
  // While a motion runs, the rejection is added to that motion's status, so a refused second
  // request does not make the running one look failed. Otherwise a finished, failed status with
  // motion_id 0 is published.
  json status;
  if (active_ && session_json_.is_object()) {
    status = session_json_;
  } else {
    status = {{"state", "failed"},         {"active", false},  {"completed", true},
              {"success", false},          {"motion_id", 0},   {"trajectory_finished", false},
              {"feedback_reached", false}, {"message", reason}};
  }
  status["request_rejected"] = true;
  status["request_error"] = reason;
  publish_status(std::move(status));
  return false;
}

void PlannerJointNode::movej_callback(const MoveJ::Request & request, MoveJ::Response & response)
{
  response.success =
    start(std::vector<double>(request.joint_values.begin(), request.joint_values.end()), false);
}

void PlannerJointNode::go_home_callback(const std::shared_ptr<rmw_request_id_t> & header)
{
  // One request at a time: a second one is answered here and the first stays pending.
  if (pending_home_ || active_) {
    Trigger::Response busy;
    busy.success = false;
    busy.message = texts::kBusy;
    go_home_srv_->send_response(*header, busy);
    return;
  }
  // No answer is sent yet. The header is kept so that answer_pending_home or cancel_callback can
  // reply later, and the selection is recorded to notice a change in between.
  pending_home_ = header;
  home_requested_ns_ = now_ns();
  home_selection_epoch_ = selection_epoch_;
  home_selection_revision_ = selection_revision_;
  home_selection_source_ = selection_source_;
}

void PlannerJointNode::answer_pending_home()
{
  const std::int64_t h = now_ns();
  const std::int64_t l = latest_feedback_stamp_ns();
  // An empty recorded epoch never matches, so a request made before any selection arrived is
  // rejected on the next tick.
  const bool snapshot_matches =
    !home_selection_epoch_.empty() && home_selection_epoch_ == selection_epoch_ &&
    home_selection_revision_ == selection_revision_ && home_selection_source_ == selection_source_;
  const bool waited_too_long = h - home_requested_ns_ > kHomeFeedbackWaitNs;
  // Feedback must be stamped after both the request and the last selection change. With a request
  // at 10.00 s, a sample from 9.95 s is refused although it is recent, and one from 10.02 s is
  // accepted.
  const bool fresh = l != 0 && l >= std::max(home_requested_ns_, selection_changed_ns_) && l <= h &&
                     h - l <= kFreshFeedbackNs;
  if (snapshot_matches && !waited_too_long && !fresh) { return; }

  // Taken out of the member before the decision, so a later tick cannot answer the same request
  // twice.
  const std::shared_ptr<rmw_request_id_t> header = std::move(pending_home_);
  pending_home_.reset();
  bool accepted = false;
  if (!snapshot_matches) {
    accepted = reject(texts::kSessionSuperseded);
  } else if (waited_too_long && !fresh) {
    // Fresh feedback that a late tick finds still starts the motion.
    accepted = reject(texts::kFreshFeedbackTimeout);
  } else {
    // A missing home or one of the wrong type gets its own rejection text; its length and values
    // are checked in start().
    std::optional<std::vector<double>> home;
    try {
      home = profile_json_.at("planner").at("home").get<std::vector<double>>();
    } catch (const std::exception &) {
      home.reset();
    }
    accepted = home ? start(*home, true) : reject(texts::kHomeUnavailable);
  }
  Trigger::Response answer;
  answer.success = accepted;
  answer.message = accepted ? texts::kHomeAccepted : last_reject_reason_;
  go_home_srv_->send_response(*header, answer);
}

void PlannerJointNode::cancel_callback(Trigger::Response & response)
{
  // A waiting go-home has no session yet, so it is withdrawn locally: its own client gets CANCELED
  // and the multiplexer is not asked.
  if (pending_home_) {
    Trigger::Response withdrawn;
    withdrawn.success = false;
    withdrawn.message = texts::kCanceled;
    go_home_srv_->send_response(*pending_home_, withdrawn);
    pending_home_.reset();
    response.success = true;
    response.message = texts::kPendingHomeCanceled;
    return;
  }
  if (!session_exists()) {
    response.success = false;
    response.message = texts::kNoMotion;
    return;
  }
  // Cleared before the blocking call, so streaming stops even when the multiplexer refuses or does
  // not reply.
  active_ = false;
  try {
    const auto reply = call(cancel_request(session_json_));
    response.success = reply ? reply->success : false;
    response.message = reply ? reply->message : texts::kMuxTimeout;
  } catch (const std::exception & e) {
    response.success = false;
    response.message = e.what();
  }
}

}  // namespace waypace
