// Per-frame storage of the link to its parent: a time-ordered cache for
// dynamic links, a single value valid at every time for static ones.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "tf2/LinearMath/Quaternion.h"
#include "tf2/LinearMath/Vector3.h"
#include "tf2/time.h"

namespace tf2
{

using CompactFrameID = uint32_t;
using P_TimeAndFrameID = std::pair<TimePoint, CompactFrameID>;

// The transform from child_frame_id_ into its parent frame_id_ at stamp_.
struct TransformStorage
{
  TransformStorage() = default;
  TransformStorage(
    const TimePoint & stamp, const Quaternion & q, const Vector3 & t, CompactFrameID frame_id,
    CompactFrameID child_frame_id)
  : rotation_(q),
    translation_(t),
    stamp_(stamp),
    frame_id_(frame_id),
    child_frame_id_(child_frame_id)
  {}

  Quaternion rotation_ = Quaternion::getIdentity();
  Vector3 translation_;
  TimePoint stamp_ = TimePointZero;
  CompactFrameID frame_id_ = 0;
  CompactFrameID child_frame_id_ = 0;
};

class TimeCacheInterface
{
public:
  virtual ~TimeCacheInterface() = default;
  // The link at `time` (TimePointZero: the latest); false with a reason
  // in *error_str when the time lies outside the data held.
  virtual bool getData(
    TimePoint time, TransformStorage & data_out, std::string * error_str = nullptr) = 0;
  // False when the data was refused (older than the cache keeps, or a
  // repeated stamp).
  virtual bool insertData(const TransformStorage & new_data, std::string * error_str = nullptr) = 0;
  virtual void clearList() = 0;
  // Parent at `time`, 0 when unknown there.
  virtual CompactFrameID getParent(TimePoint time, std::string * error_str) = 0;
  // Latest stamp and its parent; parent 0 when empty.  Static links report
  // TimePointZero, which lookups read as "any time".
  virtual P_TimeAndFrameID getLatestTimeAndParent() = 0;
  virtual unsigned int getListLength() = 0;
  virtual TimePoint getLatestTimestamp() = 0;
  virtual TimePoint getOldestTimestamp() = 0;
};

using TimeCacheInterfacePtr = std::shared_ptr<TimeCacheInterface>;

constexpr Duration TIMECACHE_DEFAULT_MAX_STORAGE_TIME = std::chrono::seconds(10);

class TimeCache : public TimeCacheInterface
{
public:
  explicit TimeCache(Duration max_storage_time = TIMECACHE_DEFAULT_MAX_STORAGE_TIME);

  bool getData(
    TimePoint time, TransformStorage & data_out, std::string * error_str = nullptr) override;
  bool insertData(const TransformStorage & new_data, std::string * error_str = nullptr) override;
  void clearList() override;
  CompactFrameID getParent(TimePoint time, std::string * error_str) override;
  P_TimeAndFrameID getLatestTimeAndParent() override;
  unsigned int getListLength() override;
  TimePoint getLatestTimestamp() override;
  TimePoint getOldestTimestamp() override;

private:
  // 0: none usable, 1: *one exact, 2: *one and *two bracket the time.
  uint8_t findClosest(
    const TransformStorage *& one, const TransformStorage *& two, TimePoint target_time,
    std::string * error_str);
  void pruneList();

  std::deque<TransformStorage> storage_;  // oldest first
  Duration max_storage_time_;
};

class StaticCache : public TimeCacheInterface
{
public:
  bool getData(
    TimePoint time, TransformStorage & data_out, std::string * error_str = nullptr) override;
  bool insertData(const TransformStorage & new_data, std::string * error_str = nullptr) override;
  void clearList() override;
  CompactFrameID getParent(TimePoint time, std::string * error_str) override;
  P_TimeAndFrameID getLatestTimeAndParent() override;
  unsigned int getListLength() override;
  TimePoint getLatestTimestamp() override;
  TimePoint getOldestTimestamp() override;

private:
  TransformStorage storage_;
  bool has_data_ = false;
};

}  // namespace tf2
