// Executors, callback groups and timers within one process.
#include <std_msgs/msg/string.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace std::chrono_literals;

class Executors : public rclcpp_test::RosTest
{};

namespace
{
// Counts how many callbacks of a kind run at the same time.
struct Overlap
{
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  std::atomic<int> calls{0};
  void run(std::chrono::milliseconds hold)
  {
    const int n = ++now;
    int m = max.load();
    while (n > m && !max.compare_exchange_weak(m, n)) {}
    std::this_thread::sleep_for(hold);
    --now;
    ++calls;
  }
};

// Publishes `text` every `period` (0: flat out) from a thread of its own,
// named "publishing", until stop() or the end of its scope.
class Publishing
{
public:
  Publishing(
    std::shared_ptr<rclcpp::Publisher<std_msgs::msg::String>> pub, std::string text,
    std::chrono::microseconds period)
  : thread_([this, pub = std::move(pub), text = std::move(text), period] {
      pthread_setname_np(pthread_self(), "publishing");
      std_msgs::msg::String m;
      m.data = text;
      while (!stop_) {
        pub->publish(m);
        if (period.count() > 0) { std::this_thread::sleep_for(period); }
      }
    })
  {}
  ~Publishing() { stop(); }
  Publishing(const Publishing &) = delete;
  Publishing & operator=(const Publishing &) = delete;

  void stop()
  {
    stop_ = true;
    if (thread_.joinable()) { thread_.join(); }
  }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
}  // namespace

TEST_F(Executors, CallbackGroupsDecideWhatRunsConcurrently)
{
  struct Case
  {
    const char * name;
    rclcpp::CallbackGroupType type;
    bool one_group;  // both timers in one group, or each in its own
    int expected_max;
  };
  const std::vector<Case> cases = {
    {"one mutually exclusive group", rclcpp::CallbackGroupType::MutuallyExclusive, true, 1},
    {"one reentrant group", rclcpp::CallbackGroupType::Reentrant, true, 2},
    {"two mutually exclusive groups", rclcpp::CallbackGroupType::MutuallyExclusive, false, 2},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    auto node = std::make_shared<rclcpp::Node>("groups");
    auto g1 = node->create_callback_group(c.type);
    auto g2 = c.one_group ? g1 : node->create_callback_group(c.type);
    Overlap overlap;
    auto t1 = node->create_wall_timer(
      5ms, [&] { overlap.run(30ms); }, g1);
    auto t2 = node->create_wall_timer(
      5ms, [&] { overlap.run(30ms); }, g2);
    rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 4);
    exec.add_node(node);
    std::thread spinner([&] { exec.spin(); });
    EXPECT_TRUE(rclcpp_test::eventually([&] { return overlap.calls >= 12; }));
    exec.cancel();
    spinner.join();
    if (c.expected_max == 1) {
      EXPECT_EQ(overlap.max, 1);
    } else {
      EXPECT_GE(overlap.max, 2);
    }
  }
}

TEST_F(Executors, DefaultGroupIsMutuallyExclusiveAndNodeJoinsOneExecutorOnly)
{
  auto node = std::make_shared<rclcpp::Node>("default_group");
  Overlap overlap;
  auto t1 = node->create_wall_timer(2ms, [&] { overlap.run(10ms); });
  auto t2 = node->create_wall_timer(2ms, [&] { overlap.run(10ms); });
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 3);
  exec.add_node(node);
  rclcpp::executors::SingleThreadedExecutor other;
  EXPECT_THROW(other.add_node(node), std::runtime_error);
  std::thread spinner([&] { exec.spin(); });
  EXPECT_TRUE(rclcpp_test::eventually([&] { return overlap.calls >= 10; }));
  exec.cancel();
  spinner.join();
  EXPECT_EQ(overlap.max, 1);
  exec.remove_node(node);
  EXPECT_NO_THROW(other.add_node(node));
}

TEST_F(Executors, GroupNotAddedWithNodeRunsOnlyInItsOwnExecutor)
{
  auto node = std::make_shared<rclcpp::Node>("manual_group");
  auto manual = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  std::atomic<int> in_main{0}, in_manual{0};
  std::thread::id manual_thread;
  auto t1 = node->create_wall_timer(5ms, [&] { in_main++; });
  auto t2 = node->create_wall_timer(
    5ms,
    [&] {
      manual_thread = std::this_thread::get_id();
      in_manual++;
    },
    manual);
  rclcpp::executors::SingleThreadedExecutor main_exec, side_exec;
  main_exec.add_node(node);
  main_exec.spin_some(100ms);
  EXPECT_TRUE(rclcpp_test::eventually([&] {
    main_exec.spin_some(20ms);
    return in_main >= 5;
  }));
  EXPECT_EQ(in_manual, 0);
  side_exec.add_callback_group(manual, node->get_node_base_interface());
  std::thread side([&] { side_exec.spin(); });
  EXPECT_TRUE(rclcpp_test::eventually([&] { return in_manual >= 3; }));
  side_exec.cancel();
  side.join();
  EXPECT_NE(manual_thread, std::this_thread::get_id());
}

TEST_F(Executors, TimersCancelResetAndKeepTheirGrid)
{
  auto node = std::make_shared<rclcpp::Node>("timers");
  std::atomic<int> ticks{0};
  std::vector<int64_t> deadlines;
  auto timer = node->create_wall_timer(5ms, [&](rclcpp::TimerBase & t) {
    deadlines.push_back(t.next_deadline_steady_ns());
    ticks++;
  });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  const auto start = std::chrono::steady_clock::now();
  while (ticks < 100 && std::chrono::steady_clock::now() - start < 10s) { exec.spin_once(50ms); }
  ASSERT_GE(ticks, 100);
  // No drift: every next expiry lies on the grid of the first, to the
  // nanosecond, however late each call ran (a loaded machine skips periods).
  for (size_t i = 1; i < deadlines.size(); i++) {
    EXPECT_GT(deadlines[i], deadlines[i - 1]) << i;
    EXPECT_EQ((deadlines[i] - deadlines[0]) % 5000000, 0) << i;
  }
  timer->cancel();
  EXPECT_TRUE(timer->is_canceled());
  const int frozen = ticks;
  exec.spin_some(50ms);
  std::this_thread::sleep_for(30ms);
  exec.spin_some(50ms);
  EXPECT_EQ(ticks, frozen);
  timer->reset();
  EXPECT_FALSE(timer->is_canceled());
  EXPECT_TRUE(rclcpp_test::eventually([&] {
    exec.spin_some(10ms);
    return ticks > frozen;
  }));
}

TEST_F(Executors, SpinEndsOnCancelAndOnShutdownOfItsContext)
{
  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr);
  rclcpp::NodeOptions options;
  options.context(context);
  auto node = std::make_shared<rclcpp::Node>("private_ctx", options);
  rclcpp::ExecutorOptions eo;
  eo.context = context;
  rclcpp::executors::SingleThreadedExecutor exec(eo);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  std::this_thread::sleep_for(50ms);
  exec.cancel();
  spinner.join();
  std::thread spinner2([&] { exec.spin(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(context->shutdown("test done"));
  spinner2.join();
  EXPECT_FALSE(context->is_valid());
  EXPECT_EQ(context->shutdown_reason(), "test done");
  EXPECT_TRUE(rclcpp::ok());  // the global context is untouched
}

TEST_F(Executors, SpinUntilFutureCompleteTimesOutAndSucceeds)
{
  auto node = std::make_shared<rclcpp::Node>("futures");
  std::promise<int> promise;
  auto future = promise.get_future().share();
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  EXPECT_EQ(exec.spin_until_future_complete(future, 50ms), rclcpp::FutureReturnCode::TIMEOUT);
  auto timer = node->create_wall_timer(10ms, [&] {
    static bool done = false;
    if (!done) {
      done = true;
      promise.set_value(7);
    }
  });
  EXPECT_EQ(exec.spin_until_future_complete(future, 5s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(future.get(), 7);
}

TEST_F(Executors, SpinSomeReturnsEvenWhenATimerIsAlwaysDue)
{
  auto node = std::make_shared<rclcpp::Node>("always_due");
  std::atomic<int> calls{0};
  auto timer = node->create_wall_timer(1ms, [&] {
    calls++;
    std::this_thread::sleep_for(3ms);  // slower than its own period
  });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::this_thread::sleep_for(5ms);
  exec.spin_some();
  EXPECT_LE(calls, 2);
  EXPECT_GE(calls, 1);
}

TEST_F(Executors, ExceptionFromCallbackLeavesSpin)
{
  auto node = std::make_shared<rclcpp::Node>("thrower");
  auto timer = node->create_wall_timer(1ms, [] { throw std::runtime_error("boom"); });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  EXPECT_THROW(exec.spin(), std::runtime_error);
  EXPECT_FALSE(exec.is_spinning());
}

TEST_F(Executors, SecondSpinWhileSpinningThrowsAndLeavesTheFirstRunning)
{
  auto node = std::make_shared<rclcpp::Node>("guarded");
  std::atomic<int> ticks{0};
  auto timer = node->create_wall_timer(1ms, [&] { ticks++; });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  ASSERT_TRUE(rclcpp_test::eventually([&] { return exec.is_spinning() && ticks > 0; }));
  std::promise<void> never;
  auto future = never.get_future().share();
  struct Case
  {
    const char * what;
    std::function<void()> spin;
  };
  for (const Case & c : std::vector<Case>{
         {"spin()", [&] { exec.spin(); }},
         {"spin_some()", [&] { exec.spin_some(); }},
         {"spin_some()", [&] { exec.spin_all(10ms); }},
         {"spin_once()", [&] { exec.spin_once(10ms); }},
         {"spin_until_future_complete()",
          [&] { exec.spin_until_future_complete(future, 10ms); }}}) {
    try {
      c.spin();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error & e) {
      EXPECT_EQ(std::string(e.what()), std::string(c.what) + " called while already spinning");
    }
  }
  // The refused calls did not clear the first spin's mark.
  EXPECT_TRUE(exec.is_spinning());
  const int before = ticks;
  EXPECT_TRUE(rclcpp_test::eventually([&] { return ticks > before; }));
  exec.cancel();
  spinner.join();
  EXPECT_FALSE(exec.is_spinning());
  // Each form clears the mark when it ends, also by an exception.
  exec.spin_once(1ms);
  exec.spin_some();
  EXPECT_EQ(exec.spin_until_future_complete(future, 1ms), rclcpp::FutureReturnCode::TIMEOUT);
  auto thrower = node->create_wall_timer(1ms, [] { throw std::runtime_error("boom"); });
  timer->cancel();
  EXPECT_THROW(
    while (true) { exec.spin_once(100ms); }, std::runtime_error);
  EXPECT_FALSE(exec.is_spinning());
}

TEST_F(Executors, WaitForMessageTimesOutThenTakesOneEvenWhileTheNodeSpins)
{
  auto node = std::make_shared<rclcpp::Node>("waiter");
  auto groups = [&] {
    size_t n = 0;
    node->get_node_base_interface()->for_each_callback_group([&](const auto &) { n++; });
    return n;
  };
  const size_t groups_before = groups();
  std_msgs::msg::String out;
  EXPECT_FALSE(rclcpp::wait_for_message(out, node, "wait_topic", 50ms));
  EXPECT_EQ(groups(), groups_before);  // the wait's own group is gone again

  auto talker = std::make_shared<rclcpp::Node>("wait_talker");
  auto pub = talker->create_publisher<std_msgs::msg::String>("wait_topic", 10);
  Publishing publishing(pub, "hello", 5ms);
  // Another executor spins the node meanwhile; it must not take the message.
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  EXPECT_TRUE(rclcpp::wait_for_message(out, node, "wait_topic", 10s));
  EXPECT_EQ(out.data, "hello");
  // A context that ends interrupts the wait.
  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr);
  rclcpp::NodeOptions options;
  options.context(context);
  auto other = std::make_shared<rclcpp::Node>("ended_waiter", options);
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    context->shutdown("done");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rclcpp::wait_for_message(out, other, "never_published", 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ender.join();
  publishing.stop();
  exec.cancel();
  spinner.join();
}

// A burst wakes the executor once; what it holds must still all be run, in
// order, whichever way the program spins, also when the next burst comes
// just as the executor found the subscription drained.
TEST_F(Executors, EveryMessageOfRepeatedBurstsIsRunInOrder)
{
  enum class Spin { Spin, MultiThreaded, SpinSomeLoop, SpinOnceLoop };
  struct Case
  {
    const char * name;
    Spin spin;
  };
  const std::vector<Case> cases = {
    {"spin", Spin::Spin},
    {"multi-threaded spin", Spin::MultiThreaded},
    {"spin_some loop", Spin::SpinSomeLoop},
    {"spin_once loop", Spin::SpinOnceLoop},
  };
  constexpr int kBursts = 40;
  constexpr int kBurst = 50;
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    auto node = std::make_shared<rclcpp::Node>("bursts");
    const auto qos = rclcpp::QoS(rclcpp::KeepAll()).reliable();
    auto pub = node->create_publisher<std_msgs::msg::String>("bursts_topic", qos);
    std::mutex m;
    std::vector<int> got;
    auto sub = node->create_subscription<std_msgs::msg::String>(
      "bursts_topic", qos, [&](const std_msgs::msg::String & msg) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(std::stoi(msg.data));
      });
    std::unique_ptr<rclcpp::Executor> exec;
    if (c.spin == Spin::MultiThreaded) {
      exec = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
        rclcpp::ExecutorOptions(), 3);
    } else {
      exec = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    }
    exec->add_node(node);
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
      switch (c.spin) {
        case Spin::Spin:
        case Spin::MultiThreaded:
          exec->spin();
          break;
        case Spin::SpinSomeLoop:
          while (!stop) {
            exec->spin_some();
            std::this_thread::sleep_for(1ms);
          }
          break;
        case Spin::SpinOnceLoop:
          while (!stop) { exec->spin_once(20ms); }
          break;
      }
    });
    int sent = 0;
    for (int b = 0; b < kBursts; b++) {
      for (int i = 0; i < kBurst; i++) {
        std_msgs::msg::String msg;
        msg.data = std::to_string(sent++);
        pub->publish(msg);
      }
      // Pauses of every length around the executor's own turn-around.
      std::this_thread::sleep_for(std::chrono::microseconds(b % 8 * 150));
    }
    const bool all = rclcpp_test::eventually([&] {
      std::lock_guard<std::mutex> lock(m);
      return static_cast<int>(got.size()) >= sent;
    });
    stop = true;
    exec->cancel();
    spinner.join();
    EXPECT_TRUE(all);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(static_cast<int>(got.size()), sent);
    // One mutually exclusive group: one callback at a time, in order.
    for (int i = 0; i < sent; i++) { ASSERT_EQ(got[i], i) << "at " << i; }
  }
}

// Messages that arrive faster than the callback takes them keep their
// subscription ready at every look; a timer of the same group still runs on
// its period, between two messages.
TEST_F(Executors, TimerKeepsItsPeriodWhileMessagesFlood)
{
  struct Case
  {
    const char * name;
    size_t threads;
  };
  for (const Case & c : {Case{"one thread", 1}, Case{"two threads", 2}}) {
    SCOPED_TRACE(c.name);
    auto node = std::make_shared<rclcpp::Node>("flooded");
    auto pub = node->create_publisher<std_msgs::msg::String>("flooded_topic", 10);
    std::atomic<int> messages{0};
    auto sub = node->create_subscription<std_msgs::msg::String>(
      "flooded_topic", 10, [&](const std_msgs::msg::String &) { ++messages; });
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> ticks;
    auto timer = node->create_wall_timer(5ms, [&] {
      std::lock_guard<std::mutex> lock(m);
      ticks.push_back(std::chrono::steady_clock::now());
    });
    rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), c.threads);
    exec.add_node(node);
    Publishing flooding(pub, "flood", 0us);
    std::thread spinner([&] { exec.spin(); });
    std::this_thread::sleep_for(1s);
    exec.cancel();
    spinner.join();
    flooding.stop();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_GT(messages.load(), 1000);
    // 200 periods; a loaded machine may skip some, a starved timer runs a few times.
    ASSERT_GT(ticks.size(), 120u) << messages << " messages";
    auto longest = std::chrono::steady_clock::duration::zero();
    for (size_t i = 1; i < ticks.size(); i++) {
      longest = std::max(longest, ticks[i] - ticks[i - 1]);
    }
    EXPECT_LT(longest, 100ms);
  }
}

// A subscription in a reentrant group is served by several threads at once:
// a message that arrives while one thread runs the callback is taken by
// another, though the subscription was still marked as having work.
TEST_F(Executors, ReentrantSubscriptionRunsAMessageArrivingDuringItsCallbackAtOnce)
{
  auto node = std::make_shared<rclcpp::Node>("reentrant_sub");
  auto group = node->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  auto pub = node->create_publisher<std_msgs::msg::String>("reentrant_topic", 10);
  std::atomic<int> running{0}, most{0}, calls{0};
  std::atomic<bool> release{false};
  rclcpp::SubscriptionOptions options;
  options.callback_group = group;
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "reentrant_topic", 10,
    [&](const std_msgs::msg::String &) {
      const int n = ++running;
      int m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {}
      ++calls;
      // Hold until a second callback runs beside this one (or the test gives up).
      rclcpp_test::eventually([&] { return release.load() || most.load() >= 2; }, 5s);
      --running;
    },
    options);
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 3);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  std_msgs::msg::String msg;
  msg.data = "first";
  pub->publish(msg);
  ASSERT_TRUE(rclcpp_test::eventually([&] { return running.load() == 1; }));
  // Let the other threads settle into their wait before the second arrives.
  std::this_thread::sleep_for(50ms);
  msg.data = "second";
  pub->publish(msg);
  EXPECT_TRUE(rclcpp_test::eventually([&] { return most.load() >= 2; }, 4s));
  release = true;
  EXPECT_TRUE(rclcpp_test::eventually([&] { return calls.load() == 2 && running.load() == 0; }));
  exec.cancel();
  spinner.join();
}

// A subscription whose last owner is the executor (the program dropped it
// while the executor was looking for work) is destroyed outside the
// executor's lock: its reader's teardown waits for a listener that is waking
// that same executor.
TEST_F(Executors, EntityDroppedWhileSpinningDoesNotDeadlock)
{
  auto node = std::make_shared<rclcpp::Node>("dropper");
  auto talker = std::make_shared<rclcpp::Node>("drop_talker");
  auto pub =
    talker->create_publisher<std_msgs::msg::String>("drop_topic", rclcpp::QoS(1).best_effort());
  Publishing publishing(pub, "x", 50us);
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  auto churn = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1500; ++i) {
      auto sub = node->create_subscription<std_msgs::msg::String>(
        "drop_topic", rclcpp::QoS(1).best_effort(), [](const std_msgs::msg::String &) {});
      std::this_thread::sleep_for(std::chrono::microseconds(100 + (i % 7) * 100));
    }
  });
  if (churn.wait_for(90s) != std::future_status::ready) {
    ADD_FAILURE() << "creating and dropping subscriptions while the node spins hung";
    std::_Exit(1);  // the deadlocked threads cannot be joined
  }
  publishing.stop();
  exec.cancel();
  spinner.join();
}

// The same for whole nodes: a node the program drops while the executor
// looks through its nodes is destroyed after the executor lets go of its
// lock, and the executor goes on serving the nodes that stay.
TEST_F(Executors, NodeDroppedWhileSpinningDoesNotDeadlock)
{
  auto stays = std::make_shared<rclcpp::Node>("node_stays");
  auto pub = stays->create_publisher<std_msgs::msg::String>(
    "node_drop_topic", rclcpp::QoS(1).best_effort());
  std::atomic<int> stayed{0};
  auto stays_sub = stays->create_subscription<std_msgs::msg::String>(
    "node_drop_topic", rclcpp::QoS(1).best_effort(), [&](const std_msgs::msg::String &) {
      ++stayed;
    });
  Publishing publishing(pub, "x", 50us);
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 2);
  exec.add_node(stays);
  std::thread spinner([&] { exec.spin(); });
  auto churn = std::async(std::launch::async, [&] {
    for (int i = 0; i < 300; ++i) {
      auto node = std::make_shared<rclcpp::Node>("node_dropped_" + std::to_string(i % 10));
      exec.add_node(node);
      auto sub = node->create_subscription<std_msgs::msg::String>(
        "node_drop_topic", rclcpp::QoS(1).best_effort(), [](const std_msgs::msg::String &) {});
      // A new group makes the executor look through its nodes again.
      auto group = node->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
      auto timer = node->create_wall_timer(1ms, [] {}, group);
      std::this_thread::sleep_for(std::chrono::microseconds(200 + (i % 5) * 300));
      timer.reset();
      sub.reset();
      node.reset();  // never removed from the executor
    }
  });
  if (churn.wait_for(90s) != std::future_status::ready) {
    ADD_FAILURE() << "dropping nodes while the executor spins hung";
    std::_Exit(1);  // the deadlocked threads cannot be joined
  }
  const int before = stayed;
  EXPECT_TRUE(rclcpp_test::eventually([&] { return stayed > before + 10; }));
  publishing.stop();
  exec.cancel();
  spinner.join();
}

namespace
{
// Voluntary context switches of the threads named like the process (the
// executor's threads; the transport names its own), the calling thread aside.
long unnamed_thread_wakes()
{
  const auto read = [](const std::string & path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string comm = read("/proc/self/comm");
  const std::string self = std::to_string(::syscall(SYS_gettid));
  long total = 0;
  for (const auto & task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self || read(task.path() / "comm") != comm) { continue; }
    const std::string status = read(task.path() / "status");
    const auto at = status.find("\nvoluntary_ctxt_switches:");
    if (at != std::string::npos) { total += std::stol(status.substr(at + 25)); }
  }
  return total;
}
}  // namespace

TEST_F(Executors, ThreadsOfAMultiThreadedExecutorWithNothingToDoStayAsleep)
{
  // One 2 ms timer, and with it (second case) a stream of messages into the
  // same mutually exclusive group, as a teleoperation node on two threads
  // has them. A timer expiry wakes the thread that keeps the deadline, which
  // hands its watch to one other: two wake-ups. A message wakes one idle
  // thread; waking the deadline's keeper for it, which then hands its watch
  // over, is a second wake-up for nothing, and so is waking every thread.
  struct Case
  {
    const char * name;
    size_t threads;
    bool messages;
    double most_wakes_per_event;
  };
  const std::vector<Case> cases = {
    {"four threads, timer only", 4, false, 3.5},
    {"two threads, timer and messages", 2, true, 1.6},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    auto node = std::make_shared<rclcpp::Node>("idle_threads");
    std::atomic<int> expiries{0}, messages{0};
    auto timer = node->create_wall_timer(2ms, [&] { ++expiries; });
    auto sub = node->create_subscription<std_msgs::msg::String>(
      "idle_threads_topic", 10, [&](const std_msgs::msg::String &) { ++messages; });
    auto pub = node->create_publisher<std_msgs::msg::String>("idle_threads_topic", 10);
    rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), c.threads);
    exec.add_node(node);
    std::thread spinner([&] { exec.spin(); });
    // Not named like the process: its own switches are not counted.
    std::optional<Publishing> publishing;
    if (c.messages) { publishing.emplace(pub, "x", 700us); }
    ASSERT_TRUE(rclcpp_test::eventually([&] { return expiries >= 20; }));
    const long wakes_before = unnamed_thread_wakes();
    const int events_before = expiries + messages;
    std::this_thread::sleep_for(1s);
    const long wakes = unnamed_thread_wakes() - wakes_before;
    const int events = expiries + messages - events_before;
    publishing.reset();
    exec.cancel();
    spinner.join();
    ASSERT_GT(events, 50);
    EXPECT_LT(static_cast<double>(wakes) / events, c.most_wakes_per_event)
      << wakes << " wake-ups, " << events << " events (" << messages << " messages in all)";
  }
}
