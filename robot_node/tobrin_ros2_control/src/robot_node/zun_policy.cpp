// Dual-arm family: the grants under which a policy (IK source 2) or replay
// (IK source 3) producer may drive the arms, the inputs bound to them, and
// their revocation services. The grant rules are the shared receiver's; the
// node adds that a grant must name the robot profile it publishes.
#include <algorithm>

#include "robot_node_texts.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_robot_node.hpp"

namespace texts = tobrin_robot_node::texts;
using tobrin_qp_controller::RevocationOutcome;
using tobrin_qp_controller::SourceSession;

namespace
{

constexpr int64_t kGrantFreshnessNs = 499999999;

SourceSession session_of(const tobrin_robot_node::ZunSelection & selection)
{
  SourceSession session;
  session.epoch = selection.epoch;
  session.revision = selection.revision;
  session.source = selection.source;
  return session;
}

bool text_equals(const nlohmann::json & doc, const char * key, const std::string & expected)
{
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() && it->get_ref<const std::string &>() == expected;
}

// The arms a held grant names; 0 without a readable "arms".
uint64_t named_arms(const nlohmann::json & grant)
{
  if (!grant.is_object()) { return 0; }
  const auto arms = grant.find("arms");
  return arms != grant.end() && arms->is_number_unsigned() ? arms->get<uint64_t>() : 0;
}

// The arms whose recorded controller mode can take position commands.
uint32_t usable_arms(const std::array<int32_t, 2> & modes)
{
  uint32_t usable = 0;
  for (std::size_t arm = 0; arm < 2; ++arm) {
    if (modes[arm] == 1 || modes[arm] == 3) { usable |= 1u << arm; }
  }
  return usable;
}

}  // namespace

bool TobrinRobotNode::vla_path_ready() const
{
  return policy_path() && zun_path_ready();
}

bool TobrinRobotNode::vla_ready()
{
  const int64_t now = ros_now_ns();
  return vla_path_ready() && vla.source == ik_selection.source && now <= vla_grant_deadline_ns &&
         steady_now_ns() <= vla_grant_steady_deadline_ns && vla.live(now);
}

void TobrinRobotNode::observe_vla_action(const std::string & text, int32_t source)
{
  const int64_t now = ros_now_ns();
  const nlohmann::json action = tobrin_qp_controller::parse_bounded_json(text).value_or(
    nlohmann::json(nlohmann::json::value_t::discarded));
  if (action.is_discarded() || !action.is_object()) {
    revoke_vla(false);
    return;
  }
  // A grant made for another robot or model never moves this one.
  if (
    !text_equals(action, "profile_id", profile_id_for_link) ||
    !text_equals(action, "model_digest", model_digest_for_link)) {
    RCLCPP_DEBUG_THROTTLE(
      get_logger(), *get_clock(), 1000, "[vla_grant] refused reason=other_profile");
    return;
  }
  if (!vla_anchor_check(text, action, source)) { return; }
  const uint32_t held = vla.mask;
  // Nothing stamped at or before the last command revocation, mode change or
  // selection change authorises a policy.
  vla.floor_ns = std::max({vla.floor_ns, command_fence_ns, selection_changed_ns});
  vla.observe(
    action, session_of(joint_selection), session_of(ik_selection), vla_path_ready(), now, source);
  if (vla.last_refusal() == tobrin_qp_controller::VlaAction::Refusal::none) {
    // only arms whose controller mode can take commands
    vla.mask &= usable_arms(arm_mode);
  }
  if (vla.mask == 0) {
    if (held != 0) {
      pending[0].clear();
      pending[1].clear();
      narrow_latest_command(0);
    }
    RCLCPP_DEBUG_THROTTLE(
      get_logger(), *get_clock(), 1000, "[vla_grant] refused reason=%s",
      tobrin_qp_controller::to_string(vla.last_refusal()));
    return;
  }
  if (vla.last_refusal() == tobrin_qp_controller::VlaAction::Refusal::none) {
    pending_delta_text.clear();
    // adopted or renewed by this grant
    vla_grant_deadline_ns = vla.sample_ns + kGrantFreshnessNs;
    vla_grant_steady_deadline_ns = steady_now_ns() + kGrantFreshnessNs;
  }
  // inputs that came before their grant are offered once more
  auto parked = std::move(parked_vla_inputs);
  parked_vla_inputs.clear();
  for (const auto & input : parked) { accept_zun_input(input, false); }
}

void TobrinRobotNode::revoke_vla(bool fence)
{
  const int64_t now = ros_now_ns();
  if (fence) {
    vla.invalidate(now);
  } else {
    vla.revoke(now);
  }
  vla.bindings.clear();
  parked_vla_inputs.clear();
  eef_proofs.clear();
  pending_delta_text.clear();
  if (policy_path()) {
    // the arm slots are the policy's only on the QP controller's joint
    // source; the planner and source channels govern theirs
    if (joint_selection.source == 0) {
      pending[0].clear();
      pending[1].clear();
    }
    narrow_latest_command(0);
  }
}

void TobrinRobotNode::restrict_vla(uint32_t keep, bool consider_grant)
{
  if (consider_grant && ((vla.mask | named_arms(vla.grant)) & ~keep) != 0) {
    // the grant itself names an arm that can no longer be served: it is
    // not taken again
    vla.floor_ns = std::max(vla.floor_ns, ros_now_ns());
  }
  for (std::size_t arm = 0; arm < 2; ++arm) {
    const uint32_t bit = 1u << arm;
    if ((vla.mask & bit) && !(keep & bit)) {
      vla.floor_ns = std::max(vla.floor_ns, ros_now_ns());
      vla.bindings.clear();
      vla.mask &= ~bit;
      pending[arm].clear();
    }
  }
}

bool TobrinRobotNode::vla_input(const tobrin_msgs::msg::IKInputEnvelope & envelope)
{
  return vla_ready() && envelope.source == ik_selection.source && vla.input(envelope, ros_now_ns());
}

std::optional<uint32_t> TobrinRobotNode::vla_batch_arms(
  const tobrin_msgs::msg::JointCommandEnvelope & e)
{
  const int64_t stamp =
    static_cast<int64_t>(e.header.stamp.sec) * 1000000000LL + e.header.stamp.nanosec;
  const nlohmann::json * binding = vla.binding(stamp, e.input_sequence, ros_now_ns());
  if (binding == nullptr || e.arm_rearm_ns[0] != 0 || e.arm_rearm_ns[1] != 0) {
    return std::nullopt;
  }
  const auto arms = binding->find("arms");
  if (arms == binding->end() || !arms->is_number_unsigned()) { return std::nullopt; }
  return static_cast<uint32_t>(arms->get<uint64_t>() & 3u) & vla.mask;
}

void TobrinRobotNode::revoke_service(
  int32_t source, const tobrin_msgs::srv::JsonCommand::Request & request,
  tobrin_msgs::srv::JsonCommand::Response & response)
{
  response.success = false;
  response.result_json.clear();
  try {
    const nlohmann::json command = tobrin_qp_controller::parse_bounded_json(request.command_json)
      .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (command.is_discarded() || !command.is_object()) {
      response.message = texts::kRequestInvalid;
      return;
    }
    const int64_t now = ros_now_ns();
    const RevocationOutcome outcome =
      source == 2 ? vla.revoke_vla_through_outcome(
                      command, session_of(joint_selection), session_of(ik_selection), now)
                  : vla.revoke_replay_outcome(
                      command, session_of(joint_selection), session_of(ik_selection), now);
    if (outcome == RevocationOutcome::malformed) {
      response.message = texts::kRequestInvalid;
      return;
    }
    if (outcome == RevocationOutcome::superseded) {
      response.message = texts::kActionSuperseded;
      return;
    }
    revoke_vla(true);
    zun_ik_inputs.clear();
    if (source == 2) { pending_zun_batches.clear(); }
    latest_admitted.reset();
    response.success = true;
    response.message = texts::kRevoked;
  } catch (const std::exception &) {
    response.success = false;
    response.message = texts::kRequestInvalid;
  }
}
