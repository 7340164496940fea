// ROS time from "/clock" across processes, sim-time timers, the clock
// kinds, and signals ending spin.
#include <rosgraph_msgs/msg/clock.hpp>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>

#include "test_support.hpp"

using namespace std::chrono_literals;
using rclcpp_test::ChildProcess;

// Checks how node time follows "/clock", how clocks, times and durations behave at their numeric
// limits, when a clock may sleep, and how signal handlers come and go. Sim time is fed once by a
// publisher in this process and once by a child process that is stepped with SIGUSR1. The
// arithmetic tests are tables of cases run through one loop. The signal tests stand at the end
// because the first of them shuts down the global context that the node tests use.
class Time : public rclcpp_test::RosTest
{};

TEST_F(Time, SimTimeFollowsClockTopicAndStepsBack)
{
  auto clock_node = std::make_shared<rclcpp::Node>("clock_source");
  auto pub = clock_node->create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::ClockQoS());
  rclcpp::NodeOptions options;
  // Given as an override, so sim time is in force from the node's construction; until a "/clock"
  // message arrives, its time reads 0.
  options.append_parameter_override("use_sim_time", true);
  auto node = std::make_shared<rclcpp::Node>("sim_user", options);
  EXPECT_TRUE(node->get_clock()->ros_time_is_active());
  EXPECT_EQ(node->now().nanoseconds(), 0);
  std::atomic<int> ticks{0};
  // This timer runs on the node's clock, which is ROS time here, unlike one made with
  // create_wall_timer.
  auto timer = node->create_timer(100ms, [&] { ticks++; });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  auto send = [&](int64_t ns) {
    rosgraph_msgs::msg::Clock c;
    c.clock = rclcpp::Time(ns, RCL_ROS_TIME);
    pub->publish(c);
  };
  // Sending inside the condition repeats the value until it gets through, which covers the time
  // before the subscription is matched.
  ASSERT_TRUE(rclcpp_test::eventually([&] {
    send(5000000000LL);
    exec.spin_some(10ms);
    return node->now().nanoseconds() == 5000000000LL;
  }));
  // Wall time passing does not move the timer; ROS time does.
  exec.spin_some(300ms);
  // The jump from 0 to 5 s may itself have fired the timer, so later counts are taken relative to
  // this one.
  const int before = ticks;
  // 5.05 s is half a period past 5 s. It is sent once and nothing is asserted about it, since it
  // may be lost.
  send(5050000000LL);
  exec.spin_some(50ms);
  // "/clock" is best effort: each value is sent again until the timer saw it.
  for (int i = 1; i <= 5; i++) {
    EXPECT_TRUE(rclcpp_test::eventually([&] {
      // Step 1 sends 5100000001 ns: one 100 ms period on, plus a nanosecond so that the time lies
      // past the step and not exactly on it.
      send(5000000000LL + i * 100000000LL + 1);
      exec.spin_some(5ms);
      return ticks >= before + i;
    }))
      << i;
  }
  EXPECT_GE(ticks, before + 5);
  // Time stepping back is taken as it comes.
  ASSERT_TRUE(rclcpp_test::eventually([&] {
    send(1000000000LL);
    exec.spin_some(10ms);
    // Equality shows that the node takes the earlier value, 1 s after about 5.5 s, and does not
    // hold on to the highest time seen.
    return node->now().nanoseconds() == 1000000000LL;
  }));
  EXPECT_EQ(node->now().get_clock_type(), RCL_ROS_TIME);
  // Switching sim time off returns to system time.
  ASSERT_TRUE(node->set_parameter(rclcpp::Parameter("use_sim_time", false)).successful);
  EXPECT_FALSE(node->get_clock()->ros_time_is_active());
  // System time counts from 1970 and is well above 1e9 seconds, while the last sim value was 1 s,
  // so the two cannot be confused.
  EXPECT_GT(node->now().seconds(), 1.0e9);
}

TEST_F(Time, AnotherProcessDrivesRosTimeForwardAndBack)
{
  rclcpp::NodeOptions options;
  options.append_parameter_override("use_sim_time", true);
  auto node = std::make_shared<rclcpp::Node>("sim_follower", options);
  // The peer repeats each value until told to go on (SIGUSR1), so a slow
  // discovery cannot make this side miss one.
  ChildProcess clock({rclcpp_test::peer_path(), "clock", "7", "3"});
  // Nothing spins this node, so its time has to follow "/clock" without an executor. Whole seconds
  // are exact in a double, which allows the plain comparison.
  EXPECT_TRUE(rclcpp_test::eventually([&] { return node->now().seconds() == 7.0; }, 20s));
  // Sent once 7 has been seen, so the peer cannot move on too early. The next value, 3, is lower
  // and makes time step back.
  clock.signal(SIGUSR1);
  EXPECT_TRUE(rclcpp_test::eventually([&] { return node->now().seconds() == 3.0; }, 20s));
  clock.signal(SIGUSR1);
  // The peer returns 1 if a value runs out its 20 s without a signal, so exit code 0 means that
  // both signals were taken.
  EXPECT_EQ(clock.wait_exit(20s), 0) << clock.output();
}

TEST_F(Time, ClockKindsAndArithmetic)
{
  rclcpp::Clock steady(RCL_STEADY_TIME), system(RCL_SYSTEM_TIME);
  const auto a = steady.now();
  std::this_thread::sleep_for(5ms);
  EXPECT_GE((steady.now() - a).nanoseconds(), 5000000);
  // Times from different kinds of clock have no common origin, so comparing them throws instead of
  // giving an answer.
  EXPECT_THROW((void)(steady.now() < system.now()), std::runtime_error);
  const rclcpp::Time t(3, 500000000, RCL_ROS_TIME);
  const builtin_interfaces::msg::Time msg = t;
  EXPECT_EQ(msg.sec, 3);
  EXPECT_EQ(msg.nanosec, 500000000u);
  EXPECT_EQ(rclcpp::Time(msg).nanoseconds(), 3500000000LL);
  EXPECT_EQ((t + rclcpp::Duration::from_seconds(0.5)).nanoseconds(), 4000000000LL);
  EXPECT_EQ(rclcpp::Duration(1500ms).seconds(), 1.5);
  EXPECT_EQ(rclcpp::Duration::from_seconds(-0.25).nanoseconds(), -250000000LL);
}

TEST(Durations, MessageConversionSaturatesAndMaxIsTheMessageMaximum)
{
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case
  {
    int64_t ns;
    int32_t sec;
    uint32_t nanosec;
  };
  // The nanosecond part is unsigned, so negative values round down: -1 ns is -1 s + 999999999 ns,
  // and -1.5 s is -2 s + 0.5 s. The int64 maximum is about 9223372036 s, beyond the int32 seconds
  // field, so both fields saturate. The last two rows are the outermost values that convert
  // exactly.
  for (const Case & c : std::vector<Case>{
         {0, 0, 0u},
         {1500000000LL, 1, 500000000u},
         {-1, -1, 999999999u},
         {-1500000000LL, -2, 500000000u},
         {kMax, std::numeric_limits<int32_t>::max(), std::numeric_limits<uint32_t>::max()},
         {kMin, std::numeric_limits<int32_t>::min(), 0u},
         {2147483647999999999LL, 2147483647, 999999999u},
         {-2147483648000000000LL, std::numeric_limits<int32_t>::min(), 0u}}) {
    const builtin_interfaces::msg::Duration msg = rclcpp::Duration::from_nanoseconds(c.ns);
    EXPECT_EQ(msg.sec, c.sec) << c.ns;
    EXPECT_EQ(msg.nanosec, c.nanosec) << c.ns;
  }
  EXPECT_EQ(
    rclcpp::Duration::max(), rclcpp::Duration(std::numeric_limits<int32_t>::max(), 999999999));
  // An infinite QoS duration is the int64 maximum, not Duration::max().
  EXPECT_EQ(rclcpp::Duration::from_rmw_time(RMW_DURATION_INFINITE).nanoseconds(), kMax);
  EXPECT_EQ(rclcpp::Duration::from_rmw_time({1, 5}).nanoseconds(), 1000000005LL);
}

TEST(Durations, ArithmeticOutsideInt64ThrowsOverflowOrUnderflow)
{
  using D = rclcpp::Duration;
  const D max = D::from_nanoseconds(std::numeric_limits<int64_t>::max());
  const D min = D::from_nanoseconds(std::numeric_limits<int64_t>::min());
  const D one = D::from_nanoseconds(1);
  const D minus_one = D::from_nanoseconds(-1);
  enum Kind
  {
    Fine,
    Over,
    Under
  };
  struct Case
  {
    const char * what;
    // Held as a function so that the arithmetic runs inside the expectation and not while the
    // table is being built.
    std::function<D()> op;
    Kind kind;
  };
  // The scaling rows stay in range after the first factor and leave it with the second: 0.3 * 4 is
  // 1.2 times the maximum. The sign of the whole product decides between overflow and underflow,
  // so -0.3 * -4 counts as overflow.
  for (const Case & c : std::vector<Case>{
         {"max + 1", [&] { return max + one; }, Over},
         {"min - 1", [&] { return min - one; }, Under},
         {"-1 + min", [&] { return minus_one + min; }, Under},
         {"-1 - max", [&] { return minus_one - max; }, Under},
         {"1 - min", [&] { return one - min; }, Over},
         {"max - 1", [&] { return max - one; }, Fine},
         {"-1 - Duration::max()", [&] { return minus_one - D::max(); }, Fine},
         {"max * 0.3 * 4", [&] { return max * 0.3 * 4; }, Over},
         {"max * 0.3 * -4", [&] { return max * 0.3 * (-4); }, Under},
         {"max * -0.3 * -4", [&] { return max * (-0.3) * (-4); }, Over},
         {"max * -0.3 * 4", [&] { return max * (-0.3) * 4; }, Under}}) {
    switch (c.kind) {
      case Fine:
        EXPECT_NO_THROW(c.op()) << c.what;
        break;
      case Over:
        EXPECT_THROW(c.op(), std::overflow_error) << c.what;
        break;
      case Under:
        EXPECT_THROW(c.op(), std::underflow_error) << c.what;
        break;
    }
  }
  EXPECT_THROW(one * std::numeric_limits<double>::infinity(), std::runtime_error);
  // The negated minimum would be 2^63, one more than int64 holds, so it is clamped to the maximum.
  // The negated maximum fits and stays exact.
  EXPECT_EQ((-min).nanoseconds(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ((-max).nanoseconds(), -std::numeric_limits<int64_t>::max());

  using T = rclcpp::Time;
  const T tmax(std::numeric_limits<int64_t>::max(), RCL_ROS_TIME);
  const T tmin(std::numeric_limits<int64_t>::min(), RCL_ROS_TIME);
  const T zero(0, 0, RCL_ROS_TIME);
  struct TimeCase
  {
    const char * what;
    // Returns nothing because the rows differ in type: a time minus a time is a duration, a time
    // plus or minus a duration is a time.
    std::function<void()> op;
    Kind kind;
  };
  for (const TimeCase & c : std::vector<TimeCase>{
         {"tmax + 1", [&] { (void)(tmax + one); }, Over},
         {"tmax - -1", [&] { (void)(tmax - minus_one); }, Over},
         {"tmin + -1", [&] { (void)(tmin + minus_one); }, Under},
         {"tmin - 1", [&] { (void)(tmin - one); }, Under},
         {"tmax - tmin", [&] { (void)(tmax - tmin); }, Over},
         {"tmin - tmax", [&] { (void)(tmin - tmax); }, Under},
         {"0 - 1", [&] { EXPECT_EQ((zero - one).nanoseconds(), -1); }, Fine},
         {"tmax - 0", [&] { (void)(tmax - zero); }, Fine}}) {
    switch (c.kind) {
      case Fine:
        EXPECT_NO_THROW(c.op()) << c.what;
        break;
      case Over:
        EXPECT_THROW(c.op(), std::overflow_error) << c.what;
        break;
      case Under:
        EXPECT_THROW(c.op(), std::underflow_error) << c.what;
        break;
    }
  }
  // The values are equal, so the exception can come just from the differing clock types.
  EXPECT_THROW(
    (void)(T(int64_t{1}, RCL_ROS_TIME) - T(int64_t{1}, RCL_SYSTEM_TIME)), std::runtime_error);
}

TEST(Clocks, SleepingNeedsAValidContext)
{
  auto fresh = std::make_shared<rclcpp::Context>();
  auto ended = std::make_shared<rclcpp::Context>();
  ended->init(0, nullptr);
  ended->shutdown("done");
  rclcpp::Clock clock(RCL_STEADY_TIME);
  struct Case
  {
    const char * what;
    rclcpp::Context::SharedPtr context;
  };
  for (const Case & c :
       std::vector<Case>{{"null", nullptr}, {"never initialised", fresh}, {"shut down", ended}}) {
    // Caught by hand because the message text is checked too; ADD_FAILURE lets the remaining cases
    // run.
    try {
      clock.sleep_for(rclcpp::Duration::from_nanoseconds(1000), c.context);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error & e) {
      EXPECT_STREQ(e.what(), "context cannot be slept with because it's invalid") << c.what;
    }
    // The target time has already been reached when the call starts, so the context must be
    // checked before any early return for a time in the past.
    EXPECT_THROW(clock.sleep_until(clock.now(), c.context), std::runtime_error) << c.what;
  }
  auto live = std::make_shared<rclcpp::Context>();
  live->init(0, nullptr);
  EXPECT_TRUE(clock.sleep_for(rclcpp::Duration::from_nanoseconds(1000), live));
  live->shutdown("done");
}

TEST(Executors, FutureReturnCodeText)
{
  std::ostringstream os;
  os << rclcpp::FutureReturnCode::SUCCESS << ", " << rclcpp::FutureReturnCode::INTERRUPTED;
  EXPECT_EQ(os.str(), "SUCCESS (0), INTERRUPTED (1)");
  EXPECT_EQ(rclcpp::to_string(rclcpp::FutureReturnCode::TIMEOUT), "TIMEOUT (2)");
}

namespace
{
// Counts directory entries. For "/proc/self/fd" the iterator's own descriptor is included, which
// cancels out when two counts are compared.
size_t entries_in(const char * dir)
{
  size_t n = 0;
  for (const auto & e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    n++;
  }
  return n;
}
}  // namespace

// Runs last among the tests of the global context: it shuts that context down.
TEST(Signals, HandlersGoWithShutdownAndLeaveNothingBehind)
{
  // The fixture starts the context without signal handlers, so it is ended here and started again
  // with the default options, which install them.
  if (rclcpp::ok()) { rclcpp::shutdown(); }
  rclcpp::init(0, nullptr);
  EXPECT_TRUE(rclcpp::signal_handlers_installed());
  rclcpp::shutdown();
  EXPECT_FALSE(rclcpp::signal_handlers_installed());
  // The shutdown already removed the handlers, so there is nothing left to uninstall and the call
  // returns false.
  EXPECT_FALSE(rclcpp::uninstall_signal_handlers());

  // Each install makes a pipe and a thread; each uninstall must end both.
  const size_t fds = entries_in("/proc/self/fd");
  const size_t threads = entries_in("/proc/self/task");
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(rclcpp::install_signal_handlers());
    EXPECT_FALSE(rclcpp::install_signal_handlers());
    ASSERT_TRUE(rclcpp::uninstall_signal_handlers());
  }
  EXPECT_EQ(entries_in("/proc/self/fd"), fds);
  // Polled, unlike the descriptors, because a finished thread's entry under "/proc" can vanish a
  // little later.
  EXPECT_TRUE(rclcpp_test::eventually([&] { return entries_in("/proc/self/task") == threads; }));

  // A signal shuts the context down from the handler thread; an on-shutdown
  // callback that calls rclcpp::shutdown uninstalls from that same thread.
  rclcpp::init(0, nullptr);
  rclcpp::on_shutdown([] { rclcpp::shutdown(); });
  ASSERT_TRUE(rclcpp::signal_handlers_installed());
  ::raise(SIGINT);
  EXPECT_TRUE(rclcpp_test::eventually([] { return !rclcpp::ok(); }));
  // Checked apart from ok(), since the handlers may still be going away when the context already
  // reports its end.
  EXPECT_TRUE(rclcpp_test::eventually([] { return !rclcpp::signal_handlers_installed(); }));
  // The uninstall runs on the handler thread, which cannot join itself, yet that thread must still
  // end and bring the count back to the baseline.
  EXPECT_TRUE(rclcpp_test::eventually([&] { return entries_in("/proc/self/task") == threads; }));
}

TEST(Signals, SigintAndSigtermEndSpinOfAnotherProcess)
{
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ChildProcess spinner({rclcpp_test::peer_path(), "spin"});
    ASSERT_TRUE(spinner.wait_for_output("ready", 10s));
    // The peer prints "ready" just before it spins, so this pause lets it enter spin before the
    // signal arrives.
    std::this_thread::sleep_for(100ms);
    spinner.signal(sig);
    EXPECT_EQ(spinner.wait_exit(10s), 0);
    // The peer prints this after spin returns, so it shows an orderly end and not a process killed
    // by the signal. Waiting for the exit first lets the line be written.
    EXPECT_NE(spinner.output().find("stopped"), std::string::npos);
  }
}
