// A scripted robot-owned home recovery service.
#include <qp_controller_peers/home_recovery_server.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qp_controller_peers
{

// Answers requests from a script, with the reply separated from the request. The service callback
// builds each reply on arrival, records the request and queues the reply with a due time; a timer
// later sends what is due, so a late or held reply never blocks the callback. One mutex guards the
// script, the motion state, the queue and the record, so a test thread can change or read them
// while the node spins.
FakeHomeRecovery::FakeHomeRecovery(const std::string & name) : rclcpp::Node(name)
{
  service_ = create_service<JsonCommand>(
    "control/dorvo_home_recovery",
    [this](
      std::shared_ptr<rclcpp::Service<JsonCommand>> service,
      std::shared_ptr<rmw_request_id_t> header,
      std::shared_ptr<JsonCommand::Request> request) { handle(service, header, request); });
  timer_ = create_wall_timer(std::chrono::milliseconds(2), [this]() { send_due(); });
}

// Restarts the motion at "idle" with no polls counted. The request record, the outstanding poll
// counts and the replies already queued stay, and those replies keep the content and due time they
// got on arrival.
void FakeHomeRecovery::set_script(const Script & script)
{
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
  polls_seen_ = 0;
  state_ = "idle";
}

void FakeHomeRecovery::release_start()
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Frees only the replies queued now: a start that arrives later is held again while the script
  // has hold_start set. A freed reply still waits for its due time.
  for (auto & reply : replies_) { reply.held = false; }
}

std::vector<FakeHomeRecovery::Received> FakeHomeRecovery::received() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::size_t FakeHomeRecovery::count(const std::string & operation) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
    received_.begin(), received_.end(),
    [&](const Received & r) { return r.operation == operation; }));
}

int FakeHomeRecovery::max_outstanding_polls() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return max_outstanding_polls_;
}

void FakeHomeRecovery::handle(
  const std::shared_ptr<rclcpp::Service<JsonCommand>> &,
  const std::shared_ptr<rmw_request_id_t> & header,
  const std::shared_ptr<JsonCommand::Request> & request)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  Received got;
  got.command_json = request->command_json;
  got.at = now;
  Reply reply;
  reply.header = header;
  reply.due = now;
  nlohmann::json result = {{"id", 0}, {"message", ""}, {"state", state_}};
  try {
    const auto command = nlohmann::json::parse(request->command_json);
    got.operation = command.at("operation").get<std::string>();
    if (command.contains("id")) { got.id = command.at("id").get<std::uint64_t>(); }
    if (got.operation == "start") {
      reply.due = now + script_.start_delay;
      reply.held = script_.hold_start;
      reply.response.success = script_.start_success;
      reply.response.message = script_.start_success ? "Home recovery accepted" : "refused";
      state_ = script_.start_state;
      result = {{"id", script_.start_id}, {"message", "accepted"}, {"state", state_}};
    } else {
      reply.poll = true;
      reply.due = now + script_.status_delay;
      // Counted from arrival until send_due() takes the reply off the queue, so overlapping polls
      // show only when replies are delayed.
      ++outstanding_polls_;
      max_outstanding_polls_ = std::max(max_outstanding_polls_, outstanding_polls_);
      if (got.operation == "cancel") {
        state_ = "cancelled";
      } else if (
        state_ == "running" && script_.running_polls >= 0 &&
        ++polls_seen_ > script_.running_polls) {
        state_ = "completed";
      }
      reply.response.success = true;
      reply.response.message = state_;
      const std::uint64_t id = script_.status_reply_id != 0 ? script_.status_reply_id : got.id;
      result = {{"id", id}, {"message", "recovery " + state_}, {"state", state_}};
    }
  } catch (const std::exception & e) {
    // Parsing throws before a poll is counted, so the outstanding count stays balanced; the failed
    // request is still recorded and answered without delay.
    reply.response.success = false;
    reply.response.message = e.what();
  }
  reply.response.result_json = result.dump();
  received_.push_back(got);
  replies_.push_back(std::move(reply));
}

void FakeHomeRecovery::send_due()
{
  std::vector<Reply> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = replies_.begin(); it != replies_.end();) {
      if (!it->held && it->due <= now) {
        if (it->poll) { --outstanding_polls_; }
        due.push_back(std::move(*it));
        it = replies_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sent after the lock is released, so sending does not hold up a thread waiting for the mutex.
  for (auto & reply : due) { service_->send_response(*reply.header, reply.response); }
}

}  // namespace qp_controller_peers
