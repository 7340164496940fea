/*
 * Runs a ROS 2 node whose wall timer publishes a numbered greeting on `chatter`; both parameters
 * are read once, in the constructor, so changing them later affects neither text nor period.
 */
#include <chrono>
#include <memory>
#include <string>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"

class Talker : public rclcpp::Node
{
public:
  Talker() : Node("talker")
  {
    greeting_ = declare_parameter<std::string>("greeting", "Hello, world!");
    const auto period = declare_parameter<int>("period_ms", 500);
    publisher_ = create_publisher<std_msgs::msg::String>("chatter", 10);
    timer_ = create_wall_timer(std::chrono::milliseconds(period), [this] {
      std_msgs::msg::String message;
      // The count is appended before it is incremented, so the first default message is "Hello,
      // world! 0".
      message.data = greeting_ + " " + std::to_string(count_++);
      RCLCPP_INFO(get_logger(), "Publishing: '%s'", message.data.c_str());
      publisher_->publish(message);
    });
  }

private:
  std::string greeting_;
  size_t count_ = 0;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr publisher_;
  rclcpp::TimerBase::SharedPtr timer_;
};

int main(int argc, char * argv[])
{
  rclcpp::init(argc, argv);
  rclcpp::spin(std::make_shared<Talker>());
  rclcpp::shutdown();
  return 0;
}
