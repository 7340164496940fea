/*
 * Cuts headset frames out of a TCP byte stream, builds the frames sent back, and holds the
 * checksum and IPv4 helpers of the link. Received bytes go in through append and come out through
 * repeated calls of next, which moves start_ over frames and garbage alike; the used bytes are
 * erased at the following append. pending_since_ns_ is the age of the candidate at start_, so it
 * is reset whenever reading moves on. AddressFilter compares in host byte order, while in_addr
 * values stay in network order.
 */
#include "headset_protocol.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include <cstring>
#include <stdexcept>

namespace tobrin_teleop
{

HeadsetFrameReader::HeadsetFrameReader(size_t max_body, int64_t partial_timeout_ns)
: max_body_(max_body), partial_timeout_ns_(partial_timeout_ns)
{}

void HeadsetFrameReader::append(const uint8_t * data, size_t size)
{
  // Erasing here, not after each frame, moves the remaining bytes once per append however many
  // frames were read. A waiting candidate keeps its age, as it is still the first unread byte.
  compact();
  buffer_.insert(buffer_.end(), data, data + size);
}

void HeadsetFrameReader::clear()
{
  buffer_.clear();
  start_ = 0;
  pending_since_ns_ = -1;
}

void HeadsetFrameReader::skip_byte()
{
  ++start_;
  pending_since_ns_ = -1;
}

void HeadsetFrameReader::compact()
{
  if (start_ == 0) { return; }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
}

std::optional<HeadsetFrame> HeadsetFrameReader::next(int64_t now_ns)
{
  // Seven bytes is the smallest frame: start, command, four length bytes and the end byte, with an
  // empty body.
  while (buffered() >= 7) {
    const uint8_t * p = buffer_.data() + start_;
    const size_t avail = buffered();
    if (p[0] != kHeadsetFrameStart) {
      // Jump to the next candidate start byte in one step.
      const void * hit = std::memchr(p + 1, kHeadsetFrameStart, avail - 1);
      start_ = hit ? static_cast<size_t>(static_cast<const uint8_t *>(hit) - buffer_.data())
                   : buffer_.size();
      pending_since_ns_ = -1;
      continue;
    }
    const uint64_t n = static_cast<uint64_t>(p[2]) | (static_cast<uint64_t>(p[3]) << 8) |
                       (static_cast<uint64_t>(p[4]) << 16) | (static_cast<uint64_t>(p[5]) << 24);
    // Checked before body + 15 is computed, so the sums below stay small and a false length cannot
    // make the reader wait for gigabytes.
    if (n > max_body_) {
      skip_byte();
      continue;
    }
    const size_t body = static_cast<size_t>(n);
    size_t length = 0;
    // For a body of 2 bytes the short form ends at offset 8 and is 9 bytes long; the long form
    // ends at offset 16 and is 17.
    if (avail >= body + 7 && p[6 + body] == kFrameEnd) {
      length = (avail >= body + 15 && p[14 + body] == kFrameEnd) ? body + 15 : body + 7;
    } else if (avail < body + 15) {
      // The wait is timed from the first call that finds the candidate incomplete; later calls
      // keep that time. On timeout just the start byte is dropped, so a real frame inside the
      // supposed body can still be found.
      if (pending_since_ns_ < 0) { pending_since_ns_ = now_ns; }
      if (now_ns - pending_since_ns_ >= partial_timeout_ns_) {
        skip_byte();
        continue;
      }
      return std::nullopt;
    } else if (p[14 + body] == kFrameEnd) {
      length = body + 15;
    } else {
      skip_byte();
      continue;
    }
    HeadsetFrame frame;
    frame.command = p[1];
    frame.body.assign(p + 6, p + 6 + body);
    start_ += length;
    pending_since_ns_ = -1;
    return frame;
  }
  if (buffered() == 0) { clear(); }
  return std::nullopt;
}

std::vector<uint8_t> encode_robot_frame(
  uint8_t command, const std::vector<uint8_t> & body, uint64_t unix_ms)
{
  std::vector<uint8_t> out;
  // The 15 bytes around the body are head, command, 4 of length, 8 of send time and the end byte.
  out.reserve(body.size() + 15);
  out.push_back(kPcSendHead);
  out.push_back(command);
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) { out.push_back(static_cast<uint8_t>(n >> (8 * i))); }
  out.insert(out.end(), body.begin(), body.end());
  for (int i = 0; i < 8; ++i) { out.push_back(static_cast<uint8_t>(unix_ms >> (8 * i))); }
  out.push_back(kFrameEnd);
  return out;
}

std::vector<uint8_t> heartbeat_reply_body(double unix_seconds)
{
  uint64_t bits = 0;
  std::memcpy(&bits, &unix_seconds, sizeof bits);
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) {
    // The shift runs from 56 down to 0, which gives the same byte order on any host: 1.0 is sent
    // as 3F F0 and six zero bytes.
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  }
  return out;
}

double heartbeat_echo_seconds(const std::vector<uint8_t> & body)
{
  uint64_t bits = 0;
  // Bytes after the eighth are ignored, and an empty body reads as 0.0.
  for (size_t i = 0; i < 8 && i < body.size(); ++i) { bits = (bits << 8) | body[i]; }
  double v = 0.0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

const char * headset_command_name(uint8_t command)
{
  switch (command) {
    case kCmdHeartbeat:
      return "heartbeat";
    case kCmdConnect:
      return "connect";
    case kCmdVersion:
      return "send_version";
    default:
      return "unknown";
  }
}

uint16_t crc16_modbus(const uint8_t * data, size_t size)
{
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc =
        (crc & 1U) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001U) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

std::optional<in_addr> parse_ipv4(const std::string & text)
{
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) { return std::nullopt; }
  return a;
}

std::string ipv4_text(const in_addr & address)
{
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, buf, sizeof buf);
  return buf;
}

std::string ipv4_text(const sockaddr_in & address)
{
  return ipv4_text(address.sin_addr);
}

bool bind_ipv4(int fd, const std::string & address, int port)
{
  const auto parsed = parse_ipv4(address);
  if (!parsed) {
    // bind has not run on this path, so errno would otherwise hold an unrelated value.
    errno = EINVAL;
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr = *parsed;
  return ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
}

std::string subnet_prefix(const std::string & robot_ip)
{
  const auto dot = robot_ip.rfind('.');
  if (dot == std::string::npos) { return robot_ip + "."; }
  return robot_ip.substr(0, dot + 1);
}

AddressFilter::AddressFilter(const std::vector<std::string> & networks)
{
  for (const auto & entry : networks) {
    const auto slash = entry.find('/');
    const std::string address = entry.substr(0, slash);
    // An entry without a slash is a single host, matched on all 32 bits.
    int length = 32;
    if (slash != std::string::npos) {
      const std::string bits = entry.substr(slash + 1);
      // At most two digits get through, so std::stoi can neither fail nor overflow; 33 to 99 are
      // refused below.
      if (
        bits.empty() || bits.size() > 2 ||
        bits.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument(
          "allowed_headset_networks entry '" + entry + "' is not a.b.c.d/len");
      }
      length = std::stoi(bits);
    }
    const auto parsed = parse_ipv4(address);
    if (!parsed || length > 32) {
      throw std::invalid_argument(
        "allowed_headset_networks entry '" + entry + "' is not a.b.c.d/len");
    }
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for length 0, which
    // matches every host. A length of 24 gives 0xFFFFFF00.
    const uint32_t mask = length == 0 ? 0U : (0xFFFFFFFFU << (32 - length));
    // The base is masked too, so an entry written with host bits set still matches its whole
    // network.
    networks_.push_back({ntohl(parsed->s_addr) & mask, mask});
  }
}

bool AddressFilter::allows(const in_addr & address) const
{
  const uint32_t host = ntohl(address.s_addr);
  // An empty list allows no host.
  for (const auto & n : networks_) {
    if ((host & n.mask) == n.base) { return true; }
  }
  return false;
}

bool AddressFilter::allows(const std::string & address_text) const
{
  const auto parsed = parse_ipv4(address_text);
  return parsed && allows(*parsed);
}

std::string AddressFilter::describe() const
{
  std::string out;
  for (const auto & n : networks_) {
    in_addr a{};
    a.s_addr = htonl(n.base);
    int length = 0;
    // Counts the leading ones by shifting them out: 0xFFFFFF00 becomes 0 after 24 steps.
    for (uint32_t m = n.mask; m != 0; m <<= 1) { ++length; }
    if (!out.empty()) { out += ", "; }
    out += ipv4_text(a) + "/" + std::to_string(length);
  }
  return out.empty() ? "none" : out;
}

std::string default_headset_network(const std::string & robot_ip)
{
  // Text that parses has exactly three dots, so the prefix below is its first three numbers and
  // "0/24" completes a valid entry.
  if (!parse_ipv4(robot_ip)) {
    throw std::invalid_argument(
      "robot_ip must be an IPv4 address when allowed_headset_networks is empty");
  }
  return subnet_prefix(robot_ip) + "0/24";
}

}  // namespace tobrin_teleop
