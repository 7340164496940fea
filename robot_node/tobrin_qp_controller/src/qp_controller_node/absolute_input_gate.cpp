// The absolute input gate: policy and replay inputs are taken only under a
// live grant of their producer while both multiplexers have selected them;
// an input a little ahead of its grant is parked for up to 100 ms. Also the
// grant and anchor intake, the application of the accepted input to the
// hand tasks, and the low-pass of the policy joint output.
#include "qp_controller_ros2_wrapper.hpp"

#include <cmath>
#include <stdexcept>

#include <tobrin_qp_controller/finite_checks.hpp>

#include "tobrin_qp_controller/arm_workspace.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "pose_conversion.hpp"

namespace tobrin_qp_controller
{

namespace
{

// An envelope passes readiness, number and size checks and is then accepted if the held grant
// covers it, or parked if it may still be waiting for its grant. A grant that arrives later
// promotes the parked envelope, so the two may come in either order. Accepting only stores the
// input with both selections of that moment; applying it checks grant and selections again before
// it sets hand targets. The methods share the accepted input, the parked input and the grant state
// under mutex_, which the callbacks here take and the methods ending in _locked expect to be held.
bool present(const nlohmann::json & j)
{
  return !j.is_null() && !((j.is_object() || j.is_array()) && j.empty());
}

// base x target x tool^-1 x frame x offset^-1: the task target that puts the
// tool at `target`, expressed in the base frame.
pinocchio::SE3 base_tcp_setter_target(
  const pinocchio::SE3 & base, const pinocchio::SE3 & target, const pinocchio::SE3 & frame,
  const pinocchio::SE3 & tool, const pinocchio::SE3 & offset)
{
  return base * target * tool.inverse() * frame * offset.inverse();
}

}  // namespace

// Uses the same bits as the grant mask, so the two can be combined: left only gives 1, both hands
// give 3.
std::uint32_t offered_hands(const tobrin_msgs::msg::IKInputEnvelope & envelope)
{
  return (envelope.request.available[0] ? 1U : 0U) | (envelope.request.available[1] ? 2U : 0U);
}

bool QPControllerNode::robot_profile_present() const
{
  return present(robot_profile_);
}

// Tells whether absolute inputs may be used at all; whether the grant covers a given input is a
// separate check. The upstream IK epoch and revision must equal the current IK selection, so while
// one has changed and the other has not, this stays false.
bool QPControllerNode::vla_ready() const
{
  return zun14_ && ik_selection_ready_ && joint_selection_.source == 0 &&
         (ik_selection_.source == 2 || ik_selection_.source == 3) &&
         upstream_ik_epoch_ == ik_selection_.epoch &&
         upstream_ik_revision_ == ik_selection_.revision && robot_profile_present() &&
         robot_feedback_fresh() && robot_movable_ == 1 && !ik_takeover_pending_ &&
         !resync_on_authority_ && !go_home_active_;
}

// Clears the accepted and the parked input together and leaves the grant as it is.
void QPControllerNode::drop_absolute_input_locked()
{
  accepted_absolute_input_.reset();
  parked_absolute_input_.clear();
}

void QPControllerNode::accept_absolute_locked(const tobrin_msgs::msg::IKInputEnvelope & envelope)
{
  // Sequences must rise strictly: with 7 held, another 7 or a 6 is refused and the held input
  // stays. After a reset any sequence is taken.
  if (
    accepted_absolute_input_ && accepted_absolute_input_->envelope.sequence >= envelope.sequence) {
    absolute_input_status_ = "SEQUENCE";
    return;
  }
  absolute_input_status_ = "ACCEPTED";
  // Both selections are stored with the input, so that a change between accepting and applying can
  // be noticed.
  accepted_absolute_input_ =
    AbsoluteInput{envelope, ik_selection_.source, joint_selection_, ik_selection_};
}

void QPControllerNode::absolute_envelope_locked(const tobrin_msgs::msg::IKInputEnvelope & envelope)
{
  // Recorded before the checks, so it also moves for inputs that are then refused.
  observed_input_sequence_ = envelope.sequence;
  if (!zun14_ || !vla_ready()) {
    // Losing readiness also discards the parked input, so it cannot be promoted when readiness
    // returns.
    parked_absolute_input_.clear();
    absolute_input_status_ = "NOT_READY";
    return;
  }
  if (!finite_request(envelope.request)) {
    absolute_input_status_ = "NONFINITE";
    return;
  }
  // The joint state must have one entry per configuration coordinate of the model (nq).
  if (
    envelope.request.joint_state.position.size() !=
    static_cast<std::size_t>(core_->robot_model().nq)) {
    absolute_input_status_ = "DIMENSION";
    return;
  }
  const std::int64_t ros_now = ros_now_ns();
  // A re-delivery of the parked input: the parked copy is what counts.
  if (parked_absolute_input_ && same_envelope_identity(*parked_absolute_input_.input, envelope)) {
    // A repeat does not go through park again, so it does not renew what was recorded at the first
    // arrival. The grant, both selections and both clocks are checked as they are now.
    if (parked_absolute_input_.matches(
          vla_action_, joint_selection_, ik_selection_, ros_now, steady_now_ns())) {
      accept_absolute_locked(*parked_absolute_input_.input);
    } else {
      absolute_input_status_ = "ACTION_IDENTITY";
    }
    return;
  }
  if (vla_action_.input(envelope, ros_now)) {
    accept_absolute_locked(envelope);
    return;
  }
  // Not (yet) covered by the held grant: park it when it is the selected
  // producer's own, verified and young enough to wait for its grant.
  const std::int64_t steady_now = steady_now_ns();
  const std::int64_t stamp = envelope_stamp_ns(envelope);
  // A zero stamp and one ahead of the ROS clock are refused, and because stamp <= ros_now is
  // tested first, the age is never negative. Otherwise the envelope must match the current IK
  // selection in epoch, revision and source.
  const bool parkable =
    envelope.provenance_verified &&
    (envelope.target_semantics == 1 || (envelope.target_semantics == 0 && envelope.source == 3)) &&
    joint_selection_.source == 0 && (ik_selection_.source == 2 || ik_selection_.source == 3) &&
    !ik_selection_.epoch.empty() &&
    ik_selection_.matches(envelope.owner_epoch, envelope.selection_revision, envelope.source) &&
    stamp != 0 && stamp <= ros_now && ros_now - stamp <= kParkedInputMaxAgeNs;
  if (parkable) {
    // There is one parking place and the newest input wins: with 12 parked, 11 leaves it alone and
    // 13 replaces it. Once the parked one's selections are outdated, any parkable input replaces
    // it.
    const bool keep = parked_absolute_input_ &&
                      parked_absolute_input_.sessions_current(joint_selection_, ik_selection_) &&
                      envelope.sequence <= parked_absolute_input_.input->sequence;
    if (!keep) {
      parked_absolute_input_.park(envelope, joint_selection_, ik_selection_, ros_now, steady_now);
    }
  }
  // Reported for parked inputs too; the status becomes ACCEPTED if a matching grant promotes the
  // input later.
  absolute_input_status_ = "ACTION_IDENTITY";
}

void QPControllerNode::grant_callback(std::int32_t source, const std_msgs::msg::String & msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested before the text is read, so an unreadable grant from a source that is not selected
  // cannot revoke the current one.
  if (ik_selection_.source != source) { return; }
  try {
    observe_grant_locked(source, msg.data);
  } catch (const std::exception &) {
    // A grant that cannot be read withdraws the one it would replace.
    parked_absolute_input_.clear();
    vla_action_.revoke(ros_now_ns());
  }
}

// Throws on a grant that cannot be read, and the caller turns that into a revocation. A readable
// grant that fails the profile or anchor checks returns quietly and leaves the held grant in
// force.
void QPControllerNode::observe_grant_locked(std::int32_t source, const std::string & text)
{
  const auto parsed = parse_bounded_json(text);
  if (!parsed || !parsed->is_object()) { throw std::invalid_argument("grant JSON refused"); }
  const nlohmann::json & grant = *parsed;
  const std::int64_t ros_now = ros_now_ns();
  const std::uint64_t generation = unsigned_at(grant, "generation");
  observed_grant_generation_ = generation;
  const bool active = bool_at(grant, "active");
  // A withdrawal skips the profile and anchor checks, so it takes effect even when no profile is
  // loaded.
  if (active) {
    if (!robot_profile_present()) { return; }
    if (
      grant.at("profile_id") != robot_profile_.at("profile_id") ||
      grant.at("model_digest") != robot_profile_.at("model_digest") ||
      grant.at("frames") != robot_profile_.at("frames").at("qp")) {
      return;
    }
    // A refresh of the held policy grant needs no new proof; everything
    // else (a new producer or generation, any replay grant) does.
    const bool refresh = vla_action_.source == 2 && present(vla_action_.grant) &&
                         grant.at("producer") == vla_action_.producer &&
                         generation <= vla_action_.generation;
    // An unproven grant is not stored, so it has to be sent again after its anchor has arrived.
    if (!refresh && !anchor_proven(grant, eef_proofs_, ros_now, steady_now_ns())) { return; }
  }
  // Looser than vla_ready: the source selection and pending takeover, resync or homing do not
  // count here, and are checked before an input is promoted below.
  const bool ready = ik_selection_ready_ && upstream_ik_epoch_ == ik_selection_.epoch &&
                     upstream_ik_revision_ == ik_selection_.revision && robot_profile_present() &&
                     robot_feedback_fresh() && robot_movable_ == 1;
  // Saved because observe may change the generation, and the comparison after it needs the old
  // value.
  const std::uint64_t held_generation = vla_action_.generation;
  // Set before observe so that the grant is judged with limits from the current model and profile;
  // without a core they are empty.
  vla_action_.workspace =
    core_ ? arm_workspace(core_->robot_model(), robot_profile_) : TargetWorkspace{};
  vla_action_.observe(grant, joint_selection_, ik_selection_, ready, ros_now, source);
  if (!vla_action_.refusal_detail().empty()) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 1000, "Grant refused: %s", vla_action_.refusal_detail().c_str());
  }
  // An input accepted under another generation must not move the arms under this one, so it is
  // dropped and a new one is needed.
  if (vla_action_.generation != held_generation) {
    accepted_absolute_input_.reset();
    step_verified_ = false;
  }
  if (!active) { parked_absolute_input_.clear(); }
  // Promotes the parked input at once, without waiting for the producer to send it again. The
  // clocks are read anew, so its age counts up to this point.
  if (
    vla_ready() && parked_absolute_input_.matches(
                     vla_action_, joint_selection_, ik_selection_, ros_now_ns(), steady_now_ns())) {
    accept_absolute_locked(*parked_absolute_input_.input);
  }
}

void QPControllerNode::anchor_callback(const tobrin_msgs::msg::EefCommand::SharedPtr msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Stores the command with its steady arrival time as possible proof for a later grant;
  // observe_grant_locked looks it up through anchor_proven.
  remember_eef(eef_proofs_, *msg, steady_now_ns());
}

// Turns the accepted input into hand task targets and returns true only when each hand that is
// both granted and offered was set. It does not consume the input, so a later call applies it
// again as long as the checks hold.
bool QPControllerNode::apply_base_absolute_locked()
{
  if (!accepted_absolute_input_) { return false; }
  const AbsoluteInput & held = *accepted_absolute_input_;
  const std::int64_t now = ros_now_ns();
  // Checked on each call, since a selection or the grant may have changed since the input was
  // accepted. Both stored selections must still be the current ones, and the grant must still
  // cover the input at this time.
  const bool applicable =
    vla_ready() && !held.joint_session.epoch.empty() &&
    held.joint_session.epoch == joint_selection_.epoch &&
    held.joint_session.revision == joint_selection_.revision && held.joint_session.source == 0 &&
    !held.ik_session.epoch.empty() &&
    held.ik_session.matches(ik_selection_.epoch, ik_selection_.revision, vla_action_.source) &&
    vla_action_.input(held.envelope, now);
  if (!applicable) {
    drop_absolute_input_locked();
    if (vla_action_.mask != 0) {
      // The floor can only rise here: at 500 with now at 450 it stays 500, so a clock that steps
      // back does not lower it.
      vla_action_.floor_ns = std::max(vla_action_.floor_ns, now);
      vla_action_.mask = 0;
      vla_action_.bindings.clear();
    }
    step_verified_ = false;
    newest_request_stamp_ns_ = 0;
    core_->anchor_tasks_to_configuration(false);
    return false;
  }
  // Only arms the robot state allows may follow the grant.
  std::uint32_t allowed = 0;
  if (arms_[0].state_available) { allowed |= 1U; }
  if (arms_[1].state_available) { allowed |= 2U; }
  // With mask 3 and only the left arm available, the mask shrinks to 1 and the left arm goes on.
  // With mask 2 nothing remains, so the grant is revoked.
  if ((vla_action_.mask & ~allowed) != 0) {
    vla_action_.floor_ns = std::max(vla_action_.floor_ns, now);
    vla_action_.bindings.clear();
    vla_action_.mask &= allowed;
    if (vla_action_.mask == 0) {
      vla_action_.revoke(now);
      return false;
    }
  }

  // The frame and task poses below are read from view_, so it has to be brought up to date first.
  sync_view_from_core();
  const auto base = view_.frame_world_pose("base_link");
  if (!base) { return false; }
  const tobrin_msgs::msg::IKRequest & request = held.envelope.request;
  struct Side
  {
    std::uint32_t bit;
    const char * task;
    const char * tool;
    const geometry_msgs::msg::Pose * pose;
  };
  const Side sides[2] = {
    {1U, "left_hand", "left_tool", &request.left_hand_pose},
    {2U, "right_hand", "right_tool", &request.right_hand_pose}};
  // A hand the input does not offer keeps the target it had: its pose field
  // holds no target, whatever the grant covers.
  const std::uint32_t offered = offered_hands(held.envelope);
  for (const Side & side : sides) {
    // A hand needs both the grant and the offer: grant mask 3 with offered 1 sets the left hand
    // and skips the right.
    if ((vla_action_.mask & offered & side.bit) == 0) { continue; }
    const auto frame_name = core_->task_frame_name(side.task);
    const auto root_name = core_->task_root_name(side.task);
    if (!frame_name) { return false; }
    const auto frame = view_.frame_world_pose(*frame_name);
    const auto task = view_.task_world_pose(side.task);
    const auto tool = view_.frame_world_pose(side.tool);
    if (!frame || !task || !tool) { return false; }
    bool set = false;
    if (held.envelope.target_semantics == 1) {
      const pinocchio::SE3 offset = frame->inverse() * *task;
      const pinocchio::SE3 target =
        base_tcp_setter_target(*base, pose_to_se3(*side.pose), *frame, *tool, offset);
      // A task with a root frame takes its target relative to that root, hence the root's inverse
      // in front; without a root the target is passed on as it is.
      if (root_name && !root_name->empty()) {
        const auto root = view_.frame_world_pose(*root_name);
        if (!root) { return false; }
        set = core_->set_named_task_relative_target(side.task, root->inverse() * target);
      } else {
        set = core_->set_named_task_target(side.task, target, true);
      }
    } else {
      set = core_->set_named_task_target(side.task, pose_to_se3(*side.pose), true);
    }
    if (!set) { return false; }
  }

  // Reached only after all required targets were set, so an early return leaves these fields
  // untouched. Request and sample times take the input's own stamp, while applied_request_ns_
  // takes the time of this call.
  const std::int64_t applied = envelope_stamp_ns(held.envelope);
  newest_request_stamp_ns_ = applied;
  sample_ns_ = applied;
  step_verified_ = true;
  input_sequence_ = held.envelope.sequence;
  applied_input_sequence_ = held.envelope.sequence;
  step_joint_session_ = held.joint_session;
  step_ik_session_ = held.ik_session;
  last_request_stamp_ns_ = applied;
  applied_request_ns_ = now;
  stream_pause_warned_ = false;
  return true;
}

// Filters only while the feature is enabled and the known active IK source is the configured
// policy source. In other cases, an empty vector included, it returns the values unchanged and
// deactivates the filter.
std::vector<double> QPControllerNode::filtered_vla_joint_cmd_positions(
  const std::vector<double> & v)
{
  const bool active = params_.vla_joint_output_filter_enabled && ik_active_source_known_ &&
                      ik_active_source_ == params_.vla_ik_request_source_index && !v.empty();
  if (!active) {
    vla_filter_.deactivate();
    return v;
  }
  // The time step is one control period, for example 1 / 250 Hz = 0.004 s, so the cutoff holds
  // only if this runs once per control cycle.
  return vla_filter_.step(
    v, last_published_command_, params_.vla_joint_output_filter_cutoff_hz,
    1.0 / params_.control_frequency_hz);
}

}  // namespace tobrin_qp_controller
