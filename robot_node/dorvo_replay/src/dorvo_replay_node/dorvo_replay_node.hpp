// tapedeck's node "dorvo_replay_node": records the teleoperation IK stream
// with the hand topics and two whitelists of other topics into rosbag2
// folders (MCAP), drives an outside camera recorder beside each recording,
// and plays a recorded IK stream back through the IK request multiplexer's
// replay source, which it holds through a selection session.
//
// Threads: 4 executor threads, the bag writer thread (process life) and one
// thread per playback. Lock order, outermost first: state_mutex_, then
// playback_mutex_ or subscriptions_mutex_, then writer_mutex_, then
// status_mutex_; queue_mutex_ alone or directly under state_mutex_.
#pragma once

#include <atomic>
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
#include <vector>

#include "hesk/publication_gaps.hpp"
#include "hesk/record_play.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp/serialization.hpp"
#include "rosbag2_cpp/writers/sequential_writer.hpp"
#include "rosbag2_storage/serialized_bag_message.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "std_msgs/msg/float32.hpp"
#include "std_msgs/msg/string.hpp"
#include "tobrin_msgs/msg/ik_input_envelope.hpp"
#include "tobrin_msgs/msg/ik_request.hpp"
#include "tobrin_msgs/srv/dorvo_replay.hpp"
#include "tobrin_msgs/srv/int.hpp"
#include "tobrin_msgs/srv/json_command.hpp"
#include "tobrin_msgs/srv/video_capture.hpp"
#include "reply.hpp"

namespace dorvo_replay
{

class DorvoReplayNode : public rclcpp::Node
{
public:
  DorvoReplayNode();
  ~DorvoReplayNode() override;

  // The final stop after spinning: ends playback and recording, drains the
  // queue and ends the writer thread. Runs its work once.
  void shutdown_node();
  // One step of the cooperative shutdown, every 100 ms once the flag is set.
  hesk::ShutdownProgress shutdown_step();

private:
  using IKRequest = tobrin_msgs::msg::IKRequest;
  using IKInputEnvelope = tobrin_msgs::msg::IKInputEnvelope;
  using JointState = sensor_msgs::msg::JointState;
  using Float32 = std_msgs::msg::Float32;
  using VideoCapture = tobrin_msgs::srv::VideoCapture;
  using JsonCommand = tobrin_msgs::srv::JsonCommand;
  using BagMessage = rosbag2_storage::SerializedBagMessage;

  struct CameraReply
  {
    bool ok = false;
    std::string message;
  };

  enum BagEntryKind : int32_t
  {
    ik_request = 0,
    hand_left = 1,
    hand_right = 2,
    gripper_left = 3,
    gripper_right = 4,
  };

  // One recorded sample as playback needs it.
  struct BagEntry
  {
    int32_t kind;
    int64_t stamp_ns;  // bag time stamp (receive time of the recorder)
    IKRequest request;
    JointState hand_joint_state;
    float gripper = 0.0f;
  };

  // One "acquire" in flight, shared with its reply handler: a reply that
  // comes after the wait gave up is still acted on (released), so the
  // multiplexer is never left owned by an owner that has gone.
  struct AcquireCall
  {
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
    bool abandoned = false;
    JsonCommand::Response::SharedPtr reply;
    std::string error;
    std::string owner;
  };

  // ---- set-up (dorvo_replay_node.cpp) ----
  std::string resolve_node_topic(const std::string & name) const;
  // Adds the samples of a recorded input that never arrived to the session's
  // dropped messages.
  void count_missed(hesk::PublicationGapCounter & gaps, const rclcpp::MessageInfo & info);

  // ---- recording (recording_session.cpp) ----
  template <typename Reply>
  void start_recording(const std::shared_ptr<Reply> & reply, const std::string & name);
  template <typename Reply>
  void stop_recording(const std::shared_ptr<Reply> & reply);
  void shutdown_recording();
  std::string resolve_record_bag_uri(const std::string & name) const;
  void build_allowed_topics(
    const std::vector<std::string> & core, const std::vector<std::string> & global);
  void refresh_recording_topics();
  void ik_request_callback(std::shared_ptr<IKRequest> message);
  void hand_left_callback(std::shared_ptr<JointState> message);
  void hand_right_callback(std::shared_ptr<JointState> message);
  void enqueue_typed(rclcpp::SerializedMessage & serialized, const std::string & topic);
  void enqueue_bag_message(std::shared_ptr<BagMessage> message);
  void writer_loop();
  void finalize_recording_writer();
  void wait_for_drained_queue();
  void destroy_recording_subscriptions();

  // ---- camera (camera_transaction.cpp) ----
  CameraReply request_camera(bool start, const std::string & save_dir);
  void compensate_camera();
  bool camera_transaction_open() const { return camera_pending_.valid() || camera_unresolved_; }

  // ---- services and status (replay_services.cpp) ----
  void create_services();
  void publish_status();
  void set_last_status(const std::string & text);
  std::string last_status() const;
  // A refusal that the operator also sees as the status's last message.
  template <typename Reply>
  void fail_with_status(
    const std::shared_ptr<Reply> & reply, int64_t code, const std::string & text)
  {
    set_last_status(text);
    fail_response(reply, code, last_status());
  }

  // ---- playback (playback.cpp, bag_loading.cpp) ----
  template <typename Reply>
  void start_playback(const std::shared_ptr<Reply> & reply, const std::string & name);
  template <typename Reply>
  void stop_playback(const std::shared_ptr<Reply> & reply);
  void playback_loop(std::string bag_folder, std::vector<BagEntry> entries);
  bool playback_should_end() const;
  void publish_entry(const BagEntry & entry);
  std::string resolve_playback_bag(const std::string & name);
  // Throws on a reader or decoding failure, a bag above max_bag_bytes, a bag
  // that reads only in part, or when `cancel` is set.
  std::vector<BagEntry> load_bag_entries(
    const std::string & bag_folder, const std::atomic<bool> & cancel) const;
  // load_bag_entries on a worker thread, given up at the shutdown.
  std::vector<BagEntry> load_bag_entries_off_thread(const std::string & bag_folder);

  // ---- replay source (replay_source.cpp) ----
  // True when acquired; false with acquire_failure_ saying why, when known.
  bool acquire_playback_source();
  void release_playback_source(int64_t source);
  void send_release(const std::string & owner, int64_t source);
  void selection_callback(const std_msgs::msg::String & message);

  // ---- parameters (read once; playback_bag again at each playback) ----
  std::string input_topic_;
  std::string mink_request_topic_;
  std::string joint_cmd_mux_service_;
  std::string bag_topic_;
  std::string record_dir_;
  std::string playback_bag_;  // guarded by status_mutex_
  std::string playback_error_;  // why the last playback start failed; status_mutex_
  std::string acquire_failure_;  // set by acquire_playback_source under state_mutex_
  std::string storage_id_;
  bool loop_playback_ = false;
  bool auto_switch_joint_cmd_source_ = true;
  int idle_joint_cmd_source_ = 1;
  int replay_joint_cmd_source_ = 3;
  std::string hand_left_topic_;
  std::string hand_right_topic_;
  std::string gripper_left_topic_;
  std::string gripper_right_topic_;
  std::string ros_namespace_;
  std::string video_dir_name_;
  std::string camera_service_;
  bool record_camera_ = true;
  bool camera_required_ = false;
  double camera_service_timeout_sec_ = 1.0;
  int subscription_qos_depth_ = 1000;
  int write_queue_warn_threshold_ = 500;
  int max_write_queue_ = 20000;
  double topic_scan_interval_sec_ = 1.0;
  uint64_t max_bag_bytes_ = 0;

  rclcpp::Serialization<IKRequest> ik_serialization_;
  rclcpp::Serialization<JointState> joint_state_serialization_;
  rclcpp::Serialization<Float32> float_serialization_;

  // ---- recording session ----
  std::atomic<bool> recording_{false};
  std::unique_ptr<rosbag2_cpp::writers::SequentialWriter> bag_writer_;  // writer_mutex_
  std::string bag_writer_uri_;                                          // writer_mutex_
  std::string current_bag_uri_;                                         // status_mutex_
  std::deque<std::shared_ptr<BagMessage>> write_queue_;                 // queue_mutex_
  uint64_t writes_in_progress_ = 0;                                     // queue_mutex_
  bool writer_stop_ = false;                                            // queue_mutex_
  std::thread writer_thread_;
  std::atomic<uint64_t> queued_messages_{0};
  std::atomic<uint64_t> written_messages_{0};
  std::atomic<uint64_t> dropped_messages_{0};  // queue full or never received
  // Of the typed inputs, each touched by its own callback only (record_group_).
  hesk::PublicationGapCounter ik_request_gaps_;
  hesk::PublicationGapCounter hand_left_gaps_;
  hesk::PublicationGapCounter hand_right_gaps_;
  std::atomic<uint64_t> write_errors_{0};
  std::set<std::string> allowed_topics_;
  std::set<std::string> typed_topics_;
  std::set<std::string> skipped_topic_warnings_;
  std::map<std::string, rclcpp::GenericSubscription::SharedPtr> recording_subscriptions_;
  std::map<std::string, std::string> recording_topic_types_;
  hesk::ActivityLease record_lease_;

  // ---- camera transaction (state_mutex_) ----
  std::atomic<bool> camera_recording_{false};
  std::shared_future<VideoCapture::Response::SharedPtr> camera_pending_;
  bool camera_pending_start_ = false;
  bool camera_unresolved_ = false;

  // ---- status texts (status_mutex_) ----
  std::string last_message_ = "idle";
  std::string camera_error_;
  std::string recording_error_;

  // ---- playback ----
  std::thread playback_thread_;
  std::atomic<bool> playback_stop_requested_{false};
  std::atomic<bool> playback_active_{false};
  hesk::ActivityLease playback_lease_;
  std::string active_playback_bag_uri_;    // status_mutex_
  bool replay_request_published_ = false;  // status_mutex_
  uint64_t envelope_sequence_ = 0;         // playback thread only

  // ---- replay source session (playback_mutex_) ----
  std::string replay_owner_;
  std::atomic<uint64_t> owner_sequence_{0};
  std::string acquired_epoch_;
  uint64_t acquired_revision_ = 0;
  std::string observed_epoch_;
  uint64_t observed_revision_ = 0;

  // ---- shutdown ----
  std::atomic<bool> node_stopped_{false};
  bool shutdown_started_ = false;
  int64_t shutdown_deadline_ = 0;

  // ---- synchronisation ----
  std::mutex state_mutex_;
  std::mutex playback_mutex_;
  std::mutex subscriptions_mutex_;
  std::mutex writer_mutex_;
  mutable std::mutex queue_mutex_;
  mutable std::mutex status_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable drained_cv_;

  // ---- entities ----
  rclcpp::CallbackGroup::SharedPtr mux_group_;
  rclcpp::CallbackGroup::SharedPtr camera_group_;
  rclcpp::CallbackGroup::SharedPtr record_group_;
  rclcpp::CallbackGroup::SharedPtr playback_group_;
  rclcpp::Subscription<IKRequest>::SharedPtr input_subscription_;
  rclcpp::Publisher<IKRequest>::SharedPtr replay_request_publisher_;
  rclcpp::Publisher<IKInputEnvelope>::SharedPtr replay_envelope_publisher_;
  rclcpp::Subscription<JointState>::SharedPtr hand_left_subscription_;
  rclcpp::Subscription<JointState>::SharedPtr hand_right_subscription_;
  rclcpp::Publisher<JointState>::SharedPtr hand_left_publisher_;
  rclcpp::Publisher<JointState>::SharedPtr hand_right_publisher_;
  rclcpp::Publisher<Float32>::SharedPtr gripper_left_publisher_;
  rclcpp::Publisher<Float32>::SharedPtr gripper_right_publisher_;
  rclcpp::Client<JsonCommand>::SharedPtr mux_session_client_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr selection_subscription_;
  rclcpp::Client<VideoCapture>::SharedPtr camera_client_;
  rclcpp::Service<tobrin_msgs::srv::Int>::SharedPtr record_service_;
  rclcpp::Service<tobrin_msgs::srv::Int>::SharedPtr playback_service_;
  rclcpp::Service<tobrin_msgs::srv::DorvoReplay>::SharedPtr record_named_service_;
  rclcpp::Service<tobrin_msgs::srv::DorvoReplay>::SharedPtr playback_named_service_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr status_publisher_;
  rclcpp::TimerBase::SharedPtr status_timer_;
  rclcpp::TimerBase::SharedPtr topic_scan_timer_;
  rclcpp::TimerBase::SharedPtr camera_timer_;
};

}  // namespace dorvo_replay
