// TobrinRobotNode: the robot node. It owns the hardware link from
// construction to destruction, runs the control tick that submits admitted
// joint targets, publishes the robot's state, profile and information, and
// serves the mode, fault and ready services.
//
// Every timer, subscription and service is in the node's default callback
// group and the program spins one single-threaded executor, so node state
// takes no lock. The hardware link's two CAN bridge threads never touch it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/imu.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/msg/eef_command.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/joint_temperatures.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/msg/jointcmd_body.hpp>
#include <tobrin_msgs/msg/jointcmd_head.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/msg/robot_info.hpp>
#include <tobrin_msgs/srv/get_robot_faults.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

#include "feedback_check.hpp"
#include "pending_command.hpp"
#include "profile_reader.hpp"
#include "zun_admission_diagnostics.hpp"
#include "zun_selection.hpp"
#include "hesk/source_action.hpp"
#include "tobrin_qp_controller/eef_proof.hpp"
#include "tobrin_qp_controller/vla_action.hpp"
#include "tobrin_qp_controller/zun_arm_authority.hpp"
#include "tobrin_ros2_control/tobrin_robot.hpp"

namespace tobrin_robot_node
{

// Sees every control tick begin and end, on the executor thread (used by the
// benchmark to time ticks and count their allocations).
class TickObserver
{
public:
  virtual ~TickObserver() = default;
  virtual void tick_started() = 0;
  virtual void tick_finished() = 0;
};

}  // namespace tobrin_robot_node

class TobrinRobotNode : public rclcpp::Node
{
public:
  explicit TobrinRobotNode(const rclcpp::NodeOptions & options = rclcpp::NodeOptions());
  ~TobrinRobotNode() override;
  TobrinRobotNode(const TobrinRobotNode &) = delete;
  TobrinRobotNode & operator=(const TobrinRobotNode &) = delete;

  // "4.7.1" for 263937 (bits 16-23, 8-15, 0-7); "error:-2" below 0.
  static std::string format_version(int value);

  // Not owned; null to stop observing. Set before spinning.
  void set_tick_observer(tobrin_robot_node::TickObserver * observer) { tick_observer = observer; }
  // Ticks the control timer could not run, mostly while a blocking SDK call
  // held the executor.
  int64_t missed_tick_count() const { return missed_ticks; }

private:
  void control_tick();
  using Group = command_validation::Group;
  static constexpr std::size_t kObjects = command_validation::kGroupCount;

  // ---- construction (node_construction.cpp) ----
  void read_joint_groups();
  void read_profile();
  std::vector<double> resolve_arm_gains(
    const std::string & shared_name, const std::string & legacy_name);
  void bring_up_hardware();
  void create_ros_entities();

  // ---- info and profile (robot_info.cpp) ----
  void publish_robot_info();

  // ---- control tick (control_tick.cpp) ----
  // The method called in the real-time control loop.
  void timer_ctrl_callback();
  void submit_zun_arms(uint32_t due);
  bool submission_gate(std::size_t object) const;
  // Keeps the active channel's authority up to date and gives the arms whose
  // commands it may send (dual-arm family).
  uint32_t zun_channel_mask();
  // The arms the active channel holds now, without any upkeep.
  uint32_t zun_held_arms() const;
  // Accounts a blocking SDK call that held the executor (ticks did not run).
  void note_blocking_call(const char * call, int64_t started_steady_ns);

  // ---- robot state (robot_state.cpp) ----
  bool ReadRobotState(std::string * reason);
  bool read_feedback(bool * arms_ok, bool * body_ok, bool * lift_ok, bool * head_ok);
  bool feedback_valid(std::string * reason);
  bool sync_command_targets_to_feedback();
  void update_movable_flag(const int32_t current[6]);
  void PublishCmdPositions();
  void PublishControllerCmdPositions();
  void PublishBaseImu(const BaseImuData & data, const rclcpp::Time & stamp);
  void PublishJointTemperatures();

  // ---- services (services.cpp) ----
  void set_mode_callback(
    const std::shared_ptr<tobrin_msgs::srv::Int::Request> request,
    std::shared_ptr<tobrin_msgs::srv::Int::Response> response);
  void clearfault_callback(
    const std::shared_ptr<std_srvs::srv::Trigger::Request> request,
    std::shared_ptr<std_srvs::srv::Trigger::Response> response);
  void get_faults_callback(
    const std::shared_ptr<tobrin_msgs::srv::GetRobotFaults::Request> request,
    std::shared_ptr<tobrin_msgs::srv::GetRobotFaults::Response> response);
  void set_ready_callback(
    const std::shared_ptr<std_srvs::srv::Trigger::Request> request,
    std::shared_ptr<std_srvs::srv::Trigger::Response> response);
  bool set_mode_with_stall_note(int mode, int & sdk_error);

  // ---- legacy joint command topics (legacy_commands.cpp) ----
  void joint_cmd_callback_A(const tobrin_msgs::msg::JointcmdArm::SharedPtr msg);
  void joint_cmd_callback_B(const tobrin_msgs::msg::JointcmdArm::SharedPtr msg);
  void joint_cmd_callback_head(const tobrin_msgs::msg::JointcmdHead::SharedPtr msg);
  void joint_cmd_callback_body(const tobrin_msgs::msg::JointcmdBody::SharedPtr msg);
  void accept_arm_command(std::size_t arm, const tobrin_msgs::msg::JointcmdArm & msg);
  // Common gates; on success stamp_ns is the command's stamp.
  bool legacy_command_admissible(const std_msgs::msg::Header & header, int64_t * stamp_ns);
  void mark_pending(std::size_t object, int64_t stamp_ns);

  // ---- revocation and clock (revocation.cpp) ----
  void revoke_commands();
  void observe_clock();
  // Dual-arm family: both arms lose their authority, queued batches are
  // dropped and the latest admitted command authorizes no arm.
  void revoke_zun_arms();

  // ---- dual-arm selection and arm authority (zun_authority.cpp) ----
  // Ready robot and link, fresh feedback, the joint multiplexer on the IK
  // path and both selections fenced to each other.
  bool zun_path_ready() const;
  // The teleoperation path: the above with the VR link and IK source 1.
  bool zun_inputs_ready() const;
  void observe_zun_selection(const std::string & text, bool is_ik);
  void observe_vr_connected(bool connected);
  void observe_arm_enable(std::size_t arm, bool enabled);
  // The arm loses its authority bit and its re-arm mark is used up.
  void clear_arm_authority(std::size_t arm);
  void narrow_latest_command(uint32_t keep_arms);

  // ---- dual-arm batch and IK input admission (zun_admission.cpp) ----
  void accept_zun_batch(
    const tobrin_msgs::msg::JointCommandEnvelope & envelope,
    std::optional<command_validation::SubmissionWindow> window);
  void accept_zun_input(const tobrin_msgs::msg::IKInputEnvelope & envelope, bool park);
  bool zun_input_admitted(const tobrin_msgs::msg::JointCommandEnvelope & envelope) const;
  void queue_zun_batch(
    const tobrin_msgs::msg::JointCommandEnvelope & envelope,
    const command_validation::SubmissionWindow & granted);
  void withdraw_zun_batch_arms(
    const tobrin_msgs::msg::JointCommandEnvelope & envelope, int64_t now);
  void admit_zun_batch(
    const tobrin_msgs::msg::JointCommandEnvelope & envelope,
    const command_validation::SubmissionWindow & granted, int64_t now);
  void set_arm_targets(const tobrin_msgs::msg::JointCommandEnvelope & envelope);
  void refuse_zun_batch(tobrin_robot_node::BatchRefusal reason);
  void refuse_zun_input(tobrin_robot_node::InputRefusal reason);

  // ---- dual-arm policy and replay grants (zun_policy.cpp) ----
  bool policy_path() const { return ik_selection.source == 2 || ik_selection.source == 3; }
  // The teleoperation readiness with the policy or replay IK source selected.
  bool vla_path_ready() const;
  // A held, fresh grant on a ready path.
  bool vla_ready();
  void observe_vla_action(const std::string & text, int32_t source);
  // Both arms of the grant are withdrawn; the grant record stays to judge
  // later grants. fence: also refuse everything stamped up to now.
  void revoke_vla(bool fence);
  // Keeps only the arms in keep; a dropped arm stops. consider_grant: also
  // when the held grant names an arm outside keep, it is not taken again.
  void restrict_vla(uint32_t keep, bool consider_grant = false);
  bool vla_input(const tobrin_msgs::msg::IKInputEnvelope & envelope);
  // The grant's arms a policy batch may ask for; nothing when no binding covers it.
  std::optional<uint32_t> vla_batch_arms(const tobrin_msgs::msg::JointCommandEnvelope & envelope);
  void revoke_service(
    int32_t source, const tobrin_msgs::srv::JsonCommand::Request & request,
    tobrin_msgs::srv::JsonCommand::Response & response);

  // ---- end-effector anchors of delta grants (vla_anchor.cpp) ----
  void remember_vla_anchor(const tobrin_msgs::msg::EefCommand & command);
  // True when the grant needs no anchor or a remembered submission proves it;
  // a delta grant waiting for its anchor is parked.
  bool vla_anchor_check(const std::string & text, const nlohmann::json & action, int32_t source);
  // Withdrawn arms: no command remembered before proves a later delta grant.
  void forget_anchor_arm(std::size_t arm);
  void report_vla_submission(uint32_t submitted);

  // ---- planner channel (planner_channel.cpp) ----
  struct PlannerGrant
  {
    uint64_t motion_id = 0;
    uint64_t revision = 0;
    std::string epoch;
    int64_t start_ns = 0;
    int64_t feedback_stamp_ns = 0;
    double duration_sec = 0.0;
    nlohmann::json trajectory;  // null without a synchronised trajectory
    std::array<double, 14> start{};
    std::array<double, 14> target{};
  };
  void setup_planner(const rclcpp::QoS & qos);
  void observe_planner_grant(const std::string & text);
  // Throws the refusal's name when the grant does not hold.
  PlannerGrant validate_planner_grant(const nlohmann::json & grant, const nlohmann::json & profile);
  bool planner_ready() const;
  void accept_planner_batch(const tobrin_msgs::msg::JointCommandEnvelope & envelope);
  void revoke_planner(const char * reason);
  // One line on info/planner_rejection: this motion has ended or will not run.
  void report_planner_end(
    const std::string & epoch, uint64_t revision, uint64_t motion_id, const char * reason);
  // Ready robot, verified link on the expected SDK and fresh feedback.
  bool zun_link_ready() const;
  // A published feedback message with this stamp shows these arm positions.
  bool feedback_published(int64_t stamp_ns, const std::array<double, 14> & arms) const;

  // ---- source action channel (source_action_channel.cpp) ----
  void setup_source_action(const rclcpp::QoS & qos);
  bool source_channel_ready() const;
  void observe_source_action(const std::string & text);
  void observe_source_input(
    const tobrin_msgs::msg::JointCommandEnvelope & envelope, int32_t source);
  void accept_source_batch(
    const tobrin_msgs::msg::JointCommandEnvelope & envelope,
    std::optional<command_validation::SubmissionWindow> window);
  void resubmit_parked_source_batch();
  // The source action authorises nothing more; stamps up to now are fenced.
  void drop_source_action();
  void source_revoke_service(
    const tobrin_msgs::srv::JsonCommand::Request & request,
    tobrin_msgs::srv::JsonCommand::Response & response);

  // ---- home recovery (home_recovery.cpp) ----
  void home_recovery_callback(
    const std::shared_ptr<rmw_request_id_t> & header,
    const tobrin_msgs::srv::JsonCommand::Request & request,
    tobrin_msgs::srv::JsonCommand::Response & response);
  // Returns the message of an accepted request; throws the refusal's text.
  std::string handle_home_request(const nlohmann::json & request, const std::string & client);
  void start_dorvo_home_recovery(const nlohmann::json & request, const std::string & client);
  bool run_dorvo_home_recovery();
  void cancel_dorvo_home_recovery(const std::string & reason);
  nlohmann::json dorvo_home_recovery_result(bool disclose_id) const;
  std::array<std::vector<double>, kObjects> dorvo_recovery_groups(
    const std::vector<double> & positions) const;
  std::vector<double> measured_positions() const;
  bool home_recovery_running() const { return home_state == "running"; }

  int64_t ros_now_ns() const;
  static int64_t steady_now_ns();

  // ---- configuration, fixed after construction ----
  std::unique_ptr<TobrinRobot> robot;
  tobrin_robot_node::GroupNames group_names;  // per Group
  std::vector<std::string> joint_names;       // left 7, right 7, lift, body, head
  bool arms_active = true;
  bool head_active = true;
  bool body_active = true;
  bool lift_active = true;
  bool zun_family = false;
  command_validation::GroupLimits group_limits;
  std::string robot_profile_text;
  nlohmann::json home_recovery_velocity_limits;  // null for the dual-arm family
  std::vector<int64_t> arm_supported_control_modes;
  std::vector<int64_t> body_supported_control_modes;
  std::vector<int64_t> lift_supported_control_modes;
  bool publish_cmd_pos_debug = false;
  bool check_cmd_timestamp = true;
  bool pub_joint_states = true;
  int64_t control_period_ns = 2000000;
  double control_period_s = 0.002;
  int32_t joint_state_every_ticks = 5;
  std::string robot_info_type = "unknown";
  int32_t sdk_version = -1;
  int32_t controller_version = -1;
  std::string sdk_version_text = "unknown";
  std::string controller_version_text = "unknown";
  tobrin_robot_node::FeedbackLayout feedback_layout;
  std::string profile_id_for_link;  // the reader's identity, handed to ConfigureProfile
  std::string model_digest_for_link;

  // ---- command state ----
  std::array<double, 7> left_target{};
  std::array<double, 7> right_target{};
  std::array<double, 3> head_target{};
  std::vector<double> body_target;  // one per body joint, rad
  std::vector<double> lift_target;  // one per lift joint, m
  std::array<tobrin_robot_node::PendingCommand, kObjects> pending{};
  std::array<std::function<bool()>, kObjects> gates;  // made once, so the tick does not allocate
  bool robot_ready = false;
  bool robot_movable = false;
  int64_t command_fence_ns = 0;
  int64_t last_tick_ns = -1;

  // ---- state reading ----
  tobrin_robot_node::FeedbackVectors feedback;
  tobrin_robot_node::SoftLimitNote soft_limit;
  std::string feedback_reason;                // scratch for the tick, capacity reserved
  std::array<int32_t, 2> arm_mode{{-1, -1}};  // dual-arm family: recorded controller mode per arm
  int64_t last_valid_feedback_steady_ns = 0;
  tobrin_qp_controller::ZunArmAuthority arm_authority;
  int32_t tick_counter = 0;
  tobrin_msgs::msg::Jointfeedback feedback_msg;
  sensor_msgs::msg::JointState joint_state_msg;
  std_msgs::msg::Int16MultiArray robot_state_msg;
  tobrin_msgs::msg::JointcmdArm cmd_pos_msg;
  std::vector<double> cmd_left, cmd_right, cmd_other;

  // ---- dual-arm selection, authority and admission ----
  tobrin_robot_node::ZunSelection joint_selection;
  tobrin_robot_node::ZunSelection ik_selection;
  bool vr_connected = false;
  int64_t vr_disconnected_ns = 0;
  int64_t selection_changed_ns = 0;
  command_validation::SubmissionHistory zun_batch_history;
  uint64_t last_batch_sequence = 0;
  // the session the last batch sequence belongs to
  std::pair<std::string, uint64_t> last_batch_session;
  std::optional<tobrin_msgs::msg::JointCommandEnvelope> latest_admitted;
  std::deque<
    std::pair<tobrin_msgs::msg::JointCommandEnvelope, command_validation::SubmissionWindow>>
    pending_zun_batches;
  std::deque<tobrin_msgs::msg::IKInputEnvelope> zun_ik_inputs;
  tobrin_robot_node::RefusalCounters zun_refusals;
  tobrin_qp_controller::VlaAction vla;
  // The held grant's own expiry: stream inputs extend authority up to it,
  // never beyond; the steady one counts from the grant's local receipt.
  int64_t vla_grant_deadline_ns = 0;
  int64_t vla_grant_steady_deadline_ns = 0;
  std::deque<tobrin_msgs::msg::IKInputEnvelope> parked_vla_inputs;
  tobrin_qp_controller::EefProofQueue eef_proofs;
  std::string pending_delta_text;  // a delta grant waiting for its anchor
  std::string pending_anchor_session_id;
  int64_t pending_anchor_stamp_ns = 0;
  // The last feedback messages published, in no order (a ring that does not
  // allocate once full); grants prove their starting pose against it. As
  // long as the joint command multiplexer may look back for a start pose
  // (256 samples, more than the 0.5 s a sample may be old at 500 Hz), so
  // that every start it grants is found here.
  static constexpr std::size_t kFeedbackHistory = 256;
  std::vector<tobrin_msgs::msg::Jointfeedback> feedback_history;
  std::size_t feedback_history_next = 0;

  // ---- planner channel ----
  std::optional<PlannerGrant> planner_grant;
  uint64_t last_motion_id = 0;
  uint64_t last_planner_sequence = 0;
  int64_t last_planner_stamp_ns = 0;

  // ---- source action channel ----
  hesk::SourceAction source_action;
  std::deque<tobrin_msgs::msg::JointCommandEnvelope> source_inputs;  // oldest first
  std::optional<
    std::pair<tobrin_msgs::msg::JointCommandEnvelope, command_validation::SubmissionWindow>>
    parked_source_batch;
  command_validation::SubmissionHistory source_batch_history;
  // The highest generation announced under the current joint selection: a
  // revocation cannot retire generations the multiplexer has not yet made.
  uint64_t source_action_announced = 0;

  // ---- home recovery ----
  uint64_t home_id = 0;
  std::string home_state = "cancelled";
  std::string home_message = "No Home recovery requested";
  std::string home_owner;  // writer identity of the client that started it
  dorvo_home_recovery::Trajectory home_trajectory;
  double home_duration_s = 0.0;
  double home_elapsed_s = 0.0;
  double home_settle_s = 0.0;  // time since the trajectory's end, waiting for arrival
  int64_t home_lease_expiry_ns = 0;
  dorvo_home_recovery::Command home_command;  // reused every tick

  // ---- tick accounting ----
  int64_t last_tick_steady_ns = 0;
  int64_t missed_ticks = 0;
  tobrin_robot_node::TickObserver * tick_observer = nullptr;

  // ---- ROS entities ----
  rclcpp::TimerBase::SharedPtr control_timer;
  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr joint_states_pub;
  rclcpp::Publisher<tobrin_msgs::msg::Jointfeedback>::SharedPtr joint_feedback_pub;
  rclcpp::Publisher<sensor_msgs::msg::Imu>::SharedPtr imu_pub;
  rclcpp::Publisher<tobrin_msgs::msg::JointTemperatures>::SharedPtr temperatures_pub;
  rclcpp::TimerBase::SharedPtr temperatures_timer;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr controller_cmd_pos_a_pub;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr controller_cmd_pos_b_pub;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr cmd_pos_a_pub;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr cmd_pos_b_pub;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdBody>::SharedPtr cmd_pos_body_pub;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdHead>::SharedPtr cmd_pos_head_pub;
  rclcpp::Subscription<tobrin_msgs::msg::JointcmdArm>::SharedPtr joint_cmd_a_sub;
  rclcpp::Subscription<tobrin_msgs::msg::JointcmdArm>::SharedPtr joint_cmd_b_sub;
  rclcpp::Subscription<tobrin_msgs::msg::JointcmdBody>::SharedPtr joint_cmd_body_sub;
  rclcpp::Subscription<tobrin_msgs::msg::JointcmdHead>::SharedPtr joint_cmd_head_sub;
  rclcpp::Service<tobrin_msgs::srv::Int>::SharedPtr set_mode_srv;
  rclcpp::Service<std_srvs::srv::Trigger>::SharedPtr clear_fault_srv;
  rclcpp::Service<tobrin_msgs::srv::GetRobotFaults>::SharedPtr get_faults_srv;
  rclcpp::Service<std_srvs::srv::Trigger>::SharedPtr set_ready_srv;
  rclcpp::Publisher<std_msgs::msg::Int16MultiArray>::SharedPtr robot_state_pub;
  rclcpp::Publisher<std_msgs::msg::Int16MultiArray>::SharedPtr robot_cmd_state_pub;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr robot_profile_pub;
  rclcpp::Publisher<tobrin_msgs::msg::RobotInfo>::SharedPtr robot_info_pub;
  rclcpp::TimerBase::SharedPtr robot_info_timer;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr joint_selection_sub;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr ik_selection_sub;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr vr_connected_sub;
  std::array<rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr, 2> enable_subs;
  rclcpp::Subscription<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr joint_batch_sub;
  rclcpp::Subscription<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr ik_input_sub;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr vla_action_sub;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr replay_action_sub;
  rclcpp::Service<tobrin_msgs::srv::JsonCommand>::SharedPtr vla_revoke_srv;
  rclcpp::Service<tobrin_msgs::srv::JsonCommand>::SharedPtr replay_revoke_srv;
  rclcpp::Service<tobrin_msgs::srv::JsonCommand>::SharedPtr home_recovery_srv;
  rclcpp::Subscription<tobrin_msgs::msg::EefCommand>::SharedPtr vla_anchor_sub;
  rclcpp::Publisher<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr vla_submission_pub;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr planner_rejection_pub;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr planner_authority_sub;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr source_action_sub;
  std::array<rclcpp::Subscription<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr, 2>
    source_input_subs;
  rclcpp::Service<tobrin_msgs::srv::JsonCommand>::SharedPtr source_revoke_srv;
};
