/*
 * Names joint groups, checks command time stamps against a clock the caller passes in, and
 * remembers which window each submitted sequence was given. The history covers one epoch and
 * revision at a time; a change in either empties it.
 */
#include "tobrin_ros2_control/command_validation.hpp"

namespace command_validation
{

const char * group_name(Group group)
{
  switch (group) {
    case Group::left_arm:
      return "left_arm";
    case Group::right_arm:
      return "right_arm";
    case Group::head:
      return "head";
    case Group::body:
      return "body";
    case Group::lift:
      return "lift";
  }
  return "unknown";
}

bool timestamp_valid(int32_t sec, uint32_t nanosec, int64_t now_ns, bool fresh)
{
  constexpr int64_t kNanosPerSecond = 1000000000LL;
  constexpr int64_t kFreshWindowNs = 100000000LL;
  if (nanosec > 999999999u || sec < 0) { return false; }
  if (sec == 0 && nanosec == 0) { return false; }
  const int64_t stamp = static_cast<int64_t>(sec) * kNanosPerSecond + static_cast<int64_t>(nanosec);
  if (now_ns < stamp) { return false; }
  // A stamp exactly 100 ms old still counts as fresh; without the fresh flag a past stamp of any
  // age passes.
  return !fresh || now_ns - stamp <= kFreshWindowNs;
}

std::optional<SubmissionWindow> SubmissionHistory::remember(
  const std::string & batch_epoch, uint64_t batch_revision, uint64_t sequence,
  SubmissionWindow window)
{
  if (batch_epoch != epoch || batch_revision != revision) {
    epoch = batch_epoch;
    revision = batch_revision;
    highest_sequence = 0;
    entries.clear();
  }
  // A repeated sequence gets the window stored the first time, not the one passed now.
  for (const auto & entry : entries) {
    if (entry.sequence == sequence) { return entry.window; }
  }
  // Sequences must rise: after 5 and 7, a late 6 gets no window, and neither does an old one
  // already dropped from the entries.
  if (highest_sequence >= sequence) { return std::nullopt; }
  highest_sequence = sequence;
  entries.push_back({sequence, window});
  if (entries.size() > kCapacity) { entries.pop_front(); }
  return window;
}

}  // namespace command_validation
