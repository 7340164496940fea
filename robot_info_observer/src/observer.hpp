// The object behind an observer handle: a private ROS context with one node,
// two subscriptions and one spinning thread, and the queue of records that
// the exported functions hand out. Samples are kept only while the publisher
// pair is trustworthy (one publisher per topic, one node, the expected
// types, every sample from the publisher the graph shows).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hesk/robot_info_observer.h"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "tobrin_msgs/msg/robot_info.hpp"

namespace hesk_robot_info
{

using Gid = std::array<uint8_t, 24>;

constexpr size_t kQueueLimit = 32;
constexpr size_t kPayloadLimit = HESK_OBSERVER_MAX_PAYLOAD;
// A sample from the expected publisher whose source time lies this long
// before the generation start was not in flight: its publisher's clock lags.
constexpr int64_t kClockLagGraceNs = 1'000'000'000;

struct Entry
{
  HeskObserverRecord record{};
  std::vector<uint8_t> payload;
};

class Observer
{
public:
  // Builds everything and starts the thread; throws on any failure.
  Observer(const char * robot_info_topic, const char * string_topic);
  // Stops and joins the thread and releases everything (close).
  ~Observer();
  Observer(const Observer &) = delete;
  Observer & operator=(const Observer &) = delete;

  // The exported operations; each locks the mutex for its whole work.
  int32_t take(HeskObserverRecord & record, void * payload, uint32_t capacity);
  int32_t status(HeskObserverStatus & status);
  int32_t reset();

private:
  struct DdsDiscovery
  {
    int32_t participant;
    int32_t reader;
  };

  // A new generation: generation + 1, start time now, queue emptied.
  void clear();
  // Refreshes the pair from the graph; a change starts a new generation.
  void graph();
  void receive(
    unsigned kind, const unsigned char * data, size_t size, const rclcpp::MessageInfo & info);
  // The publisher id as the graph lists it (Cyclone reports the
  // publication's instance handle in bytes 0..7 instead of its GUID).
  Gid resolve_gid(const Gid & raw, bool cyclone) const;
  void queue_entry(Entry entry);
  void spin();
  void teardown() noexcept;

  std::mutex mutex_;
  std::atomic<bool> running_{true};
  rclcpp::Context::SharedPtr context_;
  std::optional<DdsDiscovery> discovery_;
  rclcpp::Node::SharedPtr node_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  rclcpp::Subscription<tobrin_msgs::msg::RobotInfo>::SharedPtr robot_info_subscription_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr string_subscription_;
  std::thread thread_;

  std::string robot_info_topic_;
  std::string string_topic_;
  Gid robot_info_gid_{};
  Gid string_gid_{};
  bool ready_ = false;
  bool stale_ = false;
  bool failed_ = false;
  int32_t error_ = 0;
  uint64_t generation_ = 1;
  int64_t generation_start_ns_ = 0;
  std::deque<Entry> queue_;

  // Samples of a publisher whose clock lags are dropped: reported as not
  // ready until one of its samples is queued again.
  bool held_back_ = false;
  // The robot profile is latched: its publisher sent it before this observer
  // saw the pair. The newest String sample seen while the pair was not valid
  // is kept, and is delivered once when the pair that sent it becomes valid;
  // a String sample stamped before such a generation began is accepted too.
  std::optional<std::pair<Gid, Entry>> pending_string_;
  bool latched_window_ = false;
};

}  // namespace hesk_robot_info
