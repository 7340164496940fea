/*
 * Logs the strings that arrive on a topic and stops after the third: the callback shuts the client
 * layer down itself, which makes the spin in main return and the process exit.
 */
#include <memory>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"

using std::placeholders::_1;

class MinimalSubscriber : public rclcpp::Node
{
public:
  MinimalSubscriber() : Node("minimal_subscriber")
  {
    subscription_ = this->create_subscription<std_msgs::msg::String>(
      "topic", 10, std::bind(&MinimalSubscriber::topic_callback, this, _1));
  }

private:
  void topic_callback(const std_msgs::msg::String & msg) const
  {
    RCLCPP_INFO(this->get_logger(), "I heard: '%s'", msg.data.c_str());
    if (++heard_ >= 3) { rclcpp::shutdown(); }
  }
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr subscription_;
  // Mutable because the callback is const but still has to count.
  mutable int heard_ = 0;
};

int main(int argc, char * argv[])
{
  rclcpp::init(argc, argv);
  rclcpp::spin(std::make_shared<MinimalSubscriber>());
  rclcpp::shutdown();
  return 0;
}
