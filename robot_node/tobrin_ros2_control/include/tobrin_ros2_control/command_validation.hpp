// Pure checks shared by every joint-command admission path of the robot node,
// and the joint-group and joint-limit vocabulary it shares with the hardware
// link. No ROS, no threads, no locks, no logging.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace command_validation
{

// Joint groups in SDK object order.
enum class Group : int
{
  left_arm = 0,
  right_arm = 1,
  head = 2,
  body = 3,
  lift = 4,
};

constexpr std::size_t kGroupCount = 5;

// "left_arm", "right_arm", "head", "body", "lift"; "unknown" otherwise.
const char * group_name(Group group);

// Allowed position interval of one joint: radians, metres for the lift.
struct Limit
{
  double lower = 0.0;
  double upper = 0.0;
};

// One Limit per joint of a group, indexed by Group.
using GroupLimits = std::array<std::vector<Limit>, kGroupCount>;

// Closed steady-clock interval (ns) in which a batch may still be sent.
struct SubmissionWindow
{
  int64_t start_ns = 0;
  int64_t end_ns = 0;
};

inline bool operator==(const SubmissionWindow & a, const SubmissionWindow & b)
{
  return a.start_ns == b.start_ns && a.end_ns == b.end_ns;
}

// Replay protection for one stream of joint batches under one selection
// (epoch, revision): a sequence is admitted once, re-asking for a remembered
// sequence returns the window it was first given, older ones are refused.
class SubmissionHistory
{
public:
  static constexpr std::size_t kCapacity = 64;

  struct Entry
  {
    uint64_t sequence = 0;
    SubmissionWindow window;
  };

  std::optional<SubmissionWindow> remember(
    const std::string & epoch, uint64_t revision, uint64_t sequence, SubmissionWindow window);

  std::string epoch;
  uint64_t revision = 0;
  uint64_t highest_sequence = 0;
  std::deque<Entry> entries;  // oldest first, at most kCapacity
};

// A ROS stamp that is set, well formed and not in the future; with fresh also
// at most 100 ms old.
bool timestamp_valid(int32_t sec, uint32_t nanosec, int64_t now_ns, bool fresh);

// values[offset + i] finite and within limits[i] (bounds included) for every
// limit; refused when there are no limits or they do not fit in seven values.
template <typename Values>
bool positions_valid(const Values & values, const std::vector<Limit> & limits, std::size_t offset)
{
  if (limits.empty()) { return false; }
  const std::size_t count = limits.size();
  if (offset > 7 || count > 7 - offset || offset + count > values.size()) { return false; }
  for (std::size_t i = 0; i < count; ++i) {
    const double value = values[offset + i];
    if (!(std::abs(value) <= std::numeric_limits<double>::max())) { return false; }
    if (limits[i].lower > value || value > limits[i].upper) { return false; }
  }
  return true;
}

}  // namespace command_validation
