// The planner's building blocks that are plain functions of their inputs:
// the built-in joint profile every planner batch must follow, the planner
// limits of the robot profile, the profile's part of planner readiness, and
// the checks of a start request against the profile and the feedback.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>

#include "tobrin_qp_controller/source_session.hpp"

namespace tobrin_qp_controller::joint_mux
{

inline constexpr std::size_t kPlannerJoints = 14;
inline constexpr std::size_t kPlannerRequestIdsPerSelection = 4096;
inline constexpr std::size_t kMaxPlannerRequestIdBytes = 128;

// Built-in joint profile of one joint moving a distance u >= 0 rad:
// 0.5 rad/s^2 up and down, at most 0.2 rad/s. Duration in s, offset in rad
// at t seconds after the start.
double joint_profile_duration(double u);
double joint_profile_offset(double u, double t);
// start + sign(target - start) * offset(|target - start|, t).
double joint_profile_position(double start, double target, double t);

// 14 finite values inside the profile's "planner" "limits" (inclusive).
// A profile without "planner" or "limits" throws the JSON library's error.
bool planner_target_valid(const nlohmann::json & profile, const std::vector<double> & q);

// Every arm joint of `q` (14 values) inside the position limits that the
// installed description confirmed ("joints" and "robot_position_limits" of
// the loaded kinematics' profile). Throws the JSON library's error for a
// profile without them.
bool within_confirmed_limits(const nlohmann::json & confirmed, const std::vector<double> & q);

// The robot profile names a verified 14-joint robot of this family on the
// expected SDK, whose identity is `sdk_identity`. Never throws.
bool planner_profile_ready(const nlohmann::json & profile, const std::string & sdk_identity);

// What a start request must be checked against.
struct PlannerStartContext
{
  const nlohmann::json & profile;
  const std::string & sdk_identity;
  const std::deque<tobrin_msgs::msg::Jointfeedback> & feedback;  // oldest first
  std::int64_t now_ns = 0;
  std::int64_t switch_ns = 0;
  // The profile of the loaded kinematics; nullptr: nothing confirmed, no
  // target is valid.
  const nlohmann::json * confirmed = nullptr;
};

// The motion state of a start request that passed the identity, target,
// feedback and trajectory checks, with motion_id still 0. Throws
// std::runtime_error with the refusal code, or the JSON library's error.
nlohmann::json planner_start_state(
  const nlohmann::json & request, const SourceSession & session,
  const std::array<std::int32_t, 2> & modes, const PlannerStartContext & context);

// Adds the synchronised trajectory a start request names ("trajectory_type")
// and takes its duration. Throws std::runtime_error with the refusal code.
void attach_planner_trajectory(
  nlohmann::json & state, const nlohmann::json & request, const nlohmann::json & profile);

// The 14 positions the motion's law expects t seconds after its start.
std::array<double, kPlannerJoints> planner_expected_positions(
  const nlohmann::json & state, double t);

// Request ids of planner starts, per selection revision: a replayed id is
// refused, a new selection forgets the old ids, and at most
// kPlannerRequestIdsPerSelection are remembered (the oldest go first).
class PlannerRequestIds
{
public:
  // false: the id was already used under this selection.
  bool record(const SourceSession & selection, const std::string & id);
  std::size_t size() const { return ledger_.arrival_order.size(); }

private:
  std::string epoch_;
  std::uint64_t revision_ = 0;
  RequestLedger ledger_{kPlannerRequestIdsPerSelection, {}, {}};
};

}  // namespace tobrin_qp_controller::joint_mux
