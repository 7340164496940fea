// The transform tree: per-frame link caches and lookups between any two
// frames through their common ancestor, at a time or at the latest common
// time.  Thread safe; no ROS dependency beyond the message types.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "tf2/LinearMath/Transform.h"
#include "tf2/exceptions.h"
#include "tf2/time.h"
#include "tf2/time_cache.h"

namespace tf2
{

constexpr Duration BUFFER_CORE_DEFAULT_CACHE_TIME = std::chrono::seconds(10);

class BufferCore
{
public:
  static constexpr uint32_t MAX_GRAPH_DEPTH = 1000UL;

  // Receives the warnings about refused data ("TF_OLD_DATA ...") and such;
  // the default writes them to the standard error stream.
  using LogSink = std::function<void(bool is_error, const std::string & text)>;

  explicit BufferCore(Duration cache_time = BUFFER_CORE_DEFAULT_CACHE_TIME);
  virtual ~BufferCore();
  BufferCore(const BufferCore &) = delete;
  BufferCore & operator=(const BufferCore &) = delete;

  // Drops all stored data; frame names stay known.
  void clear();

  // Adds one link (parent header.frame_id, child child_frame_id).  Refuses
  // and reports self links, empty names, NaN values, quaternions that are
  // not unit length, data older than the cache keeps and repeated stamps.
  bool setTransform(
    const geometry_msgs::msg::TransformStamped & transform, const std::string & authority,
    bool is_static = false);

  // The transform taking data in source_frame into target_frame at `time`
  // (TimePointZero: the latest time for which the whole chain is known).
  // Throws LookupException, ConnectivityException, ExtrapolationException,
  // InvalidArgumentException.
  geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const std::string & source_frame,
    const TimePoint & time) const;

  // Through a frame fixed in time: source at source_time into fixed_frame,
  // then fixed_frame into target at target_time.
  geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const TimePoint & target_time,
    const std::string & source_frame, const TimePoint & source_time,
    const std::string & fixed_frame) const;

  bool canTransform(
    const std::string & target_frame, const std::string & source_frame, const TimePoint & time,
    std::string * error_msg = nullptr) const;
  bool canTransform(
    const std::string & target_frame, const TimePoint & target_time,
    const std::string & source_frame, const TimePoint & source_time,
    const std::string & fixed_frame, std::string * error_msg = nullptr) const;

  std::string allFramesAsYAML(TimePoint current_time) const;
  std::string allFramesAsYAML() const;
  std::string allFramesAsString() const;
  std::vector<std::string> getAllFrameNames() const;
  bool _frameExists(const std::string & frame_id_str) const;
  bool _getParent(const std::string & frame_id, TimePoint time, std::string & parent) const;

  Duration getCacheLength() const { return cache_time_; }
  void setUsingDedicatedThread(bool value) { using_dedicated_thread_ = value; }
  bool isUsingDedicatedThread() const { return using_dedicated_thread_; }
  void setLogSink(LogSink sink);

protected:
  void log(bool is_error, const std::string & text) const;

private:
  struct Chain;
  enum class WalkResult
  {
    ok,
    lookup_error,
    connectivity_error,
    extrapolation_error
  };

  CompactFrameID lookupFrameNumber(const std::string & frameid_str) const;
  CompactFrameID lookupOrInsertFrameNumber(const std::string & frameid_str);
  const std::string & lookupFrameString(CompactFrameID frame_id_num) const;
  TimeCacheInterfacePtr getFrame(CompactFrameID c_frame_id) const;
  CompactFrameID validateFrameId(
    const char * function_name_arg, const std::string & frame_id) const;
  bool warnFrameId(const char * function_name_arg, const std::string & frame_id) const;

  WalkResult getLatestCommonTime(
    CompactFrameID target_id, CompactFrameID source_id, TimePoint & time,
    std::string * error_string) const;
  WalkResult walk(
    CompactFrameID target_id, CompactFrameID source_id, TimePoint time, Quaternion & rotation,
    Vector3 & translation, std::string * error_string) const;
  void lookupTransformImpl(
    const std::string & target_frame, const std::string & source_frame, const TimePoint & time,
    Quaternion & rotation, Vector3 & translation, TimePoint & time_out) const;
  bool canTransformNoLock(
    CompactFrameID target_id, CompactFrameID source_id, const TimePoint & time,
    std::string * error_msg) const;
  std::string allFramesAsStringNoLock() const;
  static void throwFor(WalkResult result, const std::string & text);

  Duration cache_time_;
  mutable std::mutex frame_mutex_;
  std::vector<TimeCacheInterfacePtr> frames_;  // by frame number; [0] unused
  std::unordered_map<std::string, CompactFrameID> frameIDs_;
  std::vector<std::string> frameIDs_reverse_;
  std::unordered_map<CompactFrameID, std::string> frame_authority_;
  bool using_dedicated_thread_ = false;
  mutable std::mutex log_mutex_;
  LogSink log_sink_;
};

}  // namespace tf2
