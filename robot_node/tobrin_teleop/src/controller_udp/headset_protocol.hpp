// Byte-level pieces of the headset link that need no socket and no ROS: the
// framed TCP session, the button-stream checksum, IPv4 text helpers and the
// address filter that decides which hosts may act as the headset.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tobrin_teleop
{

// ---------------------------------------------------------------- TCP frames

inline constexpr uint8_t kHeadsetFrameStart = 0x3F;
inline constexpr uint8_t kFrameEnd = 0xA5;
inline constexpr uint8_t kPcSendHead = 0xCF;
inline constexpr uint8_t kCmdHeartbeat = 0x23;
inline constexpr uint8_t kCmdConnect = 0x19;
inline constexpr uint8_t kCmdVersion = 0x6C;
// The largest body the wire format admits; a length above it is a stray
// start byte, not a frame.
inline constexpr size_t kMaxHeadsetFrameBody = 1U << 20;
// A candidate frame whose end has not arrived after this long is dropped as
// garbage, so one stray header cannot hold back the frames behind it.
inline constexpr int64_t kPartialFrameTimeoutNs = 1'000'000'000;

struct HeadsetFrame
{
  uint8_t command = 0;
  std::vector<uint8_t> body;
};

// Cuts headset-to-robot frames out of the TCP byte stream.  Frames are
// 3F, command, length N (u32 LE), N body bytes, optionally 8 extension
// bytes, A5; when both end positions hold A5 the long form wins.  Garbage is
// skipped one byte at a time by moving an offset, so resynchronising costs
// linear time in the bytes received.
class HeadsetFrameReader
{
public:
  explicit HeadsetFrameReader(
    size_t max_body = kMaxHeadsetFrameBody, int64_t partial_timeout_ns = kPartialFrameTimeoutNs);

  void append(const uint8_t * data, size_t size);
  // The next complete frame, or nothing until more bytes arrive.  now_ns
  // (steady clock) ages an incomplete candidate frame.
  std::optional<HeadsetFrame> next(int64_t now_ns);
  size_t buffered() const { return buffer_.size() - start_; }
  void clear();

private:
  void skip_byte();
  void compact();

  size_t max_body_;
  int64_t partial_timeout_ns_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;               // first unread byte of buffer_
  int64_t pending_since_ns_ = -1;  // when the candidate at start_ began waiting
};

// One robot-to-headset frame: CF, command, N (u32 LE), body, the send time in
// system-clock milliseconds (u64 LE), A5.
std::vector<uint8_t> encode_robot_frame(
  uint8_t command, const std::vector<uint8_t> & body, uint64_t unix_ms);

// The heartbeat reply body: seconds since the Unix epoch as an IEEE-754
// double, most significant byte first.
std::vector<uint8_t> heartbeat_reply_body(double unix_seconds);
// Reads an 8-byte echo body back as seconds (same byte order).
double heartbeat_echo_seconds(const std::vector<uint8_t> & body);

const char * headset_command_name(uint8_t command);

// ------------------------------------------------------------- button frames

inline constexpr size_t kButtonFrameSize = 745;
inline constexpr char kButtonFrameMagic[5] = {'P', 'I', 'C', 'O', '9'};
inline constexpr size_t kButtonOffsetX = 701;
inline constexpr size_t kButtonCrcOffset = 743;

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
uint16_t crc16_modbus(const uint8_t * data, size_t size);

// ------------------------------------------------------------------ IPv4 text

std::optional<in_addr> parse_ipv4(const std::string & text);
std::string ipv4_text(const in_addr & address);
std::string ipv4_text(const sockaddr_in & address);

// Binds fd to address:port; false with errno set (EINVAL for an address
// that is not dotted IPv4 text).
bool bind_ipv4(int fd, const std::string & address, int port);

// `robot_ip` up to and including its last '.', or the text plus '.'.
std::string subnet_prefix(const std::string & robot_ip);

// Hosts allowed to act as the headset: a list of IPv4 networks written
// "a.b.c.d/len" or as a single address.
class AddressFilter
{
public:
  // Throws std::invalid_argument naming the bad entry.
  explicit AddressFilter(const std::vector<std::string> & networks);
  bool allows(const in_addr & address) const;
  bool allows(const std::string & address_text) const;
  std::string describe() const;

private:
  struct Network
  {
    uint32_t base;  // host order
    uint32_t mask;
  };
  std::vector<Network> networks_;
};

// The default filter entry for a robot address: its /24 network.
std::string default_headset_network(const std::string & robot_ip);

}  // namespace tobrin_teleop
