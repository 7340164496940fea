/*
 * Computes and checks synchronized motions of 14 joints, each with a trapezoidal speed profile:
 * accelerate, cruise, decelerate. The duration is that of the slowest joint, and
 * trajectory_positions slows the other joints down so that they all arrive together.
 * valid_trajectory checks the JSON against the robot profile's limits and recomputes the duration.
 * The other two functions do not check their input themselves; they throw on missing or mistyped
 * fields and rely on positive velocities and accelerations.
 */
#include "hesk/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace hesk
{
namespace
{

using json = nlohmann::json;
constexpr std::size_t kJoints = 14;
// Serves both as a distance and as a time in seconds below which a joint counts as not moving.
constexpr double kStill = 1e-9;

// The array under `key`; a non-array fails with the library's indexing error.
const json & joint_array(const json & trajectory, const char * key)
{
  const json & values = trajectory.at(key);
  if (!values.is_array()) {
    throw json::type_error::create(
      305, std::string("cannot use operator[] with a numeric argument with ") + values.type_name(),
      &values);
  }
  return values;
}

struct JointProfile
{
  double distance = 0.0;    // |target - start|
  double accel_time = 0.0;  // duration of the acceleration phase
  double cruise_time = 0.0;
  double total_time = 0.0;  // 0 for a joint that does not move
};

// Example: distance 1, velocity 1, acceleration 2 gives accel_time min(0.707, 0.5) = 0.5,
// cruise_time (1 - 0.5) / 1 = 0.5 and total_time 1.5. Velocity and acceleration must be positive,
// since both phases divide by them.
JointProfile joint_profile(double start, double target, double velocity, double acceleration)
{
  JointProfile p;
  p.distance = std::abs(target - start);
  if (p.distance <= kStill) { return p; }
  // The square root is the ramp time of a move too short to reach full velocity. For distance 0.25
  // with velocity 1 and acceleration 1 it is 0.5, less than the 1.0 needed for full speed, so
  // there is no cruise.
  p.accel_time = std::min(std::sqrt(p.distance / acceleration), velocity / acceleration);
  // In a move without cruise, rounding can leave the difference slightly below zero, hence the
  // clamp.
  p.cruise_time = std::max(
    0.0, (p.distance - acceleration * p.accel_time * p.accel_time) / (acceleration * p.accel_time));
  p.total_time = 2.0 * p.accel_time + p.cruise_time;
  return p;
}

struct Joint
{
  double start, target, velocity, acceleration;
};

Joint joint(const json & trajectory, std::size_t i)
{
  return Joint{
    joint_array(trajectory, "start").at(i).get<double>(),
    joint_array(trajectory, "target").at(i).get<double>(),
    joint_array(trajectory, "velocity").at(i).get<double>(),
    joint_array(trajectory, "acceleration").at(i).get<double>()};
}

// The exact count matters as much as the values: later code indexes these arrays up to kJoints.
bool finite_numbers(const json & values, std::size_t count)
{
  if (!values.is_array() || values.size() != count) { return false; }
  return std::all_of(values.begin(), values.end(), [](const json & v) {
    return v.is_number() && std::isfinite(v.get<double>());
  });
}

}  // namespace

// Returns 0 when no joint moves.
double trajectory_duration(const json & trajectory)
{
  double longest = 0.0;
  for (std::size_t i = 0; i < kJoints; ++i) {
    const Joint j = joint(trajectory, i);
    longest =
      std::max(longest, joint_profile(j.start, j.target, j.velocity, j.acceleration).total_time);
  }
  return longest;
}

// Gives the start positions for t at or below 0 and the targets from the stated duration on. It
// scales by the stated duration_sec, which valid_trajectory holds to the computed one.
std::array<double, 14> trajectory_positions(const json & trajectory, double t)
{
  const double duration = trajectory.at("duration_sec").get<double>();
  std::array<double, 14> positions{};
  for (std::size_t i = 0; i < kJoints; ++i) {
    const Joint j = joint(trajectory, i);
    const JointProfile p = joint_profile(j.start, j.target, j.velocity, j.acceleration);
    // Such a joint is reported at its target for every t. Leaving here also avoids dividing by a
    // zero duration or a zero peak speed below.
    if (p.distance <= kStill || p.total_time <= kStill || duration <= kStill) {
      positions[i] = j.target;
      continue;
    }
    // Every joint's own profile is stretched to end at `duration`.
    const double tau = p.total_time * t / duration;
    const double a = j.acceleration;
    const double ramp = p.accel_time;
    const double ramp_distance = a * ramp * ramp / 2.0;
    const double peak_speed = a * ramp;
    const double cruise = std::max(0.0, (p.distance - 2.0 * ramp_distance) / peak_speed);
    double covered = 0.0;
    // With the profile of distance 1, velocity 1, acceleration 2 stretched from 1.5 s to 3 s, t =
    // 1.5 gives tau 0.75. That lies in the cruise phase: 0.25 * 1 + 0.25 = 0.5, half the way.
    if (tau <= 0.0) {
      covered = 0.0;
    } else if (tau < ramp) {
      covered = a * tau * tau / 2.0;
    } else if (tau < ramp + cruise) {
      covered = (tau - ramp) * peak_speed + ramp_distance;
    } else if (tau < 2.0 * ramp + cruise) {
      const double u = tau - ramp - cruise;
      // Distance covered up to the end of the cruise, plus u at peak speed, less what braking
      // takes off. At u = ramp = 0.5 in the same example this is 0.5 + 0.75 - 0.25 = 1, the full
      // distance.
      covered = peak_speed * u + (cruise * peak_speed + ramp_distance) - a * u * u / 2.0;
    } else {
      covered = p.distance;
    }
    // The profile works on the unsigned distance, so the direction is put back here.
    positions[i] = j.target >= j.start ? j.start + covered : j.start - covered;
  }
  return positions;
}

// Missing keys and wrong types throw inside and end up as false, so a caller needs no handler of
// its own.
bool valid_trajectory(const json & trajectory, const json & profile)
{
  try {
    if (!trajectory.is_object() || trajectory.value("type", json()) != "zun1172_sync") {
      return false;
    }
    const json & family = profile.at("robot_family");
    const json & dof = profile.at("active_dof");
    if (
      !family.is_string() || family.get_ref<const std::string &>() != "zun" || !dof.is_number() ||
      dof.get<double>() != 14.0) {
      return false;
    }
    for (const char * key : {"start", "target", "velocity", "acceleration"}) {
      // This has to pass before joint() reads the arrays and before the duration is computed from
      // them.
      if (!finite_numbers(trajectory.at(key), kJoints)) { return false; }
    }
    const json & planner = profile.at("planner");
    const json & limits = planner.at("limits");
    const json & max_velocity = planner.at("velocity");
    const json & max_acceleration = planner.at("acceleration");
    for (std::size_t i = 0; i < kJoints; ++i) {
      const json & pair = limits.at(i);
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) {
        return false;
      }
      const double lower = pair[0].get<double>();
      const double upper = pair[1].get<double>();
      const Joint j = joint(trajectory, i);
      for (const double position : {j.start, j.target}) {
        // Written as a negated range test so that a NaN bound is rejected too.
        if (!(lower <= position && position <= upper)) { return false; }
      }
      const json & v_limit = max_velocity.at(i);
      const json & a_limit = max_acceleration.at(i);
      if (!v_limit.is_number() || !a_limit.is_number()) { return false; }
      // Strictly positive values keep the divisions in joint_profile defined when the duration is
      // computed below.
      if (!(j.velocity > 0.0 && j.velocity <= v_limit.get<double>())) { return false; }
      if (!(j.acceleration > 0.0 && j.acceleration <= a_limit.get<double>())) { return false; }
    }
    const double computed = trajectory_duration(trajectory);
    const json & stated_json = trajectory.at("duration_sec");
    if (!std::isfinite(computed) || computed > kMaxTrajectorySeconds || !stated_json.is_number()) {
      return false;
    }
    const double stated = stated_json.get<double>();
    // The stated duration drives the time scaling in trajectory_positions, so a differing value
    // would make the motion faster or slower than the one checked here.
    return std::isfinite(stated) && std::abs(computed - stated) <= 1e-10;
  } catch (...) {
    return false;
  }
}

}  // namespace hesk
