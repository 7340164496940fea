// Withdrawal of a policy or replay grant by its owner, and the absolute-input
// status report every 20 ms.
#include "qp_controller_ros2_wrapper.hpp"

#include <cmath>
#include <stdexcept>

#include "tobrin_qp_controller/bounded_json.hpp"

namespace tobrin_qp_controller
{

// The outcome starts as malformed, becomes superseded once the joint fields have been read, and
// can become revoked only through a vla_action_ call made after both the joint and the ik
// selection match. The mutex is held throughout, so the selections cannot change under that lock
// between the match and the revocation.
void QPControllerNode::revoke_callback(
  std::int32_t source, const tobrin_msgs::srv::JsonCommand::Request & request,
  tobrin_msgs::srv::JsonCommand::Response & response)
{
  std::lock_guard<std::mutex> lock(mutex_);
  response.success = false;
  response.result_json.clear();
  RevocationOutcome outcome = RevocationOutcome::malformed;
  try {
    const auto parsed = parse_bounded_json(request.command_json);
    if (!parsed || !parsed->is_object()) { throw std::invalid_argument("revocation JSON refused"); }
    const nlohmann::json & command = *parsed;
    const std::uint64_t joint_revision = unsigned_at(command, "joint_revision");
    const std::string joint_epoch = text_at(command, "joint_epoch");
    outcome = RevocationOutcome::superseded;
    // An empty epoch counts as no selection and is ruled out before matching. The joint selection
    // is matched with 0, the ik selection below with the caller's source.
    if (
      !joint_selection_.epoch.empty() && joint_selection_.matches(joint_epoch, joint_revision, 0)) {
      const std::uint64_t ik_revision = unsigned_at(command, "ik_revision");
      const std::string ik_epoch = text_at(command, "ik_epoch");
      if (!ik_selection_.epoch.empty() && ik_selection_.matches(ik_epoch, ik_revision, source)) {
        const std::int64_t now = ros_now_ns();
        // Source 2 takes the VLA path; any other value takes the replay path.
        outcome =
          source == 2
            ? vla_action_.revoke_vla_through_outcome(command, joint_selection_, ik_selection_, now)
            : vla_action_.revoke_replay_outcome(command, joint_selection_, ik_selection_, now);
      }
    }
  } catch (const std::exception &) {
    // The reset matters when reading the ik fields throws: by then the outcome is already
    // superseded, yet the request is malformed.
    outcome = RevocationOutcome::malformed;
  }
  if (outcome == RevocationOutcome::revoked) {
    // Cached input is dropped only after a successful revocation; a refused request leaves these
    // members untouched.
    eef_proofs_.clear();
    accepted_absolute_input_.reset();
    parked_absolute_input_.clear();
    step_verified_ = false;
    newest_request_stamp_ns_ = 0;
    core_->anchor_tasks_to_configuration(false);  // the arms hold where they are
    response.success = true;
    response.message = "REVOKED";
    return;
  }
  response.message =
    outcome == RevocationOutcome::superseded ? "ACTION_SUPERSEDED" : "REQUEST_INVALID";
}

// Holding the mutex while the report is built keeps its fields from straddling a revocation.
void QPControllerNode::publish_vla_qp_status()
{
  std::lock_guard<std::mutex> lock(mutex_);
  // nlohmann's default object is an ordered map: keys come out sorted.
  nlohmann::json action;
  action["generation"] = vla_action_.generation;
  action["mask"] = vla_action_.mask;
  action["floor_ns"] = vla_action_.floor_ns;
  action["observed_generation"] = observed_grant_generation_;
  action["observed_input"] = observed_input_sequence_;
  action["input_status"] = absolute_input_status_;
  // Zero stands for no accepted input held, as after a revocation.
  action["cached_input"] =
    accepted_absolute_input_ ? accepted_absolute_input_->envelope.sequence : 0U;
  action["applied_input"] = applied_input_sequence_;
  action["stream_sample_ns"] = last_request_stamp_ns_.value_or(0);
  nlohmann::json status;
  status["version"] = 1;
  status["stamp_ns"] = ros_now_ns();
  status["ready"] = vla_ready() && seeded_ && !needs_seed_ && go_home_satisfied_;
  // Rounded to whole nanoseconds: 300 Hz gives 3333333.
  status["control_period_ns"] =
    static_cast<std::int64_t>(std::llround(1e9 / params_.control_frequency_hz));
  status["joint"] = joint_selection_.json();
  status["ik"] = ik_selection_.json();
  status["action"] = action;
  std_msgs::msg::String msg;
  msg.data = status.dump();
  vla_qp_status_pub_->publish(msg);
}

}  // namespace tobrin_qp_controller
