// The robot node's side of "control/dorvo_home_recovery" with scripted
// answers: how the start is answered, how many status polls a motion runs,
// late replies and wrong ids; and a record of every request it got.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

namespace qp_controller_peers
{

class FakeHomeRecovery : public rclcpp::Node
{
public:
  struct Script
  {
    std::chrono::milliseconds start_delay{0};
    bool hold_start = false;  // the start reply waits for release_start()
    bool start_success = true;
    std::uint64_t start_id = 7;  // the id the start reply carries
    std::string start_state = "running";
    int running_polls = 3;  // "status" polls answered "running" before "completed"; < 0: never ends
    std::uint64_t status_reply_id = 0;  // 0: echo the polled id
    std::chrono::milliseconds status_delay{0};
  };

  struct Received
  {
    std::string operation;
    std::uint64_t id = 0;
    std::string command_json;
    std::chrono::steady_clock::time_point at;
  };

  explicit FakeHomeRecovery(const std::string & name = "fake_home_recovery");

  void set_script(const Script & script);
  void release_start();
  std::vector<Received> received() const;
  std::size_t count(const std::string & operation) const;
  // Most "status" or "cancel" requests that were waiting for their reply at once.
  int max_outstanding_polls() const;

private:
  using JsonCommand = tobrin_msgs::srv::JsonCommand;
  struct Reply
  {
    std::shared_ptr<rmw_request_id_t> header;
    JsonCommand::Response response;
    std::chrono::steady_clock::time_point due;
    bool poll = false;
    bool held = false;
  };
  void handle(
    const std::shared_ptr<rclcpp::Service<JsonCommand>> & service,
    const std::shared_ptr<rmw_request_id_t> & header,
    const std::shared_ptr<JsonCommand::Request> & request);
  void send_due();

  mutable std::mutex mutex_;
  Script script_;
  std::vector<Received> received_;
  std::deque<Reply> replies_;
  int polls_seen_ = 0;
  int outstanding_polls_ = 0;
  int max_outstanding_polls_ = 0;
  std::string state_ = "idle";
  rclcpp::Service<JsonCommand>::SharedPtr service_;
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace qp_controller_peers
