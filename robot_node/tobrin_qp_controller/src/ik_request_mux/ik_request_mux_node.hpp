// turnout's node "ik_request_mux": passes the IK requests of one source to
// the QP controller, and opens its output for a newly selected source only
// after the joint command multiplexer has accepted the new IK selection (the
// IK epoch fence). Switch and session replies wait for that fence.
//
// One executor thread runs every callback, so nothing here is locked; the
// input, session and fence rules are the plain code of ik_mux_rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

#include "ik_mux_rules.hpp"

namespace tobrin_qp_controller
{

class IkRequestMuxNode : public rclcpp::Node
{
public:
  IkRequestMuxNode();
  explicit IkRequestMuxNode(const rclcpp::NodeOptions & options);
  ~IkRequestMuxNode() override;

private:
  using Int = tobrin_msgs::srv::Int;
  using JsonCommand = tobrin_msgs::srv::JsonCommand;
  using Envelope = tobrin_msgs::msg::IKInputEnvelope;
  using Request = tobrin_msgs::msg::IKRequest;
  using Callback = std::function<void()>;
  using FenceCompletion = std::function<void(bool)>;

  // ---- switching (deferred replies) ----
  void handle_switch_request(
    const std::string & service_name, const std::shared_ptr<rmw_request_id_t> & header,
    std::int64_t data, const std::shared_ptr<Int::Response> & response, Callback send_reply,
    Callback on_switch);
  void trace_switch_result(
    const std::string & service_name, const std::string & identity, std::size_t old_source,
    const Int::Response & response) const;
  void handle_session(
    const JsonCommand::Request & request, const std::shared_ptr<JsonCommand::Response> & response,
    Callback send_reply);

  // ---- selection ----
  void publish_active_source();
  void set_ready(bool ready);
  void joint_selection_callback(const std_msgs::msg::String & message);
  std::string source_name(std::size_t index) const;
  std::string source_with_name(std::size_t index) const;

  // ---- fence ----
  void install_fence(FenceCompletion completion);
  void finish_fence(bool ok);
  void timer_callback();

  // ---- inputs ----
  void legacy_callback(std::size_t source, const Request & request);
  void envelope_callback(std::size_t source, Envelope envelope);
  ik_mux::SelectionView selection_view() const;
  std::int64_t ros_now_ns() const;

  // ---- settings and source table ----
  std::vector<std::string> source_names_;
  std::vector<std::string> source_topics_;
  std::vector<std::string> source_modes_;
  std::string output_topic_;
  std::string switch_service_;
  std::string set_ik_input_service_;
  bool publish_disable_on_switch_ = true;

  // ---- selection ----
  std::size_t active_source_ = 0;
  std::string epoch_;
  std::uint64_t revision_ = 0;
  bool ready_ = false;
  std::string session_owner_;
  std::string joint_epoch_;
  std::string upstream_ik_epoch_;
  std::uint64_t upstream_ik_revision_ = 0;
  std::uint64_t expected_joint_count_ = 0;
  ik_mux::InputGate inputs_;

  // ---- the one outstanding fence ----
  bool fence_pending_ = false;
  std::uint64_t fence_generation_ = 0;
  std::chrono::steady_clock::time_point fence_deadline_;
  std::int64_t fence_request_id_ = 0;
  FenceCompletion fence_completion_;

  // ---- entities ----
  rclcpp::Publisher<Envelope>::SharedPtr envelope_pub_;
  rclcpp::Publisher<Request>::SharedPtr request_pub_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr active_source_pub_;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> input_subs_;
  rclcpp::Service<Int>::SharedPtr switch_srv_;
  rclcpp::Service<Int>::SharedPtr set_ik_input_srv_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr selection_pub_;
  rclcpp::Service<JsonCommand>::SharedPtr session_srv_;
  rclcpp::Client<JsonCommand>::SharedPtr fence_client_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr joint_selection_sub_;
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace tobrin_qp_controller
