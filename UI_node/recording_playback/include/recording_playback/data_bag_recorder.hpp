// The bag recorder node "data_bag_recorder": on JSON commands over
// "recorder/control" it records the allowed topics into one rosbag2 folder
// with MCAP storage per session, with a video from the outside camera
// recorder beside it.
//
// Commands, status, the camera transaction and the subscriptions all run in
// the node's default (mutually exclusive) callback group; the camera client
// has a group of its own so that a command waiting for the camera gets its
// answer on the other executor thread. Received messages go through a
// bounded queue to a writer thread, so a slow disk never stalls the node;
// the writer takes them in batches, so that a busy recording costs a
// thread wake-up per batch, not per message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "hesk/record_play.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "rosbag2_storage/serialized_bag_message.hpp"
#include "std_msgs/msg/int32.hpp"
#include "tobrin_msgs/srv/json_command.hpp"
#include "tobrin_msgs/srv/video_capture.hpp"

namespace recording_playback
{

class DataBagRecorder : public rclcpp::Node
{
public:
  explicit DataBagRecorder(const rclcpp::NodeOptions & options = rclcpp::NodeOptions());
  ~DataBagRecorder() override;

  bool recording() const { return recording_; }
  hesk::ShutdownProgress shutdown_step();
  void stop_recording();
  void destroy_recording_subscriptions();

private:
  using json = nlohmann::json;
  using VideoCapture = tobrin_msgs::srv::VideoCapture;

  // A received message on its way to the bag: the bag message borrows the
  // received buffer (kept alive with it) rather than copying it.
  struct QueuedMessage
  {
    std::shared_ptr<const rosbag2_storage::SerializedBagMessage> message;
    std::shared_ptr<const std::string> type;
  };

  void control_callback(
    const tobrin_msgs::srv::JsonCommand::Request::SharedPtr request,
    tobrin_msgs::srv::JsonCommand::Response::SharedPtr response);
  json handle_command(const json & command);
  json record_status() const;
  json available_topics() const;
  void publish_status();

  void start_recording(const json & topics);
  std::string make_unique_recording_directory(std::string & name) const;
  void ensure_recording_subscriptions();
  rclcpp::QoS recording_qos(const std::string & topic) const;

  // The writer thread and its queue.
  static constexpr size_t kWriteBatch = 256;
  static constexpr std::chrono::milliseconds kWriteDelay{20};
  void start_writer_thread();
  void finish_writer_thread();
  void writer_loop();
  void record_write_error(const std::string & text);

  void request_video(bool start, const std::string & save_dir);
  void compensate_camera();
  bool camera_pending() const { return pending_camera_response_.valid(); }

  // Parameters and what the constructor derived from them.
  std::set<std::string> global_topic_set_;
  std::set<std::string> allowed_topic_set_;
  std::string storage_root_;
  std::string storage_id_;
  std::string ros_namespace_;
  std::string bag_data_dir_name_;
  std::string video_dir_name_;
  std::string video_file_name_;
  bool default_record_camera_ = true;
  bool default_camera_required_ = false;
  int32_t subscription_qos_depth_ = 1000;
  size_t write_queue_limit_ = 10000;

  // Session and camera state (default callback group).
  bool recording_ = false;
  bool shutdown_started_ = false;
  int64_t shutdown_started_ns_ = 0;
  hesk::ActivityLease lease_;
  bool session_record_camera_ = true;
  bool session_camera_required_ = false;
  bool camera_recording_ = false;
  bool camera_quarantined_ = false;
  bool pending_camera_start_ = false;
  int64_t pending_camera_since_ns_ = 0;
  std::shared_future<VideoCapture::Response::SharedPtr> pending_camera_response_;
  std::string camera_error_;
  std::string bag_path_;
  bool record_all_topics_ = true;
  std::set<std::string> selected_topics_;
  std::map<std::string, std::string> subscription_types_;
  std::map<std::string, rclcpp::GenericSubscription::SharedPtr> recording_subscriptions_;

  // Shared with the writer thread.
  mutable std::mutex write_mutex_;
  std::condition_variable write_cv_;
  std::deque<QueuedMessage> write_queue_;
  bool writer_stop_ = false;
  std::thread writer_thread_;
  std::unique_ptr<rosbag2_cpp::Writer> writer_;
  std::set<std::string> writer_topics_;  // writer thread only
  std::atomic<uint64_t> written_messages_{0};
  std::atomic<uint64_t> write_errors_{0};
  std::atomic<uint64_t> dropped_messages_{0};  // refused by the full write queue
  std::atomic<uint64_t> missed_messages_{0};   // publication sequence gaps
  uint64_t lost_messages() const { return dropped_messages_ + missed_messages_; }
  std::string storage_error_;  // guarded by write_mutex_

  rclcpp::CallbackGroup::SharedPtr camera_callback_group_;
  rclcpp::Client<VideoCapture>::SharedPtr video_client_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr status_publisher_;
  rclcpp::TimerBase::SharedPtr status_timer_;
  rclcpp::TimerBase::SharedPtr subscription_timer_;
  rclcpp::TimerBase::SharedPtr camera_timer_;
  rclcpp::Service<tobrin_msgs::srv::JsonCommand>::SharedPtr control_service_;
};

}  // namespace recording_playback
