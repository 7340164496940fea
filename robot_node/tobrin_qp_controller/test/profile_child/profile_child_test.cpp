// The child runner against small Python programs: exit statuses, the output
// cap, the deadline, leftovers in the child's process group, and the
// environment the child really gets.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "profile_child/profile_child.hpp"

namespace
{

profile_child::Options options(const std::string & script)
{
  profile_child::Options o;
  o.script = script;
  o.environment = {"LANG=C.UTF-8"};
  return o;
}

// A process that is gone or only waits to be reaped by someone else.
bool process_gone(int pid)
{
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) { return true; }
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// How the child ended decides the outcome; only status 0 counts as success.
TEST(ProfileChild, OutcomeFollowsTheChildsEnd)
{
  struct Case
  {
    const char * label;
    std::string script;
    profile_child::Outcome outcome;
    bool succeeded;
    std::size_t output_size;
  };
  const Case cases[] = {
    {"prints and exits 0", "import sys\nsys.stdout.write('a\\nb')", profile_child::Outcome::exited,
     true, 3},
    {"prints nothing", "pass", profile_child::Outcome::exited, true, 0},
    {"exits 3", "import sys\nsys.exit(3)", profile_child::Outcome::exited, false, 0},
    {"raises", "raise ValueError('PROFILE_LAYOUT')", profile_child::Outcome::exited, false, 0},
    {"killed by a signal", "import os, signal\nos.kill(os.getpid(), signal.SIGTERM)",
     profile_child::Outcome::exited, false, 0},
    {"exactly the cap", "import sys\nsys.stdout.write('x' * 65536)", profile_child::Outcome::exited,
     true, 65536},
    {"one byte over the cap", "import sys\nsys.stdout.write('x' * 65537)",
     profile_child::Outcome::output_overrun, false, 65537},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.label);
    const profile_child::Result r = profile_child::run(options(c.script));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.succeeded(), c.succeeded);
    if (c.outcome == profile_child::Outcome::exited) {
      EXPECT_EQ(r.output.size(), c.output_size);
    } else {
      EXPECT_GE(r.output.size(), c.output_size);
    }
  }
}

// A child that never ends is killed at the deadline, and so is a process it
// left behind holding the pipe open after it exited itself.
TEST(ProfileChild, DeadlineKillsTheWholeGroup)
{
  {
    profile_child::Options o = options("import time\ntime.sleep(20)");
    o.deadline = std::chrono::milliseconds(500);
    const auto start = std::chrono::steady_clock::now();
    const profile_child::Result r = profile_child::run(o);
    EXPECT_EQ(r.outcome, profile_child::Outcome::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  {
    profile_child::Options o = options(
      "import os, subprocess, sys\n"
      "p = subprocess.Popen(['/bin/sleep', '30'])\n"
      "sys.stdout.write(str(p.pid) + '\\n')\n"
      "sys.stdout.flush()\n");
    o.deadline = std::chrono::milliseconds(1000);
    const profile_child::Result r = profile_child::run(o);
    EXPECT_EQ(r.outcome, profile_child::Outcome::timed_out) << "the orphan kept the pipe open";
    ASSERT_FALSE(r.output.empty());
    EXPECT_TRUE(process_gone(std::stoi(r.output)));
  }
}

// The child sees only what it is given, runs isolated and writes no bytecode.
TEST(ProfileChild, ChildRunsIsolatedInTheGivenEnvironment)
{
  ::setenv("PROFILE_CHILD_TEST_INHERITED", "leak", 1);
  profile_child::Options o = options(
    "import os, sys\n"
    "sys.stdout.write(' '.join([os.environ.get('PROFILE_CHILD_TEST_INHERITED', '-'),\n"
    "  os.environ.get('GIVEN', '-'), str(sys.flags.isolated), str(sys.flags.dont_write_bytecode),\n"
    "  str(sys.flags.ignore_environment)] + sys.argv[1:]))\n");
  o.environment.push_back("GIVEN=yes");
  o.environment.push_back("PYTHONPATH=/nonexistent");
  o.arguments = {"zun", "", "7"};
  const profile_child::Result r = profile_child::run(o);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.output, "- yes 1 1 1 zun  7");
  ::unsetenv("PROFILE_CHILD_TEST_INHERITED");

  const auto argv = profile_child::command_line(o);
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[0], "/usr/bin/python3");
  EXPECT_EQ(argv[1], "-I");
  EXPECT_EQ(argv[2], "-B");
  EXPECT_EQ(argv[3], "-c");
}

// Selection variables pass only when set; prefixes come from the index once.
TEST(ProfileChild, EnvironmentHelpers)
{
  ::setenv("PROFILE_CHILD_TEST_A", "1", 1);
  ::unsetenv("PROFILE_CHILD_TEST_B");
  EXPECT_EQ(
    profile_child::pass_through({"PROFILE_CHILD_TEST_B", "PROFILE_CHILD_TEST_A"}),
    std::vector<std::string>{"PROFILE_CHILD_TEST_A=1"});

  const char * prefix = std::getenv("TOBRIN_BUILD_PREFIX");
  ASSERT_NE(prefix, nullptr);
  EXPECT_EQ(
    profile_child::package_prefix_path({"tobrin_description", "ament_index_python"}),
    std::string("AMENT_PREFIX_PATH=") + prefix);
  EXPECT_THROW(profile_child::package_prefix_path({"no_such_package_here"}), std::runtime_error);
}
