// Console format, levels (also from --log-level), once and throttled forms.
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "test_support.hpp"

namespace
{

// Collects what the body writes to stderr.
std::string capture_stderr(const std::function<void()> & body)
{
  // Swaps descriptor 2 for a temporary file while the body runs, so output is caught whichever way
  // it is written to stderr. This flush sends earlier buffered text to the old target, keeping it
  // out of the result.
  std::fflush(stderr);
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/rclcpp_log_XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  body();
  // Must come before descriptor 2 is restored, or text still buffered would miss the file.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // After dup2 both descriptors share one file offset, which the body's writes left at the end, so
  // reading needs a rewind.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) { out.append(buf, static_cast<size_t>(n)); }
  close(fd);
  unlink(path);
  return out;
}

size_t count(const std::string & text, const std::string & what)
{
  size_t n = 0;
  // Moves on by one character after each hit, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) { n++; }
  return n;
}

}  // namespace

TEST(Logging, ConsoleFormatAndSeverities)
{
  // A format left in the environment would replace the default layout that this test checks.
  unsetenv("RCUTILS_CONSOLE_OUTPUT_FORMAT");
  auto logger = rclcpp::get_logger("fmt_test");
  const std::string out = capture_stderr([&] {
    RCLCPP_INFO(logger, "value %d and %s", 42, "text");
    RCLCPP_WARN_STREAM(logger, "stream " << 1.5);
    RCLCPP_DEBUG(logger, "hidden at the default level");
    RCLCPP_ERROR(logger.get_child("child"), "from the child");
  });
  EXPECT_TRUE(std::regex_search(
    out, std::regex(R"(\[INFO\] \[\d+\.\d{9}\] \[fmt_test\]: value 42 and text\n)")))
    << out;
  EXPECT_NE(out.find("[WARN] "), std::string::npos);
  EXPECT_NE(out.find("[fmt_test]: stream 1.5\n"), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("[ERROR] "), std::string::npos);
  EXPECT_NE(out.find("[fmt_test.child]: from the child"), std::string::npos);
}

TEST(Logging, LevelsFromCommandLineAndPerLogger)
{
  auto context = std::make_shared<rclcpp::Context>();
  const char * argv[] = {"prog",        "--ros-args",     "--log-level", "lvl_quiet:=error",
                         "--log-level", "lvl_loud:=debug"};
  context->init(6, argv);
  const std::string out = capture_stderr([&] {
    RCLCPP_WARN(rclcpp::get_logger("lvl_quiet"), "quiet warn");
    RCLCPP_ERROR(rclcpp::get_logger("lvl_quiet"), "quiet error");
    RCLCPP_DEBUG(rclcpp::get_logger("lvl_loud"), "loud debug");
    // No level is set for lvl_loud.sub itself; it takes debug from its parent lvl_loud.
    RCLCPP_DEBUG(rclcpp::get_logger("lvl_loud").get_child("sub"), "inherited debug");
  });
  EXPECT_EQ(out.find("quiet warn"), std::string::npos);
  EXPECT_NE(out.find("quiet error"), std::string::npos);
  EXPECT_NE(out.find("loud debug"), std::string::npos);
  EXPECT_NE(out.find("inherited debug"), std::string::npos);
  EXPECT_FALSE(rcutils_logging_logger_is_enabled_for("lvl_quiet", RCUTILS_LOG_SEVERITY_WARN));
  EXPECT_TRUE(rcutils_logging_logger_is_enabled_for("lvl_loud.sub", RCUTILS_LOG_SEVERITY_DEBUG));
  EXPECT_EQ(rclcpp::get_logger("lvl_quiet").get_effective_level(), rclcpp::Logger::Level::Error);
  context->shutdown("done");
}

TEST(Logging, OnceSkipFirstAndThrottleOnAClock)
{
  auto logger = rclcpp::get_logger("gates");
  rclcpp::Clock clock(RCL_ROS_TIME);
  // Puts the clock under manual control at 1 s, so the throttle depends on the values set below
  // and not on real time.
  clock.set_ros_time_override(true, 1000000000LL);
  const std::string out = capture_stderr([&] {
    for (int i = 0; i < 5; i++) {
      RCLCPP_INFO_ONCE(logger, "once");
      RCLCPP_INFO_SKIPFIRST(logger, "skipfirst");
      RCLCPP_INFO_EXPRESSION(logger, i == 3, "expression");
    }
    // 100 ms throttle on ROS time: t = 1.00 logs, 1.05 not, 1.10 logs,
    // then the clock steps back and logs again at once.
    for (int64_t t : {1000000000LL, 1050000000LL, 1100000000LL, 500000000LL, 520000000LL}) {
      // The last step, 0.52 s, is only 20 ms after the message at 0.50 s and is held back, which
      // leaves three of the five.
      clock.set_ros_time_value(t);
      RCLCPP_WARN_THROTTLE(logger, clock, 100, "throttled at %lld", static_cast<long long>(t));
    }
  });
  EXPECT_EQ(count(out, "]: once\n"), 1u);
  // Five passes less the skipped first one leave four, while the expression form logs only at i =
  // 3.
  EXPECT_EQ(count(out, "]: skipfirst\n"), 4u);
  EXPECT_EQ(count(out, "]: expression\n"), 1u);
  EXPECT_EQ(count(out, "throttled at"), 3u) << out;
  EXPECT_NE(out.find("throttled at 1000000000"), std::string::npos);
  EXPECT_NE(out.find("throttled at 1100000000"), std::string::npos);
  EXPECT_NE(out.find("throttled at 500000000"), std::string::npos);
}

TEST(Logging, OutputFormatFromEnvironment)
{
  setenv("RCUTILS_CONSOLE_OUTPUT_FORMAT", "{severity}|{name}|{message}|{line_number}", 1);
  const std::string out =
    capture_stderr([&] { RCLCPP_FATAL(rclcpp::get_logger("env_fmt"), "custom"); });
  // The environment belongs to the whole process, so the variable is removed before later tests
  // can see it.
  unsetenv("RCUTILS_CONSOLE_OUTPUT_FORMAT");
  // The bars are escaped because a plain one means alternation in a regex; the line number is
  // matched as digits so that edits to this source do not break the test.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(FATAL\|env_fmt\|custom\|\d+\n)"))) << out;
}
