// railyard's node "joint_cmd_mux": passes the joint commands of one source
// (or of none: idle) to the robot node, blends the hand-over between
// sources, serves the selection, session, fence and revocation services and
// follows the robot's state and feedback.
//
// One executor thread runs every callback and timer, so nothing here is
// locked. The decisions that are plain functions of their inputs live in the
// classes of this folder (source table, selection protocol, IK fence,
// snapshots, blend law, intake rules); the node reads the clocks, keeps the
// state and publishes.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/eef_command.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/msg/jointcmd_body.hpp>
#include <tobrin_msgs/msg/jointcmd_head.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/msg/robot_info.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

#include "command_snapshot.hpp"
#include "hesk/source_action.hpp"
#include "ik_epoch_fence.hpp"
#include "intake_rules.hpp"
#include "source_table.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "planner_law.hpp"
#include "switch_blend.hpp"
#include "zun_inputs.hpp"
#include "tobrin_qp_controller/eef_proof.hpp"
#include "tobrin_qp_controller/feedback_validation.hpp"
#include "tobrin_qp_controller/final_command_fk.hpp"
#include "tobrin_qp_controller/source_session.hpp"
#include "tobrin_qp_controller/vla_action.hpp"
#include "tobrin_qp_controller/zun_arm_authority.hpp"

namespace tobrin_qp_controller
{

// Feedback messages kept for the readers of recent robot positions (seed
// proofs of source actions, planner checks): at least 500 ms at the 500 Hz
// feedback rate, fed by a reader deep enough not to drop samples while a
// callback runs.
inline constexpr std::size_t kRecentFeedbackCapacity = 256;
inline constexpr std::size_t kFeedbackReaderDepth = 64;

class JointCmdMuxNode : public rclcpp::Node
{
public:
  using SourceState = joint_mux::SourceState;
  using CommandSnapshot = joint_mux::CommandSnapshot;

  JointCmdMuxNode();
  explicit JointCmdMuxNode(const rclcpp::NodeOptions & options);
  ~JointCmdMuxNode() override;

  static std::string make_topic(const std::string & prefix, const std::string & suffix)
  {
    return joint_mux::make_topic(prefix, suffix);
  }
  std::string active_source_name() const;

private:
  using Int = tobrin_msgs::srv::Int;
  using JsonCommand = tobrin_msgs::srv::JsonCommand;
  using Envelope = tobrin_msgs::msg::JointCommandEnvelope;
  enum class Gate
  {
    stale,
    not_movable,
    held,
    ready
  };

  // ---- set-up (node_setup.cpp) ----
  void read_settings_before_inputs();
  void read_settings_after_inputs();
  void create_entities();
  template <typename GroupT>
  void subscribe_group(
    std::size_t index, const std::string & topic, std::optional<GroupT> SourceState::*slot);
  std::int64_t ros_now_ns() const;
  static std::int64_t steady_now_ns();
  static std::int64_t system_now_ns();
  bool arms_only() const { return settings_.arms_only(); }
  int source_count() const { return static_cast<int>(sources_.size()); }

  // ---- switching, sessions, fence, revocations (selection.cpp) ----
  void switch_source_callback(
    const std::shared_ptr<rmw_request_id_t> header, const std::shared_ptr<Int::Request> request,
    std::shared_ptr<Int::Response> response);
  void compat_set_input_callback(
    const std::shared_ptr<rmw_request_id_t> header, const std::shared_ptr<Int::Request> request,
    std::shared_ptr<Int::Response> response);
  void apply_switch(
    std::int64_t source, Int::Response & response, bool keep_planner, bool operator_hotkey);
  void trace_switch_request(
    const std::string & service, const std::string & identity, std::int64_t data,
    std::int64_t normalized) const;
  void trace_switch_result(
    const std::string & service, const std::string & identity, int old_source,
    const Int::Response & response) const;
  void session_callback(const JsonCommand::Request & request, JsonCommand::Response & response);
  void selection_revoke_callback(
    const JsonCommand::Request & request, JsonCommand::Response & response);
  void fence_callback(const JsonCommand::Request & request, JsonCommand::Response & response);
  void grant_revoke_callback(
    int grant_source, const JsonCommand::Request & request, JsonCommand::Response & response);
  void publish_active_source();
  void ik_selection_callback(const std_msgs::msg::String & message);
  void ik_active_source_callback(const std_msgs::msg::Int32 & message);

  // ---- command intake (command_intake.cpp) ----
  void receive_batch(std::size_t index, const Envelope & batch, std::int64_t steady_stamp_ns);
  void receive_legacy(std::size_t index);
  void refuse_batch();
  void zun_authority_path(std::size_t index, const Envelope & batch, std::int64_t steady);
  void authority_reset_path(std::size_t index, const Envelope & batch);
  void cache_and_hand_off(std::size_t index, const Envelope & batch, std::int64_t steady);
  void output_hand_off(std::size_t index);

  // ---- output stage (output_stage.cpp) ----
  void joint_feedback_callback(const tobrin_msgs::msg::Jointfeedback & message);
  Gate motion_gate();
  bool motion_output_ready();
  void set_motion_ready(bool ready);
  std::optional<CommandSnapshot> make_complete_snapshot(const SourceState & state) const;
  void publish_snapshot(const CommandSnapshot & snapshot);
  void publish_cached_source(std::size_t index);
  void maybe_publish_initial_output();
  void invalidate_targets(bool check_planner_deadline);
  // invalidate_targets for stale feedback or a stale command, the output
  // left to resume as a first output.
  void invalidate_interrupted_output();
  void reset_source_states();
  void publish_zun_revocation();
  // The cached Zun output again, after its arm mask changed.
  void publish_cached_zun_output();
  void publish_zun_batch(const Envelope & batch);
  bool feedback_fresh(std::int64_t steady_now) const;

  // ---- blending and the latest command (blending.cpp) ----
  void start_transition(
    const CommandSnapshot & from, const CommandSnapshot & to, const std::string & reason);
  void update_transition_target_if_ready();
  void begin_transition_to_active_source(const std::string & reason);
  void transition_timer_callback();
  joint_mux::BlendStep blend_step_now() const;
  // Puts the arms `batch` moves at the running blend's position of this
  // instant, with `batch` as the blend's target.
  void hold_to_blend(Envelope & batch) const;
  // Puts the arms `batch` moves where the output's next blend would start.
  void hold_to_blend_start(Envelope & batch) const;
  bool stale_command_of_outdated_grant(std::int64_t stamp, std::int64_t now);
  void publish_latest_joint_cmd_q();
  void publish_switch_seed_joint_cmd_q(int source);
  sensor_msgs::msg::JointState joint_command_state() const;

  // ---- robot-side inputs (robot_inputs.cpp) ----
  void robot_state_callback(const std_msgs::msg::Int16MultiArray & message);
  void enable_callback(int arm, const std_msgs::msg::Bool & message);
  void vr_connected_callback(const std_msgs::msg::Bool & message);
  std::uint32_t movable_arm_mask() const;
  bool zun_inputs_ready();
  bool vla_ready();
  bool inputs_fresh();
  std::uint32_t zun_output_mask();

  // ---- planner motions (planner.cpp) ----
  void setup_planner();
  bool planner_target_valid(const std::vector<double> & q) const;
  bool planner_ready();
  bool planner_deadline_passed() const;
  void publish_planner();
  void finish_planner(const std::string & state, const std::string & message);
  void planner_session_callback(
    const JsonCommand::Request & request, JsonCommand::Response & response);
  void start_planner(const nlohmann::json & request);
  void planner_tick();
  void receive_planner(const Envelope & batch);
  void robot_profile_callback(const std_msgs::msg::String & message);
  void robot_info_callback(const tobrin_msgs::msg::RobotInfo & message);
  void planner_rejection_callback(const std_msgs::msg::String & message);

  // ---- source actions (source_action.cpp) ----
  void setup_source_action();
  bool source_action_ready();
  // Ends the held grant's authority; false when no grant is held.
  bool withdraw_source_action();
  // Late joiners of info/source_action must not see a withdrawn grant active.
  void publish_source_action_withdrawal();
  void source_action_callback(
    const JsonCommand::Request & request, JsonCommand::Response & response);
  void submit_source_action(nlohmann::json & grant, bool trajectory_operation);
  void source_action_path(std::size_t index, const Envelope & batch, std::int64_t steady);

  // ---- final-command kinematics (final_kinematics.cpp) ----
  void setup_final_kinematics();
  // The loaded kinematics' profile, nullptr while none is loaded.
  const nlohmann::json * final_kinematics_profile() const;
  // The profile generation the loaded kinematics belong to, 0 while none.
  std::uint64_t kinematics_generation() const { return final_fk_ ? profile_generation_ : 0; }
  void kinematics_profile_callback(const std_msgs::msg::String & message);
  void loading_step();

  // ---- end-effector commands and proofs (eef_commands.cpp) ----
  void setup_eef_output();
  nlohmann::json eef_provenance(const Envelope * batch) const;
  void observe_final(
    const Envelope * batch, std::uint64_t kinematics_generation, std::int64_t received);
  bool proves(
    const Envelope & batch, const tobrin_msgs::msg::EefCommand & e,
    std::uint64_t kinematics_generation, std::int64_t s, std::int64_t r, std::int64_t now,
    bool own_selection) const;
  void mask_eef_flags();
  void revoke_eef(bool forget);
  void eef_heartbeat();

  // ---- SDK anchors (sdk_anchors.cpp) ----
  // A policy output batch under a non-streaming grant with its EEF command,
  // waiting for the robot node to report that it submitted the batch.
  struct SdkAnchorCandidate
  {
    Envelope batch;  // as published
    tobrin_msgs::msg::EefCommand eef;
    std::int64_t received = 0;  // steady ns, as passed to observe_final
  };
  void keep_anchor_candidate(
    const Envelope * batch, const tobrin_msgs::msg::EefCommand & e, std::int64_t received);
  void forget_sdk_anchor();
  void sdk_submission_callback(const Envelope & submission);
  bool anchor_covers_grant() const;
  bool candidate_submitted(
    const SdkAnchorCandidate & candidate, const Envelope & submission, std::int64_t now) const;
  void publish_vla_sdk_anchor();

  // ---- IK-input observation and batch authority (zun_input_observation.cpp) ----
  void input_envelope_callback(const tobrin_msgs::msg::IKInputEnvelope & input);
  bool ik_selection_names(const tobrin_msgs::msg::IKInputEnvelope & input) const;
  bool zun_input_observed(const Envelope & batch) const;
  void observe_zun_input(const tobrin_msgs::msg::IKInputEnvelope & input);
  void retry_pending_zun_input();
  void remember_pending_zun_batch(const Envelope & batch, std::int64_t received);
  void retire_pending_zun_batches(std::uint64_t sequence);
  // The observed inputs, the parked input and the held batches all go.
  void drop_zun_inputs();
  void grant_callback(std::int32_t source, const std_msgs::msg::String & message);
  bool grant_matches_kinematics(const nlohmann::json & grant) const;
  void cache_direct_zun_output(const Envelope & batch);
  // A batch published past the snapshot path becomes the published state of
  // `arms`: the next blend, the latest command and the switch seed start there.
  void record_direct_output(const Envelope & batch, std::uint32_t arms);

  // ---- settings and source table ----
  joint_mux::MuxSettings settings_;
  joint_mux::MovabilityRules movability_rules_;
  std::vector<std::string> source_names_;
  std::vector<std::string> source_prefixes_;
  std::vector<std::string> source_modes_;
  rclcpp::QoS command_qos_;
  rclcpp::QoS state_qos_;

  // ---- selection ----
  int active_source_ = -1;
  SourceSession selection_;
  std::string session_owner_;
  std::int64_t switch_stamp_ns_ = 0;   // ROS ns of the last completed switch
  std::int64_t operator_grip_ns_ = 0;  // 0: none
  std::uint64_t last_batch_sequence_ = 0;
  RequestLedger source_action_requests_;
  joint_mux::IkEpochFence ik_fence_;
  SourceSession observed_ik_selection_;
  bool ik_ready_ = false;
  std::int32_t ik_active_source_ = -1;
  bool ik_active_source_known_ = false;

  // ---- intake ----
  std::vector<SourceState> sources_;
  joint_mux::ArrivalRecord arrival_record_;
  joint_mux::LegacyStampGuard legacy_stamps_;
  std::int64_t legacy_input_cutoff_ns_ = 0;
  std::optional<Envelope> cached_zun_output_;
  std::uint64_t cached_zun_generation_ = 0;  // observation values of the cached output
  std::int64_t cached_zun_steady_ns_ = 0;
  nlohmann::json input_binding_;  // grant or binding the cached output was made under

  // ---- authority ----
  ZunArmAuthority arm_authority_;
  VlaAction grant_;
  hesk::SourceAction source_action_;
  std::uint64_t source_action_generation_ = 0;
  bool vr_connected_ = false;
  joint_mux::ZunInputQueues zun_inputs_;
  PendingAbsoluteInput parked_input_;
  EefProofQueue eef_proofs_;  // end-effector commands remembered as anchor proofs
  std::int32_t arm_mode_[2] = {-1, -1};

  // ---- output stage ----
  FeedbackValidation feedback_validation_;
  bool feedback_valid_ = true;
  bool feedback_seen_ = false;
  std::int64_t feedback_steady_ns_ = 0;
  std::optional<CommandSnapshot> feedback_snapshot_;
  std::deque<tobrin_msgs::msg::Jointfeedback> recent_feedback_;
  bool robot_state_seen_ = false;
  std::int64_t robot_state_steady_ns_ = 0;
  bool motion_ready_ = true;
  bool output_hold_ = false;
  SourceState output_state_;
  bool latest_cmd_dirty_ = false;
  bool initial_output_pending_ = false;
  bool initial_wait_logged_ = false;
  std::int64_t output_stamp_ns_ = 0;
  std::uint64_t zun_output_sequence_ = 0;

  // ---- planner ----
  nlohmann::json stored_profile_;  // last info/robot_profile, parsed
  std::string sdk_identity_;       // last robot_type of info/robot_info
  nlohmann::json planner_state_;   // current or last motion
  bool planner_active_ = false;
  std::uint64_t motion_counter_ = 0;
  std::uint64_t last_planner_sequence_ = 0;
  std::int64_t last_planner_stamp_ns_ = 0;
  std::int64_t converged_since_ns_ = 0;  // ROS ns, 0 unset
  std::int64_t producer_sample_steady_ns_ = 0;
  joint_mux::PlannerRequestIds planner_request_ids_;

  // ---- final-command kinematics ----
  nlohmann::json kinematics_profile_;  // last distinct info/robot_profile (null: unreadable)
  std::uint64_t profile_generation_ = 0;
  std::uint64_t loading_generation_ = 0;
  std::uint64_t started_generation_ = 0;
  std::shared_ptr<FinalCommandFk> final_fk_;
  std::future<std::shared_ptr<FinalCommandFk>> pending_load_;  // waited for on destruction
  std::int64_t retry_at_steady_ns_ = 0;
  std::int64_t retry_delay_ns_ = 1'000'000'000;

  // ---- end-effector commands ----
  tobrin_msgs::msg::EefCommand final_eef_;
  std::int64_t final_received_ns_ = 0;  // steady
  std::int64_t eef_last_now_ns_ = 0;    // ROS
  std::int64_t eef_time_floor_ns_ = 0;  // ROS; commands at or before it never prove
  std::string proof_key_;
  std::int64_t proof_key_stamp_ns_ = 0;
  std::int64_t proof_key_received_ns_ = 0;
  std::uint64_t last_final_sequence_ = 0;
  std::string revocation_text_;
  std::uint64_t revocation_sequence_ = 0;

  // ---- SDK anchors ----
  std::deque<SdkAnchorCandidate> anchor_candidates_;  // oldest first
  tobrin_msgs::msg::EefCommand sdk_anchor_;
  std::int64_t anchor_received_ns_ = 0;  // steady
  std::optional<Envelope> last_submission_;
  std::optional<tobrin_msgs::msg::EefCommand> last_published_anchor_;
  std::int64_t last_anchor_steady_ns_ = 0;

  // ---- blending ----
  joint_mux::Transition transition_;
  bool blending_ = false;
  bool blend_waiting_ = false;

  // ---- entities ----
  rclcpp::Subscription<std_msgs::msg::Int16MultiArray>::SharedPtr robot_state_sub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr ik_active_source_sub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr left_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr right_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdBody>::SharedPtr body_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdHead>::SharedPtr head_pub_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr active_source_pub_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr compat_mode_pub_;
  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr latest_pub_;
  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr seed_pub_;
  rclcpp::Subscription<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_sub_;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> source_subs_;
  rclcpp::Service<Int>::SharedPtr switch_srv_;
  rclcpp::Service<Int>::SharedPtr compat_srv_;
  rclcpp::TimerBase::SharedPtr transition_timer_;
  rclcpp::TimerBase::SharedPtr latest_timer_;
  rclcpp::Publisher<Envelope>::SharedPtr batch_pub_;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> enable_subs_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr vr_connected_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr ik_selection_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr input_envelope_sub_;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> grant_subs_;
  rclcpp::Service<JsonCommand>::SharedPtr vla_revoke_srv_;
  rclcpp::Service<JsonCommand>::SharedPtr replay_revoke_srv_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr selection_pub_;
  rclcpp::Service<JsonCommand>::SharedPtr fence_srv_;
  rclcpp::Service<JsonCommand>::SharedPtr selection_revoke_srv_;
  rclcpp::Service<JsonCommand>::SharedPtr session_srv_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr planner_pub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr profile_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::RobotInfo>::SharedPtr robot_info_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr rejection_sub_;
  rclcpp::Service<JsonCommand>::SharedPtr planner_srv_;
  rclcpp::TimerBase::SharedPtr planner_timer_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr source_action_pub_;
  rclcpp::Service<JsonCommand>::SharedPtr source_action_srv_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr kinematics_profile_sub_;
  rclcpp::TimerBase::SharedPtr kinematics_timer_;
  rclcpp::Publisher<tobrin_msgs::msg::EefCommand>::SharedPtr eef_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::EefCommand>::SharedPtr anchor_pub_;
  rclcpp::Subscription<Envelope>::SharedPtr submission_sub_;
};

}  // namespace tobrin_qp_controller
