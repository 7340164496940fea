// Dual-arm family: the loop that proves a delta policy grant's anchor. The
// node reports what it handed to the SDK for a policy producer on
// info/vla_sdk_submission; the joint command multiplexer turns such reports
// into end-effector commands marked "sdk_submitted" on info/vla_command_anchor,
// which the node remembers here. A delta grant is taken only when one of them
// is its anchor; one that comes before its anchor waits for it.
#include "envelope_values.hpp"
#include "tobrin_robot_node.hpp"

namespace
{

using tobrin_robot_node::stamp_ns;

constexpr int64_t kRefusalLogPeriodMs = 1000;

}  // namespace

void TobrinRobotNode::remember_vla_anchor(const tobrin_msgs::msg::EefCommand & command)
{
  if (!command.valid[0] && !command.valid[1]) { return; }
  // the same command delivered again is remembered once
  const bool duplicate = std::any_of(
    eef_proofs.begin(), eef_proofs.end(),
    [&command](const tobrin_qp_controller::EefProof & proof) { return proof.command == command; });
  if (!duplicate) { tobrin_qp_controller::remember_eef(eef_proofs, command, steady_now_ns()); }
  if (
    !pending_delta_text.empty() && command.session_id == pending_anchor_session_id &&
    stamp_ns(command.header.stamp) == pending_anchor_stamp_ns) {
    const std::string text = std::move(pending_delta_text);
    pending_delta_text.clear();
    observe_vla_action(text, 2);
  }
}

bool TobrinRobotNode::vla_anchor_check(
  const std::string & text, const nlohmann::json & action, int32_t source)
{
  const auto stream = action.find("vla_stream");
  if (stream != action.end() && stream->is_boolean() && stream->get<bool>()) { return true; }
  // Grants the holder does not take as new (older ones, the held one again,
  // its end) are judged by the holder alone.
  const auto producer = action.find("producer");
  const auto generation = action.find("generation");
  if (
    producer != action.end() && producer->is_string() && generation != action.end() &&
    generation->is_number_unsigned() && producer->get_ref<const std::string &>() == vla.producer) {
    const uint64_t offered = generation->get<uint64_t>();
    if (offered < vla.generation || (offered == vla.generation && source == 2)) { return true; }
  }
  tobrin_qp_controller::AnchorRefusal refusal = tobrin_qp_controller::AnchorRefusal::none;
  if (tobrin_qp_controller::anchor_proven(
        action, eef_proofs, ros_now_ns(), steady_now_ns(), refusal)) {
    return true;
  }
  if (refusal == tobrin_qp_controller::AnchorRefusal::unreadable) {
    revoke_vla(false);
    return false;
  }
  const auto mode = action.find("action_mode");
  if (source == 2 && mode != action.end() && *mode == "delta") {
    const auto anchor = action.find("anchor");
    if (anchor != action.end() && anchor->is_object()) {
      const auto session = anchor->find("session_id");
      const auto stamp = anchor->find("stamp_ns");
      if (
        session != anchor->end() && session->is_string() && stamp != anchor->end() &&
        stamp->is_number_integer()) {
        pending_delta_text = text;
        pending_anchor_session_id = session->get<std::string>();
        pending_anchor_stamp_ns = stamp->get<int64_t>();
        RCLCPP_DEBUG(
          get_logger(), "[vla_robot] proof pending incoming=%lu current=%lu history=%zu",
          static_cast<unsigned long>(
            generation != action.end() && generation->is_number_unsigned()
              ? generation->get<uint64_t>()
              : 0),
          static_cast<unsigned long>(vla.generation), eef_proofs.size());
        return false;
      }
    }
  }
  RCLCPP_DEBUG_THROTTLE(
    get_logger(), *get_clock(), kRefusalLogPeriodMs, "[vla_grant] refused reason=anchor_%s",
    tobrin_qp_controller::to_string(refusal));
  return false;
}

void TobrinRobotNode::forget_anchor_arm(std::size_t arm)
{
  for (auto & proof : eef_proofs) { proof.command.valid[arm] = false; }
}

void TobrinRobotNode::report_vla_submission(uint32_t submitted)
{
  if (
    submitted == 0 || !vla_submission_pub || joint_selection.source != 0 ||
    ik_selection.source != 2 || !latest_admitted) {
    return;
  }
  tobrin_msgs::msg::JointCommandEnvelope report = *latest_admitted;
  report.authorized_arms = static_cast<uint8_t>(report.authorized_arms & submitted);
  vla_submission_pub->publish(report);
}
