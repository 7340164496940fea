// waypace, the joint planner of the 14-joint arm layout: serves go-home and
// move-to-joints requests through planner sessions of the joint command
// multiplexer, streams the granted motion as joint batches and reports it
// on info/go_home_status.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/srv/json_command.hpp>
#include <tobrin_msgs/srv/move_j.hpp>

namespace waypace
{

class PlannerJointNode : public rclcpp::Node
{
public:
  // Throws std::invalid_argument "robot_profile is required" without a profile.
  PlannerJointNode();

private:
  using JsonCommand = tobrin_msgs::srv::JsonCommand;
  using MoveJ = tobrin_msgs::srv::MoveJ;
  using Trigger = std_srvs::srv::Trigger;
  using Envelope = tobrin_msgs::msg::JointCommandEnvelope;
  using Feedback = tobrin_msgs::msg::Jointfeedback;

  // ---- inputs (node_setup.cpp) ----
  void profile_callback(const std_msgs::msg::String & message);
  void selection_callback(const std_msgs::msg::String & message);
  void authority_callback(const std_msgs::msg::String & message);

  // ---- sessions (planner_sessions.cpp) ----
  // The multiplexer's reply within 1 s, or none (service absent or silent).
  // A start granted after the time-out is canceled when its reply comes.
  std::optional<JsonCommand::Response> call(const nlohmann::json & request);
  bool start(const std::vector<double> & target, bool sync);
  bool reject(const std::string & reason);  // always false
  // Ends a granted motion this node will not stream; does not wait.
  void cancel_unstreamed(const nlohmann::json & grant, const std::string & why);
  void movej_callback(const MoveJ::Request & request, MoveJ::Response & response);
  void go_home_callback(const std::shared_ptr<rmw_request_id_t> & header);
  void answer_pending_home();
  void cancel_callback(Trigger::Response & response);

  // ---- streaming and status (streaming.cpp) ----
  void step();
  void stream();
  void idle();
  void publish_status(nlohmann::json status);

  std::int64_t now_ns() const { return now().nanoseconds(); }
  std::int64_t latest_feedback_stamp_ns() const;
  bool planner_selected() const { return selection_source_ == 1; }
  bool session_exists() const;

  std::string robot_profile_;
  nlohmann::json profile_json_;
  std::string selection_epoch_;
  std::uint64_t selection_revision_ = 0;
  std::int32_t selection_source_ = -1;
  std::int64_t selection_changed_ns_ = 0;
  std::optional<Feedback> latest_feedback_;
  bool active_ = false;
  nlohmann::json session_json_;
  nlohmann::json last_status_;
  std::string last_reject_reason_;
  std::uint64_t batch_sequence_ = 0;
  std::uint64_t tick_count_ = 0;
  std::int64_t last_batch_ns_ = 0;
  std::shared_ptr<rmw_request_id_t> pending_home_;
  std::int64_t home_requested_ns_ = 0;
  std::string home_selection_epoch_;
  std::uint64_t home_selection_revision_ = 0;
  std::int32_t home_selection_source_ = -1;

  rclcpp::CallbackGroup::SharedPtr client_group_;
  rclcpp::Client<JsonCommand>::SharedPtr session_client_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr profile_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr selection_sub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr status_pub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr authority_sub_;
  rclcpp::Subscription<Feedback>::SharedPtr feedback_sub_;
  rclcpp::Publisher<Envelope>::SharedPtr batch_pub_;
  rclcpp::Service<MoveJ>::SharedPtr movej_srv_;
  rclcpp::Service<Trigger>::SharedPtr go_home_srv_;
  rclcpp::Service<Trigger>::SharedPtr cancel_srv_;
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace waypace
