// The framed TCP stream, the robot's frames, the button checksum and the
// address helpers, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "headset_protocol.hpp"
#include "rtudp_receiver.hpp"

namespace tobrin_teleop
{
namespace
{

using Bytes = std::vector<uint8_t>;

// Builds one headset frame: start byte 0x3F, command, body length as four little-endian bytes,
// body, then 0xA5. With extension set, eight filler bytes go between body and end byte, so for a
// body of N bytes the end byte moves from index N+6 to N+14 while the length field still says N.
// The filler is 0x11 rather than 0xA5, so the nearer end position does not match by accident.
Bytes frame(uint8_t cmd, const Bytes & body, bool extension = false)
{
  Bytes f = {0x3F, cmd};
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) { f.push_back(static_cast<uint8_t>(n >> (8 * i))); }
  f.insert(f.end(), body.begin(), body.end());
  if (extension) { f.insert(f.end(), 8, 0x11); }
  f.push_back(0xA5);
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const auto & p : parts) { out.insert(out.end(), p.begin(), p.end()); }
  return out;
}

// Appends the bytes once, then drains the reader until it yields nothing more. Passing empty bytes
// with a later now moves just the clock, which is how the time-out test makes a waiting partial
// frame expire.
std::vector<HeadsetFrame> read_all(HeadsetFrameReader & r, const Bytes & bytes, int64_t now = 0)
{
  r.append(bytes.data(), bytes.size());
  std::vector<HeadsetFrame> out;
  while (auto f = r.next(now)) { out.push_back(*f); }
  return out;
}

// Gives the six header bytes alone, with no body or end byte, so a test can announce a length that
// does not match what follows.
Bytes header_with_length(uint32_t n)
{
  return {
    0x3F,
    0x23,
    static_cast<uint8_t>(n),
    static_cast<uint8_t>(n >> 8),
    static_cast<uint8_t>(n >> 16),
    static_cast<uint8_t>(n >> 24)};
}

struct StreamCase
{
  const char * what;
  Bytes stream;
  std::vector<std::pair<uint8_t, size_t>> frames;  // command, body length
  size_t left_buffered;
};

TEST(HeadsetFrameReader, CutsFramesOutOfTheStream)
{
  const Bytes hb = frame(0x23, {});
  // The cases turn on two end positions, N+6 and N+14 counted from the start byte. Two heartbeats
  // make 14 bytes, so index 14 does not exist yet and the first is cut at index 6. In the garbage
  // case the stray 3F reads A5 as its command and 12 3F 23 00 as its length, 0x00233F12; the
  // heartbeat is expected at time 0, so that start byte has to be given up without waiting for the
  // time-out.
  const std::vector<StreamCase> cases = {
    {"two short heartbeats in one segment", cat({hb, hb}), {{0x23, 0}, {0x23, 0}}, 0},
    {"leading garbage is skipped", cat({{0x00, 0x3F, 0xA5, 0x12}, hb}), {{0x23, 0}}, 0},
    {"long form with extension bytes", frame(0x19, {'h', 'i'}, true), {{0x19, 2}}, 0},
    {"a short frame followed by A5 at N+14 is read as long, swallowing 8 bytes",
     cat({frame(0x6C, {}), {1, 2, 3, 4, 5, 6, 0xA5}, hb}),
     {{0x6C, 0}, {0x23, 0}},
     0},
    {"an incomplete frame waits", Bytes(hb.begin(), hb.end() - 1), {}, 6},
    {"a 3F inside garbage with a fitting length and end byte is a frame",
     cat({{0x55, 0x55}, frame(0x42, {7})}),
     {{0x42, 1}},
     0},
    // Read short, the rest of the trailer would be a frame of its own.
    {"a time trailer whose first byte is A5 is taken whole with its frame",
     cat({header_with_length(2), {'h', 'i', 0xA5, 0x3F, 0x42, 0, 0, 0, 0, 0xA5, 0xA5}, hb}),
     {{0x23, 2}, {0x23, 0}},
     0},
    {"N+15 bytes buffered and neither end position A5: resynchronised",
     cat({header_with_length(2), {'h', 'i', 0x11, 1, 2, 3, 4, 5, 6, 7, 0x12}, hb}),
     {{0x23, 0}},
     0},
    {"a body above the bound is a stray start byte",
     cat({header_with_length(kMaxHeadsetFrameBody + 1), hb}),
     {{0x23, 0}},
     0},
  };
  for (const auto & c : cases) {
    // A new reader for each case keeps leftover bytes, such as the six of the incomplete frame,
    // out of the next one.
    HeadsetFrameReader reader;
    const auto frames = read_all(reader, c.stream);
    // This has to be fatal, because the loop below indexes the expected list with the received
    // count.
    ASSERT_EQ(frames.size(), c.frames.size()) << c.what;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].command, c.frames[i].first) << c.what;
      EXPECT_EQ(frames[i].body.size(), c.frames[i].second) << c.what;
    }
    EXPECT_EQ(reader.buffered(), c.left_buffered) << c.what;
  }
}

TEST(HeadsetFrameReader, BodyAtTheBoundIsAccepted)
{
  // The bound is inclusive: exactly kMaxHeadsetFrameBody bytes pass here, while one more is
  // rejected in the table above.
  HeadsetFrameReader reader;
  const auto frames = read_all(reader, frame(0x19, Bytes(kMaxHeadsetFrameBody, 'x')));
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].body.size(), kMaxHeadsetFrameBody);
}

// A stray header announcing a large body must not hold back the heartbeats
// behind it for longer than the partial-frame time-out.
TEST(HeadsetFrameReader, StalledPartialFrameIsDroppedAfterItsTimeout)
{
  // The header asks for 60000 bytes but just 14 follow, so the reader waits. The length must stay
  // within the body bound, or the header would be rejected at once and nothing would stall. The
  // wait still holds at 999 and ends at exactly 1000; dropping the stray start then frees both
  // heartbeats without new input.
  HeadsetFrameReader reader(kMaxHeadsetFrameBody, 1000);
  const Bytes stream = cat({header_with_length(60000), frame(0x23, {}), frame(0x23, {})});
  EXPECT_TRUE(read_all(reader, stream, 0).empty());
  EXPECT_TRUE(read_all(reader, {}, 999).empty());
  const auto frames = read_all(reader, {}, 1000);
  EXPECT_EQ(frames.size(), 2U);
  EXPECT_EQ(reader.buffered(), 0U);
}

// Resynchronising over a large run of garbage costs linear time: a megabyte
// of noise with start bytes is read in well under a second even on a loaded
// machine (byte-by-byte erasing from the front would take minutes).
TEST(HeadsetFrameReader, ResynchronisesInLinearTime)
{
  Bytes noise(4 * 1024 * 1024, 0x3F);
  for (size_t i = 1; i < noise.size(); i += 2) { noise[i] = 0x00; }
  // These zeros give the last 3F a length of 0 with no 0xA5 at its short end position, so it
  // cannot pass as a frame.
  noise.insert(noise.end(), 8, 0x00);
  HeadsetFrameReader reader;
  const auto t0 = std::chrono::steady_clock::now();
  read_all(reader, noise, 0);
  // The noise ends in a start byte announcing 63 bytes that have not arrived, and it may hold back
  // what follows. The much later time lets it expire, so the heartbeat behind it comes out.
  const auto frames = read_all(reader, frame(0x23, {}), 2'000'000'000);
  const auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(frames.size(), 1U);
  EXPECT_LT(spent, std::chrono::seconds(5));
}

TEST(RobotFrames, HeartbeatReplyBytes)
{
  // 1.5 s since the epoch as a big-endian double, then 0x0102030405060708 ms LE.
  const Bytes body = heartbeat_reply_body(1.5);
  // As a double, 1.5 is 0x3FF8000000000000, so the most significant byte 3F comes first. The
  // length and the millisecond stamp in the same frame are little-endian, so the two orders must
  // not be unified.
  EXPECT_EQ(body, (Bytes{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(heartbeat_echo_seconds(body), 1.5);
  const Bytes f = encode_robot_frame(kCmdHeartbeat, body, 0x0102030405060708ULL);
  // The robot's frame starts with 0xCF instead of 0x3F and has the long layout: 6 header bytes, 8
  // of body, 8 of time and the end byte, 23 in all. The length field says 8, so it leaves out the
  // time.
  const Bytes expected = {0xCF, 0x23, 0x08, 0x00, 0x00, 0x00, 0x3F, 0xF8, 0,    0,    0,   0,
                          0,    0,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xA5};
  EXPECT_EQ(f, expected);
}

TEST(ButtonFrames, Crc16ModbusCheckValueAndFrameValidity)
{
  const char * check = "123456789";
  // 0x4B37 is the standard CRC-16/MODBUS check value for the nine ASCII digits, which ties the
  // polynomial, start value and bit order to the published algorithm rather than to this code's
  // own output.
  EXPECT_EQ(crc16_modbus(reinterpret_cast<const uint8_t *>(check), 9), 0x4B37);
  EXPECT_EQ(RtudpReceiver::read_little_u16(std::vector<uint8_t>{0x37, 0x4B}.data()), 0x4B37);

  std::vector<uint8_t> f(kButtonFrameSize, 0);
  std::memcpy(f.data(), "PICO9", 5);
  // The checksum covers the bytes before kButtonCrcOffset and is stored low byte first, so it must
  // be computed after the magic is written. Swapping the two stored bytes below has to make the
  // frame invalid.
  const uint16_t crc = crc16_modbus(f.data(), kButtonCrcOffset);
  f[743] = static_cast<uint8_t>(crc);
  f[744] = static_cast<uint8_t>(crc >> 8);
  EXPECT_TRUE(RtudpReceiver::valid_frame(f.data(), f.size()));
  auto swapped = f;
  std::swap(swapped[743], swapped[744]);
  EXPECT_FALSE(RtudpReceiver::valid_frame(swapped.data(), swapped.size()));
  auto magic = f;
  magic[4] = '8';
  EXPECT_FALSE(RtudpReceiver::valid_frame(magic.data(), magic.size()));
  EXPECT_FALSE(RtudpReceiver::valid_frame(f.data(), f.size() - 1));
}

TEST(Addresses, SubnetPrefixAndFilter)
{
  // The prefix runs through the last dot. Text without a dot gets one appended, and text already
  // ending in a dot is unchanged. The default network puts 0 after that prefix and adds /24, so a
  // host name such as "robot" gives no valid network and throws.
  EXPECT_EQ(subnet_prefix("192.168.10.20"), "192.168.10.");
  EXPECT_EQ(subnet_prefix("robot"), "robot.");
  EXPECT_EQ(subnet_prefix("10.0.0."), "10.0.0.");
  EXPECT_EQ(default_headset_network("192.168.10.20"), "192.168.10.0/24");
  EXPECT_THROW(default_headset_network("robot"), std::invalid_argument);

  // An entry without a slash stands for one host, which is why describe() prints it as /32. Text
  // that does not parse as an address is refused by allows() without throwing, unlike a bad entry
  // in the constructor.
  const AddressFilter filter({"192.168.10.0/24", "10.1.2.3"});
  EXPECT_TRUE(filter.allows("192.168.10.77"));
  EXPECT_FALSE(filter.allows("192.168.11.77"));
  EXPECT_TRUE(filter.allows("10.1.2.3"));
  EXPECT_FALSE(filter.allows("10.1.2.4"));
  EXPECT_FALSE(filter.allows("not an address"));
  EXPECT_EQ(filter.describe(), "192.168.10.0/24, 10.1.2.3/32");
  // A /0 entry must match any address. It is an edge case because shifting a 32-bit mask by 32 is
  // undefined in C++.
  EXPECT_TRUE(AddressFilter({"0.0.0.0/0"}).allows("8.8.8.8"));
  // In order: a prefix length above 32, an address with three parts, an empty prefix length and
  // one that is not a number.
  for (const char * bad : {"10.0.0.0/33", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x"}) {
    EXPECT_THROW(AddressFilter({bad}), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace tobrin_teleop
