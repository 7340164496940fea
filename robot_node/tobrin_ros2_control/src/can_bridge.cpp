// The CAN bridge: frames from "vcan0"/"vcan1" go to the SDK's terminal
// channels 0/1 and back, on two threads that touch only the terminal
// functions, the two socket descriptors, the stop flag and its wake descriptor.
#include "tobrin_ros2_control/tobrin_robot.hpp"

#include <DorvoSDK/QZ_L1.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "rclcpp/logging.hpp"

namespace
{

constexpr const char * kCanLogger = "CAN";
constexpr size_t kFrameBytes = sizeof(can_frame);
static_assert(kFrameBytes == 16, "classic CAN frame");
constexpr uint8_t kMaxData = 8;

void sleep_one_ms()
{
  timespec remaining{0, 1000000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

}  // namespace

int SocketCanProvider::open(const std::string & interface_name)
{
  const int socket = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (socket < 0) {
    RCLCPP_ERROR(
      rclcpp::get_logger(kCanLogger), "Failed to create CAN socket for interface %s",
      interface_name.c_str());
    return -1;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, interface_name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(socket, SIOCGIFINDEX, &request) < 0) {
    RCLCPP_ERROR(rclcpp::get_logger(kCanLogger), "No such interface: %s", interface_name.c_str());
    ::close(socket);
    return -1;
  }
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = request.ifr_ifindex;
  if (::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0) {
    RCLCPP_ERROR(
      rclcpp::get_logger(kCanLogger), "Failed to bind to CAN interface: %s",
      interface_name.c_str());
    ::close(socket);
    return -1;
  }
  RCLCPP_INFO(
    rclcpp::get_logger(kCanLogger), "Successfully opened CAN socket on interface %s",
    interface_name.c_str());
  return socket;
}

void TobrinRobot::SetCanSocketProvider(std::shared_ptr<CanSocketProvider> provider)
{
  can_provider = std::move(provider);
}

int TobrinRobot::open_can_socket(const std::string & name)
{
  return can_provider ? can_provider->open(name) : -1;
}

void TobrinRobot::init_can(const std::string & name_a, const std::string & name_b)
{
  stop_can_bridge();  // a second start first retires the running bridge
  if (bridge_wake < 0) { bridge_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  uint64_t pending = 0;
  while (bridge_wake >= 0 && ::read(bridge_wake, &pending, sizeof(pending)) > 0) {}
  can_socket_a = open_can_socket(name_a);
  can_socket_b = open_can_socket(name_b);
  stop_bridge = false;
  sdk_forward_thread = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "can_to_sdk");
    forward_to_sdk();
  });
  socket_forward_thread = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "sdk_to_can");
    forward_to_sockets();
  });
}

void TobrinRobot::stop_can_bridge()
{
  stop_bridge = true;
  if (bridge_wake >= 0) {
    const uint64_t one = 1;
    // the counter stays readable until the next start, waking both threads
    const ssize_t written = ::write(bridge_wake, &one, sizeof(one));
    (void)written;  // only a full counter fails, and that is readable already
  }
  if (sdk_forward_thread.joinable()) { sdk_forward_thread.join(); }
  if (socket_forward_thread.joinable()) { socket_forward_thread.join(); }
  for (int * socket : {&can_socket_a, &can_socket_b}) {
    if (*socket >= 0) {
      ::close(*socket);
      *socket = -1;
    }
  }
}

void TobrinRobot::forward_to_sdk()
{
  int sockets[2] = {can_socket_a, can_socket_b};
  const char * const names[2] = {"[vcan0]", "[vcan1]"};
  // A socket that hung up or failed reports ready on every poll: stop reading
  // it (its frames to the SDK are lost) instead of spinning on it.
  const auto stop_reading = [&](int channel, const char * why) {
    std::cerr << names[channel] << " CAN socket " << why << "; its frames no longer reach the SDK"
              << std::endl;
    sockets[channel] = -1;
  };
  // Sleeps until a socket has a frame or the stop arrives; without the wake
  // descriptor the stop is seen within 1 ms instead.
  const int timeout_ms = bridge_wake >= 0 ? -1 : 1;
  while (!stop_bridge) {
    // a descriptor of -1 is never ready
    pollfd fds[3] = {{sockets[0], POLLIN, 0}, {sockets[1], POLLIN, 0}, {bridge_wake, POLLIN, 0}};
    const int ready = ::poll(fds, 3, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;  // a signal is not a bridge failure
      }
      std::perror("poll");
      return;
    }
    if (ready == 0) { continue; }
    for (int channel = 0; channel < 2; ++channel) {
      const short events = fds[channel].revents;
      if (!(events & POLLIN)) {
        if (events & (POLLHUP | POLLERR | POLLNVAL)) { stop_reading(channel, "hung up"); }
        continue;
      }
      can_frame frame{};
      const ssize_t count = ::recv(sockets[channel], &frame, kFrameBytes, MSG_DONTWAIT);
      if (count == static_cast<ssize_t>(kFrameBytes)) {
        sdk_write_can(channel, frame);
      } else if (count == 0) {
        stop_reading(channel, "reached end of stream");
      } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        stop_reading(channel, "failed to read");
      }
    }
  }
}

void TobrinRobot::forward_to_sockets()
{
  // The SDK cannot say when a packet is waiting, so its channels are asked
  // every 1 ms; but with neither socket open every packet would be dropped,
  // and the thread sleeps until the stop, then drops what came meanwhile.
  if (can_socket_a < 0 && can_socket_b < 0 && bridge_wake >= 0) {
    pollfd wake{bridge_wake, POLLIN, 0};
    while (!stop_bridge) {
      if (::poll(&wake, 1, -1) < 0 && errno != EINTR) {
        std::perror("poll");
        return;
      }
    }
    drain_sdk_channels();
    return;
  }
  while (!stop_bridge) {
    can_frame frame{};
    if (sdk_read_canA(frame)) {
      write_socket(can_socket_a, frame, "[vcan0]");
      continue;
    }
    if (sdk_read_canB(frame)) {
      write_socket(can_socket_b, frame, "[vcan1]");
      continue;
    }
    sleep_one_ms();
  }
}

void TobrinRobot::drain_sdk_channels()
{
  // bounded, so a device that never stops sending cannot hold up the stop
  constexpr int kMostPackets = 10000;
  can_frame frame{};
  for (int taken = 0; taken < kMostPackets && sdk_read_canA(frame); ++taken) {}
  for (int taken = 0; taken < kMostPackets && sdk_read_canB(frame); ++taken) {}
}

void TobrinRobot::write_socket(int socket, const can_frame & frame, const char * name)
{
  if (socket < 0) {
    return;  // that interface did not open: its frames are dropped
  }
  // Never block: a socket that stays full would keep disconnect from joining
  // this thread. A frame it cannot take is lost like any failed write.
  const ssize_t count = ::send(socket, &frame, kFrameBytes, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (count != static_cast<ssize_t>(kFrameBytes)) {
    std::cerr << name << " Failed to write CAN frame" << std::endl;
  }
}

bool TobrinRobot::sdk_read_canA(can_frame & frame)
{
  return sdk_read_can(0, frame);
}

bool TobrinRobot::sdk_read_canB(can_frame & frame)
{
  return sdk_read_can(1, frame);
}

bool TobrinRobot::sdk_write_canA(const can_frame & frame)
{
  return sdk_write_can(0, frame);
}

bool TobrinRobot::sdk_write_canB(const can_frame & frame)
{
  return sdk_write_can(1, frame);
}

bool TobrinRobot::sdk_read_can(int channel, can_frame & frame)
{
  int count = 1;
  int status = 0;
  uint8_t buffer[QZ_TERMINAL_PACKET_SIZE] = {};
  const int received = QZ_L1_Terminal_GetData(channel, 0, &count, buffer, &status);
  if (received < 5) { return false; }
  frame = can_frame{};
  std::memcpy(&frame.can_id, buffer, sizeof(frame.can_id));
  const uint8_t length = std::min<uint8_t>(static_cast<uint8_t>(received - 4), kMaxData);
  frame.can_dlc = length;
  std::memcpy(frame.data, buffer + 4, length);
  return true;
}

bool TobrinRobot::sdk_write_can(int channel, const can_frame & frame)
{
  uint8_t packet[QZ_TERMINAL_PACKET_SIZE] = {};
  std::memcpy(packet, &frame.can_id, sizeof(frame.can_id));
  // a classic frame carries at most eight bytes, whatever its length field says
  const uint8_t length = std::min<uint8_t>(frame.can_dlc, kMaxData);
  std::memcpy(packet + 4, frame.data, length);
  int status = 0;
  return QZ_L1_Terminal_SetData(channel, 1, 0, packet, length + 4, &status) == 0;
}
