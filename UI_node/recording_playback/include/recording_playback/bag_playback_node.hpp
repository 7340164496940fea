// The bag playback node: plays a recorded bag back onto the robot under both
// multiplexers' selection sessions and under replay grants that every
// downstream stage checks, with a move to the bag's start pose, pause, seek,
// rate and confirmed revocation. Every callback, both timers and the command
// handlers share the default (mutually exclusive) callback group, so the state
// below has no lock; service replies are futures that the 1 ms tick polls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hesk/record_play.hpp"
#include "rclcpp/rclcpp.hpp"
#include "recording_playback/bag_loading.hpp"
#include "recording_playback/replay_input.hpp"
#include "recording_playback/topic_names.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_msgs/msg/float32.hpp"
#include "std_msgs/msg/int16_multi_array.hpp"
#include "std_msgs/msg/string.hpp"
#include "tobrin_msgs/msg/ik_input_envelope.hpp"
#include "tobrin_msgs/msg/ik_request.hpp"
#include "tobrin_msgs/msg/joint_command_envelope.hpp"
#include "tobrin_msgs/msg/jointfeedback.hpp"
#include "tobrin_msgs/srv/json_command.hpp"

namespace recording_playback
{

// Plays a bag as a state machine that the timers advance: a finished load fills messages_, the
// multiplexers are switched to the replay sources, the arms move to the start pose, and the
// messages then go out by bag time until the earlier sources are restored. Work that has to wait
// is parked in members instead of blocking: the load in a std::future, service calls in records
// that pair a SharedFuture with its send time and request id. Loading and the tick statistics
// cross threads, so load_cancel_ and the tick counters are atomics while the other state is plain.
class BagPlaybackNode : public rclcpp::Node
{
public:
  using JsonCommand = tobrin_msgs::srv::JsonCommand;
  using JsonClient = rclcpp::Client<JsonCommand>;
  using Json = nlohmann::json;

  // Unscoped, so the values convert implicitly to the std::int32_t of phase_ and of
  // start_transition(). Nothing converts back without a cast, and nothing stops an out-of-range
  // number from being stored.
  enum Phase : std::int32_t
  {
    idle = 0,
    play_accepted = 1,
    pre_move_sources = 2,
    pre_moving = 3,
    playback_sources = 4,
    playing = 5,
    restoring_sources = 6,
  };

  BagPlaybackNode();
  ~BagPlaybackNode() override;

  // Stops playback and retries unconfirmed revocations.
  void stop();
  // One step of the cooperative shutdown.
  hesk::ShutdownProgress shutdown_step();

  Json handle_command(const Json & command);

  // The array has no room for a partial result, so an empty optional is the sign that the fourteen
  // positions could not be obtained; test it before use.
  std::optional<std::array<double, 14>> zun_joint_positions(
    const sensor_msgs::msg::JointState & state) const;

  // How regularly the 1 ms tick ran: intervals above 2 ms count as overruns.
  // Readable from any thread.
  struct TickStatistics
  {
    std::uint64_t ticks = 0;
    std::uint64_t overruns = 0;
    // Tells a slight overrun from a stall: intervals of 2.5 ms and 40 ms each add one to overruns,
    // but only the second raises this to 40000000.
    std::int64_t max_interval_ns = 0;
  };
  // The figures come from separate atomics without a common lock, so a snapshot taken during a
  // tick can mix values from before and after it.
  TickStatistics tick_statistics() const;

private:
  // One request to either multiplexer, chosen by `ik`. The service reply and the observed
  // selection arrive by different routes, so each has its own flag and neither implies the other.
  struct PendingMuxRequest
  {
    bool ik = true;
    std::int32_t target = 0;
    std::uint64_t id = 0;
    std::int64_t submitted_ns = 0;
    std::optional<JsonClient::SharedFuture> future;
    // rclcpp keeps an unanswered request in the client's table; this id is what
    // remove_pending_request() needs to drop one that is given up. -1 means there is none.
    std::int64_t client_request_id = -1;
    bool response_received = false;
    bool feedback_confirmed = false;
  };

  // Keeps the envelope beside the future of the request sent for it, so the message a reply refers
  // to does not have to be rebuilt from state that has since moved on.
  struct JointGrant
  {
    JsonClient::SharedFuture future;
    std::int64_t request_id = -1;
    std::uint64_t session = 0;
    std::int64_t sent_ns = 0;
    tobrin_msgs::msg::JointCommandEnvelope envelope;
    bool trajectory = false;
  };

  // Each entry carries its own client and request text, so an attempt can be repeated for one
  // recipient without touching the others or depending on the grant still being stored.
  struct RevokeRequest
  {
    JsonClient::SharedPtr client;
    Json request;
    std::optional<JsonClient::SharedFuture> response;
    std::int64_t request_id = -1;
    std::int64_t sent_ns = 0;
    std::int32_t state = 0;  // 0 pending, 1 confirmed, 2 unconfirmed
    std::string reason;
    std::int64_t retry_at_ns = 0;  // steady time of the next attempt; 0 when none is due
  };

  // set-up and state inputs
  void declare_parameters();
  void warn_without_storage_root() const;
  void create_entities();
  void joint_states_callback(std::shared_ptr<const sensor_msgs::msg::JointState> message);
  void robot_profile_callback(std::shared_ptr<const std_msgs::msg::String> message);

  // command interface
  void control_service_callback(
    std::shared_ptr<rclcpp::Service<JsonCommand>> service,
    std::shared_ptr<rmw_request_id_t> header, std::shared_ptr<JsonCommand::Request> request);
  // A topic message has no request header, so unlike the service path there is no caller to send a
  // reply to.
  void control_topic_callback(std::shared_ptr<const std_msgs::msg::String> message);
  Json stop_report() const;

  // loading
  bool load_bag(
    const std::string & path, const std::string & format, const std::string & recorded_profile_id);
  void load_tick();
  // Taken by value so that the caller can move the result in; the message vector then changes
  // hands without copying its elements.
  void finish_load(BagLoadResult result);
  std::vector<std::string> namespace_prefixes() const;
  std::string logical_name(const std::string & topic) const;
  // PlaybackMessage carries no type name, so T must be chosen from the topic. `out` is meaningful
  // only when the result is true.
  template <class T>
  bool deserialize(const PlaybackMessage & message, T & out) const;

  // clock and transport
  void play();
  void toggle_pause();
  void resume_from_pause();
  void seek(double seconds);
  void set_playback_rate(double rate);
  void begin_playback_clock();
  void playback_tick();
  void playback_tick_unguarded();
  void pre_move_step(std::int64_t now);
  void playback_step();
  // Const, so asking for the time does not advance playback. At rate 2.0, half a second of steady
  // time covers one second of the bag.
  std::int64_t bag_time_at(std::int64_t steady_now) const;
  void release_lease_when_settled();

  // routing and joint output
  void publish_message(const PlaybackMessage & message);
  void publish_joint_commands(const std::array<double, 14> & positions);
  void publish_disable_ik_request();
  void joint_batch_callback(std::shared_ptr<const tobrin_msgs::msg::JointCommandEnvelope> message);

  // end-effector replay stream
  void schedule_zun_eef(const tobrin_msgs::msg::IKRequest & request, std::int64_t bag_ns);
  void publish_zun_eef(const hesk::ReplayInputSample & sample);
  void repeat_zun_eef();
  void qp_status_callback(std::shared_ptr<const std_msgs::msg::String> message);
  void clear_scheduler();

  // multiplexer source switching
  void capture_input_sources();
  // All three arguments are plain integers, so the compiler cannot catch swapped targets. IK and
  // joint sources are numbered separately: the same number names different things in each.
  void start_transition(std::int32_t phase, std::int32_t ik_target, std::int32_t joint_target);
  void select_playback_sources();
  void subscribe_source(bool ik, std::uint64_t token);
  void selection_callback(
    bool ik, std::uint64_t token, std::shared_ptr<const std_msgs::msg::String> message);
  void source_switch_tick();
  bool start_restore_if_owed();
  void fail_sources(const std::string & reason, bool quarantine);
  void trace(const char * event) const;
  bool authority_services_ready() const;
  std::int32_t joint_session_source() const;

  // pre-move
  bool prepare_pre_move();
  void enter_pre_moving();
  void begin_pre_move_trajectory(const tobrin_msgs::msg::Jointfeedback & seed);
  void send_source_action(
    const Json & request, const tobrin_msgs::msg::JointCommandEnvelope & envelope, bool trajectory);
  void joint_grant_tick();
  void feedback_callback(std::shared_ptr<const tobrin_msgs::msg::Jointfeedback> message);

  // stop, revocation and shutdown
  void revoke_eef_action();
  void revoke_source_action();
  void begin_revoke(const JsonClient::SharedPtr & client, const Json & request);
  // Updates the entry in place. An entry inside revoke_requests_ may move when the vector grows,
  // so do not keep the reference across an insertion.
  void send_revoke(RevokeRequest & entry);
  void revoke_tick();
  bool revoke_pending() const;
  // State is held per entry, so one recipient can be unconfirmed while another is still pending;
  // this and revoke_pending() answer different questions.
  bool revoke_failed() const;
  std::string revocation_state() const;
  Json revocation_results() const;
  void robot_state_callback(std::shared_ptr<const std_msgs::msg::Int16MultiArray> message);

  // status
  void publish_status();
  Json status_json() const;
  bool profile_ready() const;

  std::int64_t ros_now_ns() const;
  // Use this for timeouts and due times: ROS time can jump when the clock is set or simulated,
  // steady time cannot. The two have unrelated origins, so never subtract one from the other.
  static std::int64_t steady_ns();

  // parameters
  std::vector<std::string> topic_whitelist_;
  std::string storage_id_;
  double playback_rate_default_ = 1.0;
  double playback_rate_min_ = 0.1;
  double playback_rate_max_ = 5.0;
  // Starts at zero, and a move time divided by a zero limit is not finite, so the limits must be
  // filled before a pre-move is planned.
  std::array<double, 14> home_vel_limit_{};
  std::array<double, 14> home_acc_limit_{};
  // At 100 Hz the commands are 10 ms apart, which is about ten passes of the 1 ms tick.
  double sync_move_rate_hz_ = 100.0;
  std::string ros_namespace_;
  std::string legacy_joint_layout_;
  std::string legacy_zun1172_profile_id_;
  bool auto_switch_sources_ = true;
  double source_switch_timeout_sec_ = 2.0;
  std::int32_t pre_move_joint_source_ = 4;
  std::int32_t qp_joint_source_ = 1;
  std::int32_t replay_ik_source_ = 3;
  std::int32_t restore_joint_source_fallback_ = 0;
  std::int32_t restore_ik_source_fallback_ = 0;
  std::vector<std::string> storage_roots_;  // recorder's root, replay recorder's folder
  // Zero means no limit once it reaches BagLoadRequest, not an empty allowance.
  std::uint64_t max_bag_bytes_ = 0;
  std::string release_manifest_path_;

  // state inputs
  Json robot_profile_;
  std::optional<std::array<double, 14>> current_joint_positions_;

  // loaded bag
  std::vector<PlaybackMessage> messages_;
  std::string bag_path_;
  std::string replay_format_ = "auto";
  std::string recorded_profile_id_;
  std::string load_error_;
  std::string load_reason_;  // why the last load failed, in the status
  bool ik_mode_ = false;
  bool recorded_gripper_left_ = false;
  bool recorded_gripper_right_ = false;
  // Integer nanoseconds, because a time counted from the epoch is near 1.7e18, past the 2^53 up to
  // which a double holds every integer. Seconds as a double suit offsets from the bag's start.
  std::int64_t bag_start_ns_ = 0;
  std::int64_t bag_end_ns_ = 0;
  double bag_duration_s_ = 0.0;
  std::future<BagLoadResult> load_future_;
  // read_bag() holds a reference to this flag, and members are destroyed in reverse order, so it
  // goes before load_future_. A running load must therefore have ended before the members are torn
  // down.
  std::atomic<bool> load_cancel_{false};
  // Requests whose answer waits for the load. With this callback form rclcpp sends nothing by
  // itself; a later send_response() needs both the service and the header. Several callers can
  // wait at once.
  std::vector<std::pair<std::shared_ptr<rclcpp::Service<JsonCommand>>,
                        std::shared_ptr<rmw_request_id_t>>> load_replies_;

  // clock and transport
  double current_time_s_ = 0.0;
  // Index into messages_. Their order by bag time is what lets a single position separate the
  // messages already passed from those still to come.
  std::size_t cursor_ = 0;
  double playback_rate_ = 1.0;
  bool playing_ = false;
  bool paused_ = false;
  bool quarantined_ = false;
  std::int32_t phase_ = idle;
  std::string last_error_;
  std::int64_t clock_start_ns_ = 0;
  std::int64_t clock_base_ns_ = 0;
  // Steady time runs on during a pause, so the paused span must be taken out of the clock.
  // Otherwise a pause from 130 s to 140 s at rate 1.0 would skip ten seconds of the bag.
  std::int64_t pause_started_ns_ = 0;
  std::uint64_t playback_session_ = 0;
  bool selection_deferred_ = false;
  bool sources_selected_ = false;
  bool final_hold_ = false;
  bool final_output_observed_ = false;
  std::int64_t final_hold_since_ns_ = 0;
  std::uint64_t consumed_messages_ = 0;
  double last_consumed_bag_time_s_ = 0.0;

  // end-effector replay stream
  hesk::ReplayInputScheduler scheduler_;
  Json replay_grant_;
  std::uint64_t replay_grant_generation_ = 0;
  std::uint64_t replay_input_sequence_ = 0;
  std::uint64_t grant_sequence_ = 0;
  tobrin_msgs::msg::IKInputEnvelope replay_envelope_;
  std::int64_t next_repeat_ns_ = 0;
  // While this is 0 the scheduler's take_due() yields nothing, and only structural changes get
  // through. With 4 ms and a slot due and taken at 100 ms, samples offered at 101 and 103 ms
  // coalesce and the later one is due at 104 ms.
  std::int64_t control_period_ns_ = 0;
  std::int64_t qp_status_received_ns_ = 0;
  std::uint64_t consumed_ik_frames_ = 0;

  // source switching
  std::uint64_t transition_id_ = 0;
  std::uint64_t transition_session_ = 0;
  std::uint64_t mux_request_id_ = 0;
  bool transition_active_ = false;
  std::int32_t transition_step_ = 0;
  std::int32_t ik_target_ = 0;
  std::int32_t joint_target_ = 0;
  // Steady start of the current step, to be measured against source_switch_timeout_sec_; its
  // default of 2.0 is 2000000000 in these units.
  std::int64_t step_started_ns_ = 0;
  bool restore_pending_ = false;
  bool sources_captured_ = false;
  Json ik_session_;
  Json joint_session_;
  std::optional<PendingMuxRequest> pending_mux_request_;
  // Source 0 is a usable number, being the default of both restore fallbacks, so "not known" has
  // to be an empty optional and not 0.
  std::optional<std::int32_t> observed_ik_source_;
  std::optional<std::int32_t> observed_joint_source_;
  std::optional<std::int32_t> confirmed_ik_source_;
  std::optional<std::int32_t> confirmed_joint_source_;
  std::optional<std::int32_t> restore_ik_source_;
  std::optional<std::int32_t> restore_joint_source_;
  // Each subscription is made with a token that its callback hands back. Comparing it with this
  // value tells a message of a replaced subscription from a current one.
  std::uint64_t ik_selection_token_ = 0;
  std::uint64_t joint_selection_token_ = 0;
  std::string source_owner_;

  // pre-move
  tobrin_msgs::msg::Jointfeedback latest_feedback_;
  std::int64_t feedback_received_ns_ = 0;
  // A default-constructed feedback message looks like a robot at zero, so this flag is needed to
  // tell real feedback from none.
  bool feedback_seen_ = false;
  std::array<double, 14> pre_move_start_positions_{};
  std::array<double, 14> pre_move_target_{};
  double pre_move_duration_s_ = 0.0;
  std::int64_t pre_move_start_ns_ = 0;
  std::int64_t next_sync_ns_ = 0;
  std::int64_t pre_move_baseline_ns_ = 0;
  tobrin_msgs::msg::Jointfeedback feedback_seed_;
  bool has_feedback_seed_ = false;
  std::int32_t feedback_sample_retries_ = 0;
  std::int64_t settle_start_ns_ = 0;
  Json source_action_;
  std::uint64_t batch_sequence_ = 0;
  // Room for one grant: a second request would overwrite the first and lose its future and
  // envelope.
  std::optional<JointGrant> joint_grant_;

  // revocation
  std::vector<RevokeRequest> revoke_requests_;
  bool revoke_quarantine_ = false;
  bool shutdown_begun_ = false;
  std::vector<std::int16_t> robot_state_;

  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<std::uint64_t> tick_overruns_{0};
  // With the tick as its one writer, a plain compare and store is enough; no exchange loop is
  // needed.
  std::atomic<std::int64_t> max_tick_interval_ns_{0};
  // Zero before the first tick. An interval measured from it would be the whole steady clock
  // reading and would spoil the maximum for good.
  std::int64_t last_tick_ns_ = 0;

  // ROS entities
  rclcpp::Publisher<tobrin_msgs::msg::IKRequest>::SharedPtr ik_replay_pub_;
  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr hand_left_pub_;
  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr hand_right_pub_;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr gripper_left_pub_;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr gripper_right_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr joint_batch_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr replay_action_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr envelope_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr status_pub_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr key_pub_;
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr joint_states_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr ik_selection_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr joint_selection_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr profile_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr joint_batch_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr qp_status_sub_;
  rclcpp::Subscription<std_msgs::msg::Int16MultiArray>::SharedPtr robot_state_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr control_sub_;
  JsonClient::SharedPtr joint_session_client_;
  JsonClient::SharedPtr ik_session_client_;
  // The node itself holds callback groups only weakly, so this pointer keeps the group alive.
  rclcpp::CallbackGroup::SharedPtr client_group_;
  JsonClient::SharedPtr source_action_client_;
  JsonClient::SharedPtr source_action_robot_revoke_client_;
  std::vector<JsonClient::SharedPtr> replay_revoke_clients_;  // qp, mux, robot
  rclcpp::Service<JsonCommand>::SharedPtr control_service_;
  rclcpp::TimerBase::SharedPtr status_timer_;
  rclcpp::TimerBase::SharedPtr tick_timer_;

  // Declared last and so destroyed first, ahead of the timers, clients and publishers above.
  hesk::ActivityLease lease_;
};

}  // namespace recording_playback
