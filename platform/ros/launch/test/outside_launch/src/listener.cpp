/*
 * Runs a ROS 2 node that logs each string arriving on `heard`, together with the topic name the
 * subscription resolved to, so a remapping of `heard` shows up in the log.
 */
#include <memory>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"

class Listener : public rclcpp::Node
{
public:
  Listener() : Node("listener")
  {
    subscription_ = create_subscription<std_msgs::msg::String>(
      "heard", 10, [this](const std_msgs::msg::String & msg) {
        RCLCPP_INFO(
          get_logger(), "I heard: '%s' on %s", msg.data.c_str(), subscription_->get_topic_name());
      });
  }

private:
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr subscription_;
};

int main(int argc, char * argv[])
{
  rclcpp::init(argc, argv);
  rclcpp::spin(std::make_shared<Listener>());
  rclcpp::shutdown();
  return 0;
}
