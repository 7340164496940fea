/*
 * Brings raw parameter values into the ranges the multiplexer relies on and builds its source
 * table. Numbers are clamped one by one, and the corrections worth a warning are appended to the
 * caller's notes. For the table, the prefixes are settled first, since their number decides how
 * many names there are and how many modes are valid.
 */
#include "source_table.hpp"

#include <algorithm>
#include <cmath>

namespace tobrin_qp_controller::joint_mux
{

// Clamped while still 64 bits wide, so a huge value cannot wrap when narrowed to int. `max` must
// not be negative.
int clamp_joint_count(std::int64_t value, int max)
{
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, max));
}

double checked_duration(double value, std::vector<SettingNote> & notes)
{
  // NaN and negative values, minus infinity included, become 0 without a note, so only plus
  // infinity reaches the next test.
  if (std::isnan(value) || value < 0.0) { return 0.0; }
  if (!std::isfinite(value)) {
    notes.push_back({"transition_duration", "is not finite; using 2.0 s"});
    return 2.0;
  }
  if (value > kMaxTransitionDuration) {
    notes.push_back({"transition_duration", "is above 60 s; using 60 s"});
    return kMaxTransitionDuration;
  }
  return value;
}

double checked_rate(
  const char * parameter, double value, double fallback, std::vector<SettingNote> & notes)
{
  if (std::isnan(value) || value < 1.0) { return 1.0; }
  // Has to come before the upper limit: plus infinity would otherwise be clamped to 1000 Hz
  // instead of taking the fallback.
  if (!std::isfinite(value)) {
    notes.push_back({parameter, "is not finite; using the default rate"});
    return fallback;
  }
  if (value > kMaxTimerRateHz) {
    notes.push_back({parameter, "is above 1000 Hz; using 1000 Hz"});
    return kMaxTimerRateHz;
  }
  return value;
}

double checked_feedback_timeout(double value, std::vector<SettingNote> & notes)
{
  // NaN takes the shortest timeout, the strict side, and not the 0.5 s default.
  if (std::isnan(value) || value < 0.01) { return 0.01; }
  if (!std::isfinite(value)) {
    notes.push_back({"feedback_timeout", "is not finite; using 0.5 s"});
    return 0.5;
  }
  if (value > kMaxFeedbackTimeout) {
    notes.push_back({"feedback_timeout", "is above 2 s; using 2 s"});
    return kMaxFeedbackTimeout;
  }
  return value;
}

std::int64_t clamp_request_history(std::int64_t value)
{
  return std::clamp<std::int64_t>(value, 1, 262144);
}

std::string normalise_prefix(const std::string & prefix)
{
  const auto first = prefix.find_first_not_of('/');
  if (first == std::string::npos) { return {}; }
  const auto last = prefix.find_last_not_of('/');
  // For "//a/b/", first is 2 and last is 4, which gives "a/b"; inner slashes stay.
  return prefix.substr(first, last - first + 1);
}

std::string make_topic(const std::string & prefix, const std::string & suffix)
{
  return prefix.empty() ? suffix : prefix + "/" + suffix;
}

void fit_source_table(std::vector<std::string> & names, std::vector<std::string> & prefixes)
{
  if (prefixes.empty()) { prefixes = MuxSettings{}.source_prefixes; }
  for (auto & prefix : prefixes) { prefix = normalise_prefix(prefix); }
  fit_source_names(names, prefixes.size());
}

void fit_source_names(std::vector<std::string> & names, std::size_t count)
{
  // The index is the name's own position: one given name and a count of 3 add "source_1" and
  // "source_2".
  while (names.size() < count) { names.push_back("source_" + std::to_string(names.size())); }
  names.resize(count);
}

std::vector<std::string> default_source_modes(
  const std::vector<std::string> & prefixes, bool arms_only)
{
  std::vector<std::string> modes;
  modes.reserve(prefixes.size());
  for (const auto & prefix : prefixes) {
    // Compares the exact text, so prefixes must already be normalised: "/control/plan" would not
    // be recognised.
    modes.push_back(prefix == kPlannerPrefix || arms_only ? kExplicitMode : kLegacyMode);
  }
  return modes;
}

bool valid_source_modes(const std::vector<std::string> & modes, std::size_t source_count)
{
  if (modes.size() != source_count) { return false; }
  return std::all_of(modes.begin(), modes.end(), [](const std::string & mode) {
    return mode == kLegacyMode || mode == kExplicitMode;
  });
}

}  // namespace tobrin_qp_controller::joint_mux
