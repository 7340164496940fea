// Dual-arm family: the source action channel. Under joint selection source 2
// (policy) or 3 (replay) the joint command multiplexer announces the source
// action on info/source_action and forwards the producer's batches with
// envelope source 3 or 4; a forwarded batch moves an arm only when the
// producer's own copy arrived here directly and the source action allows it.
#include "robot_node_texts.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "envelope_values.hpp"
#include "tobrin_robot_node.hpp"

namespace texts = tobrin_robot_node::texts;

namespace
{

using tobrin_robot_node::all_exactly_zero;
using tobrin_robot_node::stamp_ns;

// Admits arm batches forwarded by the multiplexer once the producer's own copy and the current
// source action back them. Copies are queued in source_inputs, actions update source_action, and
// accept_source_batch joins both with the batch and fills the pending records of the arms. The
// three messages may arrive in different orders, so a valid batch without a match is parked and
// tried again when a copy or an action arrives. Epoch, revision and source of joint_selection tie
// them together, and a revocation clears everything held.
constexpr std::size_t kSourceInputCapacity = 64;
// One nanosecond under half a second: a copy exactly 500 ms old is refused.
constexpr int64_t kInputMaxAgeNs = 499999999;
// Bounds the age of a batch's stamp and also sets the length of its submission window.
constexpr int64_t kBatchMaxAgeNs = 100000000;
constexpr int64_t kRefusalLogPeriodMs = 1000;

// Compares exactly, without tolerance, because a forwarded trajectory batch must equal the
// producer's copy.
bool same_positions(
  const tobrin_msgs::msg::JointCommandEnvelope & a,
  const tobrin_msgs::msg::JointCommandEnvelope & b)
{
  return a.left_positions == b.left_positions && a.right_positions == b.right_positions;
}

}  // namespace

void TobrinRobotNode::setup_source_action(const rclcpp::QoS & qos)
{
  source_action_sub = create_subscription<std_msgs::msg::String>(
    "info/source_action", qos,
    [this](std_msgs::msg::String::SharedPtr m) { observe_source_action(m->data); });
  source_revoke_srv = create_service<tobrin_msgs::srv::JsonCommand>(
    "control/source_action/robot_revoke",
    [this](
      const std::shared_ptr<tobrin_msgs::srv::JsonCommand::Request> req,
      std::shared_ptr<tobrin_msgs::srv::JsonCommand::Response> res) {
      source_revoke_service(*req, *res);
    });
  const char * topics[2] = {"control/user/joint_batch", "control/replay/joint_batch"};
  for (int32_t source = 2; source <= 3; ++source) {
    // Source 2 listens on the user topic in slot 0, source 3 on the replay topic in slot 1. Sensor
    // QoS is best effort, so a copy can be lost, and its batch then finds no match.
    source_input_subs[source - 2] = create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
      topics[source - 2], rclcpp::SensorDataQoS(),
      [this, source](tobrin_msgs::msg::JointCommandEnvelope::SharedPtr m) {
        observe_source_input(*m, source);
      });
  }
}

bool TobrinRobotNode::source_channel_ready() const
{
  return zun_link_ready() && (joint_selection.source == 2 || joint_selection.source == 3) &&
         !joint_selection.epoch.empty();
}

// The fence is raised only while arms are held, so repeated calls do not push it further, and max
// keeps it from moving back.
void TobrinRobotNode::drop_source_action()
{
  if (source_action.arms != 0) {
    source_action.revoked_until = std::max(source_action.revoked_until, ros_now_ns());
  }
  source_action.arms = 0;
}

void TobrinRobotNode::observe_source_action(const std::string & text)
{
  if (joint_selection.source != 2 && joint_selection.source != 3) { return; }
  try {
    const nlohmann::json action = tobrin_qp_controller::parse_network_json(text);
    if (!action.is_object()) { return; }
    // An action for another selection is ignored and leaves the held one in force, whereas a
    // malformed one throws and ends in drop_source_action. A missing source reads as -1, which
    // never matches 2 or 3.
    if (
      action.value("epoch", std::string()) != joint_selection.epoch ||
      action.value("revision", uint64_t{0}) != joint_selection.revision ||
      action.value("source", int32_t{-1}) != joint_selection.source) {
      return;
    }
    const auto announced = action.find("generation");
    if (announced != action.end() && announced->is_number_unsigned()) {
      // Recorded before the action is judged, so a refused action counts as announced too. After
      // 7, a late 5 leaves it at 7.
      source_action_announced = std::max(source_action_announced, announced->get<uint64_t>());
    }
    // Kept from before observe, to tell afterwards whether the generation changed.
    const uint64_t held = source_action.generation;
    const int64_t now = ros_now_ns();
    const bool ready = source_channel_ready();
    const nlohmann::json profile = nlohmann::json::parse(robot_profile_text);
    source_action.observe(
      action, joint_selection.epoch, joint_selection.revision, joint_selection.source, profile,
      feedback_history, ready, now);
    if (source_action.last_refusal() != hesk::SourceAction::Refusal::none) {
      RCLCPP_DEBUG_THROTTLE(
        get_logger(), *get_clock(), kRefusalLogPeriodMs, "[source_action] refused reason=%s",
        hesk::to_string(source_action.last_refusal()));
    }
    if (source_action.generation != held) {
      // a new generation starts without any arm command
      pending[0].clear();
      pending[1].clear();
      // The batch may overtake its action: one parked with input_sequence 12 is tried when
      // generation 12 arrives with arms, while a batch parked for another generation is dropped.
      if (
        parked_source_batch && source_action.arms != 0 &&
        parked_source_batch->first.input_sequence == source_action.generation) {
        resubmit_parked_source_batch();
      } else {
        parked_source_batch.reset();
      }
    } else if (source_action.arms == 0) {
      pending[0].clear();
      pending[1].clear();
      parked_source_batch.reset();
    } else {
      resubmit_parked_source_batch();
    }
  } catch (const std::exception & e) {
    RCLCPP_DEBUG_THROTTLE(
      get_logger(), *get_clock(), kRefusalLogPeriodMs, "[source_action] dropped: %s", e.what());
    drop_source_action();
  }
}

void TobrinRobotNode::resubmit_parked_source_batch()
{
  if (!parked_source_batch) { return; }
  // A copy is needed, since accept_source_batch may reset the parked entry while still reading its
  // argument. The stored window goes along, so a retry gains no extra time.
  const auto parked = *parked_source_batch;
  accept_source_batch(parked.first, parked.second);
}

void TobrinRobotNode::observe_source_input(
  const tobrin_msgs::msg::JointCommandEnvelope & e, int32_t source)
{
  const int64_t stamp = stamp_ns(e.header.stamp);
  // Producers mark their copies with source + 1, just as forwarded batches are marked: 3 on the
  // user topic, 4 on the replay topic.
  if (
    e.source != source + 1 || joint_selection.source != source ||
    e.owner_epoch != joint_selection.epoch || e.selection_revision != joint_selection.revision ||
    stamp <= 0) {
    return;
  }
  const int64_t now = ros_now_ns();
  if (now < stamp || now - stamp > kInputMaxAgeNs) { return; }
  source_inputs.push_back(e);
  while (source_inputs.size() > kSourceInputCapacity) { source_inputs.pop_front(); }
  // This copy may be the one a batch already parked is waiting for.
  resubmit_parked_source_batch();
}

void TobrinRobotNode::accept_source_batch(
  const tobrin_msgs::msg::JointCommandEnvelope & e,
  std::optional<command_validation::SubmissionWindow> window)
{
  const int64_t n = ros_now_ns();
  const int64_t s = stamp_ns(e.header.stamp);
  const int64_t m = steady_now_ns();
  // Carries the stamp's remaining life over to the steady clock: a batch stamped 30 ms ago may be
  // submitted for another 70 ms. A retried batch brings its first window instead.
  if (!window) { window = command_validation::SubmissionWindow{m, m + (s - n) + kBatchMaxAgeNs}; }
  const char * refusal = nullptr;
  std::optional<command_validation::SubmissionWindow> granted;
  if (!source_channel_ready()) {
    refusal = "not_ready";
  } else if (e.source != joint_selection.source + 1) {
    refusal = "wrong_source";
  } else if (e.valid_groups != 3 || e.authorized_arms > 3) {
    refusal = "groups";
  } else if (e.sequence <= last_batch_sequence) {
    // last_batch_sequence moves only on admission, so a parked batch passes this test again when
    // retried.
    refusal = "out_of_order";
  } else if (
    e.owner_epoch != joint_selection.epoch || e.selection_revision != joint_selection.revision) {
    refusal = "joint_selection";
  } else if (s <= std::max(command_fence_ns, selection_changed_ns)) {
    // A stamp equal to the fence is refused too; only later ones pass.
    refusal = "fenced";
  } else if (
    e.header.stamp.nanosec > 999999999u || e.header.stamp.sec < 0 ||
    (e.header.stamp.sec == 0 && e.header.stamp.nanosec == 0) || n < s || n - s > kBatchMaxAgeNs) {
    // Also applies to retries, so a batch parked until its stamp is over 100 ms old is refused
    // here.
    refusal = "stamp";
  } else if (
    !command_validation::positions_valid(e.left_positions, group_limits[0], 0) ||
    !command_validation::positions_valid(e.right_positions, group_limits[1], 0)) {
    refusal = "positions";
  } else if (!all_exactly_zero(e.body_positions) || !all_exactly_zero(e.head_positions)) {
    refusal = "other_groups";
  } else {
    // Asked last, so batches refused above never reach the history. The window it returns, not the
    // requested one, counts from here on.
    granted =
      source_batch_history.remember(e.owner_epoch, e.selection_revision, e.sequence, *window);
    // Read afresh, because time has passed since m was taken.
    const int64_t steady = steady_now_ns();
    if (!granted) {
      refusal = "replayed";
    } else if (steady < granted->start_ns || steady > granted->end_ns) {
      refusal = "outside_window";
    }
  }
  if (refusal != nullptr) {
    RCLCPP_DEBUG_THROTTLE(
      get_logger(), *get_clock(), kRefusalLogPeriodMs, "[source_batch] refused reason=%s", refusal);
    return;
  }

  const bool trajectory = source_action.trajectory();
  bool matched = false;
  for (const auto & input : source_inputs) {
    if (input.input_sequence != e.input_sequence) { continue; }
    // In trajectory mode the copy must agree in sequence, stamp and both arms' positions;
    // otherwise the shared input_sequence is enough to put it before source_action.
    if (
      trajectory && (input.sequence != e.sequence || input.header.stamp != e.header.stamp ||
                     !same_positions(input, e))) {
      continue;
    }
    if (source_action.input(input, n)) {
      matched = true;
      break;
    }
  }
  if (!matched) {
    if (
      parked_source_batch && parked_source_batch->first.owner_epoch == e.owner_epoch &&
      parked_source_batch->first.selection_revision == e.selection_revision &&
      parked_source_batch->first.sequence == e.sequence) {
      auto & parked = parked_source_batch->first;
      // A repeat of the parked batch can only narrow its arms: 3 followed by 1 leaves 1, and a
      // later 3 does not widen it again.
      parked.authorized_arms = static_cast<uint8_t>(parked.authorized_arms & e.authorized_arms);
    } else {
      // There is one parking slot, so a different batch replaces the one waiting.
      parked_source_batch.emplace(e, *granted);
    }
    return;
  }

  uint32_t movable = 0;
  for (std::size_t arm = 0; arm < 2; ++arm) {
    // Only arms in mode 1 or 3 can move: arm 0 in mode 3 and arm 1 in mode 0 give the mask 1.
    if (arm_mode[arm] == 1 || arm_mode[arm] == 3) { movable |= 1u << arm; }
  }
  const uint32_t allowed = source_action.authorize(e, n, movable, true);
  // The sequence is used up even if no arm was allowed, so the same batch cannot be admitted
  // later.
  last_batch_sequence = e.sequence;
  latest_admitted = e;
  // Records what was really granted: 3 requested with 1 allowed is stored as 1.
  latest_admitted->authorized_arms = static_cast<uint8_t>(e.authorized_arms & allowed);
  for (std::size_t arm = 0; arm < 2; ++arm) {
    tobrin_robot_node::PendingCommand & record = pending[arm];
    if (allowed & (1u << arm)) {
      record.accept(granted->start_ns, granted->end_ns - granted->start_ns, s);
    } else {
      // An arm left out of this batch also loses its earlier command instead of continuing with
      // it.
      record.clear();
    }
  }
  set_arm_targets(e);
  parked_source_batch.reset();
}

void TobrinRobotNode::source_revoke_service(
  const tobrin_msgs::srv::JsonCommand::Request & request,
  tobrin_msgs::srv::JsonCommand::Response & response)
{
  response.result_json.clear();
  try {
    const nlohmann::json command = tobrin_qp_controller::parse_network_json(request.command_json);
    const nlohmann::json & generation = command.at("generation");
    // With 7 announced, retiring 8 is refused, while 7 or lower goes on to retire.
    if (generation.is_number_unsigned() && generation.get<uint64_t>() > source_action_announced) {
      // retiring ahead would fence out the producer's coming generations
      response.success = false;
      response.message = texts::kActionSuperseded;
      RCLCPP_DEBUG(
        get_logger(), "[source_action] revocation refused generation=%lu announced=%lu",
        static_cast<unsigned long>(generation.get<uint64_t>()),
        static_cast<unsigned long>(source_action_announced));
      return;
    }
    const bool retired = source_action.retire(
      command, joint_selection.epoch, joint_selection.revision, joint_selection.source,
      ros_now_ns());
    response.success = retired;
    if (!retired) {
      response.message = texts::kActionSuperseded;
      return;
    }
    source_action.arms = 0;
    pending[0].clear();
    pending[1].clear();
    // Without the old copies, a batch forwarded after the revocation needs a newly received one to
    // match.
    source_inputs.clear();
    parked_source_batch.reset();
    response.message = texts::kRevoked;
  } catch (const std::exception &) {
    response.success = false;
    response.message = texts::kRequestInvalid;
  }
}
