// Full-body family: the robot-owned home recovery. The client that starts a
// recovery owns it: only its own "status" requests renew the 500 ms lease and
// only it may cancel; an owner that stops polling loses the motion. Every
// start and every end of a recovery revokes all other command authority, and
// the robot-ready flag stays what it was before.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "robot_node_texts.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_robot_node.hpp"

namespace texts = tobrin_robot_node::texts;

namespace
{

constexpr int64_t kOwnerLeaseNs = 500000000;
// After the trajectory's time is up a slow joint (the lift) may still lag its
// last setpoint: the motion completes once every joint is this close to its
// target (rad or m), or when the settle window has passed.
constexpr double kHomeArrivedTolerance = 1e-3;
constexpr double kHomeSettleWindowS = 2.0;

bool finite_value(double v)
{
  return std::isfinite(v);
}

// The writer part of a request identity: the same for every request of one client.
std::string writer_identity(const std::shared_ptr<rmw_request_id_t> & header)
{
  // An empty identity stands for an unknown client; starting, polling and cancelling all refuse
  // it.
  if (!header) { return ""; }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const int8_t byte : header->writer_guid) {
    // The byte is made unsigned before it is split, since shifting a negative int8_t would give a
    // negative index into kHex. A byte of -1 becomes 0xff and is written as "ff".
    const auto bits = static_cast<uint8_t>(byte);
    text += kHex[bits >> 4];
    text += kHex[bits & 0x0f];
  }
  return text;
}

}  // namespace

// An undisclosed id is reported as 0, which is also the value that handle_home_request() treats as
// no recovery. Message and state are given in either case.
nlohmann::json TobrinRobotNode::dorvo_home_recovery_result(bool disclose_id) const
{
  return nlohmann::json{
    {"id", disclose_id ? home_id : 0}, {"message", home_message}, {"state", home_state}};
}

// Cuts a flat list in active joint order into one list per group, taking as many values as the
// group has limits. The walk goes left arm, right arm, lift, body, head, which is not the index
// order of the result. A short input leaves the later groups short or empty instead of failing, so
// callers have to check the sizes.
std::array<std::vector<double>, TobrinRobotNode::kObjects> TobrinRobotNode::dorvo_recovery_groups(
  const std::vector<double> & positions) const
{
  std::array<std::vector<double>, kObjects> groups;
  std::size_t at = 0;
  for (const Group g : {Group::left_arm, Group::right_arm, Group::lift, Group::body, Group::head}) {
    const std::size_t k = static_cast<std::size_t>(g);
    const std::size_t n = group_limits[k].size();
    for (std::size_t i = 0; i < n && at < positions.size(); ++i, ++at) {
      groups[k].push_back(positions[at]);
    }
  }
  return groups;
}

// Missing feedback makes the result shorter rather than padding it, and every value behind the gap
// moves forward. Callers therefore compare the size with the number of joints before they use an
// element.
std::vector<double> TobrinRobotNode::measured_positions() const
{
  // in active joint order; each group as many values as it names joints
  std::vector<double> out;
  const auto take = [&out](const std::vector<float> & values, std::size_t from, std::size_t count) {
    for (std::size_t i = 0; i < count && from + i < values.size(); ++i) {
      out.push_back(values[from + i]);
    }
  };
  take(feedback.arm_pos, 0, group_names[0].size());
  // The right arm's values start at 7 in the vector both arms share.
  take(feedback.arm_pos, 7, group_names[1].size());
  take(feedback.lift_pos, 0, group_names[4].size());
  take(feedback.body_pos, 0, group_names[3].size());
  take(feedback.head_pos, 0, group_names[2].size());
  return out;
}

// Changes only the state and message, and does nothing when no recovery is running. It does not
// withdraw command authority: the callers in this file follow it with revoke_commands().
void TobrinRobotNode::cancel_dorvo_home_recovery(const std::string & reason)
{
  if (!home_recovery_running()) { return; }
  home_state = "cancelled";
  home_message = reason;
  RCLCPP_WARN(
    get_logger(), texts::kHomeCancelled, static_cast<unsigned long long>(home_id), reason.c_str());
}

void TobrinRobotNode::home_recovery_callback(
  const std::shared_ptr<rmw_request_id_t> & header,
  const tobrin_msgs::srv::JsonCommand::Request & request,
  tobrin_msgs::srv::JsonCommand::Response & response)
{
  response.success = false;
  // An expired lease is settled before the request is even parsed, so a late "status" from the
  // owner cannot revive the motion, and a new "start" is not refused because of a recovery that
  // has already lapsed.
  if (home_recovery_running() && steady_now_ns() > home_lease_expiry_ns) {
    cancel_dorvo_home_recovery(texts::kHomeLeaseExpired);
    revoke_commands();
  }
  try {
    const nlohmann::json command = tobrin_qp_controller::parse_network_json(request.command_json);
    response.message = handle_home_request(command, writer_identity(header));
    response.success = true;
  } catch (const std::exception & error) {
    response.message = error.what();
  }
  // a refused request learns nothing of the recovery it could take over
  response.result_json = dorvo_home_recovery_result(response.success).dump();
}

// Carries out one operation and returns the text for the reply. Every refusal is an exception,
// including those the JSON library throws for a missing key or a wrong type;
// home_recovery_callback() turns them into an unsuccessful response.
std::string TobrinRobotNode::handle_home_request(
  const nlohmann::json & request, const std::string & client)
{
  const std::string operation = request.at("operation").get<std::string>();
  if (operation == "start") {
    start_dorvo_home_recovery(request, client);
    return home_message;
  }
  if (operation != "status" && operation != "cancel") {
    throw std::runtime_error(texts::kHomeUnknownOperation);
  }
  const uint64_t id = request.at("id").get<uint64_t>();
  // The test for 0 keeps a request with id 0 from matching before any recovery has been started.
  if (home_id == 0 || id != home_id) { throw std::runtime_error(texts::kHomeIdMismatch); }
  if (client.empty() || client != home_owner) { throw std::runtime_error(texts::kHomeOtherOwner); }
  // Once the recovery has ended, the owner's "status" and "cancel" both just return the last
  // message, without revoking anything or renewing the lease.
  if (operation == "cancel" && home_recovery_running()) {
    cancel_dorvo_home_recovery(texts::kHomeCancelledByOwner);
    revoke_commands();
  } else if (home_recovery_running()) {
    home_lease_expiry_ns = steady_now_ns() + kOwnerLeaseNs;
  }
  return home_message;
}

// Validates the whole request before touching the recovery's own state, so a refused start leaves
// the previous id, state and message as they were. The last part replaces that state in one go.
void TobrinRobotNode::start_dorvo_home_recovery(
  const nlohmann::json & request, const std::string & client)
{
  if (home_recovery_running()) { throw std::runtime_error(texts::kHomeActive); }
  if (!robot_ready) { throw std::runtime_error(texts::kHomeNotReady); }
  if (client.empty()) { throw std::runtime_error(texts::kHomeOtherOwner); }
  const auto & names = request.at("joint_names");
  const auto & positions = request.at("positions");
  const auto & velocities = request.at("velocity_limits");
  const std::size_t n = joint_names.size();
  if (
    !names.is_array() || !positions.is_array() || !velocities.is_array() || names.size() != n ||
    positions.size() != n || velocities.size() != n) {
    throw std::runtime_error(texts::kHomeEveryJoint);
  }
  std::vector<double> target(n, 0.0), limit(n, 0.0);
  std::vector<bool> named(n, false);
  // The request may list its joints in any order; each value is stored at the joint's place in
  // joint_names. With n entries, no unknown name and no duplicate, every joint is covered exactly
  // once.
  for (std::size_t k = 0; k < n; ++k) {
    const std::string name = names[k].get<std::string>();
    const auto found = std::find(joint_names.begin(), joint_names.end(), name);
    if (found == joint_names.end()) { throw std::runtime_error(texts::kHomeUnknownJoint); }
    const auto j = static_cast<std::size_t>(found - joint_names.begin());
    if (named[j]) { throw std::runtime_error(texts::kHomeDuplicateJoint); }
    named[j] = true;
    target[j] = positions[k].get<double>();
    // A joint missing from the profile's velocity limits makes at() throw, which refuses the
    // start.
    const double profile_limit = home_recovery_velocity_limits.at(name).get<double>();
    const double requested = velocities[k].get<double>();
    if (
      !finite_value(profile_limit) || !(profile_limit > 0) || !finite_value(requested) ||
      !(requested > 0)) {
      throw std::runtime_error(texts::kHomeVelocity);
    }
    // The request can lower the profile's limit but not raise it: with 0.5 in the profile, asking
    // for 0.3 gives 0.3 and asking for 2.0 gives 0.5.
    limit[j] = std::min(profile_limit, requested);
  }
  // a group without position limits would be commanded to zeros
  for (std::size_t g = 0; g < kObjects; ++g) {
    // Equal counts also keep dorvo_recovery_groups(), which splits by limits, in step with
    // measured_positions(), which counts by names.
    if (group_names[g].size() != group_limits[g].size()) {
      throw std::runtime_error(texts::kHomeNoGroupLimits);
    }
  }
  const auto groups = dorvo_recovery_groups(target);
  for (std::size_t g = 0; g < kObjects; ++g) {
    const auto & limits = group_limits[g];
    if (limits.empty()) { continue; }
    if (
      groups[g].size() < limits.size() ||
      !command_validation::positions_valid(groups[g], limits, 0)) {
      throw std::runtime_error(texts::kHomeOutsideLimits);
    }
  }
  std::string reason;
  // The order matters: state is read only over a working connection, and robot_movable is looked
  // at after that read.
  if (!robot->CheckConnection(&reason) || !ReadRobotState(&reason) || !robot_movable) {
    throw std::runtime_error(texts::kHomeUnhealthy);
  }
  double duration = request.at("duration").get<double>();
  const std::vector<double> start = measured_positions();
  if (
    start.empty() || start.size() != target.size() || limit.size() != target.size() ||
    !finite_value(duration) || !(duration > 0)) {
    throw std::runtime_error(texts::kHomeDimensions);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (
      !finite_value(start[i]) || !finite_value(target[i]) || !finite_value(limit[i]) ||
      !(limit[i] > 0)) {
      throw std::runtime_error(texts::kHomeFinite);
    }
    // The blend used in run_dorvo_home_recovery() peaks at 1.5 times the average speed, halfway
    // through. A joint moving 1.2 rad with a limit of 0.3 rad/s therefore needs at least 1.2 * 1.5
    // / 0.3 = 6 s. The slowest joint sets the duration for all of them, and a longer requested
    // duration is kept.
    duration = std::max(duration, std::abs(target[i] - start[i]) * 1.5 / limit[i]);
  }
  // A very small velocity limit can push the division above to infinity.
  if (!finite_value(duration)) { throw std::runtime_error(texts::kHomeDurationNotFinite); }

  // Both flags are saved before revoke_commands() and written back once the new recovery is set
  // up, so that revoking other commands does not take away the readiness this motion needs.
  const bool was_ready = robot_ready;
  const bool was_movable = robot_movable;
  revoke_commands();
  // The last command starts out as the measured start, so the first tick's clamp spans exactly the
  // way from start to target.
  home_trajectory = dorvo_home_recovery::Trajectory{start, target, start};
  home_elapsed_s = 0.0;
  home_settle_s = 0.0;
  home_duration_s = duration;
  const int64_t steady = steady_now_ns();
  // Ids strictly increase even if the clock reading is not ahead of the last id: after id 100, a
  // reading of 90 gives 101. An owner of an earlier recovery thus cannot address the new one with
  // its old id.
  home_id = std::max(home_id + 1, static_cast<uint64_t>(steady));
  home_state = "running";
  home_message = texts::kHomeAccepted;
  home_owner = client;
  home_lease_expiry_ns = steady + kOwnerLeaseNs;
  robot_ready = was_ready;
  robot_movable = was_movable;
  RCLCPP_INFO(
    get_logger(), texts::kHomeStarted, static_cast<unsigned long long>(home_id), duration);
}

// Advances a running recovery by one control period and submits the next setpoint. It returns
// false only when no recovery was running on entry; a tick that cancels or completes one still
// returns true.
bool TobrinRobotNode::run_dorvo_home_recovery()
{
  if (!home_recovery_running()) { return false; }
  // The expiry is copied once, so the check below, the gate and the choice of reason after a
  // failed submission all use the same deadline.
  const int64_t lease = home_lease_expiry_ns;
  if (lease < steady_now_ns()) {
    // When the robot is no longer movable, that is given as the reason even though the lease has
    // run out too.
    cancel_dorvo_home_recovery(robot_movable ? texts::kHomeLeaseExpired : texts::kHomeModeLost);
    revoke_commands();
    return true;
  }
  if (!robot_movable) {
    cancel_dorvo_home_recovery(texts::kHomeModeLost);
    revoke_commands();
    return true;
  }
  // Time advances by the nominal period per tick, not by the clock, so a late tick slows the
  // motion down instead of making the setpoint jump. The cap makes the comparison with the
  // duration below exact at the end.
  home_elapsed_s = std::min(home_elapsed_s + control_period_s, home_duration_s);
  const auto & t = home_trajectory;
  std::vector<double> command = t.target;
  if (home_elapsed_s < home_duration_s) {
    const double s = home_elapsed_s / home_duration_s;
    // This blend has zero slope at both ends, so joints start and stop gently. At s = 0.25 it
    // gives 2.5 * 0.0625 = 0.15625, at s = 0.5 exactly 0.5.
    const double w = (3.0 - 2.0 * s) * s * s;
    for (std::size_t i = 0; i < command.size(); ++i) {
      const double value = t.start[i] + w * (t.target[i] - t.start[i]);
      // Keeps each setpoint between the last accepted command and the target, so rounding can
      // neither reverse a joint nor carry it past its target. The bounds are sorted with min and
      // max because the target may lie on either side, and std::clamp needs the lower one first.
      command[i] = std::clamp(
        value, std::min(t.target[i], t.last_command[i]), std::max(t.target[i], t.last_command[i]));
    }
  }
  home_command.start = dorvo_recovery_groups(t.start);
  home_command.target = dorvo_recovery_groups(t.target);
  home_command.previous = dorvo_recovery_groups(t.last_command);
  home_command.command = dorvo_recovery_groups(command);
  const uint64_t id = home_id;
  // Handed to the link along with the command. The id ties it to this recovery, so it refuses once
  // that recovery has ended or been replaced.
  const auto gate = [this, id, lease] {
    return home_recovery_running() && home_id == id && steady_now_ns() < lease;
  };
  if (!robot->HomeRecoveryPosCmd(home_command, gate)) {
    // The gate re-reads the clock, so a lease that ran out since the check
    // above refuses the submission; that is still the lease expiring.
    const bool lease_ran_out = steady_now_ns() >= lease;
    cancel_dorvo_home_recovery(
      lease_ran_out ? texts::kHomeLeaseExpired : texts::kHomeSubmissionFailed);
    revoke_commands();
    return true;
  }
  // Stored only after a successful submission, so the next clamp starts from a command that was
  // accepted.
  home_trajectory.last_command = command;
  if (home_elapsed_s >= home_duration_s) {
    const std::vector<double> measured = measured_positions();
    // Incomplete feedback counts as not arrived.
    bool arrived = measured.size() == t.target.size();
    for (std::size_t i = 0; arrived && i < measured.size(); ++i) {
      arrived = std::abs(measured[i] - t.target[i]) <= kHomeArrivedTolerance;
    }
    home_settle_s += control_period_s;
    // The recovery stays running while it settles: each further tick sends the target again, and
    // the owner must keep renewing its lease.
    if (!arrived && home_settle_s < kHomeSettleWindowS) { return true; }
    if (!arrived) {
      RCLCPP_WARN(
        get_logger(), "Home recovery %llu: a joint is still away from its target after %.1f s",
        static_cast<unsigned long long>(home_id), kHomeSettleWindowS);
    }
    // Reached on arrival and also when the settle window has run out; in the second case only the
    // warning above tells the difference.
    home_state = "completed";
    home_message = texts::kHomeCompleted;
    // Ending the motion revokes the commands but, unlike a cancellation, puts both flags back.
    const bool was_ready = robot_ready;
    const bool was_movable = robot_movable;
    revoke_commands();
    robot_ready = was_ready;
    robot_movable = was_movable;
  }
  return true;
}
