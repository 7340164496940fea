// Receiver of the headset's button stream: 745-byte frames on UDP port 9870,
// asked for with "APLYLINK" (and ended with "RELEASELINK") on the headset's
// control port 9871.  No ROS: the owner gives a callback for the four button
// states (X, Y, A, B).  Every public operation holds the receiver's lock,
// callback calls included, because the headset address may change on
// another thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tobrin_teleop
{

class RtudpReceiver
{
public:
  using Callback = std::function<void(const std::array<bool, 4> &)>;
  static constexpr int kDataPort = 9870;
  static constexpr int kControlPort = 9871;
  static constexpr int64_t kReleaseAfterMs = 500;
  // Datagrams read per poll at most, so that a flood cannot hold the thread.
  static constexpr int kMaxDatagramsPerPoll = 64;

  explicit RtudpReceiver(
    Callback callback, int data_port = kDataPort, int control_port = kControlPort);
  ~RtudpReceiver();
  RtudpReceiver(const RtudpReceiver &) = delete;
  RtudpReceiver & operator=(const RtudpReceiver &) = delete;

  bool start(const std::string & bind_address);
  void stop();
  // A new headset address.  Frames still queued from before are discarded:
  // they describe buttons of another peer or of the past.
  void set_peer_ip(const std::string & address);
  void poll();
  void maintain_link();

  static uint16_t read_little_u16(const uint8_t * bytes);
  static uint16_t crc16_modbus(const uint8_t * data, size_t size);
  static bool valid_frame(const uint8_t * data, size_t size);

private:
  bool send_control(const char * text, const std::string & address);
  void publish_released();
  void check_timeout();
  void discard_queued();
  void reset_locked();

  Callback callback_;
  int data_port_;
  int control_port_;
  int socket_ = -1;
  std::string peer_address_;
  std::string linked_address_;
  int64_t last_valid_frame_ms_ = 0;
  bool active_ = false;
  bool started_ = false;
  std::mutex mutex_;
};

}  // namespace tobrin_teleop
