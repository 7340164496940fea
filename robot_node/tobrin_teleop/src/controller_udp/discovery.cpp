// Headset discovery: the once-a-second announcement, the replies, the table
// of answering headsets and the headset address, which only an allowed host
// can take and which no second host takes while a session is up.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "controller_udp_node.hpp"

namespace tobrin_teleop
{

void ControllerUdpNode::send_broadcast()
{
  send_udp(broadcast_socket_, announcement_text(), subnet_ + "255", discovery_port_);
}

void ControllerUdpNode::listen_discovery()
{
  bool changed = false;
  // The bound keeps a flood of replies from holding the executor thread. Skipped datagrams count
  // towards it too, and what is left waits for the next call.
  for (int i = 0; i < RtudpReceiver::kMaxDatagramsPerPoll; ++i) {
    const Received got = receive_datagram(discovery_socket_, 4096);
    if (!got) { break; }
    const auto reply = parse_discovery_reply(got->first);
    if (!reply) { continue; }
    const std::string address = ipv4_text(got->second);
    // Tested before the table and the headset address are touched, so a host outside the allowed
    // networks can neither use up an entry nor become the feedback target.
    if (!allowed_->allows(got->second.sin_addr)) {
      RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), 5000,
        "[Discovery] Ignoring headset reply from %s: not an allowed headset address",
        address.c_str());
      continue;
    }
    {
      // The lock ends with this block, before update_vr_ip and refresh_discovery_table run. The
      // latter takes discovery_mutex_ again, which would deadlock if it were still held.
      std::lock_guard<std::mutex> lock(discovery_mutex_);
      const auto result = discovery_table_.update(
        address, reply->reply, ntohs(got->second.sin_port), DiscoveryTable::Clock::now());
      if (result == DiscoveryTable::Update::kRefusedFull) {
        RCLCPP_WARN_THROTTLE(
          get_logger(), *get_clock(), 5000,
          "[Discovery] Table full (%zu headsets); reply from %s ignored",
          DiscoveryTable::kMaxEntries, address.c_str());
        // This also skips update_vr_ip, so a headset that finds the table full cannot become the
        // current one through discovery.
        continue;
      }
      changed = changed || result == DiscoveryTable::Update::kChanged;
    }
    if (reply->is_headset_app) {
      const std::string before = headset_address();
      update_vr_ip(address, "Discovery");
      changed = changed || before != address;
    }
  }
  // Runs even when no datagram came, because entries also have to expire during silence.
  refresh_discovery_table(changed);
}

void ControllerUdpNode::refresh_discovery_table(bool force)
{
  std::string text;
  {
    std::lock_guard<std::mutex> lock(discovery_mutex_);
    discovery_table_.expire(DiscoveryTable::Clock::now());
    // headset_address takes vr_ip_mutex_ while discovery_mutex_ is held. Code holding vr_ip_mutex_
    // must therefore never wait for discovery_mutex_. Without a session the empty string leaves
    // every row as "seen".
    const std::string connected = tcp_connected_.load() ? headset_address() : std::string();
    text = discovery_table_.text(connected);
    // last_table_text_ starts empty, so an empty table at start-up logs nothing unless forced; the
    // "No VR headsets" line appears once the last entry has expired.
    if (text == last_table_text_ && !force) { return; }
    last_table_text_ = text;
  }
  if (text.empty()) {
    RCLCPP_INFO(get_logger(), "[Discovery] No VR headsets discovered");
  } else {
    RCLCPP_INFO(get_logger(), "[Discovery] Found VR headsets:\n%s", text.c_str());
  }
}

bool ControllerUdpNode::update_vr_ip(const std::string & address, const char * label)
{
  std::lock_guard<std::mutex> lock(vr_ip_mutex_);
  // Comes before the session test, so the connected headset's own discovery replies succeed
  // instead of being refused.
  if (address == vr_ip_) { return true; }
  // While a headset holds the session, another host answering discovery
  // must not redirect feedback, buttons and the hand filter.
  if (enable_tcp_ && tcp_connected_.load() && std::strcmp(label, "TCP") != 0) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 5000, "[%s] Refused headset %s while the session with %s is up",
      label, address.c_str(), vr_ip_.c_str());
    return false;
  }
  RCLCPP_INFO(get_logger(), "[%s] Updated vr_ip: %s -> %s", label, vr_ip_.c_str(), address.c_str());
  vr_ip_ = address;
  // Done under vr_ip_mutex_ so that the button link and vr_ip_ change in the same order when two
  // threads update. set_peer_ip must not call back into headset_address.
  if (button_receiver_) { button_receiver_->set_peer_ip(address); }
  return true;
}

std::string ControllerUdpNode::headset_address() const
{
  // Returns a copy, which the caller can use after the lock is gone.
  std::lock_guard<std::mutex> lock(vr_ip_mutex_);
  return vr_ip_;
}

void ControllerUdpNode::send_udp(
  int fd, const std::string & payload, const std::string & address, int port)
{
  const auto parsed = parse_ipv4(address);
  // Failures are logged at debug level and the payload is dropped; callers get no result and
  // nothing is retried.
  if (!parsed) {
    RCLCPP_DEBUG(
      get_logger(), "UDP send failed: %s", ("Invalid IPv4 destination: " + address).c_str());
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr = *parsed;
  if (
    ::sendto(
      fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) <
    0) {
    RCLCPP_DEBUG(get_logger(), "UDP send failed: %s", std::strerror(errno));
  }
}

}  // namespace tobrin_teleop
