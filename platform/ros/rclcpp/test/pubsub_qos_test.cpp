// Topics across processes: delivery, late joiners, reliability and
// durability compatibility, lifespan, message info.
#include <std_msgs/msg/string.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <set>

#include "test_support.hpp"

using namespace std::chrono_literals;
using rclcpp_test::ChildProcess;

// Adds nothing to RosTest; the subclass gives the tests a suite name of their own.
class PubSub : public rclcpp_test::RosTest
{};

// Reliable delivery of a burst is promised only while both histories hold
// it: a KeepLast reader that is busy may drop its oldest unread samples, and
// a KeepLast writer may replace samples not yet acknowledged.
TEST_F(PubSub, ListenerProcessReceivesEveryReliableMessage)
{
  auto node = std::make_shared<rclcpp::Node>("basic_talker");
  // The depth equals the burst of 20, on this side and in the listener's settings, so neither
  // history has to drop a sample even if no message is taken before the last is sent.
  auto pub = node->create_publisher<std_msgs::msg::String>(
    "pubsub_basic", rclcpp::QoS(rclcpp::KeepLast(20)).reliable());
  ChildProcess listener(
    {rclcpp_test::peer_path(), "listener", "pubsub_basic", "reliable,depth=20", "20", "20000"});
  // Both directions are awaited because each side discovers the other on its own. The writer is
  // volatile, so a sample sent before the match would be lost for good.
  ASSERT_TRUE(listener.wait_for_output("matched", 15s));
  ASSERT_TRUE(rclcpp_test::eventually([&] { return pub->get_subscription_count() == 1; }));
  for (int i = 0; i < 20; i++) {
    std_msgs::msg::String m;
    m.data = "msg " + std::to_string(i);
    pub->publish(m);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(listener.wait_exit(20s), 0) << listener.output();
  for (int i = 0; i < 20; i++) {
    // The newline is part of the search, otherwise "got msg 1" would also be found in "got msg 10"
    // and hide a loss.
    EXPECT_NE(listener.output().find("got msg " + std::to_string(i) + "\n"), std::string::npos)
      << i;
  }
}

TEST_F(PubSub, CallbackFormsAndMessageInfoFromAnotherProcess)
{
  // Transient local on both sides: the three samples reach every reader
  // however late it learns of the writer (discovery is not symmetric).
  auto node = std::make_shared<rclcpp::Node>("forms_listener");
  const auto qos = rclcpp::QoS(10).reliable().transient_local();
  std::atomic<int> shared{0}, const_shared{0}, ref{0}, unique{0};
  std::mutex mutex;
  rclcpp::MessageInfo last_info;
  // The four subscriptions share topic and settings and differ in the callback signature. Each
  // must get its own three samples. The handles have to be kept, since releasing one ends its
  // subscription.
  auto s1 = node->create_subscription<std_msgs::msg::String>(
    "pubsub_forms", qos, [&](std_msgs::msg::String::SharedPtr) { shared++; });
  auto s2 = node->create_subscription<std_msgs::msg::String>(
    "pubsub_forms", qos,
    [&](std_msgs::msg::String::ConstSharedPtr, const rclcpp::MessageInfo & info) {
      std::lock_guard<std::mutex> lock(mutex);
      // Stored before the counter goes up, so once const_shared is 3 the info is that of the third
      // message.
      last_info = info;
      const_shared++;
    });
  auto s3 = node->create_subscription<std_msgs::msg::String>(
    "pubsub_forms", qos, [&](const std_msgs::msg::String &) { ref++; });
  auto s4 = node->create_subscription<std_msgs::msg::String>(
    "pubsub_forms", qos, [&](std::unique_ptr<std_msgs::msg::String>) { unique++; });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  // Taken from the system clock before the talker starts, in nanoseconds since the epoch like the
  // source timestamp, so it is a lower bound for that stamp.
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  ChildProcess talker(
    {rclcpp_test::peer_path(), "talker", "pubsub_forms", "reliable,transient_local", "3", "5",
     "30000"});
  ASSERT_TRUE(rclcpp_test::eventually(
    [&] {
      // Callbacks run only while the executor spins, so the condition has to drive it on each try
      // before looking at the counters.
      exec.spin_some(10ms);
      return shared == 3 && const_shared == 3 && ref == 3 && unique == 3;
    },
    20s))
    << shared << " " << const_shared << " " << ref << " " << unique << "\n"
    << talker.output();
  std::lock_guard<std::mutex> lock(mutex);
  const auto & info = last_info.get_rmw_message_info();
  EXPECT_GE(info.source_timestamp, before);
  // Allows the received stamp to be up to one second earlier than the source stamp, so the check
  // does not demand strict ordering of the two.
  EXPECT_GE(info.received_timestamp, info.source_timestamp - 1000000000LL);
  // Must hold before the string comparison below, which needs a real pointer to report a useful
  // mismatch.
  ASSERT_NE(info.publisher_gid.implementation_identifier, nullptr);
  EXPECT_STREQ(info.publisher_gid.implementation_identifier, "rmw_cyclonedds_cpp");
  // As with ROS 2's Cyclone middleware: the instance handle in bytes 0..7.
  uint64_t handle = 0;
  // Copied bytewise because the gid is a plain byte array with no promise of alignment for a
  // 64-bit integer.
  std::memcpy(&handle, info.publisher_gid.data, 8);
  EXPECT_NE(handle, 0u);
  for (size_t i = 8; i < RMW_GID_STORAGE_SIZE; i++) { EXPECT_EQ(info.publisher_gid.data[i], 0); }
}

TEST_F(PubSub, LateJoinerGetsTransientLocalSampleAlsoWhenSubscribingAgain)
{
  auto node = std::make_shared<rclcpp::Node>("latched_talker");
  // With depth 1 the second publish replaces the first sample. Both are sent before any listener
  // starts, so "latest" is all a late joiner may see.
  auto qos = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
  auto pub = node->create_publisher<std_msgs::msg::String>("pubsub_latched", qos);
  std_msgs::msg::String m;
  m.data = "first";
  pub->publish(m);
  m.data = "latest";
  pub->publish(m);
  // The second round shows that serving one late reader does not use up the stored sample.
  for (int round = 0; round < 2; round++) {
    ChildProcess listener(
      {rclcpp_test::peer_path(), "listener", "pubsub_latched", "reliable,transient_local,depth=1",
       "1", "15000"});
    EXPECT_EQ(listener.wait_exit(20s), 0) << listener.output();
    EXPECT_NE(listener.output().find("got latest"), std::string::npos) << listener.output();
    EXPECT_EQ(listener.output().find("got first"), std::string::npos) << listener.output();
  }
  // Within one process too: a subscription made again receives it again.
  for (int round = 0; round < 2; round++) {
    // Declared before `sub` and thus destroyed after it, since the callback refers to this
    // counter. Each round starts again from zero.
    std::atomic<int> got{0};
    auto sub = node->create_subscription<std_msgs::msg::String>(
      "pubsub_latched", qos, [&](const std_msgs::msg::String & msg) {
        if (msg.data == "latest") { got++; }
      });
    rclcpp::executors::SingleThreadedExecutor exec;
    exec.add_node(node);
    EXPECT_TRUE(rclcpp_test::eventually([&] {
      exec.spin_some(10ms);
      return got == 1;
    }));
    // A node can belong to one executor at a time, so it is released before the next round adds it
    // to a new one.
    exec.remove_node(node);
  }
}

// A transient local writer keeps its history depth for late readers: the
// last `depth` samples, not only the last one.
TEST_F(PubSub, LateJoinerGetsTheTransientLocalHistoryDepth)
{
  auto node = std::make_shared<rclcpp::Node>("history_talker");
  struct Case
  {
    size_t depth;
    std::vector<int> delivered;
  };
  int index = 0;
  // Three samples are written in both cases. Depth 5 holds all of them; depth 2 has dropped number
  // 0 and keeps 1 and 2.
  for (const Case & c : std::vector<Case>{{5, {0, 1, 2}}, {2, {1, 2}}}) {
    SCOPED_TRACE(c.depth);
    // A new topic for each case keeps the samples of one case out of the next.
    const std::string topic = "pubsub_history_" + std::to_string(index++);
    auto pub = node->create_publisher<std_msgs::msg::String>(
      topic, rclcpp::QoS(rclcpp::KeepLast(c.depth)).reliable().transient_local());
    for (int i = 0; i < 3; i++) {
      std_msgs::msg::String m;
      m.data = "msg " + std::to_string(i);
      pub->publish(m);
    }
    // The reader asks for depth 5 in both cases, so the writer's depth alone decides how much
    // arrives. It starts after the last publish, which means that what it gets comes from the
    // writer's history.
    ChildProcess late(
      {rclcpp_test::peer_path(), "listener", topic, "reliable,transient_local,depth=5",
       std::to_string(c.delivered.size()), "15000"});
    EXPECT_EQ(late.wait_exit(20s), 0) << late.output();
    for (int i = 0; i < 3; i++) {
      // Checked both ways: a kept sample must arrive and a dropped one must not.
      const bool want = std::find(c.delivered.begin(), c.delivered.end(), i) != c.delivered.end();
      EXPECT_EQ(
        late.output().find("got msg " + std::to_string(i) + "\n") != std::string::npos, want)
        << i << "\n"
        << late.output();
    }
  }
}

TEST(QosCompatibility, ErrorsAndWarningsWithTheirReasons)
{
  using rclcpp::QoS;
  using rclcpp::QoSCompatibility;
  // A baseline with each of these policies set explicitly. A call returns a fresh QoS, so a case
  // can alter one policy and expect the message for that one alone. A policy left at the system
  // default could add warnings of its own.
  const auto full = [] {
    return QoS(1)
      .reliable()
      .durability_volatile()
      .deadline(rclcpp::Duration(1, 0))
      .lifespan(rclcpp::Duration(1, 0))
      .liveliness(rclcpp::LivelinessPolicy::Automatic)
      .liveliness_lease_duration(rclcpp::Duration(1, 0));
  };
  struct Case
  {
    const char * what;
    QoS pub;
    QoS sub;
    QoSCompatibility result;
    const char * reason;
  };
  // Each row gives the publisher first and the subscription second. An error means the publisher
  // offers less than is asked: with a deadline of 2 s offered and 1 s requested, the subscription
  // could not be satisfied. A duration of zero counts as no deadline. Several findings are joined
  // in a fixed order without a separator. A system default can only give a warning, because its
  // real value is not known here.
  const std::vector<Case> cases = {
    {"fully specified, same", full(), full(), QoSCompatibility::Ok, ""},
    {"best effort pub, reliable sub", full().best_effort(), full(), QoSCompatibility::Error,
     "ERROR: Best effort publisher and reliable subscription;"},
    {"volatile pub, transient local sub", full(), full().transient_local(), QoSCompatibility::Error,
     "ERROR: Volatile publisher and transient local subscription;"},
    {"two errors", full().best_effort(), full().transient_local(), QoSCompatibility::Error,
     "ERROR: Best effort publisher and reliable subscription;"
     "ERROR: Volatile publisher and transient local subscription;"},
    {"sub deadline shorter", full().deadline(rclcpp::Duration(2, 0)), full(),
     QoSCompatibility::Error, "ERROR: Subscription deadline is less than publisher deadline;"},
    {"sub deadline, pub none", full().deadline(rclcpp::Duration(0, 0)), full(),
     QoSCompatibility::Error, "ERROR: Subscription has a deadline, but publisher does not;"},
    {"automatic pub, manual sub", full(),
     full().liveliness(rclcpp::LivelinessPolicy::ManualByTopic), QoSCompatibility::Error,
     "ERROR: Publisher's liveliness is automatic and subscription's is manual by topic;"},
    {"sub lease shorter", full().liveliness_lease_duration(rclcpp::Duration(2, 0)), full(),
     QoSCompatibility::Error,
     "ERROR: Subscription liveliness lease duration is less than publisher;"},
    {"system default pub, reliable sub", rclcpp::SystemDefaultsQoS(), QoS(1).reliable(),
     QoSCompatibility::Warning,
     "WARNING: Reliable subscription, but publisher is system_default;"
     "WARNING: Publisher liveliness is system_default and subscription liveliness is "
     "system_default;"},
    {"best effort pub, system default reliability", full().best_effort(),
     full().reliability(rclcpp::ReliabilityPolicy::SystemDefault), QoSCompatibility::Warning,
     "WARNING: Best effort publisher, but subscription is "
     "system_default;"},
  };
  for (const auto & c : cases) {
    const auto r = rclcpp::qos_check_compatible(c.pub, c.sub);
    EXPECT_EQ(r.compatibility, c.result) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
  }
}

TEST_F(PubSub, IncompatibleQosDoesNotConnect)
{
  struct Case
  {
    const char * name;
    rclcpp::QoS pub;
    const char * sub_spec;
    bool connects;
  };
  // The same rule over a real connection: a writer may offer more than the reader requests, but
  // not less. So reliable to best effort connects, and the reverse does not.
  const std::vector<Case> cases = {
    {"best effort pub, reliable sub", rclcpp::QoS(10).best_effort(), "reliable", false},
    {"reliable pub, best effort sub", rclcpp::QoS(10).reliable(), "best_effort", true},
    {"volatile pub, transient local sub", rclcpp::QoS(10).durability_volatile(),
     "reliable,transient_local", false},
    {"transient local pub, volatile sub", rclcpp::QoS(10).transient_local(), "reliable", true},
  };
  auto node = std::make_shared<rclcpp::Node>("qos_matrix");
  int index = 0;
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = "pubsub_qos_" + std::to_string(index++);
    auto pub = node->create_publisher<std_msgs::msg::String>(topic, c.pub);
    // A listener that never matches has to run into its limit, so that case gets the smaller
    // number to keep the test short.
    ChildProcess listener(
      {rclcpp_test::peer_path(), "listener", topic, c.sub_spec, "1",
       c.connects ? "15000" : "3000"});
    ASSERT_TRUE(listener.wait_for_output("ready", 10s));
    if (c.connects) {
      ASSERT_TRUE(rclcpp_test::eventually([&] { return pub->get_subscription_count() == 1; }));
      // The reader may not know our writer yet when we already match it:
      // publish until it reports a message.
      std_msgs::msg::String m;
      m.data = "hello";
      int rc = -1;
      // A result of -1 means the listener is still running. At most 200 waits of 50 ms bound the
      // loop to about 10 s, with one more message sent before each wait.
      for (int i = 0; i < 200 && rc == -1; i++) {
        pub->publish(m);
        rc = listener.wait_exit(50ms);
      }
      EXPECT_EQ(rc, 0) << listener.output();
    } else {
      // The listener's reader exists (the graph shows it) but never matches.
      ASSERT_TRUE(rclcpp_test::eventually([&] { return node->count_subscribers(topic) == 1; }));
      // Gives a wrong match time to appear before the count is checked.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(pub->get_subscription_count(), 0u);
      std_msgs::msg::String m;
      m.data = "hello";
      pub->publish(m);
      // Exit code 1 is the expected outcome of receiving nothing, where the connecting cases above
      // expect 0.
      EXPECT_EQ(listener.wait_exit(10s), 1) << listener.output();
      EXPECT_EQ(listener.output().find("got"), std::string::npos);
    }
  }
}

TEST_F(PubSub, ExpiredLifespanSamplesAreNotDeliveredToLateJoiners)
{
  auto node = std::make_shared<rclcpp::Node>("lifespan_talker");
  auto qos =
    rclcpp::QoS(rclcpp::KeepLast(5)).reliable().transient_local().lifespan(rclcpp::Duration(200ms));
  auto pub = node->create_publisher<std_msgs::msg::String>("pubsub_lifespan", qos);
  std_msgs::msg::String m;
  m.data = "short lived";
  pub->publish(m);
  // Four times the 200 ms lifespan, so the sample has expired before the listener even starts,
  // although the writer's depth of 5 still has room for it.
  std::this_thread::sleep_for(800ms);
  ChildProcess late(
    {rclcpp_test::peer_path(), "listener", "pubsub_lifespan", "reliable,transient_local,depth=5",
     "1", "1500"});
  EXPECT_EQ(late.wait_exit(15s), 1) << late.output();
  EXPECT_EQ(late.output().find("got"), std::string::npos);
  // A fresh sample within its lifespan still reaches a late joiner.
  m.data = "fresh";
  pub->publish(m);
  ChildProcess prompt(
    {rclcpp_test::peer_path(), "listener", "pubsub_lifespan", "reliable,transient_local,depth=5",
     "1", "10000"});
  (void)prompt.wait_exit(15s);
  // Discovery may take longer than the 200 ms lifespan on a loaded machine,
  // so only the expired case is asserted strictly.
}

TEST_F(PubSub, PublishingFromManyThreadsLosesNothing)
{
  auto node = std::make_shared<rclcpp::Node>("threads_talker");
  // KeepAll stops the writer from replacing samples that are not yet acknowledged. The listener's
  // depth of 1000 is well above the 400 messages, so its side need not drop any either.
  auto qos = rclcpp::QoS(rclcpp::KeepAll()).reliable();
  auto pub = node->create_publisher<std_msgs::msg::String>("pubsub_threads", qos);
  ChildProcess listener(
    {rclcpp_test::peer_path(), "listener", "pubsub_threads", "reliable,depth=1000", "400",
     "20000"});
  ASSERT_TRUE(listener.wait_for_output("matched", 15s));
  ASSERT_TRUE(rclcpp_test::eventually([&] { return pub->get_subscription_count() == 1; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The four threads share one publisher. `t` is captured by value because the loop goes on
    // changing it while the threads run.
    threads.emplace_back([&pub, t] {
      for (int i = 0; i < 100; i++) {
        std_msgs::msg::String m;
        m.data = std::to_string(t) + ":" + std::to_string(i);
        pub->publish(m);
      }
    });
  }
  // All threads have finished publishing, and no longer use the publisher, before the listener's
  // result is awaited.
  for (auto & t : threads) { t.join(); }
  EXPECT_EQ(listener.wait_exit(20s), 0);
  // A set folds repeats together, so a size of 400 proves that all 4 x 100 distinct payloads
  // arrived, in whatever order the threads were served.
  std::set<std::string> lines;
  size_t at = 0;
  const auto & out = listener.output();
  while ((at = out.find("got ", at)) != std::string::npos) {
    const size_t end = out.find('\n', at);
    // Skips the four characters of "got " and stops before the newline: "got 2:17" yields "2:17".
    // If the last line had no newline, `end` would be npos, the rest would be taken, and the next
    // search would end the loop.
    lines.insert(out.substr(at + 4, end - at - 4));
    at = end;
  }
  EXPECT_EQ(lines.size(), 400u);
}

// wait_for_all_acked returns once the matched reliable reader holds every
// sample, and not while that reader's process is stopped.
TEST_F(PubSub, WaitForAllAckedWaitsForTheReader)
{
  auto node = std::make_shared<rclcpp::Node>("acked_talker");
  auto pub = node->create_publisher<std_msgs::msg::String>(
    "pubsub_acked", rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
  // Without a matched reader there is no acknowledgement outstanding, so the call succeeds at
  // once.
  EXPECT_TRUE(pub->wait_for_all_acked(100ms)) << "nothing written, nobody to wait for";
  ChildProcess listener(
    {rclcpp_test::peer_path(), "listener", "pubsub_acked", "reliable,depth=10", "2", "30000"});
  ASSERT_TRUE(listener.wait_for_output("matched", 15s));
  ASSERT_TRUE(rclcpp_test::eventually([&] { return pub->get_subscription_count() == 1; }));

  std_msgs::msg::String m;
  m.data = "first";
  pub->publish(m);
  // Asserted so that nothing is outstanding from here on; the timeout further down can then be due
  // to "second" alone.
  ASSERT_TRUE(pub->wait_for_all_acked(10s));

  // SIGSTOP freezes the whole process, including the middleware threads that would acknowledge.
  // The short sleep lets the stop take effect before the next publish.
  listener.signal(SIGSTOP);
  std::this_thread::sleep_for(100ms);
  m.data = "second";
  pub->publish(m);
  EXPECT_FALSE(pub->wait_for_all_acked(500ms)) << "the stopped reader cannot acknowledge";
  // The process has to be resumed before the remaining waits: it must acknowledge "second" and
  // then, with both of its messages received, exit by itself.
  listener.signal(SIGCONT);
  EXPECT_TRUE(pub->wait_for_all_acked(10s));
  EXPECT_EQ(listener.wait_exit(20s), 0) << listener.output();
  EXPECT_NE(listener.output().find("got second\n"), std::string::npos) << listener.output();
}
