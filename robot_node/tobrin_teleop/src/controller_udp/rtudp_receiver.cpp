/*
 * Receives button frames from one headset over UDP and reports the state of four buttons through a
 * callback. set_peer_ip chooses the headset, maintain_link asks it for the stream, and poll drains
 * the socket and reports at most one frame per call. When frames stop, or the receiver stops while
 * buttons are active, all four are reported as released, so none stays pressed. The public calls
 * share one mutex that is also held during the callback, so the callback must not call back into
 * the receiver.
 */
#include "rtudp_receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "headset_protocol.hpp"

namespace tobrin_teleop
{
namespace
{

int64_t steady_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

}  // namespace

RtudpReceiver::RtudpReceiver(Callback callback, int data_port, int control_port)
: callback_(std::move(callback)), data_port_(data_port), control_port_(control_port)
{}

RtudpReceiver::~RtudpReceiver()
{
  // stop takes the mutex itself, so it has to run before the lock below. The callback is still set
  // at that point and can receive the final release.
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = nullptr;
}

bool RtudpReceiver::start(const std::string & bind_address)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) { return true; }
  socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (socket_ < 0) {
    socket_ = -1;
    return false;
  }
  const int one = 1;
  const int flags = ::fcntl(socket_, F_GETFL, 0);
  // SO_REUSEADDR has effect on the bind only when set before it. The socket must not block,
  // because poll and discard_queued read until recv fails, and would otherwise hang with the mutex
  // held.
  const bool ok = ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                  bind_ipv4(socket_, bind_address, data_port_) && flags >= 0 &&
                  ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) == 0;
  if (!ok) {
    ::close(socket_);
    socket_ = -1;
    reset_locked();
    return false;
  }
  started_ = true;
  return true;
}

// The caller holds mutex_ and has already closed the socket.
void RtudpReceiver::reset_locked()
{
  peer_address_.clear();
  linked_address_.clear();
  active_ = false;
  started_ = false;
  last_valid_frame_ms_ = 0;
}

void RtudpReceiver::stop()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_ && socket_ < 0) { return; }
  // The order matters: the release message needs the open socket and linked_address_, and active_
  // must be read before reset_locked clears it.
  if (!linked_address_.empty() && socket_ >= 0) { send_control("RELEASELINK", linked_address_); }
  if (active_) { publish_released(); }
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
  reset_locked();
}

void RtudpReceiver::set_peer_ip(const std::string & address)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting the same address again leaves the link and the queued frames alone.
  if (address == peer_address_) { return; }
  if (!linked_address_.empty() && linked_address_ != address) {
    send_control("RELEASELINK", linked_address_);
    linked_address_.clear();
    if (active_) { publish_released(); }
  }
  peer_address_ = address;
  // Frames that queued up before the change must not be reported as the new peer's current
  // buttons.
  discard_queued();
}

void RtudpReceiver::maintain_link()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_ || peer_address_.empty()) { return; }
  if (!linked_address_.empty() && linked_address_ != peer_address_) {
    send_control("RELEASELINK", linked_address_);
    linked_address_.clear();
    if (active_) { publish_released(); }
  }
  // Sent again on every call, so a lost request is made good by the next one. linked_address_
  // records who is owed a RELEASELINK later.
  send_control("APLYLINK", peer_address_);
  linked_address_ = peer_address_;
}

void RtudpReceiver::discard_queued()
{
  if (socket_ < 0) { return; }
  uint8_t buffer[kButtonFrameSize + 1];
  // Bounded like a poll: a sender faster than this is cut off by the next polls.
  for (int i = 0; i < kMaxDatagramsPerPoll; ++i) {
    if (::recv(socket_, buffer, sizeof buffer, 0) < 0) { break; }
  }
}

void RtudpReceiver::poll()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) { return; }
  const auto peer = parse_ipv4(peer_address_);
  if (!peer) {
    // Nobody to listen to yet: what arrives now would be stale by the time a
    // headset is known.
    discard_queued();
    return;
  }
  // One byte more than a frame: a longer datagram is cut to 746 bytes and fails the size test,
  // where a buffer of exactly 745 would make it look complete.
  uint8_t buffer[kButtonFrameSize + 1];
  uint8_t kept[kButtonFrameSize];
  bool have = false;
  for (int i = 0; i < kMaxDatagramsPerPoll; ++i) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
      ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) { break; }
    // Datagrams of another size or from another host are skipped and do not replace the one kept.
    if (static_cast<size_t>(n) == kButtonFrameSize && from.sin_addr.s_addr == peer->s_addr) {
      std::memcpy(kept, buffer, kButtonFrameSize);
      have = true;
    }
  }
  if (have && valid_frame(kept, kButtonFrameSize)) {
    if (callback_) {
      callback_(
        {kept[kButtonOffsetX] != 0, kept[kButtonOffsetX + 1] != 0, kept[kButtonOffsetX + 2] != 0,
         kept[kButtonOffsetX + 3] != 0});
    }
    active_ = true;
    last_valid_frame_ms_ = steady_ms();
    return;
  }
  check_timeout();
}

void RtudpReceiver::check_timeout()
{
  // Clearing active_ limits this to one release per silence; the next valid frame arms it again.
  if (active_ && steady_ms() - last_valid_frame_ms_ > kReleaseAfterMs) {
    publish_released();
    active_ = false;
  }
}

void RtudpReceiver::publish_released()
{
  if (callback_) { callback_({false, false, false, false}); }
}

bool RtudpReceiver::send_control(const char * text, const std::string & address)
{
  if (socket_ < 0 || address.empty()) { return false; }
  const auto parsed = parse_ipv4(address);
  if (!parsed) { return false; }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(control_port_));
  to.sin_addr = *parsed;
  // The text goes out without its terminating zero, from the socket bound to the data port.
  const size_t length = std::strlen(text);
  const ssize_t sent =
    ::sendto(socket_, text, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  return sent >= 0 && static_cast<size_t>(sent) == length;
}

uint16_t RtudpReceiver::read_little_u16(const uint8_t * bytes)
{
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint16_t RtudpReceiver::crc16_modbus(const uint8_t * data, size_t size)
{
  return tobrin_teleop::crc16_modbus(data, size);
}

bool RtudpReceiver::valid_frame(const uint8_t * data, size_t size)
{
  // The checksum covers bytes 0 to 742, buttons included, and is stored low byte first in the last
  // two, 743 and 744. The size test comes first, so the reads after it stay inside the data.
  return size == kButtonFrameSize && std::memcmp(data, kButtonFrameMagic, 5) == 0 &&
         crc16_modbus(data, kButtonCrcOffset) == read_little_u16(data + kButtonCrcOffset);
}

}  // namespace tobrin_teleop
