// A simulated clock for programs started with use_sim_time: publishes
// "/clock" from its own node and thread, as the system clock plus an offset
// that a test steps to move the programs' time back or forth at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <rclcpp/rclcpp.hpp>
#include <rosgraph_msgs/msg/clock.hpp>

namespace tobrin_test
{

class SimClock
{
public:
  explicit SimClock(
    const std::string & name = "sim_clock",
    std::chrono::milliseconds period = std::chrono::milliseconds(2))
  : node_(std::make_shared<rclcpp::Node>(name))
  {
    pub_ = node_->create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::ClockQoS());
    thread_ = std::thread([this, period] {
      while (!stop_) {
        rosgraph_msgs::msg::Clock c;
        c.clock = rclcpp::Time(now_ns());
        pub_->publish(c);
        std::this_thread::sleep_for(period);
      }
    });
  }

  ~SimClock()
  {
    stop_ = true;
    thread_.join();
  }

  SimClock(const SimClock &) = delete;
  SimClock & operator=(const SimClock &) = delete;

  // The simulated time now (ns).
  std::int64_t now_ns() const
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
           offset_ns_;
  }

  // Moves the simulated time by `delta` (negative: back) from the next tick on.
  void step(std::chrono::nanoseconds delta) { offset_ns_ += delta.count(); }

private:
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::Publisher<rosgraph_msgs::msg::Clock>::SharedPtr pub_;
  std::atomic<std::int64_t> offset_ns_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tobrin_test
