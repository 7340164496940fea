// A stand-in for the IK request multiplexer's selection sessions, for the
// tests of its session clients: "<switch_service>/session" with the
// multiplexer's owner rules, where a switch takes `switch_delay_sec` to
// complete and the owner of an "acquire" is recorded only when it has, and
// "info/ik_request_mux/selection" (latched) with one extra key, "owner", so
// that a test sees who holds the session. With `output_blocked` every switch
// completes as one whose fence failed: made, the owner recorded, but answered
// success false with the blocked-output text and "ready" false.
//
//   ik_mux_session_peer [--ros-args -p switch_delay_sec:=<s> -p switch_service:=<name>
//                        -p output_blocked:=<bool>]
//
// Prints "ready" once its entities exist and one line per request:
// "<op> accepted|refused <owner> <source>".
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/srv/json_command.hpp>
#include <tobrin_qp_controller/ik_switch_reply.hpp>

namespace
{

using JsonCommand = tobrin_msgs::srv::JsonCommand;
using nlohmann::json;

int64_t system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

class SessionPeer : public rclcpp::Node
{
public:
  SessionPeer() : rclcpp::Node("ik_request_mux")
  {
    delay_ = declare_parameter<double>("switch_delay_sec", 0.0);
    blocked_ = declare_parameter<bool>("output_blocked", false);
    const std::string service =
      declare_parameter<std::string>("switch_service", "control/ik_request_mux/select");
    epoch_ = "peer-" + std::to_string(system_now_ns());
    selection_pub_ = create_publisher<std_msgs::msg::String>(
      "info/ik_request_mux/selection",
      rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
    service_ = create_service<JsonCommand>(
      service + "/session",
      [this](
        std::shared_ptr<rclcpp::Service<JsonCommand>> srv, std::shared_ptr<rmw_request_id_t> header,
        std::shared_ptr<JsonCommand::Request> request) { handle(srv, header, *request); });
    publish_selection();
    std::printf("ready\n");
    std::fflush(stdout);
  }

private:
  struct Switch
  {
    std::shared_ptr<rclcpp::Service<JsonCommand>> service;
    std::shared_ptr<rmw_request_id_t> header;
    std::string op;
    std::string owner;
    int64_t source = 0;
  };

  json selection() const
  {
    return json{
      {"epoch", epoch_},
      {"owner", owner_},
      {"ready", !blocked_},
      {"revision", revision_},
      {"source", source_}};
  }

  void publish_selection()
  {
    std_msgs::msg::String message;
    message.data = selection().dump();
    selection_pub_->publish(message);
  }

  void report(const std::string & op, bool accepted, const std::string & owner, int64_t source)
  {
    std::printf(
      "%s %s %s %lld\n", op.c_str(), accepted ? "accepted" : "refused", owner.c_str(),
      static_cast<long long>(source));
    std::fflush(stdout);
  }

  void handle(
    const std::shared_ptr<rclcpp::Service<JsonCommand>> & srv,
    const std::shared_ptr<rmw_request_id_t> & header, const JsonCommand::Request & request)
  {
    Switch s{srv, header, "", "", 0};
    std::string refusal;
    try {
      const json r = json::parse(request.command_json);
      s.op = r.at("op").get<std::string>();
      s.owner = r.at("owner").get<std::string>();
      s.source = r.at("source").get<int64_t>();
      if (s.op == "acquire") {
        if (r.at("deadline_ns").get<int64_t>() <= system_now_ns() || !owner_.empty()) {
          refusal = "Expired request or input source session already owned";
        }
      } else if (s.op == "release" || s.op == "update") {
        if (s.owner != owner_) { refusal = "Session superseded; current selection preserved"; }
      } else {
        refusal = "Unknown session operation";
      }
    } catch (const std::exception & e) {
      refusal = e.what();
    }
    if (!refusal.empty()) {
      report(s.op, false, s.owner, s.source);
      JsonCommand::Response response;
      response.success = false;
      response.message = refusal;
      response.result_json = selection().dump();
      srv->send_response(*header, response);
      return;
    }
    // The switch is applied now and clears the owner; the requester becomes
    // the owner only when the switch completes.
    revision_ += 1;
    source_ = s.source;
    owner_.clear();
    publish_selection();
    report(s.op, true, s.owner, s.source);
    if (delay_ <= 0.0) {
      complete(s);
      return;
    }
    auto timer = std::make_shared<rclcpp::TimerBase::SharedPtr>();
    const uint64_t revision = revision_;
    *timer = create_wall_timer(
      std::chrono::nanoseconds(static_cast<int64_t>(delay_ * 1e9)), [this, s, timer, revision] {
        (*timer)->cancel();
        if (revision == revision_) {
          complete(s);
        } else {
          JsonCommand::Response response;
          response.success = false;
          response.message = "switch superseded before it completed";
          response.result_json = selection().dump();
          s.service->send_response(*s.header, response);
        }
        timers_.pop_front();
      });
    timers_.push_back(*timer);
  }

  void complete(const Switch & s)
  {
    if (s.op != "release") { owner_ = s.owner; }
    publish_selection();
    JsonCommand::Response response;
    response.success = !blocked_;
    response.message = std::string(
                         blocked_ ? tobrin_qp_controller::kIkFenceFailedPrefix
                                  : "Active IK request source set to ") +
                       std::to_string(s.source);
    response.result_json = selection().dump();
    s.service->send_response(*s.header, response);
  }

  double delay_ = 0.0;
  bool blocked_ = false;
  std::string epoch_;
  uint64_t revision_ = 0;
  int64_t source_ = 1;
  std::string owner_;
  std::deque<rclcpp::TimerBase::SharedPtr> timers_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr selection_pub_;
  rclcpp::Service<JsonCommand>::SharedPtr service_;
};

}  // namespace

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  rclcpp::spin(std::make_shared<SessionPeer>());
  rclcpp::shutdown();
  return 0;
}
