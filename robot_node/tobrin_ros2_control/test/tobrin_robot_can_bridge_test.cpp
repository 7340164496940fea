// CAN frames crossing the bridge both ways, over socketpairs standing in for
// the SocketCAN interfaces.
#include <DorvoSDK/QZ_L1.h>
#include <DorvoSDK/dorvo_sim.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "robot_link_fixture.hpp"
#include "tobrin_test/thread_wakeups.hpp"

namespace robot_link_test
{
namespace
{

using Bytes = std::vector<uint8_t>;

// One socketpair per interface; the test keeps the far ends.
class PairedSockets : public CanSocketProvider
{
public:
  explicit PairedSockets(std::set<std::string> missing = {}) : missing(std::move(missing)) {}
  ~PairedSockets() override
  {
    for (const auto & peer : peers) { ::close(peer.second); }
  }
  int open(const std::string & name) override
  {
    int fds[2];
    if (missing.count(name) || ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) { return -1; }
    peers[name] = fds[1];
    return fds[0];
  }
  std::map<std::string, int> peers;
  std::set<std::string> missing;  // interfaces that fail to open
};

can_frame make_frame(canid_t id, std::initializer_list<uint8_t> data)
{
  can_frame frame{};
  frame.can_id = id;
  frame.can_dlc = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), frame.data);
  return frame;
}

bool read_frame(int fd, can_frame & frame, int timeout_ms = 5000)
{
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) { return false; }
  return ::recv(fd, &frame, sizeof(frame), 0) == static_cast<ssize_t>(sizeof(frame));
}

bool take_packet(int channel, Bytes & packet, int timeout_ms = 5000)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t buffer[64];
  do {
    const int count = dorvo_sim_terminal_take(channel, buffer, sizeof(buffer));
    if (count > 0) {
      packet.assign(buffer, buffer + count);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

Bytes packet_of(canid_t id, std::initializer_list<uint8_t> data)
{
  Bytes packet(4 + data.size());
  std::memcpy(packet.data(), &id, 4);  // host byte order
  std::copy(data.begin(), data.end(), packet.begin() + 4);
  return packet;
}

class CanBridgeTest : public RobotLinkTest
{
protected:
  void bridge(std::set<std::string> missing = {})
  {
    sockets = std::make_shared<PairedSockets>(std::move(missing));
    robot->SetCanSocketProvider(sockets);
    link_zun();
  }
  void TearDown() override
  {
    robot.reset();  // joins the bridge before the far ends close
    sockets.reset();
    RobotLinkTest::TearDown();
  }
  int peer(const std::string & name) { return sockets->peers.at(name); }
  std::shared_ptr<PairedSockets> sockets;
};

TEST_F(CanBridgeTest, SocketFramesBecomeTerminalPackets)
{
  bridge();
  const can_frame frames[] = {
    make_frame(0x123, {}),
    make_frame(0x7ff, {1, 2, 3}),
    make_frame(0x1abcdef | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 8}),
  };
  const Bytes expected[] = {
    packet_of(0x123, {}),
    packet_of(0x7ff, {1, 2, 3}),
    packet_of(0x1abcdef | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 8}),
  };
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(::send(peer("vcan0"), &frames[i], sizeof(can_frame), 0), 16);
    Bytes packet;
    ASSERT_TRUE(take_packet(0, packet));
    EXPECT_EQ(packet, expected[i]) << i;
  }
  // a length field above eight carries eight bytes, never more
  can_frame bogus = make_frame(0x55, {9, 9, 9, 9, 9, 9, 9, 9});
  bogus.can_dlc = 15;
  ASSERT_EQ(::send(peer("vcan1"), &bogus, sizeof(can_frame), 0), 16);
  Bytes packet;
  ASSERT_TRUE(take_packet(1, packet));
  EXPECT_EQ(packet, packet_of(0x55, {9, 9, 9, 9, 9, 9, 9, 9}));
  // a short record is not a frame
  ASSERT_EQ(::send(peer("vcan0"), &bogus, 10, 0), 10);
  EXPECT_FALSE(take_packet(0, packet, 50));
}

TEST_F(CanBridgeTest, TerminalPacketsBecomeSocketFrames)
{
  bridge();
  const Bytes too_short = packet_of(0x10, {});
  const Bytes three = packet_of(0x11, {7, 8, 9});
  Bytes twenty = packet_of(0x12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  ASSERT_EQ(dorvo_sim_terminal_inject(0, too_short.data(), 4), 0);
  ASSERT_EQ(dorvo_sim_terminal_inject(0, three.data(), 7), 0);
  ASSERT_EQ(dorvo_sim_terminal_inject(1, twenty.data(), 20), 0);
  can_frame frame{};
  ASSERT_TRUE(read_frame(peer("vcan0"), frame));
  EXPECT_EQ(frame.can_id, 0x11u);  // the 4-byte packet was no frame
  EXPECT_EQ(frame.can_dlc, 3);
  EXPECT_EQ(frame.data[2], 9);
  ASSERT_TRUE(read_frame(peer("vcan1"), frame));
  EXPECT_EQ(frame.can_id, 0x12u);
  EXPECT_EQ(frame.can_dlc, 8);
  EXPECT_EQ(frame.data[7], 8);
  EXPECT_FALSE(read_frame(peer("vcan0"), frame, 20));
}

TEST_F(CanBridgeTest, MissingInterfaceLeavesTheOtherWorking)
{
  bridge({"vcan1"});
  EXPECT_EQ(sockets->peers.count("vcan1"), 0u);
  const Bytes lost = packet_of(0x21, {1});
  const Bytes kept = packet_of(0x22, {2});
  ASSERT_EQ(dorvo_sim_terminal_inject(1, lost.data(), 5), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(dorvo_sim_terminal_inject(0, kept.data(), 5), 0);
  can_frame frame{};
  ASSERT_TRUE(read_frame(peer("vcan0"), frame));
  EXPECT_EQ(frame.can_id, 0x22u);
  const can_frame out = make_frame(0x23, {4});
  ASSERT_EQ(::send(peer("vcan0"), &out, sizeof(out), 0), 16);
  Bytes packet;
  ASSERT_TRUE(take_packet(0, packet));
  EXPECT_EQ(packet, packet_of(0x23, {4}));
}

// Every thread of the process but the caller's.
std::vector<pid_t> other_threads()
{
  std::vector<pid_t> threads;
  DIR * tasks = ::opendir("/proc/self/task");
  if (!tasks) { return threads; }
  while (const dirent * entry = ::readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid > 0 && tid != static_cast<pid_t>(::syscall(SYS_gettid))) { threads.push_back(tid); }
  }
  ::closedir(tasks);
  return threads;
}

// Signals interrupt poll and sleep; the bridge carries on.
TEST_F(CanBridgeTest, SignalsDoNotEndTheBridge)
{
  struct sigaction quiet
  {
  }, previous{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
  bridge();
  const auto threads = other_threads();
  ASSERT_GE(threads.size(), 2u);  // at least the two bridge threads
  for (int i = 0; i < 100; ++i) {
    for (const pid_t tid : threads) { ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1); }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const can_frame out = make_frame(0x31, {1, 2});
  ASSERT_EQ(::send(peer("vcan0"), &out, sizeof(out), 0), 16);
  Bytes packet;
  EXPECT_TRUE(take_packet(0, packet));
  EXPECT_EQ(packet, packet_of(0x31, {1, 2}));
  const Bytes in = packet_of(0x32, {3});
  ASSERT_EQ(dorvo_sim_terminal_inject(1, in.data(), 5), 0);
  can_frame frame{};
  EXPECT_TRUE(read_frame(peer("vcan1"), frame));
  robot.reset();
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(CanBridgeTest, DisconnectJoinsThenClosesTheSockets)
{
  bridge();
  ASSERT_TRUE(robot->disconnect());
  char byte;
  for (const char * name : {"vcan0", "vcan1"}) {
    pollfd p{peer(name), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1) << name;
    EXPECT_EQ(::recv(peer(name), &byte, 1, 0), 0) << name;  // closed by the link
  }
}

// A far end that went away costs its frames only.
TEST_F(CanBridgeTest, ClosedFarEndLosesFramesOnly)
{
  bridge();
  ::close(sockets->peers.at("vcan1"));
  sockets->peers.erase("vcan1");
  const Bytes in = packet_of(0x41, {1});
  ASSERT_EQ(dorvo_sim_terminal_inject(1, in.data(), 5), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(dorvo_sim_terminal_inject(0, in.data(), 5), 0);
  can_frame frame{};
  EXPECT_TRUE(read_frame(peer("vcan0"), frame));
  EXPECT_TRUE(robot->disconnect());
}

// A far end that hangs up leaves its socket ready on every poll; the bridge
// stops reading it rather than spin, and the other interface keeps working.
TEST_F(CanBridgeTest, HungUpSocketDoesNotSpinTheBridge)
{
  bridge();
  ::close(sockets->peers.at("vcan0"));
  sockets->peers.erase("vcan0");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  timespec before{}, after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const double cpu_s = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(cpu_s, 0.25) << "the bridge threads busy-looped";

  const can_frame frame = make_frame(0x7, {9});
  ASSERT_EQ(::send(peer("vcan1"), &frame, sizeof(frame), 0), static_cast<ssize_t>(sizeof(frame)));
  uint8_t packet[QZ_TERMINAL_PACKET_SIZE] = {};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int taken = 0;
  while ((taken = dorvo_sim_terminal_take(1, packet, sizeof(packet))) == 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(taken, 5);
  EXPECT_TRUE(robot->disconnect());
}

// A far end that reads nothing fills its socket; the bridge drops frames
// rather than block, so disconnect still returns.
TEST_F(CanBridgeTest, FullSocketDoesNotBlockTheBridge)
{
  bridge();
  const Bytes in = packet_of(0x51, {1, 2, 3, 4, 5, 6, 7, 8});
  for (int i = 0; i < 4000; ++i) {
    ASSERT_EQ(dorvo_sim_terminal_inject(0, in.data(), static_cast<int>(in.size())), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(robot->disconnect());
}

std::map<std::string, long> bridge_wakeups()
{
  return tobrin_test::thread_wakeups(::getpid(), {"can_to_sdk", "sdk_to_can"});
}

// With nothing to read, a bridge thread sleeps until a frame or the stop
// arrives. Only the SDK side keeps asking every 1 ms while a socket is open,
// since the SDK cannot say when a packet waits; the stop ends either at once.
TEST_F(CanBridgeTest, IdleThreadsSleepAndStopPromptly)
{
  struct Case
  {
    std::set<std::string> missing;
    bool sdk_side_polls;
  };
  const Case cases[] = {{{"vcan0", "vcan1"}, false}, {{"vcan1"}, true}, {{}, true}};
  for (const Case & c : cases) {
    SCOPED_TRACE(std::to_string(c.missing.size()) + " interfaces missing");
    bridge(c.missing);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = bridge_wakeups();
    ASSERT_EQ(before.size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto after = bridge_wakeups();
    ASSERT_EQ(after.size(), 2u);
    // a thread polling every 1 ms would give up the processor hundreds of times
    EXPECT_LT(after.at("can_to_sdk") - before.at("can_to_sdk"), 20);
    if (c.sdk_side_polls) {
      EXPECT_GT(after.at("sdk_to_can") - before.at("sdk_to_can"), 20);
    } else {
      EXPECT_LT(after.at("sdk_to_can") - before.at("sdk_to_can"), 20);
    }
    const auto stop_began = std::chrono::steady_clock::now();
    EXPECT_TRUE(robot->disconnect());
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, std::chrono::milliseconds(500));
    EXPECT_TRUE(bridge_wakeups().empty());
    robot.reset();
    sockets.reset();
    dorvo_sim_configure("");
    RobotLinkTest::SetUp();
  }
}

// Packets the SDK delivered while neither socket was open are dropped, as
// when the bridge reads and discards them: a later start does not send them.
TEST_F(CanBridgeTest, PacketsOfASocketlessRunAreDropped)
{
  bridge({"vcan0", "vcan1"});
  const Bytes stale = packet_of(0x61, {1});
  const Bytes fresh = packet_of(0x62, {2});
  ASSERT_EQ(dorvo_sim_terminal_inject(0, stale.data(), 5), 0);
  ASSERT_EQ(dorvo_sim_terminal_inject(1, stale.data(), 5), 0);
  sockets->missing.clear();
  robot->init_can("vcan0", "vcan1");  // retires the socketless run first
  ASSERT_EQ(dorvo_sim_terminal_inject(0, fresh.data(), 5), 0);
  ASSERT_EQ(dorvo_sim_terminal_inject(1, fresh.data(), 5), 0);
  for (const char * name : {"vcan0", "vcan1"}) {
    can_frame frame{};
    ASSERT_TRUE(read_frame(peer(name), frame)) << name;
    EXPECT_EQ(frame.can_id, 0x62u) << name;
  }
  // and the new run forwards sockets to the SDK as well
  const can_frame out = make_frame(0x63, {3});
  ASSERT_EQ(::send(peer("vcan1"), &out, sizeof(out), 0), 16);
  Bytes packet;
  ASSERT_TRUE(take_packet(1, packet));
  EXPECT_EQ(packet, packet_of(0x63, {3}));
}

}  // namespace
}  // namespace robot_link_test
