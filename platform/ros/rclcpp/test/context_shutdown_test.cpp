// Pre-shutdown callbacks: they run once, before the context stops being
// valid, so a node can still send its last words (a stop command) in them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"

using namespace std::chrono_literals;

namespace
{

// Each call gives a context of its own, so a test can shut it down without ending the global one.
rclcpp::Context::SharedPtr make_context()
{
  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr);
  return context;
}

rclcpp::NodeOptions options_on(const rclcpp::Context::SharedPtr & context)
{
  rclcpp::NodeOptions options;
  options.context(context);
  return options;
}

}  // namespace

TEST(ContextShutdown, PreShutdownCallbacksRunOnceWhileTheContextIsValid)
{
  auto context = make_context();
  int pre_calls = 0;
  // Both flags start at the value the test rejects, so a callback that never runs fails it as
  // well.
  bool valid_in_pre = false;
  bool valid_in_post = true;
  int removed_calls = 0;
  context->add_pre_shutdown_callback([&] {
    ++pre_calls;
    valid_in_pre = context->is_valid();
  });
  // The handle is kept to remove this callback again before shutdown; a second removal finds
  // nothing and returns false.
  auto removed = context->add_pre_shutdown_callback([&] { ++removed_calls; });
  context->on_shutdown([&] { valid_in_post = context->is_valid(); });
  EXPECT_TRUE(context->remove_pre_shutdown_callback(removed));
  EXPECT_FALSE(context->remove_pre_shutdown_callback(removed));

  EXPECT_TRUE(context->shutdown("test"));
  // The second call reports that there was nothing left to shut down, and pre_calls below shows
  // that it did not run the callbacks again.
  EXPECT_FALSE(context->shutdown("again"));
  EXPECT_EQ(pre_calls, 1);
  EXPECT_TRUE(valid_in_pre);
  EXPECT_FALSE(valid_in_post);
  EXPECT_EQ(removed_calls, 0);
}

// Talker and listener live in separate contexts, so that shutting down the talker leaves the
// listener able to receive.
TEST(ContextShutdown, APublishInAPreShutdownCallbackIsDelivered)
{
  auto listener_context = make_context();
  auto talker_context = make_context();
  auto listener = std::make_shared<rclcpp::Node>("listener", options_on(listener_context));
  auto talker = std::make_shared<rclcpp::Node>("talker", options_on(talker_context));
  std::atomic<bool> got_last_words{false};
  // Once true the flag stays true, whatever message follows.
  auto subscription = listener->create_subscription<std_msgs::msg::String>(
    "last_words", rclcpp::QoS(10).reliable(),
    [&](const std_msgs::msg::String & m) { got_last_words = got_last_words || m.data == "stop"; });
  auto publisher =
    talker->create_publisher<std_msgs::msg::String>("last_words", rclcpp::QoS(10).reliable());
  // Waits up to 500 x 10 ms = 5 s for discovery. These endpoints keep no history for late joiners,
  // so a message published before the match would be lost and the test would fail for the wrong
  // reason.
  for (int i = 0; i < 500 && publisher->get_subscription_count() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(publisher->get_subscription_count(), 0u);

  talker_context->add_pre_shutdown_callback([&] {
    std_msgs::msg::String m;
    m.data = "stop";
    publisher->publish(m);
  });
  // Publishes "stop" from inside the shutdown. Nobody spins the listener yet, so the message has
  // to wait in its subscription's queue.
  talker_context->shutdown("done");

  rclcpp::ExecutorOptions executor_options;
  // The executor must belong to the context that is still valid; the talker's has ended by now.
  executor_options.context = listener_context;
  rclcpp::executors::SingleThreadedExecutor executor(executor_options);
  executor.add_node(listener);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Ends as soon as the message is seen; the deadline keeps a lost one from hanging the test.
  while (!got_last_words && std::chrono::steady_clock::now() < deadline) {
    executor.spin_some(10ms);
  }
  EXPECT_TRUE(got_last_words);
  listener_context->shutdown("done");
}
