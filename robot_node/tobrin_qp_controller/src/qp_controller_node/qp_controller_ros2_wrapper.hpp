// QPControllerNode: the ROS 2 node around the whole-body QP core. One
// executor thread runs every callback; the node mutex guards the state that
// the control step and the handlers share (members ending in _locked expect
// it held).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include <geometry_msgs/msg/point_stamped.hpp>
#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/pose_array.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <geometry_msgs/msg/vector3_stamped.hpp>
#include <nav_msgs/msg/odometry.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/msg/eef_command.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <tobrin_msgs/msg/ik_result.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/msg/jointcmd_body.hpp>
#include <tobrin_msgs/msg/jointcmd_head.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/srv/json_command.hpp>
#include <visualization_msgs/msg/marker_array.hpp>

#include <tobrin_qp_controller/eef_proof.hpp>
#include <tobrin_qp_controller/feedback_validation.hpp>
#include <tobrin_qp_controller/pending_absolute_input.hpp>
#include <tobrin_qp_controller/qp_controller_core.hpp>
#include <tobrin_qp_controller/source_session.hpp>
#include <tobrin_qp_controller/vla_action.hpp>
#include <tobrin_qp_controller/wrapper_kinematics_view.hpp>

#include "control_step_timing.hpp"
#include "ik_request_base_offset.hpp"
#include "joint_mapping.hpp"
#include "joint_output_stages.hpp"
#include "node_parameters.hpp"
#include "trace_writer.hpp"

namespace tobrin_qp_controller
{

// QP tasks driven by the request poses, in the order of its `available` flags.
inline constexpr const char * kRequestTaskNames[7] = {
  "left_hand", "right_hand", "left_elbow", "right_elbow", "torso", "head", "pelvis"};

// The DoFs of `current` that `desired` no longer locks, as one covering range.
DofRange released_dof_range(const DofRange & current, const DofRange & desired);

// An accepted policy or replay input (the absolute input gate fills it) with
// the selections it was accepted under.
struct AbsoluteInput
{
  // Held by value, so the input does not depend on the lifetime of the received message.
  tobrin_msgs::msg::IKInputEnvelope envelope;
  // -1 stands for no source yet, because 0 and above can be source numbers.
  std::int32_t ik_source = -1;  // IK multiplexer source it was accepted under
  SourceSession joint_session, ik_session;
};

// The hands an absolute input offers (bit 1 left, 2 right): its available flags.
std::uint32_t offered_hands(const tobrin_msgs::msg::IKInputEnvelope & envelope);

// Per-arm teleop engagement of the 14-joint layout (left 0, right 1). The
// enable handling writes it; the step and the envelope read it.
struct ArmEngagement
{
  // The flags start false, so an arm does not follow the operator until the enable handling has
  // engaged it.
  bool enable_pressed = false;
  bool release_seen = false;
  bool enabled = false;          // engaged: the arm follows the operator
  bool state_available = false;  // the robot state allows the arm (mode 1 or 3)
  std::int32_t last_state = -1;  // last robot state word, -1 when missing
  std::int64_t grip_ns = 0;
  std::int64_t grip_accept_ns = 0;
  std::int64_t rearm_ns = 0;   // published as arm_rearm_ns
  // Differs from rearm_ns above, which is published under its own name; a reader of the envelope
  // can tell a new engagement from a rearm.
  std::int64_t sample_ns = 0;  // engaged-at time, published as arm_sample_ns
  std::int64_t enable_edge_ns = 0;
  std::int64_t enable_msg_ns = 0;
  std::int64_t revoked_ns = 0;
};

// The identity a pending IK request arrived under.
struct PendingRequest
{
  // Shared and const: keeping a request costs no copy, and a step that wants to alter it must work
  // on a copy of its own. Null until a request has been stored.
  std::shared_ptr<const tobrin_msgs::msg::IKRequest> request;
  SourceSession session;
  // Stays 0 as long as no request is stored, so look at request first.
  std::int64_t stamp_ns = 0;
  std::uint64_t sequence = 0;
  bool verified = false;
};

// Handlers and services take in requests, selections, grants and robot state, and the control
// timer calls ik_step, which works from what they left behind. The constructor either finishes
// with its checks passed and its entities made or throws, so there is no half-built node to
// handle. The settings are fixed after that.
class QPControllerNode : public rclcpp::Node
{
public:
  // Throws when the layout, the hand tasks, the policy filter or the height-only setting does not
  // fit the model, and in the 14-joint layout also when the kinematics view cannot be set up.
  explicit QPControllerNode(const rclcpp::NodeOptions & options);
  ~QPControllerNode() override;

  // Timing of the control step, for benchmarks (read from another thread).
  ControlStepTiming & step_timing() { return timing_; }
  // Takes no lock, and the reference is valid only as long as the node. Do not read through it
  // from another thread while the node is being spun.
  const QpControllerCore & core() const { return *core_; }

private:
  // ---- construction (qp_controller_ros2_wrapper.cpp)
  void check_layout_and_safety_limits();
  // Called once, by the constructor, after the layout has been decided.
  void create_entities();
  // Defined in the .cpp file, so it can be used only there. Other files that need it would have to
  // get the definition into this header.
  template <typename MessageT>
  std::function<void(std::shared_ptr<MessageT>)> guarded(
    const char * name, void (QPControllerNode::*handler)(std::shared_ptr<MessageT>));
  void log_start_banner();

  // ---- control step (control_step.cpp); real-time
  void ik_step();
  void ik_step_stages();
  bool ik_request_stream_active();
  bool selected() const;
  bool teleop_selected() const;
  bool teleop_known_active() const;
  // As for the other methods ending in _locked, the caller already holds mutex_. It is not
  // recursive, so the method must not lock it again.
  void authority_lost_locked();
  void write_trace_context_locked();
  void publish_ik_result(const std::vector<double> & positions);
  // The arguments follow the order of the output chain: core, smoother, policy filter, ramp,
  // final. They have the same type, so a swapped pair compiles and would blame the wrong stage.
  void report_rejected_stages(
    const std::vector<double> & core, const std::vector<double> & smoothed,
    const std::vector<double> & filtered, const std::vector<double> & ramped,
    const std::vector<double> & final_q);

  // ---- absolute input gate (absolute_input_gate.cpp)
  void absolute_envelope_locked(const tobrin_msgs::msg::IKInputEnvelope & envelope);
  void accept_absolute_locked(const tobrin_msgs::msg::IKInputEnvelope & envelope);
  bool vla_ready() const;
  bool robot_profile_present() const;
  // The source is 2 for info/vla_action and 3 for info/replay_action. It is bound through a
  // lambda, as guarded() takes handlers with a single message argument.
  void grant_callback(std::int32_t source, const std_msgs::msg::String & msg);
  void observe_grant_locked(std::int32_t source, const std::string & text);
  void anchor_callback(const tobrin_msgs::msg::EefCommand::SharedPtr msg);
  bool apply_base_absolute_locked();
  void drop_absolute_input_locked();

  // ---- go-home trajectory (go_home.cpp); full layout only
  void configure_home_position_limits();
  bool within_home_position_limits(const std::vector<double> & positions) const;
  // Has no response argument, so returning from it does not answer the caller. The reply needs the
  // header, which is why the header is handed on through the go-home and recovery methods.
  void go_home_service_callback(
    const std::shared_ptr<rmw_request_id_t> & header,
    const std::shared_ptr<std_srvs::srv::Trigger::Request> & request);
  void go_home_callback(
    const std::shared_ptr<rmw_request_id_t> & header, std_srvs::srv::Trigger::Response & response);
  void go_home_step();
  void complete_go_home(const std::vector<double> & q, double elapsed_s);
  void cancel_go_home_locked(const std::string & reason);
  void send_home_response(
    const std::shared_ptr<rmw_request_id_t> & header, std_srvs::srv::Trigger::Response & response);
  void publish_qp_go_home_status(const std::string & state, const std::string & message);
  std::string active_source_text(bool known, std::int32_t source) const;

  // ---- robot-owned home recovery client (home_recovery_client.cpp)
  bool recovery_pending() const
  {
    // Covers both phases of a recovery: before the robot has accepted it there is no id,
    // afterwards the id alone marks it. Flag true with id 0 is pending, flag false with id 7 is
    // pending, flag false with id 0 is not.
    return recovery_awaiting_acceptance_ || recovery_motion_id_ != 0;
  }
  bool recovery_authority() const;
  bool request_robot_home_recovery(
    const std::shared_ptr<rmw_request_id_t> & header, std_srvs::srv::Trigger::Response & response);
  // Carries the generation it was asked under, because the reply arrives later, when another
  // recovery may already have been asked for. recovery_request_generation_ is the current one to
  // compare with.
  void handle_recovery_start_reply(
    std::uint64_t generation, const std::shared_ptr<rmw_request_id_t> & header,
    const tobrin_msgs::srv::JsonCommand::Response * reply, const std::string & error);
  void poll_robot_home_recovery();
  // Takes the motion id for the same reason: the answer belongs to the motion that was polled,
  // which need not be the current one any more.
  void handle_recovery_status_reply(
    std::uint64_t id, const tobrin_msgs::srv::JsonCommand::Response * reply,
    const std::string & error);
  void cancel_robot_home_recovery(const char * reason);
  void finish_robot_home_recovery(bool success, const std::string & message);
  void cancel_late_robot_home_recovery(std::uint64_t id);
  void publish_robot_home_recovery_status(
    const std::string & state, const std::string & message, std::uint64_t motion_id);

  // ---- teleop arming, holds and motion unlock (teleop_arming.cpp)
  void begin_teleop_takeover_locked();
  void forget_teleop_stream_locked();
  bool vr_link_up() const;
  bool teleop_request_is_armed(const tobrin_msgs::msg::IKRequest & request);
  // arm_index is 0 for left and 1 for right; the subscriptions to control/enableL and
  // control/enableR pass it.
  void enable_callback(std::size_t arm_index, bool pressed);
  void update_teleop_joint_holds_locked(const tobrin_msgs::msg::IKRequest & request);
  void update_teleop_engagement_limits_locked();
  void begin_motion_unlock_transition();
  void update_motion_unlock_transition();
  void update_teleop_disarmed_hold_locked(
    const tobrin_msgs::msg::IKRequest & request, std::int64_t now_ns);

  // ---- applying a teleop request (ik_request_apply.cpp)
  void apply_ik_request_locked(const PendingRequest & pending, bool visual_due);
  // The request is a separate, writable argument because pending.request is const: changes made
  // for an arm reach this copy and leave the stored request as it arrived.
  bool engage_zun14_arms_locked(
    const PendingRequest & pending, tobrin_msgs::msg::IKRequest & request, std::int64_t now);
  bool takeover_rearmed_locked(const tobrin_msgs::msg::IKRequest & request);

  // ---- support frame and base closure (base_closure.cpp)
  void base_teleop_mode_callback(const std_msgs::msg::Int32::SharedPtr msg);
  void base_teleop_reanchor_callback(const std_msgs::msg::Int32::SharedPtr msg);
  void base_local_odom_callback(const nav_msgs::msg::Odometry::SharedPtr msg);
  void activate_base_closure_session_locked(std::int32_t sequence);
  void update_base_closure_weight_transition_locked();
  pinocchio::SE3 limit_base_closure_target_locked(
    const std::string & task, const pinocchio::SE3 & target);
  void refresh_base_closure_targets_locked(bool visual_due);
  void publish_support_frame_markers(const rclcpp::Time & stamp, const std::string & frame);
  void forget_odometry_locked();
  void start_body_energy_transition_locked(double target);

  // ---- revocation services and status report (revocation_and_status.cpp)
  void revoke_callback(
    std::int32_t source, const tobrin_msgs::srv::JsonCommand::Request & request,
    tobrin_msgs::srv::JsonCommand::Response & response);
  // Called by status_timer_ every 20 ms, which also catches and logs what it throws, so one failed
  // report does not end the next.
  void publish_vla_qp_status();

  // ---- visual outputs (visual_outputs.cpp)
  std::optional<pinocchio::SE3> world_pose_to_visual_output(const pinocchio::SE3 & world_pose);
  void publish_base_pose(const rclcpp::Time & time);
  void publish_upper_body_ik_result(const rclcpp::Time & time);

  // ---- configuration seeding (configuration_seeding.cpp)
  bool sync_configuration_from_positions(
    const std::vector<double> & positions, const std::string & reason, bool force);
  std::optional<std::vector<double>> planning_seed_from_positions(
    const std::vector<double> & positions, const std::string & reason);
  bool sync_configuration_from_latest_robot_feedback(const std::string & reason, bool anchor_com);
  bool sync_configuration_from_latest_joint_cmd(const std::string & reason, bool anchor_com);
  bool sync_configuration_from_request(const tobrin_msgs::msg::IKRequest & request);
  bool start_joint_cmd_output_ramp(const std::string & reason);
  // Sets both flags together, so they cannot contradict each other. The result is the state a new
  // node starts in.
  void mark_unseeded()
  {
    needs_seed_ = true;
    seeded_ = false;
  }
  void latest_joint_cmd_callback(const sensor_msgs::msg::JointState::SharedPtr msg);
  void switch_seed_joint_cmd_callback(const sensor_msgs::msg::JointState::SharedPtr msg);

  // ---- robot inputs (robot_inputs.cpp)
  void robot_joint_feedback_callback(const tobrin_msgs::msg::Jointfeedback::SharedPtr msg);
  void robot_mode_callback(const std_msgs::msg::Int16MultiArray::SharedPtr msg);
  bool robot_feedback_fresh() const;
  // The arm index is that of arms_, and the time is passed in so that one caller can use the same
  // instant for both arms.
  void revoke_arm_locked(int arm, std::int64_t now_ns);

  // ---- selections and authority (selections.cpp)
  void joint_selection_callback(const std_msgs::msg::String::SharedPtr msg);
  void ik_selection_callback(const std_msgs::msg::String::SharedPtr msg);
  void joint_active_source_callback(const std_msgs::msg::Int32::SharedPtr msg);
  void ik_active_source_topic_callback(const std_msgs::msg::Int32::SharedPtr msg);
  void update_joint_active_source(std::int32_t source);
  // cancels_home: a change of the IK input source, which ends a go-home or a
  // home recovery; false for the first source learnt and for a joint
  // selection change.
  void ik_request_mux_active_source_callback(std::int32_t source, bool cancels_home);
  void release_teleop_holds_locked();
  void teleop_mode_callback(const std_msgs::msg::Int32::SharedPtr msg);
  void body_pose_mode_callback(const std_msgs::msg::Int32::SharedPtr msg);
  void vr_connected_callback(const std_msgs::msg::Bool::SharedPtr msg);
  // Only computes the range; set_locked_velocity_range below is what applies it. The constructor
  // calls the two together for a height-only body.
  DofRange desired_locked_velocity_range() const;
  // The reason is plain text that tells which event changed the range, such as "Brenlo height_only
  // initialized" at construction.
  void set_locked_velocity_range(const DofRange & range, const char * reason);

  // ---- robot profile (profile_intake.cpp)
  void robot_profile_callback(const std_msgs::msg::String::SharedPtr msg);

  // ---- IK request intake (ik_request_intake.cpp)
  void ik_request_callback(const tobrin_msgs::msg::IKRequest::SharedPtr msg);
  // Listens on the request topic with "/envelope" appended, next to ik_request_callback on the
  // plain topic.
  void ik_envelope_callback(const tobrin_msgs::msg::IKInputEnvelope::SharedPtr msg);
  bool teleop_poses_usable(const tobrin_msgs::msg::IKRequest & request) const;

  // ---- output chain and publication (joint_command_output.cpp)
  std::vector<double> smoothed_joint_cmd_positions(const std::vector<double> & q);
  std::vector<double> filtered_vla_joint_cmd_positions(const std::vector<double> & v);
  std::vector<double> ramped_joint_cmd_positions(const std::vector<double> & v);
  // An empty result means that there is no limited command; it has to be tested before use, unlike
  // the plain vectors of the stages above.
  std::optional<std::vector<double>> limited_teleop_joint_cmd(const std::vector<double> & v);
  void ramp_new_teleop_groups(std::vector<double> & out, const std::vector<double> & target);
  // Works in place, so the caller's vector is changed and the unrounded values are gone
  // afterwards.
  void normalize_joint_output_roundoff(std::vector<double> & v);
  bool valid_complete_joint_output(const std::vector<double> & v);
  bool publish_joint_commands(const std::vector<double> & positions);
  void reset_joint_cmd_smoother(const std::vector<double> & positions);
  // Writes only to out. It is const, so calling it leaves the node's own state as it was.
  void hold_unarmed_arms_at_feedback(std::vector<double> & out) const;

  // ---- request target placement (request_target_placement.cpp)
  std::optional<pinocchio::SE3> request_target_to_world(
    const geometry_msgs::msg::Pose & pose, const std::string & frame, bool apply_support_offset,
    IkRequestBaseOffset::Reference stance = IkRequestBaseOffset::Reference::kBody);
  void set_request_target(
    const std::string & task, const geometry_msgs::msg::Pose & pose, const std::string & frame,
    bool apply_support_offset);
  bool set_height_only_torso_target(
    const geometry_msgs::msg::Pose & pose, const std::string & frame);
  std::optional<pinocchio::SE3> body_target_since_engagement(
    const std::string & task, const pinocchio::SE3 & request_target);
  void sync_view_from_core();

  // ROS time follows the simulated clock when use_sim_time is set and can stand still or jump. It
  // is the one to compare with message stamps; for ages measured on this machine use
  // steady_now_ns().
  std::int64_t ros_now_ns() const { return get_clock()->now().nanoseconds(); }
  static std::int64_t steady_now_ns();

  // ---- settings, fixed after construction
  QpNodeParams params_;
  // The installed share directories of tobrin_qp_controller and tobrin_description. The first is
  // the base for the core's and the view's configuration files, the second for a relative scene
  // name.
  std::string config_root_, description_root_;
  // True for a model with exactly 14 positions. Set once in the constructor, it also decides which
  // ROS entities exist.
  bool zun14_ = false;
  JointMapping mapping_;
  TeleopModeValues mode_values_;
  std::vector<double> lower_limits_, upper_limits_;  // model position limits, nq
  // An entry that is not positive and finite counts as unlimited in the start report, so test an
  // entry before dividing by it or clamping to it.
  std::vector<double> velocity_limits_;              // per velocity index

  // ---- owned objects
  std::mutex mutex_;
  // A pointer because the options depend on parameters that are known only inside the
  // constructor's body. Null before that and set from then on.
  std::unique_ptr<QpControllerCore> core_;
  void start_trace_writer();
  // May be uninitialised in the full layout, where a failed setup gives only a warning. Code
  // shared by both layouts has to allow for that.
  WrapperKinematicsView view_;
  // Two ways to end a grant are in use here: a profile that cannot be parsed calls revoke, a
  // changed profile calls invalidate.
  VlaAction vla_action_;
  EefProofQueue eef_proofs_;
  FeedbackValidation feedback_validation_;
  // A message equal to this value is ignored, so a repeated profile does not cost the held grant.
  // Text that does not parse sets it back to null, and the next valid profile then counts as a
  // change.
  nlohmann::json robot_profile_;  // null until the first profile
  std::optional<AbsoluteInput> accepted_absolute_input_;
  // Emptied on a profile change as well as on an unreadable profile, so an input that waited under
  // the old profile is not used under the new one.
  PendingAbsoluteInput parked_absolute_input_;
  std::string absolute_input_status_ = "NONE";
  std::uint64_t observed_input_sequence_ = 0;
  std::uint64_t observed_grant_generation_ = 0;
  std::uint64_t applied_input_sequence_ = 0;
  // Can be switched on in the 14-joint layout only; the constructor refuses the setting for the
  // other one.
  PolicyOutputFilter vla_filter_;

  // ---- selections (selections.cpp)
  SourceSession joint_selection_, ik_selection_;
  bool ik_selection_ready_ = false;
  std::int32_t joint_active_source_ = 0;
  bool joint_active_source_known_ = false;
  std::int32_t ik_active_source_ = 0;
  // Tells whether ik_active_source_ means anything: its starting 0 looks the same as a received
  // source 0.
  bool ik_active_source_known_ = false;
  // An IK selection or active source was received. Unlike
  // ik_active_source_known_, which the selection handlers clear on every
  // change, it tells the first source learnt (a go-home asked for before the
  // latched selection arrived keeps running) from a later change.
  bool ik_source_learnt_ = false;
  std::string upstream_ik_epoch_;
  std::uint64_t upstream_ik_revision_ = 0;
  std::int64_t takeover_stamp_floor_ = 0;
  // Needed next to the floor itself, since a floor of 0 could not be told from no floor.
  bool takeover_stamp_floor_known_ = false;
  std::int32_t teleop_mode_ = 0;
  std::int32_t body_pose_mode_ = 0;
  bool body_pose_mode_known_ = false;
  bool vr_connected_ = false;
  bool vr_connected_known_ = false;

  // ---- robot state (robot_inputs.cpp)
  std::int32_t robot_movable_ = 0;
  bool feedback_valid_ = false;
  // Read it together with feedback_valid_; the vector is empty until feedback has been stored.
  std::vector<double> feedback_positions_;
  bool feedback_received_ = false;
  std::int64_t feedback_sample_ns_ = 0;
  // On the steady clock, unlike a sample time from a message. Work out the age with
  // steady_now_ns(), because the two clocks have different origins.
  std::int64_t feedback_receipt_steady_ns_ = 0;
  bool feedback_receipt_known_ = false;
  std::int64_t robot_state_receipt_steady_ns_ = 0;
  bool robot_state_receipt_known_ = false;
  // Index 0 is left, 1 is right, the same as the argument of enable_callback.
  std::array<ArmEngagement, 2> arms_;
  bool not_movable_warned_ = false;

  // ---- seeding (configuration_seeding.cpp)
  bool needs_seed_ = true;
  // Opposite of needs_seed_ at the start. Use mark_unseeded() to go back to this state, so that
  // both change together.
  bool seeded_ = false;
  bool resync_on_authority_ = false;
  bool seed_skip_warned_ = false;
  // Empty until a command has been stored, which differs from a stored command of zeros: that one
  // would be a real pose.
  std::optional<std::vector<double>> latest_joint_cmd_;
  bool startup_sync_done_ = false;
  std::optional<std::vector<double>> switch_seed_;
  bool switch_seed_fresh_ = false;
  std::int64_t last_feedback_sync_log_ns_ = 0;

  // ---- control step state
  bool had_authority_ = false;
  bool ik_takeover_pending_ = false;
  bool takeover_hold_active_ = false;
  std::optional<std::vector<double>> takeover_hold_;
  bool go_home_active_ = false;
  // Starts true when require_go_home_on_startup is off, as the constructor sets it from that
  // parameter.
  bool go_home_satisfied_ = false;  // home reached: QP output may start
  std::optional<std::vector<double>> last_home_command_;
  // Set up for the full layout only, since the 14-joint layout has no go-home service.
  std::vector<double> home_lower_limits_, home_upper_limits_;
  std::vector<double> home_start_positions_;
  std::int64_t home_start_ns_ = 0;
  double home_duration_s_ = 0.0;
  double home_elapsed_s_ = 0.0;
  std::string home_request_identity_;

  // ---- robot-owned home recovery (home_recovery_client.cpp)
  bool recovery_awaiting_acceptance_ = false;
  // 0 means that no motion is known; recovery_pending() relies on that, so 0 must not be stored as
  // the id of a running motion.
  std::uint64_t recovery_motion_id_ = 0;
  bool recovery_poll_in_flight_ = false;
  bool recovery_cancel_requested_ = false;
  std::uint64_t recovery_request_generation_ = 0;
  std::int64_t recovery_acceptance_deadline_ = 0;
  std::int64_t recovery_poll_deadline_ = 0;
  std::int64_t recovery_next_poll_ = 0;
  std::int64_t recovery_poll_request_id_ = -1;
  // Identifies the go-home caller that still waits for an answer. The reply can be sent only with
  // this header, so dropping it early would leave the caller waiting.
  std::shared_ptr<rmw_request_id_t> pending_home_request_;
  PendingRequest latest_ik_request_;
  std::int64_t newest_request_stamp_ns_ = 0;
  // Optional instead of 0 for "not yet", because ROS time really is 0 under use_sim_time before
  // the first clock message.
  std::optional<std::int64_t> applied_request_ns_;  // ROS time a request was last applied
  bool stream_pause_warned_ = false;
  // Steady time, so a jump of the ROS clock neither stalls nor floods the visual output.
  std::int64_t next_visual_due_steady_ns_ = 0;
  bool visual_limiter_started_ = false;
  bool wait_go_home_logged_ = false;
  // Step snapshot: the identity the published envelope carries.
  SourceSession step_joint_session_, step_ik_session_;
  std::int64_t sample_ns_ = 0;
  std::uint64_t input_sequence_ = 0;
  bool step_verified_ = false;

  // ---- output chain (joint_command_output.cpp)
  JointSmoother smoother_;
  OutputRamp output_ramp_;
  bool output_limiting_active_ = false;
  // Empty when there is no earlier output to limit against, so the first value after a reset has
  // to be handled as its own case.
  std::optional<std::vector<double>> previous_limited_output_;
  std::optional<std::vector<double>> last_published_command_;
  std::uint64_t output_sequence_ = 0;
  // Built by the constructor for the full layout only, from the body and head joint counts.
  TeleopGroups teleop_groups_;
  // One entry per velocity index, while hold_positions_ has one per position. The constructor
  // sizes both for the full layout; in the 14-joint layout it leaves them empty, so do not index
  // them there.
  std::vector<bool> hold_mask_;
  std::vector<double> hold_positions_;
  // The velocity range that is locked at present; released_dof_range compares it with a desired
  // one to find what becomes free.
  DofRange locked_range_;

  // ---- request placement (request_target_placement.cpp)
  std::map<std::string, pinocchio::SE3> base_closure_poses_;
  // Per teleop body task while its group is engaged: the operator's target
  // and the robot's placement at the engagement, in the same frame.
  struct BodyEngagementReference
  {
    // Both poses must be stored at the same moment. Renewing only one would turn the motion made
    // in between into a jump of the target.
    pinocchio::SE3 request;
    pinocchio::SE3 robot;
  };
  std::map<std::string, BodyEngagementReference> body_engagement_refs_;
  bool height_ref_valid_ = false;
  // Means something only while height_ref_valid_ is true. The explicit identity matters because a
  // default-built SE3 leaves its numbers unset.
  pinocchio::SE3 height_ref_pose_ = pinocchio::SE3::Identity();
  double height_ref_request_z_ = 0.0;
  double height_ref_q0_ = 0.0;
  std::string height_ref_frame_;

  // ---- teleop arming (teleop_arming.cpp, ik_request_apply.cpp)
  bool vr_disarmed_ = false;
  bool vr_all_unavailable_seen_ = false;
  bool vr_warning_given_ = false;
  bool groups_evaluated_ = false;
  bool unlock_pending_ = false;
  DofRange opening_range_;
  std::int64_t transition_start_ns_ = 0;
  bool transition_active_ = false;
  bool disarm_hold_engaged_ = false;
  bool disarm_timer_running_ = false;
  std::int64_t disarm_timer_start_ns_ = 0;
  bool hands_engaged_ = false;
  // Optional, so the first request has nothing to be compared with and a stamp of 0 stays a usable
  // value.
  std::optional<std::int64_t> last_request_stamp_ns_;
  std::map<std::string, pinocchio::SE3> held_root_poses_;
  bool missing_root_warned_ = false;
  std::int64_t teleop_envelope_stamp_ns_ = 0;
  std::uint64_t teleop_envelope_sequence_ = 0;

  // ---- support frame and base closure (base_closure.cpp)
  IkRequestBaseOffset support_offset_;
  std::map<std::string, pinocchio::SE3> closure_anchor_poses_;
  bool base_wholebody_mode_ = false;
  bool base_mode_received_ = false;
  bool closure_session_active_ = false;
  bool odom_jump_latched_ = false;
  bool odom_filtered_valid_ = false;
  // Position, heading and their rates. Zeros are also a real pose at the origin, so
  // odom_filtered_valid_ has to be checked before these are used.
  double odom_x_ = 0.0, odom_y_ = 0.0, odom_yaw_ = 0.0, odom_vx_ = 0.0, odom_vy_ = 0.0,
         odom_wz_ = 0.0;
  std::int64_t odom_receipt_ns_ = 0;
  bool odom_raw_valid_ = false;
  // The unfiltered pose with a validity flag of its own, kept apart because a filtered value lags
  // behind the last measurement.
  double odom_raw_x_ = 0.0, odom_raw_y_ = 0.0, odom_raw_yaw_ = 0.0;
  std::int32_t reanchor_seq_ = 0;
  bool reanchor_known_ = false;
  // Current, start and target value begin equal, which fits energy_transition_active_ being false:
  // there is nothing to move towards.
  double energy_scale_ = 1.0, energy_start_ = 1.0, energy_target_ = 1.0;
  std::int64_t energy_start_ns_ = 0;
  bool energy_transition_active_ = false;

  ControlStepTiming timing_;
  // The core's trace sink pushes into this object, so no solve may run once it is gone. The ROS
  // entities below, including the control timer, are destroyed before it.
  TraceWriter trace_writer_;  // declared after the core: stops before the core goes

  // ---- ROS entities, declared last so that they go first
  rclcpp::Publisher<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr joint_batch_pub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr joint_selection_sub_, ik_selection_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr robot_profile_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::IKRequest>::SharedPtr ik_request_sub_;
  // Null unless require_vr_connected_for_teleop is set; the link state is then not received at
  // all.
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr vr_connected_sub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKResult>::SharedPtr ik_result_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr joint_cmd_a_pub_, joint_cmd_b_pub_;
  // Null for a model without body joints. The head publisher below depends on the head joint count
  // in the same way.
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdBody>::SharedPtr joint_cmd_body_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdHead>::SharedPtr joint_cmd_head_pub_;
  // Null unless publish_zmp_debug is set, so test before publishing.
  rclcpp::Publisher<geometry_msgs::msg::PointStamped>::SharedPtr zmp_pub_, com_pub_;
  rclcpp::Subscription<std_msgs::msg::Int16MultiArray>::SharedPtr robot_state_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_sub_;
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr latest_joint_cmd_sub_,
    switch_seed_sub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr joint_active_source_sub_,
    ik_active_source_sub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr teleop_mode_sub_, body_pose_mode_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr ik_envelope_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr enable_left_sub_, enable_right_sub_;
  // Null in the 14-joint layout, like base_odom_sub_ below.
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr base_mode_sub_, base_reanchor_sub_;
  rclcpp::Subscription<nav_msgs::msg::Odometry>::SharedPtr base_odom_sub_;
  // Created in both layouts, as are the marker, upper-body and base pose publishers below. That
  // one of them exists does not show that the layout or the settings use it.
  rclcpp::Publisher<geometry_msgs::msg::Vector3Stamped>::SharedPtr base_closure_error_pub_;
  rclcpp::Publisher<visualization_msgs::msg::MarkerArray>::SharedPtr support_frame_marker_pub_;
  rclcpp::Publisher<visualization_msgs::msg::MarkerArray>::SharedPtr upper_body_markers_pub_;
  rclcpp::Publisher<geometry_msgs::msg::PoseArray>::SharedPtr upper_body_pub_;
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr base_pose_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr vla_qp_status_pub_;
  // Both call revoke_callback, with source 2 for the policy and 3 for replay.
  rclcpp::Service<tobrin_msgs::srv::JsonCommand>::SharedPtr vla_revoke_srv_, replay_revoke_srv_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr vla_action_sub_, replay_action_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::EefCommand>::SharedPtr anchor_sub_;
  // The service, its status publisher and the recovery client exist in the full layout only and
  // are null otherwise.
  rclcpp::Service<std_srvs::srv::Trigger>::SharedPtr go_home_srv_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr go_home_status_pub_;
  rclcpp::Client<tobrin_msgs::srv::JsonCommand>::SharedPtr home_recovery_client_;
  rclcpp::TimerBase::SharedPtr status_timer_;
  // The last member and so the first to be destroyed: the node drops its timer before the
  // publishers and the state that a step uses.
  rclcpp::TimerBase::SharedPtr control_timer_;
};

}  // namespace tobrin_qp_controller
