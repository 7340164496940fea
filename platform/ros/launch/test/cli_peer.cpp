// The typed peer of the ros2 tool tests: serves a Trigger and a JsonCommand
// service, publishes joint states and prints what its typed subscriptions
// get, so the tests compare the tools with generated types across processes.
#include <iostream>
#include <sstream>
#include <string>

#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "tobrin_msgs/msg/ik_request.hpp"
#include "tobrin_msgs/srv/json_command.hpp"

namespace
{

template <typename T>
std::string join(const T & values)
{
  std::ostringstream out;
  for (size_t i = 0; i < values.size(); ++i) { out << (i ? "," : "") << values[i]; }
  return out.str();
}

}  // namespace

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  auto node = std::make_shared<rclcpp::Node>("cli_peer");
  // Parameters of every kind the param tools show, set and dump.
  rcl_interfaces::msg::ParameterDescriptor ranged;
  ranged.description = "How many";
  ranged.integer_range.resize(1);
  ranged.integer_range[0].from_value = 0;
  ranged.integer_range[0].to_value = 10;
  ranged.integer_range[0].step = 2;
  node->declare_parameter("count", 4, ranged);
  node->declare_parameter("ratio", 0.5);
  node->declare_parameter("label", "plain text");
  node->declare_parameter("numeric_text", "10");
  node->declare_parameter("names", std::vector<std::string>{"a", "b"});
  node->declare_parameter("gains.left", std::vector<double>{1.0, 2.5});
  node->declare_parameter("flag", true);
  rcl_interfaces::msg::ParameterDescriptor fixed;
  fixed.read_only = true;
  node->declare_parameter("fixed", "start value", fixed);
  auto on_set = node->add_on_set_parameters_callback([](const std::vector<rclcpp::Parameter> & ps) {
    rcl_interfaces::msg::SetParametersResult r;
    r.successful = true;
    for (const auto & p : ps) {
      if (p.get_name() == "label" && p.as_string() == "forbidden") {
        r.successful = false;
        r.reason = "label 'forbidden' is refused";
      }
    }
    return r;
  });
  int triggers = 0;
  auto trigger = node->create_service<std_srvs::srv::Trigger>(
    "trigger", [&triggers](
                 const std::shared_ptr<std_srvs::srv::Trigger::Request>,
                 std::shared_ptr<std_srvs::srv::Trigger::Response> response) {
      response->success = true;
      response->message = "triggered " + std::to_string(++triggers);
    });
  auto json = node->create_service<tobrin_msgs::srv::JsonCommand>(
    "json_command", [](
                      const std::shared_ptr<tobrin_msgs::srv::JsonCommand::Request> request,
                      std::shared_ptr<tobrin_msgs::srv::JsonCommand::Response> response) {
      std::cout << "json request " << request->command_json << std::endl;
      response->success = request->command_json.find("fail") == std::string::npos;
      response->message = response->success ? "accepted" : "refused";
      response->result_json = "{\"echo\": " + request->command_json + "}";
    });
  auto joints_in = node->create_subscription<sensor_msgs::msg::JointState>(
    "joints_in", 10, [](const sensor_msgs::msg::JointState & m) {
      std::cout << "joints frame=" << m.header.frame_id << " sec=" << m.header.stamp.sec
                << " name=" << join(m.name) << " position=" << join(m.position) << std::endl;
    });
  auto ik_in = node->create_subscription<tobrin_msgs::msg::IKRequest>(
    "ik_in", 10, [](const tobrin_msgs::msg::IKRequest & m) {
      std::cout << "ik head_z=" << m.head_pose.position.z << " available=" << join(m.available)
                << " joint_names=" << join(m.joint_state.name) << std::endl;
    });
  auto joints_out = node->create_publisher<sensor_msgs::msg::JointState>("joints_out", 10);
  auto timer = node->create_wall_timer(std::chrono::milliseconds(50), [&] {
    sensor_msgs::msg::JointState m;
    m.header.frame_id = "peer";
    m.name = {"left_j1", "right_j1"};
    m.position = {0.25, -0.5};
    m.velocity = {};
    m.effort = {1e-06};
    joints_out->publish(m);
  });
  // State for late joiners: sent once, before any subscriber exists.
  auto latched = node->create_publisher<std_msgs::msg::String>(
    "latched", rclcpp::QoS(1).reliable().transient_local());
  std_msgs::msg::String state;
  state.data = "latched value";
  latched->publish(state);
  // A reader of that state in the same graph, as the system's latched topics
  // have: the topic and its type are known before its writer may be.
  auto latched_reader = node->create_subscription<std_msgs::msg::String>(
    "latched", rclcpp::QoS(1).reliable().transient_local(), [](const std_msgs::msg::String &) {});
  std::cout << "ready" << std::endl;
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
