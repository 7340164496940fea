// The headset's TCP session: one headset at a time, framed messages, the
// heartbeat reply, and the end of the session after tcp_heartbeat_timeout
// seconds in which no byte arrived.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "controller_udp_node.hpp"

namespace tobrin_teleop
{
namespace
{

// A stalled peer must not block the session thread: without this the
// heartbeat time-out would never be checked while a reply waits for room.
constexpr int kSendTimeoutMs = 200;
// After a timed-out write, replies are dropped for this long.
constexpr int64_t kSendBackoffNs = 1'000'000'000;

// Call this straight after the failed system call: the text is built from errno, which any later
// library call may change.
std::string system_error(const char * step)
{
  // Saved first, because building the string below allocates and may overwrite errno.
  const int err = errno;
  return std::string(step) + ": " + std::strerror(err);
}

// Wall-clock seconds since the epoch, with a fraction. They are used for times exchanged with the
// headset; time-outs here use steady_now_ns(), which a clock adjustment does not move.
double system_seconds()
{
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()) /
         1e9;
}

}  // namespace

// Body of the session thread. It opens the listening socket, then repeats wait, accept,
// run_session() and clean-up until stop_ is set. A set-up failure is logged and ends the thread
// without a retry. run_session() runs on this same thread, so a second headset is not accepted
// until the first session has ended.
void ControllerUdpNode::tcp_session_loop()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    RCLCPP_ERROR(get_logger(), "[TCP] Session manager error: %s", std::strerror(errno));
    return;
  }
  listen_fd_.store(fd);
  try {
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      throw std::runtime_error(system_error("setsockopt"));
    }
    if (!bind_ipv4(fd, listen_address_, tcp_port_)) {
      throw std::runtime_error(system_error("bind TCP port"));
    }
    if (::listen(fd, 1) != 0) { throw std::runtime_error(system_error("listen")); }
    // A connection can vanish between poll() and accept(). On a blocking socket accept() would
    // then wait for the next peer and stop_ would go unseen.
    set_nonblocking(fd);
  } catch (const std::exception & e) {
    RCLCPP_ERROR(get_logger(), "[TCP] Session manager error: %s", e.what());
    // The exchange succeeds only while listen_fd_ still holds this descriptor. Whoever swaps it
    // out closes it, so it is not closed twice.
    int expected = fd;
    if (listen_fd_.compare_exchange_strong(expected, -1)) { ::close(fd); }
    return;
  }

  while (true) {
    if (stop_.load()) {
      int expected = fd;
      if (listen_fd_.compare_exchange_strong(expected, -1)) { ::close(fd); }
      return;
    }
    RCLCPP_INFO(get_logger(), "[TCP] Waiting for headset on port %d...", tcp_port_);
    // Wakes at least every 200 ms, which bounds how long a stop request waits while no headset
    // connects.
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 200);
      if (r > 0) { break; }
      if (r < 0 && errno != EINTR) {
        RCLCPP_ERROR(get_logger(), "[TCP] Session manager error: %s", std::strerror(errno));
        break;
      }
    }
    // Back to the top of the loop, where the stop branch gives up the listening socket.
    if (stop_.load()) { continue; }
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int client = ::accept(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len);
    if (client < 0) {
      // These codes mean that there is no connection to take just now, so they are not logged as
      // errors.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        RCLCPP_ERROR(get_logger(), "[TCP] Session manager error: %s", std::strerror(errno));
      }
      continue;
    }
    const std::string address = ipv4_text(peer);
    // Checked before client_fd_, tcp_connected_ or the headset address change, so a refused peer
    // does not disturb that state.
    if (!allowed_->allows(peer.sin_addr)) {
      RCLCPP_WARN(
        get_logger(), "[TCP] Refused connection from %s:%d: not an allowed headset address",
        address.c_str(), ntohs(peer.sin_port));
      ::close(client);
      continue;
    }
    // The accepted socket is blocking (read only after poll says so);
    // writes give up after kSendTimeoutMs.
    timeval send_timeout{0, kSendTimeoutMs * 1000};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    client_fd_.store(client);
    tcp_connected_.store(true);
    RCLCPP_INFO(
      get_logger(), "[TCP] Headset connected from %s:%d", address.c_str(), ntohs(peer.sin_port));
    update_vr_ip(address, "TCP");
    refresh_discovery_table(true);
    run_session(client, address);

    {
      // Taking the descriptor out in one atomic step means it is shut down and closed here only if
      // nobody else has taken it already.
      const int old = client_fd_.exchange(-1);
      if (old >= 0) {
        ::shutdown(old, SHUT_RDWR);
        ::close(old);
      }
    }
    tcp_connected_.store(false);
    // During a shutdown the end of the session is expected, so neither the warning nor the refresh
    // is wanted.
    if (!stop_.load()) {
      RCLCPP_WARN(
        get_logger(),
        "[TCP] Headset disconnected - JSON pose UDP suspended; RTUDP XYAB remains active");
      refresh_discovery_table(true);
    }
  }
}

// Serves one accepted headset until it closes, fails, falls silent or stop_ is set. It returns
// without closing the socket; tcp_session_loop() does that. One pass waits for bytes, feeds them
// to the reader, handles the complete frames and then checks the two end conditions.
void ControllerUdpNode::run_session(int client, const std::string & peer)
{
  HeadsetFrameReader reader;
  // A send pause belongs to the peer that caused it, so a new session starts without one.
  tcp_send_blocked_until_ns_ = 0;
  int64_t last_received_ns = steady_now_ns();
  uint8_t buffer[4096];
  while (true) {
    pollfd p{client, POLLIN, 0};
    // The 100 ms limit keeps the time-out and stop checks below running while the headset is
    // silent.
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) {
      RCLCPP_WARN(get_logger(), "[TCP] Connection lost: %s", std::strerror(errno));
      return;
    }
    // Errors and hang-ups also go to recv(), whose result of zero or less ends the session.
    if (r > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        RCLCPP_WARN(get_logger(), "[TCP] Connection lost: remote closed connection");
        return;
      }
      // Any byte keeps the session alive; heartbeats are how an idle
      // headset sends some.
      last_received_ns = steady_now_ns();
      reader.append(buffer, static_cast<size_t>(n));
    }
    // Also without new bytes: a stalled partial frame is dropped on time.
    const int64_t now = steady_now_ns();
    // One read may complete several frames, or none, so the reader is emptied before the next
    // wait.
    while (auto frame = reader.next(now)) {
      handle_tcp_packet(client, frame->command, frame->body);
    }
    // With a time-out of 5 s and the last byte at 10.0 s, the session ends on the first pass at or
    // after 15.0 s. The clock is read again because handling the frames may have taken time.
    if (static_cast<double>(steady_now_ns() - last_received_ns) / 1e9 >= tcp_heartbeat_timeout_) {
      RCLCPP_WARN(
        get_logger(), "[TCP] Heartbeat timeout (%.1fs) - headset %s considered disconnected",
        tcp_heartbeat_timeout_, peer.c_str());
      return;
    }
    if (stop_.load()) { return; }
  }
}

// Acts on one complete frame. Of the commands handled here, only a heartbeat can cause a reply;
// the others are logged.
void ControllerUdpNode::handle_tcp_packet(
  int fd, uint8_t command, const std::vector<uint8_t> & body)
{
  RCLCPP_DEBUG(
    get_logger(), "[TCP] Packet cmd=%s (0x%02X) body_len=%zu", headset_command_name(command),
    command, body.size());
  switch (command) {
    case kCmdHeartbeat:
      // An 8-byte body is read as a time coming back and is measured, not answered. For example,
      // an echo of 100.000 s handled at 100.012 s gives 12.0 ms. A body of any other length gets a
      // reply with the current time.
      if (body.size() == 8) {
        // Skips decoding the body when the result would not be logged.
        if (get_logger().get_effective_level() <= rclcpp::Logger::Level::Debug) {
          RCLCPP_DEBUG(
            get_logger(), "[TCP] Heartbeat RTT: %.1f ms",
            (system_seconds() - heartbeat_echo_seconds(body)) * 1000.0);
        }
      } else {
        send_tcp_packet(fd, kCmdHeartbeat, heartbeat_reply_body(system_seconds()));
      }
      return;
    case kCmdConnect:
      // The body need not end in a zero byte, so it is copied into a string first. Printing stops
      // at the first zero byte inside it.
      RCLCPP_INFO(
        get_logger(), "[TCP] Connect command received: %s",
        std::string(body.begin(), body.end()).c_str());
      return;
    case kCmdVersion:
      RCLCPP_INFO(
        get_logger(), "[TCP] Version command received: %s",
        std::string(body.begin(), body.end()).c_str());
      return;
    default:
      RCLCPP_DEBUG(
        get_logger(), "[TCP] Unhandled command: 0x%02X, body_len=%zu", command, body.size());
      return;
  }
}

// Sends one framed reply from the session thread. Failures are only logged at debug level; a lost
// connection is noticed by the next recv() in run_session().
void ControllerUdpNode::send_tcp_packet(int fd, uint8_t command, const std::vector<uint8_t> & body)
{
  const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  const std::vector<uint8_t> frame = encode_robot_frame(command, body, ms);
  // During the pause the socket is not touched, so a headset that does not read costs one send
  // time-out and not one for each reply.
  if (steady_now_ns() < tcp_send_blocked_until_ns_) {
    RCLCPP_DEBUG(get_logger(), "[TCP] Send failed: %s", "headset not reading; reply dropped");
    return;
  }
  size_t sent = 0;
  // send() may accept only part of the frame, so the rest is offered again from where it stopped.
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error code; otherwise SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) { continue; }
    if (n <= 0) {
      // On this blocking socket these codes mean that SO_SNDTIMEO ran out. A time-out at 10.2 s
      // drops replies until 11.2 s.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        tcp_send_blocked_until_ns_ = steady_now_ns() + kSendBackoffNs;
      }
      RCLCPP_DEBUG(
        get_logger(), "[TCP] Send failed: %s", n == 0 ? "no bytes written" : std::strerror(errno));
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

}  // namespace tobrin_teleop
