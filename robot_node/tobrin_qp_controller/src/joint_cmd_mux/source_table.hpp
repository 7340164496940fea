// The multiplexer's settings as read from its parameters, and the source
// table built from them: names, normalised topic prefixes and input modes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tobrin_qp_controller::joint_mux
{

inline constexpr const char * kLegacyMode = "legacy";
inline constexpr const char * kExplicitMode = "explicit";
inline constexpr const char * kPlannerPrefix = "control/plan";

// Settings, after the range checks. Durations in seconds, rates in Hz.
struct MuxSettings
{
  std::vector<std::string> source_names{"teleop_ik", "model", "replay"};
  std::vector<std::string> source_prefixes{"control/teleop_ik", "control/model", "control/replay"};
  std::string output_prefix = "control";
  std::string switch_service = "control/joint_cmd_mux/select";
  std::string compat_set_input_service;  // empty: no compatibility service
  std::string compat_input_mode_topic;   // empty: no compatibility topic
  std::string latest_joint_cmd_topic = "info/joint_cmd_mux/latest_joint_cmd";
  std::string switch_seed_joint_cmd_topic = "info/joint_cmd_mux/switch_seed_joint_cmd";
  std::string joint_feedback_topic = "info/joint_feedback";
  int body_joint_count = 6;  // 0..6
  int head_joint_count = 2;  // 0..3
  bool publish_cached_on_switch = true;
  double transition_duration = 2.0;        // [0, kMaxTransitionDuration]
  double transition_rate_hz = 100.0;       // [1, kMaxTimerRateHz]
  double latest_joint_cmd_rate_hz = 50.0;  // [1, kMaxTimerRateHz]
  bool smooth_initial_output = true;
  bool smooth_on_switch = true;
  bool require_initial_feedback = true;
  bool require_robot_movable = false;
  bool robot_body_active = true;  // only with body joints
  bool robot_lift_active = false;
  std::vector<std::int64_t> robot_body_movable_modes{1, 2};
  std::vector<std::int64_t> robot_lift_movable_modes{1};
  double feedback_timeout = 0.5;                      // [0.01, kMaxFeedbackTimeout]
  std::int64_t source_action_request_history = 4096;  // [1, 262144]
  int active_source = -1;
  std::vector<std::string> source_modes;  // one per source
  int ik_source_count = 4;                // sources of the IK request multiplexer, [1, 1024]

  bool arms_only() const { return body_joint_count == 0 && head_joint_count == 0; }
  std::size_t source_count() const { return source_prefixes.size(); }
};

// Hardening limits: beyond them a timer would starve the executor, a blend
// never end or stale feedback count as fresh.
inline constexpr double kMaxTimerRateHz = 1000.0;
inline constexpr double kMaxTransitionDuration = 60.0;
inline constexpr double kMaxFeedbackTimeout = 2.0;

// A value that was changed for a reason worth a warning (the silent clamps of
// the documented ranges are not reported).
struct SettingNote
{
  std::string parameter;
  std::string text;
};

// The checked value of each number; a non-finite value falls back to the
// default and adds a note, a finite value beyond the hardening limit is
// clamped to it and adds a note.
int clamp_joint_count(std::int64_t value, int max);
double checked_duration(double value, std::vector<SettingNote> & notes);
double checked_rate(
  const char * parameter, double value, double fallback, std::vector<SettingNote> & notes);
double checked_feedback_timeout(double value, std::vector<SettingNote> & notes);
std::int64_t clamp_request_history(std::int64_t value);

// Strips leading and trailing "/".
std::string normalise_prefix(const std::string & prefix);

// The suffix alone for an empty prefix, else prefix + "/" + suffix.
std::string make_topic(const std::string & prefix, const std::string & suffix);

// Names fitted to `count` sources: "source_<i>" appended, surplus dropped.
void fit_source_names(std::vector<std::string> & names, std::size_t count);

// Empty prefix list: the default list. Prefixes normalised, names fitted to
// the number of prefixes ("source_<i>" appended, surplus dropped).
void fit_source_table(std::vector<std::string> & names, std::vector<std::string> & prefixes);

// "explicit" for the planner prefix, else "legacy" when the robot has body or
// head joints, else "explicit".
std::vector<std::string> default_source_modes(
  const std::vector<std::string> & prefixes, bool arms_only);

// Exactly one "legacy" or "explicit" per source.
bool valid_source_modes(const std::vector<std::string> & modes, std::size_t source_count);

}  // namespace tobrin_qp_controller::joint_mux
