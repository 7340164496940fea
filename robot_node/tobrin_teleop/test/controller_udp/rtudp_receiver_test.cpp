// The button-stream receiver over loopback sockets: frame checks, the
// sender filter, stale frames discarded on a peer change, the release time
// and the link requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "headset_protocol.hpp"
#include "rtudp_receiver.hpp"

namespace tobrin_teleop
{
namespace
{

constexpr int kData = 19870;
constexpr int kControl = 19871;
const char * const kRobot = "127.0.60.1";
const char * const kPeerA = "127.0.60.2";
const char * const kPeerB = "127.0.60.3";

sockaddr_in endpoint(const char * address, int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A headset end: sends frames from its address, hears its control port.
struct FakeHeadset
{
  // The sender is bound to the headset's address because the receiver filters on the source
  // address; port 0 lets the system choose the port. The control bind is checked, since a failed
  // one would make control_message() return an empty string and let the "nothing is sent" checks
  // pass for the wrong reason.
  explicit FakeHeadset(const char * address)
  {
    sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = endpoint(address, 0);
    ::bind(sender, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    control = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in c = endpoint(address, kControl);
    EXPECT_EQ(::bind(control, reinterpret_cast<const sockaddr *>(&c), sizeof c), 0);
  }
  ~FakeHeadset()
  {
    ::close(sender);
    ::close(control);
  }
  void send(const std::vector<uint8_t> & bytes) const
  {
    const sockaddr_in to = endpoint(kRobot, kData);
    ::sendto(
      sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
  // Takes one datagram from the queue, or returns an empty string on time-out or error. Tests
  // expecting silence pass a short time-out, because they wait it out in full.
  std::string control_message(int timeout_ms = 1000) const
  {
    pollfd p{control, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) { return ""; }
    char buf[64];
    const ssize_t n = ::recv(control, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  int sender = -1;
  int control = -1;
};

// Builds a frame that passes the size, magic and checksum checks. The buttons must be written
// before the checksum is computed, since a later change to a covered byte would invalidate it.
std::vector<uint8_t> button_frame(std::array<uint8_t, 4> buttons)
{
  std::vector<uint8_t> f(kButtonFrameSize, 0);
  std::memcpy(f.data(), "PICO9", 5);
  for (size_t i = 0; i < 4; ++i) { f[kButtonOffsetX + i] = buttons[i]; }
  const uint16_t crc = crc16_modbus(f.data(), kButtonCrcOffset);
  f[743] = static_cast<uint8_t>(crc);
  f[744] = static_cast<uint8_t>(crc >> 8);
  return f;
}

class RtudpReceiverTest : public ::testing::Test
{
protected:
  void SetUp() override { ASSERT_TRUE(receiver.start(kRobot)); }

  // Polls until a report arrives (datagrams over loopback are not instant).
  bool poll_for_report(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000))
  {
    // Compares against the count at entry, so reports from earlier steps do not satisfy the wait.
    // A false result means the receiver was polled for the whole time-out without reporting, which
    // is how the tests show that a frame was ignored.
    const size_t before = reports.size();
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      receiver.poll();
      if (reports.size() > before) { return true; }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Declared before the receiver, whose callback writes to it: members are destroyed in reverse
  // order, so the vector outlives the receiver.
  std::vector<std::array<bool, 4>> reports;
  RtudpReceiver receiver{
    [this](const std::array<bool, 4> & b) { reports.push_back(b); }, kData, kControl};
};

TEST_F(RtudpReceiverTest, ValidFrameFromThePeerIsReported)
{
  FakeHeadset a(kPeerA);
  receiver.set_peer_ip(kPeerA);
  a.send(button_frame({1, 0, 0, 2}));
  ASSERT_TRUE(poll_for_report());
  // Any non-zero button byte counts as pressed: the 2 sent for the fourth button arrives as true.
  EXPECT_EQ(reports.back(), (std::array<bool, 4>{true, false, false, true}));
}

TEST_F(RtudpReceiverTest, WrongSenderSizeOrChecksumIsIgnored)
{
  FakeHeadset a(kPeerA);
  FakeHeadset b(kPeerB);
  receiver.set_peer_ip(kPeerA);
  // A valid frame alone, from a host that is not the headset.
  b.send(button_frame({1, 1, 1, 1}));
  EXPECT_FALSE(poll_for_report(std::chrono::milliseconds(200)));
  // The foreign frame is repeated, now queued with three damaged ones from the right headset:
  // checksum bytes swapped, one byte too long and one byte too short. None of the four may produce
  // a report.
  b.send(button_frame({1, 1, 1, 1}));
  auto bad_crc = button_frame({1, 1, 1, 1});
  std::swap(bad_crc[743], bad_crc[744]);
  a.send(bad_crc);
  auto longer = button_frame({1, 1, 1, 1});
  longer.push_back(0);
  a.send(longer);
  auto shorter = button_frame({1, 1, 1, 1});
  shorter.pop_back();
  a.send(shorter);
  EXPECT_FALSE(poll_for_report(std::chrono::milliseconds(200)));
  // The newest of several queued frames is the one reported.
  for (uint8_t i = 0; i < 10; ++i) { a.send(button_frame({0, 0, 0, 0})); }
  a.send(button_frame({0, 1, 0, 0}));
  // The pause lets all eleven frames queue before the first poll. They must then collapse into one
  // report holding the last state; polling earlier could report an all-released frame first and
  // break the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(poll_for_report());
  EXPECT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports.back(), (std::array<bool, 4>{false, true, false, false}));
}

// Frames queued before the headset was known describe nobody's buttons now.
TEST_F(RtudpReceiverTest, FramesFromBeforeThePeerWasKnownAreDiscarded)
{
  FakeHeadset a(kPeerA);
  a.send(button_frame({1, 1, 1, 1}));
  // The frame has to be in the socket's queue before the peer is set. If it arrived afterwards, it
  // would be a valid frame from the current headset and would be reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  receiver.set_peer_ip(kPeerA);
  EXPECT_FALSE(poll_for_report(std::chrono::milliseconds(200)));
  a.send(button_frame({0, 0, 1, 0}));
  ASSERT_TRUE(poll_for_report());
  EXPECT_EQ(reports.back(), (std::array<bool, 4>{false, false, true, false}));
}

TEST_F(RtudpReceiverTest, ReleasedOnceAfterTheReleaseTime)
{
  FakeHeadset a(kPeerA);
  receiver.set_peer_ip(kPeerA);
  a.send(button_frame({1, 0, 0, 0}));
  ASSERT_TRUE(poll_for_report());
  // With no further frames, the held button must be reported as released, no sooner than 500 ms
  // from here. The 2000 ms limit leaves room for a slow machine, and the last wait of 600 ms is
  // longer than the release time, so a repeated release would show up.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_for_report(std::chrono::milliseconds(2000)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(reports.back(), (std::array<bool, 4>{false, false, false, false}));
  EXPECT_FALSE(poll_for_report(std::chrono::milliseconds(600)));
}

TEST_F(RtudpReceiverTest, LinkRequestsFollowThePeer)
{
  FakeHeadset a(kPeerA);
  FakeHeadset b(kPeerB);
  receiver.maintain_link();  // no peer yet: nothing is sent
  EXPECT_EQ(a.control_message(100), "");
  receiver.set_peer_ip(kPeerA);
  receiver.maintain_link();
  EXPECT_EQ(a.control_message(), "APLYLINK");
  // Leaves a button pressed, so that the later change of peer has something to release.
  a.send(button_frame({1, 0, 0, 0}));
  ASSERT_TRUE(poll_for_report());
  receiver.set_peer_ip(kPeerA);  // same address: nothing happens
  EXPECT_EQ(a.control_message(100), "");

  // Changing the peer does two things without a poll: the old headset is sent RELEASELINK and the
  // held button is reported as released. The new headset gets its APLYLINK from the next
  // maintain_link() call.
  receiver.set_peer_ip(kPeerB);
  EXPECT_EQ(a.control_message(), "RELEASELINK");
  EXPECT_EQ(reports.back(), (std::array<bool, 4>{false, false, false, false}));
  receiver.maintain_link();
  EXPECT_EQ(b.control_message(), "APLYLINK");
  // Both frames are valid, so the sender's address alone decides. Had the old headset's frame
  // counted, a report with all four buttons pressed could appear.
  a.send(button_frame({1, 1, 1, 1}));  // the old headset is no longer heard
  b.send(button_frame({0, 0, 0, 1}));
  ASSERT_TRUE(poll_for_report());
  EXPECT_EQ(reports.back(), (std::array<bool, 4>{false, false, false, true}));

  // The fourth button is still held here, so stop() must add exactly one report, the release,
  // besides sending RELEASELINK to the current headset. After that maintain_link() sends nothing,
  // although a peer had been set.
  const size_t before = reports.size();
  receiver.stop();
  EXPECT_EQ(b.control_message(), "RELEASELINK");
  ASSERT_EQ(reports.size(), before + 1);
  EXPECT_EQ(reports.back(), (std::array<bool, 4>{false, false, false, false}));
  receiver.maintain_link();
  EXPECT_EQ(b.control_message(100), "");
}

}  // namespace
}  // namespace tobrin_teleop
