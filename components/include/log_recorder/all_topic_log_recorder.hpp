// The blackbox recorder node: subscribes generically to every allowed topic
// that shows up in the graph, keeps received messages in a byte-bounded
// queue, and a writer thread at nice 19 persists them into rolling,
// quota-bounded MCAP segments under a root that it owns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"

namespace log_recorder
{

// Value of the environment variable when set and not empty, else `fallback`.
std::string getenv_or(const char * name, const std::string & fallback);

// "~" and "~/..." expanded with HOME. A "~/..." without HOME raises
// std::invalid_argument rather than becoming a path under "/".
std::string expand_home(const std::string & value);

// The default of `core_allowed_topics`: the system's topics, relative.
const std::vector<std::string> & default_core_allowed_topics();
// The default of `global_tool_topics`: the tools' topics, absolute.
const std::vector<std::string> & default_global_tool_topics();

// Node parameters, read once at construction and then fixed; the member
// initializers are the parameters' defaults.
struct RecorderParams
{
  std::string ros_namespace;  // core topics are allowed also under it
  std::vector<std::string> core_allowed_topics = default_core_allowed_topics();
  std::vector<std::string> global_tool_topics = default_global_tool_topics();
  std::string log_storage_dir = "~/.ros/log";  // home-expanded; the root lies inside it
  std::string buffer_storage_dir = "~/.ros/.topic_log_buffer";  // accepted, unused
  double buffer_duration_sec = 300.0;       // must be > 0, no other use
  int64_t segment_duration_sec = 30;        // a segment is closed after this long
  int64_t segment_max_bytes = 64 << 20;     // accounted size budget of one segment
  int64_t max_disk_bytes = 5LL << 30;       // quota of every file under the root
  int64_t min_free_disk_bytes = 256 << 20;  // free space always left on the disk
  int64_t max_buffer_bytes = 16 << 20;      // bound of the queued messages' cost
  int32_t max_log_bags = 0;                 // 0 or less: no segment count limit
  double scan_interval_sec = 2.0;           // period of the topic scan
  std::string storage_id = "mcap";
  double retry_interval_sec = 5.0;  // after a disk failure, next attempt to write
};

class AllTopicLogRecorder : public rclcpp::Node
{
public:
  explicit AllTopicLogRecorder(const rclcpp::NodeOptions & options = rclcpp::NodeOptions());
  ~AllTopicLogRecorder() override;

  // Orderly stop: no more subscriptions, the writer drains the queue,
  // finalizes its segment and is joined. Runs once.
  void shutdown_recorder();

  // False once writing has stopped for good, or is suspended after a disk
  // failure it has not recovered from.
  bool healthy() const { return !writes_stopped_ && !writes_suspended_; }

  const std::set<std::string> & allowed_topics() const { return allowed_topics_; }

  struct BufferedMessage
  {
    int64_t steady_ns = 0;
    int64_t system_ns = 0;  // the message's time stamp in the bag
    std::string topic;
    std::string type;
    std::shared_ptr<rclcpp::SerializedMessage> message;
    uint64_t cost = 0;  // topic length + payload + 128
  };

private:
  void declare_and_check_parameters();
  void build_allowed_topics(
    const std::vector<std::string> & core, const std::vector<std::string> & tools);
  void refresh_topics();
  void admit(const std::string & topic, std::shared_ptr<rclcpp::SerializedMessage> message);
  void persist_loop();

  RecorderParams params_;
  std::string log_folder_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> writes_stopped_{false};
  std::atomic<bool> writes_suspended_{false};
  std::atomic<uint64_t> dropped_{0};

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<BufferedMessage> queue_;
  uint64_t buffered_bytes_ = 0;
  std::thread writer_;
  std::filesystem::path root_;

  // Executor thread only.
  std::set<std::string> allowed_topics_;
  std::set<std::string> warned_failures_;
  std::map<std::string, std::string> topic_types_;
  std::map<std::string, rclcpp::GenericSubscription::SharedPtr> subscriptions_;
  rclcpp::TimerBase::SharedPtr scan_timer_;
};

}  // namespace log_recorder
