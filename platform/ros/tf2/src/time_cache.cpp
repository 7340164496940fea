/*
 * Stores the samples of one link and answers lookups at a requested time. TimeCache keeps them in
 * strictly rising stamp order: insertData finds the slot and prunes, findClosest picks zero, one
 * or two samples, and getData copies the one or blends the two. getParent goes through the same
 * choice, so both agree on the parent. StaticCache instead holds a single value that answers for
 * whatever time is asked.
 */
#include "tf2/time_cache.h"

#include <algorithm>
#include <sstream>

namespace tf2
{

namespace
{

void extrapolationSingle(TimePoint t0, TimePoint t1, std::string * error_str)
{
  if (error_str) {
    *error_str = "Lookup would require extrapolation at time " + displayTimePoint(t0) +
                 ", but only time " + displayTimePoint(t1) + " is in the buffer";
  }
}

void extrapolationFuture(TimePoint t0, TimePoint t1, std::string * error_str)
{
  if (error_str) {
    *error_str = "Lookup would require extrapolation into the future.  Requested time " +
                 displayTimePoint(t0) + " but the latest data is at time " + displayTimePoint(t1);
  }
}

void extrapolationPast(TimePoint t0, TimePoint t1, std::string * error_str)
{
  if (error_str) {
    *error_str = "Lookup would require extrapolation into the past.  Requested time " +
                 displayTimePoint(t0) + " but the earliest data is at time " + displayTimePoint(t1);
  }
}

// Translation blended linearly, rotation along the shorter arc; the parent
// of the earlier sample holds when the two samples disagree on it.
void interpolate(
  const TransformStorage & one, const TransformStorage & two, TimePoint time,
  TransformStorage & output)
{
  // Equal stamps would make the divisor below zero.
  if (two.stamp_ == one.stamp_) {
    output = two;
    return;
  }
  // Poses relative to different parents cannot be blended, so the earlier one is held, restamped,
  // until the later sample's time.
  if (one.frame_id_ != two.frame_id_) {
    output = one;
    output.stamp_ = time;
    return;
  }
  // Share of the gap already passed: samples at 10 and 12 with time 10.5 give 0.25.
  const double ratio = static_cast<double>((time - one.stamp_).count()) /
                       static_cast<double>((two.stamp_ - one.stamp_).count());
  output.translation_.setInterpolate3(one.translation_, two.translation_, ratio);
  output.rotation_ = slerp(one.rotation_, two.rotation_, ratio);
  output.stamp_ = time;
  output.frame_id_ = one.frame_id_;
  output.child_frame_id_ = one.child_frame_id_;
}

}  // namespace

TimeCache::TimeCache(Duration max_storage_time) : max_storage_time_(max_storage_time) {}

// Returns how many samples answer: 0 on failure, with the reason in error_str unless the cache is
// empty; 1 with just one set; 2 with one not later than target_time and two later than it.
uint8_t TimeCache::findClosest(
  const TransformStorage *& one, const TransformStorage *& two, TimePoint target_time,
  std::string * error_str)
{
  if (storage_.empty()) { return 0; }
  // Zero is not a real stamp here but a request for the newest sample.
  if (target_time == TimePointZero) {
    one = &storage_.back();
    return 1;
  }
  if (storage_.size() == 1) {
    if (storage_.front().stamp_ == target_time) {
      one = &storage_.front();
      return 1;
    }
    extrapolationSingle(target_time, storage_.front().stamp_, error_str);
    return 0;
  }
  const TimePoint latest = storage_.back().stamp_;
  const TimePoint earliest = storage_.front().stamp_;
  if (target_time == latest) {
    one = &storage_.back();
    return 1;
  }
  if (target_time == earliest) {
    one = &storage_.front();
    return 1;
  }
  if (target_time > latest) {
    extrapolationFuture(target_time, latest, error_str);
    return 0;
  }
  if (target_time < earliest) {
    extrapolationPast(target_time, earliest, error_str);
    return 0;
  }
  // First sample later than the target; the one before it is not later.
  auto later = std::upper_bound(
    storage_.begin(), storage_.end(), target_time,
    [](const TimePoint & t, const TransformStorage & s) { return t < s.stamp_; });
  // The checks above leave earliest < target_time < latest, so later is neither begin nor end and
  // both dereferences are valid. A target equal to an inner sample makes that sample one, with a
  // blend ratio of 0.
  two = &*later;
  one = &*(later - 1);
  return 2;
}

bool TimeCache::getData(TimePoint time, TransformStorage & data_out, std::string * error_str)
{
  const TransformStorage * one = nullptr;
  const TransformStorage * two = nullptr;
  const uint8_t found = findClosest(one, two, time, error_str);
  if (found == 0) { return false; }
  if (found == 1) {
    data_out = *one;
    return true;
  }
  interpolate(*one, *two, time, data_out);
  return true;
}

CompactFrameID TimeCache::getParent(TimePoint time, std::string * error_str)
{
  const TransformStorage * one = nullptr;
  const TransformStorage * two = nullptr;
  if (findClosest(one, two, time, error_str) == 0) { return 0; }
  // When two samples were found, the earlier one's parent counts, as in interpolate.
  return one->frame_id_;
}

bool TimeCache::insertData(const TransformStorage & new_data, std::string * error_str)
{
  // With 10 s of storage and a newest stamp of 130, data at 119 is refused and data at 120 passes
  // this check. error_str is left untouched, which tells this refusal from the repeated one.
  if (!storage_.empty() && storage_.back().stamp_ > new_data.stamp_ + max_storage_time_) {
    return false;
  }
  // Late data is slotted in by stamp, because findClosest searches by bisection and needs the
  // order.
  auto pos = std::lower_bound(
    storage_.begin(), storage_.end(), new_data.stamp_,
    [](const TransformStorage & s, const TimePoint & t) { return s.stamp_ < t; });
  // The value stored first wins; unique stamps also keep the blend's time gap above zero.
  if (pos != storage_.end() && pos->stamp_ == new_data.stamp_) {
    if (error_str) { *error_str = "repeated"; }
    return false;
  }
  storage_.insert(pos, new_data);
  pruneList();
  return true;
}

void TimeCache::clearList()
{
  storage_.clear();
}

unsigned int TimeCache::getListLength()
{
  return static_cast<unsigned int>(storage_.size());
}

P_TimeAndFrameID TimeCache::getLatestTimeAndParent()
{
  // An empty cache is reported as a default time with parent 0.
  if (storage_.empty()) { return std::make_pair(TimePoint(), 0); }
  return std::make_pair(storage_.back().stamp_, storage_.back().frame_id_);
}

TimePoint TimeCache::getLatestTimestamp()
{
  return storage_.empty() ? TimePoint() : storage_.back().stamp_;
}

TimePoint TimeCache::getOldestTimestamp()
{
  return storage_.empty() ? TimePoint() : storage_.front().stamp_;
}

// Keeps at least the newest sample and everything within the storage time
// of it.
void TimeCache::pruneList()
{
  // Needs a non-empty list; insertData calls this right after inserting.
  const TimePoint latest = storage_.back().stamp_;
  // A sample exactly max_storage_time_ old stays.
  while (storage_.size() > 1 && storage_.front().stamp_ + max_storage_time_ < latest) {
    storage_.pop_front();
  }
}

bool StaticCache::getData(TimePoint time, TransformStorage & data_out, std::string * error_str)
{
  (void)error_str;
  if (!has_data_) { return false; }
  data_out = storage_;
  // The caller gets the time it asked for, not the stamp the link was sent with.
  data_out.stamp_ = time;
  return true;
}

bool StaticCache::insertData(const TransformStorage & new_data, std::string * error_str)
{
  (void)error_str;
  // The latest call wins, whatever its stamp.
  storage_ = new_data;
  has_data_ = true;
  return true;
}

// Static links are published once; a cleared buffer keeps them.
void StaticCache::clearList() {}

CompactFrameID StaticCache::getParent(TimePoint time, std::string * error_str)
{
  (void)time;
  (void)error_str;
  return has_data_ ? storage_.frame_id_ : 0;
}

P_TimeAndFrameID StaticCache::getLatestTimeAndParent()
{
  return std::make_pair(TimePoint(), has_data_ ? storage_.frame_id_ : 0);
}

unsigned int StaticCache::getListLength()
{
  return has_data_ ? 1 : 0;
}

TimePoint StaticCache::getLatestTimestamp()
{
  return TimePoint();
}

TimePoint StaticCache::getOldestTimestamp()
{
  return TimePoint();
}

}  // namespace tf2
