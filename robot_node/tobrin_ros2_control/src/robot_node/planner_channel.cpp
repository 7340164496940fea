// Dual-arm family: the planner channel. The joint command multiplexer
// announces each planner motion on info/planner_authority; the node adopts a
// motion only after checking it against its own selection, profile,
// controller identity, published feedback and an independent model of the
// planner's speed, then admits the motion's batches only on the motion's law.
// Every end of a grant is reported on info/planner_rejection.
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "hesk/trajectory.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_qp_controller/planner_grant.hpp"
#include "planner_law.hpp"
#include "envelope_values.hpp"
#include "tobrin_robot_node.hpp"

// The rejection report keeps its all-string form; grants are read with the
// network JSON reader.
namespace pt = boost::property_tree;

namespace
{

using tobrin_robot_node::all_exactly_zero;
using tobrin_robot_node::stamp_ns;

// The age is compared with a plain greater-than, so 499999999 ns still passes and a full 500 ms is
// refused.
constexpr int64_t kFeedbackSampleMaxAgeNs = 499999999;
constexpr int64_t kBatchMaxAgeNs = 100000000;
constexpr double kDurationTolerance = 1e-10;
constexpr double kPositionTolerance = 1e-10;
// After the motion's duration the built-in law keeps returning the target, so batches that hold
// the end position stay admissible for this long.
constexpr double kGraceAfterMotionSec = 5.0;
constexpr int64_t kRefusalLogPeriodMs = 1000;

[[noreturn]] void refuse(const char * check)
{
  throw std::runtime_error(check);
}

// A value of a grant key of exactly the kind asked for.
const std::string & grant_text(const nlohmann::json & grant, const char * key)
{
  const nlohmann::json & value = grant.at(key);
  if (!value.is_string()) { refuse("grant identity"); }
  return value.get_ref<const std::string &>();
}

double grant_number(const nlohmann::json & grant, const char * key)
{
  const nlohmann::json & value = grant.at(key);
  if (!value.is_number()) { refuse("grant identity"); }
  return value.get<double>();
}

}  // namespace

void TobrinRobotNode::setup_planner(const rclcpp::QoS & qos)
{
  planner_rejection_pub = create_publisher<std_msgs::msg::String>("info/planner_rejection", qos);
  planner_authority_sub = create_subscription<std_msgs::msg::String>(
    "info/planner_authority", qos,
    [this](std_msgs::msg::String::SharedPtr m) { observe_planner_grant(m->data); });
}

// The order matters: robot is dereferenced only once robot_ready is true. Feedback age is taken on
// the steady clock, so a ROS time jump cannot make old feedback look recent; an age of 100 ms or
// more fails.
bool TobrinRobotNode::zun_link_ready() const
{
  return robot_ready && robot->is_connected() && robot->controller_verified &&
         sdk_version_text == "4.7.1" && steady_now_ns() - last_valid_feedback_steady_ns <= 99999999;
}

// Compares the doubles exactly, so the sender must copy the positions from a published message
// without rounding. A message with the right stamp but other positions does not end the search,
// since a later entry may share that stamp.
bool TobrinRobotNode::feedback_published(int64_t stamp, const std::array<double, 14> & arms) const
{
  for (const auto & message : feedback_history) {
    if (stamp_ns(message.header.stamp) != stamp) { continue; }
    bool equal = true;
    for (std::size_t j = 0; j < 14 && equal; ++j) { equal = message.arm_positions[j] == arms[j]; }
    if (equal) { return true; }
  }
  return false;
}

// Runs once when a grant is adopted and again for each batch of the motion, so a lost link, a
// changed selection or another arm mode during the motion stops the next batch. It needs
// planner_grant to be set already.
bool TobrinRobotNode::planner_ready() const
{
  if (!planner_grant || !zun_link_ready() || feedback_history.empty()) { return false; }
  const PlannerGrant & grant = *planner_grant;
  if (
    joint_selection.source != 1 || joint_selection.epoch != grant.epoch ||
    joint_selection.revision != grant.revision) {
    return false;
  }
  for (const int32_t mode : arm_mode) {
    if (mode != 1 && mode != 3) { return false; }
  }
  // A start still in the future is not ready. A motion of 2.0 s is ready from its start until just
  // before 7.0 s, the duration plus the grace time.
  const int64_t now = ros_now_ns();
  return now >= grant.start_ns && static_cast<double>(now - grant.start_ns) / 1e9 <
                                    grant.duration_sec + kGraceAfterMotionSec;
}

// Turns one announcement into an adopted grant, an ended grant or nothing. Messages for another
// selection or an older motion return early and leave the held grant alone; a failure that throws
// goes to the outer handler, which ends whatever grant is still held.
void TobrinRobotNode::observe_planner_grant(const std::string & text)
{
  try {
    const nlohmann::json grant = tobrin_qp_controller::parse_network_json(text);
    const nlohmann::json profile = nlohmann::json::parse(robot_profile_text);
    const tobrin_qp_controller::PlannerGrantHeader header =
      tobrin_qp_controller::read_planner_grant_header(grant);
    if (header.epoch != joint_selection.epoch || header.revision != joint_selection.revision) {
      return;  // another selection's motion
    }
    const uint64_t motion_id = header.motion_id;
    if (header.source != 1 || joint_selection.source != 1 || motion_id == 0) { return; }
    // With last_motion_id at 9, an end for motion 8 is stale and ignored, while an end for 9 or
    // above revokes the held grant.
    if (!header.active) {
      // The multiplexer ended a motion. Only the held motion's end moves the
      // motion counter, so no message can fence out motions yet to come.
      if (motion_id < last_motion_id) { return; }
      revoke_planner("Mux lifecycle terminal");
      return;
    }
    if (motion_id <= last_motion_id) { return; }  // the current motion again
    // The old motion ends before the new one is checked, so a refused successor does not leave its
    // predecessor running.
    revoke_planner("New generation");
    std::optional<PlannerGrant> checked;
    try {
      checked = validate_planner_grant(grant, profile);
    } catch (const std::exception &) {
      // The multiplexer learns at once that this motion will not run,
      // instead of waiting for it to time out.
      report_planner_end(
        joint_selection.epoch, joint_selection.revision, motion_id, "Malformed Mux grant");
      // The outer handler logs the reason. Its revoke then finds no grant, because the old one was
      // revoked above, so the refused motion is reported only once.
      throw;
    }
    PlannerGrant candidate = std::move(*checked);
    // Only an adopted motion moves the counter: a refused announcement cannot
    // block the multiplexer's real motion of the same or a lower id.
    last_motion_id = motion_id;
    planner_grant = std::move(candidate);
    // Both counters belong to one motion. Without the reset, a new motion that numbers its batches
    // from 1 again would be rejected against the previous motion's last sequence.
    last_planner_sequence = 0;
    last_planner_stamp_ns = 0;
    // The check reads planner_grant, so it can only run after adoption. On failure the normal
    // revoke reports the end, and the counter stays advanced, so a repeat of this id is not tried
    // again.
    if (!planner_ready()) { revoke_planner("grant prerequisites"); }
  } catch (const std::exception & e) {
    RCLCPP_DEBUG_THROTTLE(
      get_logger(), *get_clock(), kRefusalLogPeriodMs, "[planner] grant refused reason=%s",
      e.what());
    revoke_planner("Malformed Mux grant");
  }
}

// Builds a candidate without touching the held grant or the motion counter, and throws on the
// first failed check. The caller adopts the result only when this returns.
TobrinRobotNode::PlannerGrant TobrinRobotNode::validate_planner_grant(
  const nlohmann::json & grant, const nlohmann::json & profile)
{
  using tobrin_qp_controller::strict_int64;
  const std::string problem = tobrin_qp_controller::planner_grant_problem(grant);
  if (!problem.empty()) { throw std::runtime_error(problem); }
  const tobrin_qp_controller::PlannerGrantHeader header =
    tobrin_qp_controller::read_planner_grant_header(grant);
  PlannerGrant candidate;
  candidate.motion_id = header.motion_id;
  candidate.revision = header.revision;
  candidate.epoch = header.epoch;
  candidate.start_ns = strict_int64(grant.at("start_ns"));
  candidate.feedback_stamp_ns = strict_int64(grant.at("feedback_stamp_ns"));
  candidate.duration_sec = grant_number(grant, "duration_sec");

  const int64_t now = ros_now_ns();
  // The times must be ordered: feedback sample, then start, then now. The sample must also be
  // newer than both the command fence and the last selection change, so a motion planned from a
  // state before either of them is refused.
  if (
    strict_int64(grant.at("version")) != 1 || grant_text(grant, "state") != "running" ||
    grant_text(grant, "profile_id") != profile.at("profile_id").get<std::string>() ||
    grant_text(grant, "model_digest") != profile.at("model_digest").get<std::string>() ||
    grant_text(grant, "sdk_robot_identity") != robot_info_type ||
    candidate.start_ns < candidate.feedback_stamp_ns || now < candidate.start_ns ||
    candidate.feedback_stamp_ns <= std::max(command_fence_ns, selection_changed_ns) ||
    now - candidate.feedback_stamp_ns > kFeedbackSampleMaxAgeNs) {
    refuse("grant identity");
  }
  candidate.start = tobrin_qp_controller::planner_grant_positions(grant, "start");
  candidate.target = tobrin_qp_controller::planner_grant_positions(grant, "target");
  double expected = 0.0;
  for (std::size_t j = 0; j < 14; ++j) {
    // Joints 0 to 6 use the limits of group 0 and 7 to 13 those of group 1, so index 9 is joint 2
    // of the second group.
    const command_validation::Limit & limit = group_limits[j < 7 ? 0 : 1][j % 7];
    for (const double q : {candidate.start[j], candidate.target[j]}) {
      if (!std::isfinite(q) || q < limit.lower || q > limit.upper) { refuse("grant target"); }
    }
    // The slowest joint sets the duration. If the longest move is 0.5 rad, it takes 0.8 + (0.5 -
    // 0.08) / 0.2 = 2.9 s, and the grant must state that value within the tolerance.
    expected = std::max(
      expected, tobrin_robot_node::planner_joint_duration(
                  std::abs(candidate.target[j] - candidate.start[j])));
  }
  // A supplied trajectory replaces the built-in law, both for the duration here and for the
  // positions checked on each batch. Its end points must equal the grant's exactly, or the limit
  // checks above would have covered other values than those driven.
  if (grant.contains("trajectory")) {
    candidate.trajectory = grant.at("trajectory");
    const nlohmann::json & t = candidate.trajectory;
    if (
      !hesk::valid_trajectory(t, profile) || !t.is_object() || !t.contains("start") ||
      !t.contains("target") || t.at("start") != nlohmann::json(candidate.start) ||
      t.at("target") != nlohmann::json(candidate.target)) {
      refuse("grant trajectory");
    }
    expected = t.at("duration_sec").get<double>();
  }
  // The comparison is negated so that a NaN in the expected duration is refused too; a plain
  // greater-than would let it through.
  if (
    !std::isfinite(candidate.duration_sec) ||
    !(std::abs(candidate.duration_sec - expected) <= kDurationTolerance)) {
    refuse("grant sample/duration");
  }
  if (!feedback_published(candidate.feedback_stamp_ns, candidate.start)) {
    refuse("grant sample/duration");
  }
  return candidate;
}

// A batch for another motion is dropped without effect, but one that names the held motion and
// fails a check ends that motion. Targets are set only after all checks have passed.
void TobrinRobotNode::accept_planner_batch(const tobrin_msgs::msg::JointCommandEnvelope & e)
{
  if (!planner_grant || e.input_sequence != planner_grant->motion_id) { return; }
  const PlannerGrant & grant = *planner_grant;
  const int64_t now = ros_now_ns();
  const int64_t stamp = stamp_ns(e.header.stamp);
  // The multiplexer forwards the planner's batch unchanged, and the planner
  // names no arm (0): the motion always moves both arms, so 0 counts as both.
  const bool both_arms = e.authorized_arms == 3 || e.authorized_arms == 0;
  // Sequence and stamp must both rise strictly, so a repeated or reordered batch fails. The
  // upstream, rearm and sample fields must be empty or zero, and body and head must be exactly
  // zero, since this channel moves the arms alone.
  const bool authority =
    planner_ready() && e.header.frame_id == "base_link" && e.valid_groups == 3 && both_arms &&
    e.owner_epoch == grant.epoch && e.selection_revision == grant.revision &&
    e.upstream_ik_epoch.empty() && e.upstream_ik_revision == 0 && !e.upstream_verified &&
    e.arm_rearm_ns[0] == 0 && e.arm_rearm_ns[1] == 0 && e.arm_sample_ns[0] == 0 &&
    e.arm_sample_ns[1] == 0 && e.sequence > last_planner_sequence &&
    stamp > last_planner_stamp_ns && stamp >= grant.start_ns &&
    command_validation::timestamp_valid(e.header.stamp.sec, e.header.stamp.nanosec, now, true) &&
    command_validation::positions_valid(e.left_positions, group_limits[0], 0) &&
    command_validation::positions_valid(e.right_positions, group_limits[1], 0) &&
    all_exactly_zero(e.body_positions) && all_exactly_zero(e.head_positions);
  // The local grant refers into planner_grant, which the revoke resets, so nothing may read it
  // after this call.
  if (!authority) { return revoke_planner("Planner batch authority invalid"); }

  // Time comes from the batch's own stamp, not its arrival, so transport delay does not shift the
  // expected position.
  const double t = static_cast<double>(stamp - grant.start_ns) / 1e9;
  std::array<double, 14> expected{};
  try {
    if (grant.trajectory.is_null()) {
      // All joints start together and each follows its own distance, so a joint with a shorter way
      // reaches its target earlier and then holds it.
      for (std::size_t j = 0; j < 14; ++j) {
        expected[j] = tobrin_robot_node::planner_joint_position(grant.start[j], grant.target[j], t);
      }
    } else {
      expected = hesk::trajectory_positions(grant.trajectory, t);
    }
  } catch (const std::exception &) {
    return revoke_planner("Planner batch trajectory invalid");
  }
  for (std::size_t j = 0; j < 14; ++j) {
    const double commanded = j < 7 ? e.left_positions[j] : e.right_positions[j - 7];
    if (!(std::abs(expected[j] - commanded) <= kPositionTolerance)) {
      return revoke_planner("Planner batch trajectory invalid");
    }
  }

  // Advanced only here, after the law check, so the next batch is compared with the last admitted
  // one.
  last_planner_sequence = e.sequence;
  last_planner_stamp_ns = stamp;
  const int64_t steady = steady_now_ns();
  // The rest of the batch's 100 ms becomes a steady clock window: a stamp 30 ms old leaves 70 ms.
  // Both records are armed because a planner batch carries both arms.
  for (auto & record : pending) { record.accept(steady, stamp + kBatchMaxAgeNs - now, stamp); }
  set_arm_targets(e);
}

// Without a held grant this does nothing, so callers may use it freely and an end is not reported
// twice. The grant is moved out before the reset because the report still needs its ids, and
// clearing both records drops targets that were accepted but not yet sent.
void TobrinRobotNode::revoke_planner(const char * reason)
{
  if (!planner_grant) { return; }
  const PlannerGrant grant = std::move(*planner_grant);
  planner_grant.reset();
  pending[0].clear();
  pending[1].clear();
  RCLCPP_DEBUG(
    get_logger(), "[planner] motion=%lu revoked reason=%s",
    static_cast<unsigned long>(grant.motion_id), reason);
  report_planner_end(grant.epoch, grant.revision, grant.motion_id, reason);
}

// Takes the ids as arguments so that a motion refused before adoption can be reported as well.
void TobrinRobotNode::report_planner_end(
  const std::string & epoch, uint64_t revision, uint64_t motion_id, const char * reason)
{
  if (!planner_rejection_pub) { return; }
  try {
    pt::ptree report;
    report.put("epoch", epoch);
    report.put("revision", std::to_string(revision));
    report.put("motion_id", std::to_string(motion_id));
    report.put("reason", reason);
    std::ostringstream out;
    pt::write_json(out, report, false);
    std_msgs::msg::String message;
    message.data = out.str();
    // The compact JSON writer ends its output with a newline, which is stripped so the message
    // holds only the object.
    while (!message.data.empty() && message.data.back() == '\n') { message.data.pop_back(); }
    planner_rejection_pub->publish(message);
  } catch (const std::exception &) {
    // the motion has ended either way
  }
}
