/*
 * Drives the simulated controller through the same C calls a robot program uses, and uses the
 * dorvo_sim functions to set it up, inject faults and read back what was recorded. The usual path
 * is to configure, link, send commands and then poll the feedback until it shows the result. The
 * controller is shared by the whole process, so tests configure it before use and unlink after
 * linking. Feedback is published frame by frame, which is why results in the record are awaited
 * with wait_for and not read once.
 */
#include <gtest/gtest.h>

#include <DorvoSDK/QZ_L1.h>
#include <DorvoSDK/dorvo_sim.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The first call only asks for the length. One byte is added for the terminator, and the resize to
// the returned length drops it again.
std::string call_log()
{
  std::string text(dorvo_sim_call_log(nullptr, 0) + 1, '\0');
  text.resize(dorvo_sim_call_log(&text[0], text.size()));
  return text;
}

// a copy of the real-time record taken between two equal serials
QZ_L1_RTFeedback snapshot()
{
  // Reads the record without a lock. The serial is read before and after the copy; if it was
  // marked as updating, or changed meanwhile, the copy may mix two frames and is taken again. The
  // acquire load and the fence keep the copy between the two reads.
  QZ_L1_RTFeedback copy{};
  for (;;) {
    const QZ_L1_RTFeedback * live = QZ_L1_Fbk_GetRT();
    if (!live) {
      // ADD_FAILURE records the failure and goes on, whereas the fatal macros return void and
      // cannot be used in a function with a result. The caller then gets a zeroed record.
      ADD_FAILURE() << "no record";
      return copy;
    }
    const int32_t before = __atomic_load_n(&live->frame_serial, __ATOMIC_ACQUIRE);
    copy = *live;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (
      before != QZ_FRAME_SERIAL_UPDATING &&
      before == __atomic_load_n(&live->frame_serial, __ATOMIC_RELAXED)) {
      return copy;
    }
  }
}

// Polls every 2 ms and returns as soon as the predicate holds. The predicate can run many times,
// so side effects in it must allow for that.
template <typename Predicate>
bool wait_for(Predicate done, int timeout_ms = 10000)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) { return true; }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last try, so a condition that came true during the final sleep still counts.
  return done();
}

class SimulatedControllerTest : public ::testing::Test
{
protected:
  // The short switch latency comes first, so that a test can replace it with a later line of its
  // own. A failed assertion here only leaves this helper; the test body goes on.
  void configure(const std::string & text)
  {
    ASSERT_EQ(dorvo_sim_configure(("switch_latency_ms = 1\n" + text).c_str()), 0);
  }
  // Success is any value from 0 up: the tests see 0 with a link latency of 0 and 1 with the
  // default. Failures are negative.
  void link() { ASSERT_GE(QZ_L1_System_Link(192, 168, 10, 2, 0), 0); }
  void TearDown() override { QZ_L1_System_Unlink(); }
};

// The versions, identity and link state the configuration names.
TEST_F(SimulatedControllerTest, LinkReportsConfiguredProfile)
{
  configure("profile = Dorvo_Brenlo_v1\ncontroller_version = 4.7.9\nlink_latency_ms = 0");
  // The default SDK version 4.7.1 as a number: 4 * 65536 + 7 * 256 + 1.
  EXPECT_EQ(QZ_L1_System_GetSDKVersion(), 263937);
  EXPECT_EQ(QZ_L1_System_GetLinkState(), 0);
  EXPECT_EQ(QZ_L1_Fbk_GetRT(), nullptr);
  EXPECT_EQ(QZ_L1_System_Link(10, 0, 0, 1, 0), 0);
  EXPECT_EQ(QZ_L1_System_GetLinkState(), 1);
  EXPECT_EQ(QZ_L1_Fbk_GetRobotType(), 2);
  EXPECT_EQ(QZ_L1_System_GetControllerVersion(), 0x040709);
  QZ_L1_System_Unlink();
  EXPECT_EQ(QZ_L1_System_GetLinkState(), 0);
  EXPECT_EQ(QZ_L1_Fbk_GetRT(), nullptr);
}

TEST_F(SimulatedControllerTest, InjectedLinkFaults)
{
  configure("link_fail = 1\nlink_fail_code = -3");
  EXPECT_EQ(QZ_L1_System_Link(10, 0, 0, 1, 0), -3);
  EXPECT_EQ(QZ_L1_System_GetLinkState(), 0);

  // link_fail is not repeated here, yet link() has to succeed, so the test relies on configure
  // starting again from the defaults.
  configure("unlink_unconfirmed = 1\nnull_rt = 1\nsdk_version = 4.6.0");
  EXPECT_EQ(QZ_L1_System_GetSDKVersion(), 0x040600);
  link();
  EXPECT_EQ(QZ_L1_Fbk_GetRT(), nullptr);
  EXPECT_NE(QZ_L1_Fbk_GetSG(), nullptr);
  // With unlink_unconfirmed the link state still reads 1 after the unlink.
  QZ_L1_System_Unlink();
  EXPECT_EQ(QZ_L1_System_GetLinkState(), 1);

  configure("");
  link();
  // dorvo_sim_set changes one setting while linked, unlike configure, which takes a whole text.
  ASSERT_EQ(dorvo_sim_set("link_lost", "1"), 0);
  EXPECT_EQ(QZ_L1_System_GetLinkState(), 2);
  EXPECT_EQ(QZ_L1_State_SwitchToIdle(QZ_OBJ_LEFT_ARM, 2000), QZ_ERR_NOT_LINKED);
  EXPECT_EQ(dorvo_sim_set("no_such_key", "1"), -1);
}

// The serial advances frame by frame unless frozen.
TEST_F(SimulatedControllerTest, SerialAdvancesUntilFrozen)
{
  configure("tick_ms = 1");
  link();
  const int32_t first = snapshot().frame_serial;
  ASSERT_TRUE(wait_for([&] { return snapshot().frame_serial > first + 3; }));
  ASSERT_EQ(dorvo_sim_set("frozen_serial", "1"), 0);
  // Leaves time for a frame already under way when the setting changed, so that the reference
  // serial is read after the last one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int32_t frozen = snapshot().frame_serial;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(snapshot().frame_serial, frozen);
}

// Mode switches, commands and the recorded call order.
TEST_F(SimulatedControllerTest, ArmFollowsPositionCommandWithinBounds)
{
  configure(
    "tick_ms = 1\nmax_velocity = 200\nmax_acceleration = 2000\n"
    "start_pose.0 = 0,0,0,0,0,0,0");
  link();
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_LEFT_ARM), QZ_STATE_IDLE);
  const double target[7] = {10, -10, 5, 0, 0, 0, 1};
  // idle: the setpoint is taken and nothing moves
  EXPECT_EQ(QZ_L1_Runtime_SetJointPosPDCmd(1, QZ_OBJ_LEFT_ARM, target), QZ_ERR_WRONG_STATE);
  // In idle the plain position command returns 0 without moving the arm, while the PD command
  // above is refused.
  EXPECT_EQ(QZ_L1_Runtime_SetJointPosCmd(1, QZ_OBJ_LEFT_ARM, target), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(snapshot().left_arm.pos[0], 0.0f);
  EXPECT_EQ(snapshot().left_arm.vel[0], 0.0f);
  ASSERT_EQ(QZ_L1_State_SwitchToPositionMode(QZ_OBJ_LEFT_ARM, 2000, 100, 100), 0);
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_LEFT_ARM), QZ_STATE_POSITION);
  EXPECT_EQ(QZ_L1_Runtime_SetJointPosPDCmd(1, QZ_OBJ_LEFT_ARM, target), QZ_ERR_WRONG_STATE);
  // Emptied so that the exact comparison below sees just the one command.
  dorvo_sim_clear_call_log();
  ASSERT_EQ(QZ_L1_Runtime_SetJointPosCmd(1, QZ_OBJ_LEFT_ARM, target), 0);
  EXPECT_EQ(call_log(), "QZ_L1_Runtime_SetJointPosCmd(1,0,[10,-10,5,0,0,0,1])=0\n");

  double peak = 0.0;
  // The predicate also samples the velocity on each poll, so peak is the highest value seen on the
  // way and is checked against max_velocity afterwards.
  ASSERT_TRUE(wait_for([&] {
    const auto rt = snapshot();
    for (int i = 0; i < 7; ++i) {
      peak = std::max(peak, static_cast<double>(std::abs(rt.left_arm.vel[i])));
    }
    return std::abs(rt.left_arm.pos[0] - 10.0f) < 1e-4 &&
           std::abs(rt.left_arm.pos[1] + 10.0f) < 1e-4;
  }));
  EXPECT_LE(peak, 200.0 + 1e-3);
  EXPECT_GT(peak, 0.0);
  const auto rt = snapshot();
  EXPECT_FLOAT_EQ(rt.left_arm.cmd_pos[2], 5.0f);
  EXPECT_EQ(rt.left_arm.state.current_state, QZ_STATE_POSITION);
  // Polled on its own, since the stopped flag may follow later than the position that ended the
  // wait above.
  ASSERT_TRUE(wait_for([] { return QZ_L1_Fbk_GetSG()->left_arm.stopped == 1; }));
}

// Collaborative release is compliant joint-impedance control: it reads back
// as joint impedance (the commanded state stays 3) and follows setpoints.
TEST_F(SimulatedControllerTest, CollaborativeReleaseReadsBackAsJointImpedance)
{
  configure(
    "tick_ms = 1\nmax_velocity = 500\nmax_acceleration = 5000\nstart_pose.1 = 0,0,0,0,0,0,0");
  link();
  // The two readings differ on purpose: CurrentState gives joint impedance, while the commanded
  // state in the record keeps the collaborative release.
  ASSERT_EQ(QZ_L1_State_SwitchToCollaborativeRelease(QZ_OBJ_RIGHT_ARM, 2000), 0);
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_RIGHT_ARM), QZ_STATE_JOINT_IMPEDANCE);
  // the feedback record shows the switch from its next frame on
  EXPECT_TRUE(wait_for(
    [] { return snapshot().right_arm.state.commanded_state == QZ_STATE_COLLABORATIVE_RELEASE; }));
  const double target[7] = {3, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(QZ_L1_Runtime_SetJointPosCmd(1, QZ_OBJ_RIGHT_ARM, target), 0);
  ASSERT_TRUE(wait_for([] { return std::abs(snapshot().right_arm.pos[0] - 3.0f) < 1e-4; }));
}

TEST_F(SimulatedControllerTest, HeadTakesTwoValuesInRecordOrder)
{
  configure("tick_ms = 1\nstart_pose.2 = 1,2,3\nmax_velocity = 500\nmax_acceleration = 5000");
  link();
  ASSERT_EQ(QZ_L1_State_SwitchToPositionMode(QZ_OBJ_HEAD, 2000, 100, 100), 0);
  // The head has three joints in the record but its command carries two values. They go to the
  // first two fields, and the third keeps its start value of 3.
  const double head[2] = {4, 5};
  ASSERT_EQ(QZ_L1_Runtime_SetJointPosCmd(1, QZ_OBJ_HEAD, head), 0);
  // Exact comparison works because 4 and 5 have exact float values and the motion has to end on
  // the target itself.
  ASSERT_TRUE(
    wait_for([] { return snapshot().head_pos[0] == 4.0f && snapshot().head_pos[1] == 5.0f; }));
  EXPECT_EQ(snapshot().head_pos[2], 3.0f);
}

// A servo fault holds the object in state 100 until ResetError.
TEST_F(SimulatedControllerTest, ServoFaultClearedByReset)
{
  configure("servo_fault = 1:3:0x45\nsystem_msg_error = 0");
  link();
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_RIGHT_ARM), QZ_STATE_FAULT);
  uint32_t codes[7] = {};
  ASSERT_EQ(QZ_L1_State_GetServoErrorCode(QZ_OBJ_RIGHT_ARM, codes), 0);
  EXPECT_EQ(codes[3], 0x45u);
  // state_error holds one bit per servo, so servo 3 shows as 1 << 3 = 8.
  EXPECT_EQ(snapshot().right_arm.state.state_error, 1u << 3);
  char message[1024] = {};
  EXPECT_GT(QZ_L1_Fbk_GetSystemMsg(message, sizeof(message)), 0);
  EXPECT_NE(std::string(message).find("servo=3"), std::string::npos);
  EXPECT_EQ(QZ_L1_State_SwitchToPositionMode(QZ_OBJ_RIGHT_ARM, 2000, 10, 10), QZ_ERR_FAULT);
  // Starts at a value other than 0, so the check below proves that ResetError wrote it.
  uint32_t system_error = 7;
  ASSERT_EQ(QZ_L1_State_ResetError(QZ_OBJ_RIGHT_ARM, 1000, &system_error), 0);
  EXPECT_EQ(system_error, 0u);
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_RIGHT_ARM), QZ_STATE_IDLE);
  ASSERT_EQ(QZ_L1_State_GetServoErrorCode(QZ_OBJ_RIGHT_ARM, codes), 0);
  EXPECT_EQ(codes[3], 0u);
  EXPECT_EQ(QZ_L1_Fbk_GetSystemMsg(message, sizeof(message)), 0);
  // CurrentState is checked directly after the reset, but the record needs its next frame to show
  // it.
  ASSERT_TRUE(wait_for([] { return snapshot().right_arm.state.state_error == 0; }));
}

TEST_F(SimulatedControllerTest, RefusedSwitchAndLockedObject)
{
  // refuse_switch takes object numbers, not a flag: 0 means the left arm here. The right arm,
  // which is not listed, must still switch.
  configure("refuse_switch = 0\nrefuse_switch_code = 9\nlocked = 3");
  link();
  EXPECT_EQ(QZ_L1_State_SwitchToPositionMode(QZ_OBJ_LEFT_ARM, 2000, 10, 10), 9);
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_LEFT_ARM), QZ_STATE_IDLE);
  EXPECT_EQ(QZ_L1_State_SwitchToPositionMode(QZ_OBJ_RIGHT_ARM, 2000, 10, 10), 0);
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_BODY), QZ_STATE_LOCKED);
  EXPECT_EQ(QZ_L1_State_SwitchToIdle(QZ_OBJ_BODY, 2000), QZ_ERR_REFUSED);
}

TEST_F(SimulatedControllerTest, SwitchTakesConfiguredLatency)
{
  // This line follows the 1 ms line that configure puts in front, and the later value has to win
  // for the test to hold.
  configure("switch_latency_ms = 120");
  link();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(QZ_L1_State_SwitchToPositionMode(QZ_OBJ_LEFT_ARM, 2000, 10, 10), 0);
  // The switch call blocks for the configured latency, so the time is taken just before it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

// Terminal packets in both directions, with the optional echo.
TEST_F(SimulatedControllerTest, TerminalChannels)
{
  configure("terminal_echo = 0");
  uint8_t buffer[64] = {};
  int count = 1, status = 0;
  const uint8_t packet[6] = {0x23, 0x01, 0, 0, 0xaa, 0xbb};
  EXPECT_NE(QZ_L1_Terminal_SetData(0, 1, 0, packet, 6, &status), 0);  // not linked
  link();
  ASSERT_EQ(QZ_L1_Terminal_SetData(1, 1, 0, packet, 6, &status), 0);
  // Each channel has its own queue: the packet sent on channel 1 must not appear on channel 0.
  EXPECT_EQ(dorvo_sim_terminal_take(0, buffer, 64), 0);
  ASSERT_EQ(dorvo_sim_terminal_take(1, buffer, 64), 6);
  EXPECT_EQ(buffer[5], 0xbb);
  EXPECT_EQ(QZ_L1_Terminal_GetData(0, 0, &count, buffer, &status), 0);
  // Injects 5 of the 6 bytes, so the count read back cannot come from the packet sent earlier.
  ASSERT_EQ(dorvo_sim_terminal_inject(0, packet, 5), 0);
  EXPECT_EQ(QZ_L1_Terminal_GetData(0, 0, &count, buffer, &status), 5);
  ASSERT_EQ(dorvo_sim_set("terminal_echo", "1"), 0);
  ASSERT_EQ(QZ_L1_Terminal_SetData(1, 1, 0, packet, 4, &status), 0);
  // With the echo on, the 4 bytes sent on channel 1 come back on the same channel without an
  // inject.
  EXPECT_EQ(QZ_L1_Terminal_GetData(1, 0, &count, buffer, &status), 4);
}

// The settings file named by DORVO_SIM_CONFIG, environment overrides, and a
// fault injected by rewriting the file while linked.
TEST(SimulatedControllerSettings, FileEnvironmentAndLiveReload)
{
  // mkstemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/dorvo_sim_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto write = [&](const std::string & text, int64_t mtime_s) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // time is set; a later flush would change the time again.
    std::ofstream(path) << text;
    // The explicit times, 1000, 2000 and 3000 seconds, make each rewrite differ in its
    // modification time however quickly the writes follow each other.
    const timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);
  };
  write("profile = Dorvo_brenlo_v1\ncontroller_version = 4.7.3\nswitch_latency_ms = 1\n", 1000);
  ::setenv("DORVO_SIM_CONFIG", path, 1);
  ::setenv("DORVO_SIM_CONTROLLER_VERSION", "4.7.4", 1);
  ::setenv("DORVO_SIM_START_POSE_2", "1,2,3", 1);
  ASSERT_EQ(dorvo_sim_configure(""), 0);
  ASSERT_GE(QZ_L1_System_Link(127, 0, 0, 1, 0), 0);
  EXPECT_EQ(QZ_L1_Fbk_GetRobotType(), 2);
  // The file says 4.7.3 and the variable 4.7.4, so this shows that the variable wins.
  EXPECT_EQ(QZ_L1_System_GetControllerVersion(), 0x040704);
  EXPECT_EQ(QZ_L1_Fbk_GetRT()->head_pos[2], 3.0f);

  // No configure call follows: the linked controller has to pick up the changed file by itself.
  // The fault "3" means servo 0 of object 3, the body.
  write(
    "profile = Dorvo_brenlo_v1\ncontroller_version = 4.7.3\nswitch_latency_ms = 1\nservo_fault = "
    "3\n",
    2000);
  EXPECT_TRUE(wait_for([] { return QZ_L1_Fbk_CurrentState(QZ_OBJ_BODY) == QZ_STATE_FAULT; }));
  uint32_t system_error = 0;
  ASSERT_EQ(QZ_L1_State_ResetError(QZ_OBJ_BODY, 1000, &system_error), 0);
  // rewriting the file with the same fault does not fault the body again
  write("servo_fault = 3\nprofile = Dorvo_brenlo_v1\n", 3000);
  // That nothing happens cannot be polled for, so the test gives the reload a fixed time before it
  // looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_BODY), QZ_STATE_IDLE);
  QZ_L1_System_Unlink();
  ::unsetenv("DORVO_SIM_CONFIG");
  ::unsetenv("DORVO_SIM_CONTROLLER_VERSION");
  ::unsetenv("DORVO_SIM_START_POSE_2");
  ::unlink(path);
  // The variables are removed before this call, so that later tests start from the defaults and
  // not from this file.
  ASSERT_EQ(dorvo_sim_configure(""), 0);
}

TEST(SimulatedControllerSettings, ShippedConfigurationsParse)
{
  // The test needs this variable to find the configuration files and fails without it.
  const char * source = std::getenv("TOBRIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const char * name : {"zun_dual_arm.conf", "pelk_full_body.conf"}) {
    std::ifstream file(std::string(source) + "/platform/robot_sdk_sim/config/" + name);
    ASSERT_TRUE(file) << name;
    // The extra parentheses keep this from being read as a function declaration.
    const std::string text(
      (std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dorvo_sim_configure(text.c_str()), 0) << name;
  }
  // Links under the last text configured in the loop, the one from pelk_full_body.conf.
  EXPECT_EQ(QZ_L1_System_Link(127, 0, 0, 1, 0), 1);  // the default latency
  EXPECT_EQ(QZ_L1_Fbk_GetRobotType(), 3);
  QZ_L1_System_Unlink();
  ASSERT_EQ(dorvo_sim_configure(""), 0);
}

// Programs under test run in their own process: their calls go to a file.
TEST(SimulatedControllerSettings, CallLogFile)
{
  char path[] = "/tmp/dorvo_sim_calls_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(dorvo_sim_configure((std::string("call_log_file = ") + path).c_str()), 0);
  ASSERT_GE(QZ_L1_System_Link(127, 0, 0, 1, 0), 0);
  QZ_L1_System_Unlink();
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The whole file is compared, so the configure call must leave no line of its own, and the lines
  // must be written out by the time the unlink returns.
  EXPECT_EQ(text, "QZ_L1_System_Link(127,0,0,1,0)=1\nQZ_L1_System_Unlink()=0\n");
  ::unlink(path);
  ASSERT_EQ(dorvo_sim_configure(""), 0);
}

// Stamped lines carry the system clock time of the call, in order.
TEST(SimulatedControllerSettings, CallLogFileLinesCanCarryTheirTime)
{
  char path[] = "/tmp/dorvo_sim_stamps_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
  };
  ASSERT_EQ(
    dorvo_sim_configure((std::string("call_log_stamps = 1\ncall_log_file = ") + path).c_str()), 0);
  // The times taken around the two calls bracket both stamps, which shows that they use the system
  // clock in nanoseconds.
  const long long before = now_ns();
  ASSERT_GE(QZ_L1_System_Link(127, 0, 0, 1, 0), 0);
  QZ_L1_System_Unlink();
  const long long after = now_ns();
  std::ifstream file(path);
  long long first = 0, second = 0;
  std::string call_a, call_b;
  // Extraction stops at blanks. The logged calls contain none, so each line gives exactly a stamp
  // and a call.
  file >> first >> call_a >> second >> call_b;
  EXPECT_EQ(call_a, "QZ_L1_System_Link(127,0,0,1,0)=1");
  EXPECT_EQ(call_b, "QZ_L1_System_Unlink()=0");
  EXPECT_LE(before, first);
  EXPECT_LE(first, second);
  EXPECT_LE(second, after);
  ::unlink(path);
  ASSERT_EQ(dorvo_sim_configure(""), 0);
}

// Failing servo queries, each object with its own code.
TEST_F(SimulatedControllerTest, ServoQueriesFailWithTheirCodes)
{
  configure("servo_query_fails = 0,3:-9\nsystem_msg_error = 0");
  link();
  uint32_t codes[7] = {};
  // Object 0 is listed without a code and gets the timeout, object 3 has its own -9, and object 1
  // is not listed and must still answer.
  EXPECT_EQ(QZ_L1_State_GetServoErrorCode(QZ_OBJ_LEFT_ARM, codes), QZ_ERR_TIMEOUT);
  EXPECT_EQ(QZ_L1_State_GetServoErrorCode(QZ_OBJ_RIGHT_ARM, codes), 0);
  EXPECT_EQ(QZ_L1_State_GetServoErrorCode(QZ_OBJ_BODY, codes), -9);
}

TEST(SimulatedControllerSettings, BadTextIsRefused)
{
  EXPECT_EQ(dorvo_sim_configure("servo_query_fails = 1:0"), -1);  // 0 is success
  // Objects run from 0 to 4, so 5 is the first number out of range.
  EXPECT_EQ(dorvo_sim_configure("servo_query_fails = 5"), -1);
  EXPECT_EQ(dorvo_sim_configure("tick_ms = 0"), -1);
  EXPECT_EQ(dorvo_sim_configure("servo_fault = 0:7"), -1);  // an arm has servos 0-6
  // The body has six joints, so a pose of two values is refused.
  EXPECT_EQ(dorvo_sim_configure("start_pose.3 = 1,2"), -1);
  EXPECT_EQ(dorvo_sim_configure("just words"), -1);
  // Comments and empty lines leave no settings, which is valid and gives the defaults.
  EXPECT_EQ(dorvo_sim_configure("# comment only\n\n"), 0);
}

}  // namespace
