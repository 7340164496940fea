// The 2 ms tick: the deferred go-home answer, then streaming the granted
// motion as joint batches, or republishing the status while idle.
#include <algorithm>

#include "planner_joint_node.hpp"
#include "planner_law.hpp"
#include "planner_status.hpp"
#include "planner_texts.hpp"

namespace waypace
{

using nlohmann::json;

namespace
{

constexpr std::uint64_t kStatusEveryTicks = 50;            // 100 ms at the 2 ms tick
// Just under 10 ms, so at 2 ms ticks a batch is held back after 8 ms and goes out after exactly 10
// ms.
constexpr std::int64_t kTrajectoryBatchGapNs = 9'999'999;  // at most 100 Hz
// Batches go on this long past the planned duration: a 4 s motion is streamed until t reaches 9 s.
constexpr double kReachWindowSec = 5.0;

}  // namespace

void PlannerJointNode::step()
{
  try {
    // Runs before the active_ test, so a go-home accepted in this tick is streamed in the same
    // tick.
    if (pending_home_) { answer_pending_home(); }
    if (active_) {
      stream();
    } else {
      idle();
    }
  } catch (const std::exception & e) {
    // Grants are checked when they arrive; this only guards the tick.
    if (active_) {
      // Cleared first, so that reject publishes a failed status instead of the running session and
      // the next tick does not throw on the same grant again.
      active_ = false;
      cancel_unstreamed(session_json_, e.what());
      reject(std::string(texts::kGrantInvalid) + ": " + e.what());
    } else {
      RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 1000, "Planner tick failed: %s", e.what());
    }
  }
}

void PlannerJointNode::stream()
{
  const auto revision = session_json_.at("revision").get<std::uint64_t>();
  const auto epoch = session_json_.at("epoch").get<std::string>();
  // The grant belongs to one selection. Once epoch, revision or source differ, streaming stops
  // here without a cancel being sent.
  if (
    selection_epoch_.empty() || selection_epoch_ != epoch || selection_revision_ != revision ||
    !planner_selected()) {
    active_ = false;
    return;
  }
  // Counted before the batch gap can return, so the status rate does not depend on the batch rate.
  if (++tick_count_ % kStatusEveryTicks == 0) { publish_status(session_json_); }

  const std::int64_t now = now_ns();
  const bool trajectory = session_json_.contains("trajectory");
  // Applies to grants with a trajectory; the others send a batch on every tick.
  if (trajectory && now - last_batch_ns_ <= kTrajectoryBatchGapNs) { return; }
  last_batch_ns_ = now;
  const double t =
    static_cast<double>(now - session_json_.at("start_ns").get<std::int64_t>()) / 1e9;
  // A start time still ahead of the clock ends streaming too, rather than waiting for it.
  if (t < 0.0 || t >= session_json_.at("duration_sec").get<double>() + kReachWindowSec) {
    active_ = false;
    return;
  }
  // The multiplexer's own law (or trajectory), evaluated at the batch stamp.
  const auto q = tobrin_qp_controller::joint_mux::planner_expected_positions(session_json_, t);

  Envelope batch;
  // Splits the same clock reading that gave t: 12,345,000,000 ns becomes 12 s and 345,000,000 ns.
  batch.header.stamp.sec = static_cast<std::int32_t>(now / 1'000'000'000);
  batch.header.stamp.nanosec = static_cast<std::uint32_t>(now % 1'000'000'000);
  batch.header.frame_id = "base_link";
  batch.source = 2;
  batch.owner_epoch = selection_epoch_;
  batch.selection_revision = selection_revision_;
  batch.sequence = ++batch_sequence_;
  batch.valid_groups = 3;
  // The first seven values go to the left arm, the remaining ones to the right.
  std::copy(q.begin(), q.begin() + 7, batch.left_positions.begin());
  std::copy(q.begin() + 7, q.end(), batch.right_positions.begin());
  batch.authorized_arms = 0;
  batch.input_sequence = session_json_.at("motion_id").get<std::uint64_t>();
  batch_pub_->publish(batch);
}

void PlannerJointNode::idle()
{
  if (++tick_count_ % kStatusEveryTicks != 0) { return; }
  // The last result stays visible by being republished, with its times and feedback fields
  // refreshed. An idle status is built anew instead, so that ready follows the current inputs.
  if (last_status_.is_object() && !empty_json(last_status_)) {
    const auto state = last_status_.find("state");
    const bool idle_state = state != last_status_.end() && *state == "idle";
    if (!idle_state) {
      publish_status(last_status_);
      return;
    }
  }
  const bool ready = session_client_->service_is_ready() && !empty_json(profile_json_) &&
                     planner_selected() && latest_feedback_.has_value();
  publish_status(
    {{"state", "idle"},
     {"active", false},
     {"completed", false},
     {"success", false},
     {"motion_id", 0},
     {"trajectory_finished", false},
     {"feedback_reached", false},
     {"ready", ready},
     {"message", texts::kIdleMessage}});
}

// Takes its argument by value because callers pass last_status_ and session_json_: the first is
// overwritten here and the second must stay as granted.
void PlannerJointNode::publish_status(json status)
{
  if (!status.is_object()) { return; }
  std::array<double, kArmJoints> arm{};
  if (latest_feedback_) {
    std::copy(
      latest_feedback_->arm_positions.begin(), latest_feedback_->arm_positions.end(), arm.begin());
  }
  // The zeros in arm are not taken for a measurement: without feedback a null pointer is passed.
  complete_status(
    status, {now_ns(), latest_feedback_stamp_ns(), latest_feedback_ ? &arm : nullptr});
  last_status_ = status;
  std_msgs::msg::String message;
  // Invalid UTF-8 is replaced, where the default handler would throw and the status would be lost.
  message.data = status.dump(-1, ' ', false, json::error_handler_t::replace);
  status_pub_->publish(message);
}

}  // namespace waypace
