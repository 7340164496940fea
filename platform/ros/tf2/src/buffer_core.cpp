/*
 * Stores timestamped links between frames and composes them into transforms between connected
 * frames. setTransform checks a link, numbers both frames and puts the data into the child's
 * cache, which leads to the parent. Lookups turn names into numbers, settle time zero to the
 * latest common time and follow both chains up to a shared frame; canTransform uses the same walk
 * and drops the result. frame_mutex_ guards the tables and caches and is not recursive, so the
 * inner helpers take no lock and rely on their caller to hold it.
 */
#include "tf2/buffer_core.h"

#include "tf2/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace tf2
{

namespace
{

// Allowed deviation of |q|^2 from 1 before a link is refused.
constexpr double QUATERNION_NORMALIZATION_TOLERANCE = 10e-3;

bool startsWithSlash(const std::string & frame_id)
{
  return !frame_id.empty() && frame_id[0] == '/';
}

// Drops one slash only: "/map" becomes "map", but "//map" becomes "/map". setTransform accepts the
// slash this way, while lookups refuse it.
std::string stripSlash(const std::string & in)
{
  return startsWithSlash(in) ? in.substr(1) : in;
}

// The rotation leaves through a rotation matrix, as tf2's own lookups do:
// the quaternion's sign is the one the matrix conversion picks, not the
// accident of the composition order, so results compare component-wise.
geometry_msgs::msg::TransformStamped toMessage(
  const Transform & transform, const TimePoint & time, const std::string & target_frame,
  const std::string & source_frame)
{
  const Quaternion q = transform.getRotation();
  const Vector3 & v = transform.getOrigin();
  geometry_msgs::msg::TransformStamped out;
  out.header.stamp = timeToMsg(time);
  // The transform takes data given in source_frame into target_frame, hence the target as header
  // frame and the source as child.
  out.header.frame_id = target_frame;
  out.child_frame_id = source_frame;
  out.transform.translation.x = v.x();
  out.transform.translation.y = v.y();
  out.transform.translation.z = v.z();
  out.transform.rotation.x = q.x();
  out.transform.rotation.y = q.y();
  out.transform.rotation.z = q.z();
  out.transform.rotation.w = q.w();
  return out;
}

// The attribute lets the compiler check the arguments against the format string, which is
// parameter 1, with the values from parameter 2 on.
std::string format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char * fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The measuring pass uses up the list it reads, so it gets a copy and the writing pass keeps the
  // original.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminator, which lands on the string's own closing null. A
  // formatting error or an empty result leaves the string empty.
  if (n > 0) { std::vsnprintf(&out[0], out.size() + 1, fmt, args); }
  va_end(args);
  return out;
}

}  // namespace

BufferCore::BufferCore(Duration cache_time) : cache_time_(cache_time)
{
  // Number 0 is reserved to mean no frame, so real frames start at 1. The three tables start in
  // step here, and a frame's number is its index in both frames_ and frameIDs_reverse_.
  frameIDs_["NO_PARENT"] = 0;
  frames_.push_back(nullptr);
  frameIDs_reverse_.push_back("NO_PARENT");
}

BufferCore::~BufferCore() = default;

void BufferCore::setLogSink(LogSink sink)
{
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_sink_ = std::move(sink);
}

void BufferCore::log(bool is_error, const std::string & text) const
{
  // The sink runs with log_mutex_ held, so it must not call log or setLogSink on the same buffer.
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (log_sink_) {
    log_sink_(is_error, text);
  } else {
    std::cerr << (is_error ? "[ERROR] [tf2]: " : "[WARN] [tf2]: ") << text << std::endl;
  }
}

void BufferCore::clear()
{
  std::lock_guard<std::mutex> lock(frame_mutex_);
  // Only the caches are emptied; names, numbers and recorded authorities stay, so numbers given
  // out earlier keep their meaning.
  for (auto & cache : frames_) {
    if (cache) { cache->clearList(); }
  }
}

// Returns true only when the link was stored. The input checks need no shared tables and run
// before the lock is taken.
bool BufferCore::setTransform(
  const geometry_msgs::msg::TransformStamped & transform_in, const std::string & authority,
  bool is_static)
{
  const std::string frame_id = stripSlash(transform_in.header.frame_id);
  const std::string child_frame_id = stripSlash(transform_in.child_frame_id);
  const auto & t = transform_in.transform.translation;
  const auto & r = transform_in.transform.rotation;
  const TimePoint stamp = timeFromMsg(transform_in.header.stamp);

  // A flag instead of an early return lets every check log its own problem: a message with both
  // names empty reports equal names, a missing child and a missing parent.
  bool error_exists = false;
  if (child_frame_id == frame_id) {
    log(
      true, format(
              "TF_SELF_TRANSFORM: Ignoring transform from authority \"%s\" with frame_id "
              "and child_frame_id  \"%s\" because they are the same",
              authority.c_str(), child_frame_id.c_str()));
    error_exists = true;
  }
  if (child_frame_id.empty()) {
    log(
      true, format(
              "TF_NO_CHILD_FRAME_ID: Ignoring transform from authority \"%s\" because "
              "child_frame_id not set ",
              authority.c_str()));
    error_exists = true;
  }
  if (frame_id.empty()) {
    log(
      true, format(
              "TF_NO_FRAME_ID: Ignoring transform with child_frame_id \"%s\"  from "
              "authority \"%s\" because frame_id not set",
              child_frame_id.c_str(), authority.c_str()));
    error_exists = true;
  }
  if (
    std::isnan(t.x) || std::isnan(t.y) || std::isnan(t.z) || std::isnan(r.x) || std::isnan(r.y) ||
    std::isnan(r.z) || std::isnan(r.w)) {
    log(
      true, format(
              "TF_NAN_INPUT: Ignoring transform for child_frame_id \"%s\" from authority "
              "\"%s\" because of a nan value in the transform (%f %f %f) (%f %f %f %f)",
              child_frame_id.c_str(), authority.c_str(), t.x, t.y, t.z, r.x, r.y, r.z, r.w));
    error_exists = true;
  }
  const double norm2 = r.w * r.w + r.x * r.x + r.y * r.y + r.z * r.z;
  // Accepts a squared length between 0.99 and 1.01; an all-zero quaternion gives |0 - 1| = 1 and
  // is refused. The negated comparison also refuses NaN, for which any ordered comparison is
  // false.
  if (!(std::abs(norm2 - 1.0) < QUATERNION_NORMALIZATION_TOLERANCE)) {
    log(
      true,
      format(
        "TF_DENORMALIZED_QUATERNION: Ignoring transform for child_frame_id \"%s\" "
        "from authority \"%s\" because of an invalid quaternion in the transform (%f %f %f %f)",
        child_frame_id.c_str(), authority.c_str(), r.x, r.y, r.z, r.w));
    error_exists = true;
  }
  if (error_exists) { return false; }

  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    const CompactFrameID frame_number = lookupOrInsertFrameNumber(child_frame_id);
    TimeCacheInterfacePtr & frame = frames_[frame_number];
    // A link switches kind when it arrives as the other kind.
    const bool is_static_now = frame && dynamic_cast<StaticCache *>(frame.get()) != nullptr;
    // A change of kind puts a new cache in place of the old one, so the link's earlier data are
    // dropped with it.
    if (!frame || is_static_now != is_static) {
      if (is_static) {
        frame = std::make_shared<StaticCache>();
      } else {
        frame = std::make_shared<TimeCache>(cache_time_);
      }
    }
    const CompactFrameID parent_number = lookupOrInsertFrameNumber(frame_id);
    // Deviations within the tolerance are scaled out here; otherwise they would multiply up when a
    // lookup composes many links.
    TransformStorage storage(
      stamp, Quaternion(r.x, r.y, r.z, r.w).normalized(), Vector3(t.x, t.y, t.z), parent_number,
      frame_number);
    // The cache tells its two kinds of refusal apart by this text alone, so the word compared
    // below must match the caches' wording exactly.
    std::string reason;
    // Indexes frames_ again instead of using the reference above: registering the parent may have
    // grown the vector and moved its elements.
    if (frames_[frame_number]->insertData(storage, &reason)) {
      // Recorded only for accepted data, so a refused sender does not replace the last successful
      // one.
      frame_authority_[frame_number] = authority;
    } else if (reason == "repeated") {
      refusal = format(
        "TF_REPEATED_DATA ignoring data with redundant timestamp for frame %s "
        "(parent %s) at time %lf according to authority %s",
        child_frame_id.c_str(), frame_id.c_str(), timeToSec(stamp), authority.c_str());
    } else {
      refusal = format(
        "TF_OLD_DATA ignoring data from the past for frame %s at time %g "
        "according to authority %s\nPossible reasons are listed at "
        "http://wiki.ros.org/tf/Errors%%20explained",
        child_frame_id.c_str(), timeToSec(stamp), authority.c_str());
    }
  }
  // The refusal was only formatted under the lock and is logged here, so a slow sink does not hold
  // up lookups waiting for frame_mutex_.
  if (!refusal.empty()) {
    log(false, refusal);
    return false;
  }
  return true;
}

CompactFrameID BufferCore::lookupFrameNumber(const std::string & frameid_str) const
{
  // An unknown name and the reserved "NO_PARENT" both give 0, so callers need a single test.
  auto it = frameIDs_.find(frameid_str);
  return it == frameIDs_.end() ? 0 : it->second;
}

CompactFrameID BufferCore::lookupOrInsertFrameNumber(const std::string & frameid_str)
{
  auto it = frameIDs_.find(frameid_str);
  if (it != frameIDs_.end()) { return it->second; }
  // The size before the push is the new index. For a first link from "base" to its parent "map",
  // the child is registered first: "base" gets 1 and "map" gets 2.
  const auto id = static_cast<CompactFrameID>(frames_.size());
  // The cache stays null until the frame arrives as a child itself; a root therefore has a number
  // but no cache.
  frames_.push_back(nullptr);
  frameIDs_[frameid_str] = id;
  frameIDs_reverse_.push_back(frameid_str);
  return id;
}

const std::string & BufferCore::lookupFrameString(CompactFrameID frame_id_num) const
{
  if (frame_id_num >= frameIDs_reverse_.size()) {
    throw LookupException(
      "Reverse lookup of frame id " + std::to_string(frame_id_num) + " failed!");
  }
  return frameIDs_reverse_[frame_id_num];
}

TimeCacheInterfacePtr BufferCore::getFrame(CompactFrameID frame_id) const
{
  // Null covers an out-of-range number, number 0 and a frame that has not been a child so far; the
  // walks take it as the end of a chain.
  return frame_id < frames_.size() ? frames_[frame_id] : nullptr;
}

// The throwing check for lookups: a bad name raises InvalidArgumentException, a well-formed but
// unknown one LookupException. The result is therefore nonzero.
CompactFrameID BufferCore::validateFrameId(
  const char * function_name_arg, const std::string & frame_id) const
{
  if (frame_id.empty()) {
    throw InvalidArgumentException(
      std::string("Invalid argument passed to ") + function_name_arg +
      " in tf2 frame_ids cannot be empty");
  }
  if (startsWithSlash(frame_id)) {
    throw InvalidArgumentException(
      "Invalid argument \"" + frame_id + "\" passed to " + function_name_arg +
      " in tf2 frame_ids cannot start with a '/' like: ");
  }
  const CompactFrameID id = lookupFrameNumber(frame_id);
  if (id == 0) {
    throw LookupException(
      "\"" + frame_id + "\" passed to " + function_name_arg + " does not exist. ");
  }
  return id;
}

// The counterpart of validateFrameId for canTransform: it logs instead of throwing and returns
// true when the name is unusable. It reads no frame table, so it can run before frame_mutex_ is
// taken.
bool BufferCore::warnFrameId(const char * function_name_arg, const std::string & frame_id) const
{
  if (frame_id.empty()) {
    log(
      false, std::string("Invalid argument passed to ") + function_name_arg +
               " in tf2 frame_ids cannot be empty");
    return true;
  }
  if (startsWithSlash(frame_id)) {
    log(
      false, "Invalid argument \"" + frame_id + "\" passed to " + function_name_arg +
               " in tf2 frame_ids cannot start with a '/' like: ");
    return true;
  }
  return false;
}

// One frame's chain towards its root: frames[i] and the link data from
// frames[i] to frames[i + 1].
struct BufferCore::Chain
{
  std::vector<CompactFrameID> frames;
};

// Finds the newest time that the links between the two frames can share, by taking the smallest of
// their latest stamps: with 12 s on the source side and 10 s on the target side the result is 10
// s. Links stamped TimePointZero set no limit, and if no link sets one the result is
// TimePointZero.
BufferCore::WalkResult BufferCore::getLatestCommonTime(
  CompactFrameID target_id, CompactFrameID source_id, TimePoint & time,
  std::string * error_string) const
{
  if (source_id == target_id) {
    TimeCacheInterfacePtr cache = getFrame(source_id);
    time = cache ? cache->getLatestTimestamp() : TimePointZero;
    return WalkResult::ok;
  }
  // Source chain: (frame, latest stamp of its link to the parent).
  std::vector<std::pair<CompactFrameID, TimePoint>> source_chain;
  CompactFrameID frame = source_id;
  uint32_t depth = 0;
  // The largest value stands for no limit found so far and is turned back into TimePointZero
  // before returning.
  TimePoint common = TimePoint::max();
  while (frame != 0) {
    // The target is an ancestor of the source, so the links collected so far are the whole path.
    if (frame == target_id) {
      for (const auto & link : source_chain) {
        if (link.second != TimePointZero) { common = std::min(common, link.second); }
      }
      time = common == TimePoint::max() ? TimePointZero : common;
      return WalkResult::ok;
    }
    TimeCacheInterfacePtr cache = getFrame(frame);
    if (!cache) {
      // The root is recorded although it has no link, because the target chain may meet the source
      // chain exactly there.
      source_chain.emplace_back(frame, TimePointZero);
      break;
    }
    const P_TimeAndFrameID latest = cache->getLatestTimeAndParent();
    source_chain.emplace_back(frame, latest.first);
    if (latest.second == 0) { break; }
    frame = latest.second;
    // A loop in the parent links would keep this going forever; the step limit turns it into an
    // error.
    if (++depth > MAX_GRAPH_DEPTH) {
      if (error_string) {
        *error_string =
          "The tf tree is invalid because it contains a loop.\n" + allFramesAsStringNoLock() + "\n";
      }
      return WalkResult::lookup_error;
    }
  }
  // Target chain up to the first frame of the source chain.
  frame = target_id;
  depth = 0;
  while (true) {
    auto hit = std::find_if(source_chain.begin(), source_chain.end(), [frame](const auto & link) {
      return link.first == frame;
    });
    if (hit != source_chain.end()) {
      // Stops before the meeting frame, whose own link leads further up and is not on the path. If
      // the chain holds A at 12 s and B at 9 s and the target meets it at B, only the 12 s counts.
      for (auto it = source_chain.begin(); it != hit; ++it) {
        if (it->second != TimePointZero) { common = std::min(common, it->second); }
      }
      time = common == TimePoint::max() ? TimePointZero : common;
      return WalkResult::ok;
    }
    TimeCacheInterfacePtr cache = frame == 0 ? nullptr : getFrame(frame);
    if (!cache) { break; }
    const P_TimeAndFrameID latest = cache->getLatestTimeAndParent();
    // An empty parent number means the cache has no link to follow, so the chains cannot meet.
    if (latest.second == 0) { break; }
    // Target links are counted while climbing, since each one passed lies on the path whatever the
    // meeting frame turns out to be.
    if (latest.first != TimePointZero) { common = std::min(common, latest.first); }
    frame = latest.second;
    if (++depth > MAX_GRAPH_DEPTH) {
      if (error_string) {
        *error_string =
          "The tf tree is invalid because it contains a loop.\n" + allFramesAsStringNoLock() + "\n";
      }
      return WalkResult::lookup_error;
    }
  }
  if (error_string) {
    *error_string = "Could not find a connection between '" + lookupFrameString(target_id) +
                    "' and '" + lookupFrameString(source_id) +
                    "' because they are not part of the same tree." +
                    "Tf has two or more unconnected trees.";
  }
  return WalkResult::connectivity_error;
}

// Composes source -> common ancestor <- target at one time.  A link whose
// data does not cover the time ends its chain there; the lookup still
// succeeds when the chains meet below it.
BufferCore::WalkResult BufferCore::walk(
  CompactFrameID target_id, CompactFrameID source_id, TimePoint time, Quaternion & rotation,
  Vector3 & translation, std::string * error_string) const
{
  // Time arrives by value, so the resolved time stays inside this call; a caller that needs it
  // must resolve it first.
  if (time == TimePointZero) {
    const WalkResult r = getLatestCommonTime(target_id, source_id, time, error_string);
    if (r != WalkResult::ok) { return r; }
  }
  std::string extrapolation_error;
  bool extrapolation_might_have_occurred = false;

  // source_frames[i] with the rotation/translation taking source data into it.
  std::vector<CompactFrameID> source_frames{source_id};
  std::vector<Quaternion> source_q{Quaternion::getIdentity()};
  std::vector<Vector3> source_v{Vector3(0, 0, 0)};
  CompactFrameID frame = source_id;
  uint32_t depth = 0;
  TransformStorage st;
  while (frame != target_id) {
    TimeCacheInterfacePtr cache = getFrame(frame);
    // A frame without a cache is a root: the chain ends here without being a time problem.
    if (!cache) { break; }
    std::string e;
    if (!cache->getData(time, st, &e)) {
      // Not yet a failure, as the target chain may still meet one of the frames collected so far.
      extrapolation_might_have_occurred = true;
      extrapolation_error = e;
      break;
    }
    // The link takes child data into the parent, so it is applied on the left, after everything
    // below it.
    source_q.push_back(st.rotation_ * source_q.back());
    // Rotates first, then shifts: (1, 0, 0) under a link turned 90 degrees about z and moved by
    // (2, 0, 0) becomes (0, 1, 0) and then (2, 1, 0).
    source_v.push_back(quatRotate(st.rotation_, source_v.back()) + st.translation_);
    source_frames.push_back(st.frame_id_);
    frame = st.frame_id_;
    if (++depth > MAX_GRAPH_DEPTH) {
      if (error_string) {
        *error_string =
          "The tf tree is invalid because it contains a loop.\n" + allFramesAsStringNoLock() + "\n";
      }
      return WalkResult::lookup_error;
    }
  }
  // The target lies above the source, so the last entry is already the answer and nothing needs
  // inverting.
  if (frame == target_id) {
    rotation = source_q.back();
    translation = source_v.back();
    return WalkResult::ok;
  }

  Quaternion target_q = Quaternion::getIdentity();  // target data into `frame`
  Vector3 target_v(0, 0, 0);
  frame = target_id;
  depth = 0;
  while (true) {
    auto hit = std::find(source_frames.begin(), source_frames.end(), frame);
    if (hit != source_frames.end()) {
      // The search position selects the transform up to the meeting frame; entries beyond it
      // belong to links above it and are left out.
      const size_t i = static_cast<size_t>(hit - source_frames.begin());
      const Quaternion inv_target_q = target_q.inverse();
      // Inverts the target's path, so that it leads from the meeting frame down to the target.
      const Vector3 inv_target_v = quatRotate(inv_target_q, -target_v);
      // Goes up from the source, then down to the target. Without rotation, a source at x = 3 and
      // a target at x = 1 in the meeting frame give 3 - 1 = 2.
      translation = quatRotate(inv_target_q, source_v[i]) + inv_target_v;
      rotation = inv_target_q * source_q[i];
      return WalkResult::ok;
    }
    TimeCacheInterfacePtr cache = getFrame(frame);
    if (!cache) { break; }
    std::string e;
    if (!cache->getData(time, st, &e)) {
      // The source chain's message is kept if both chains ran out of data.
      if (!extrapolation_might_have_occurred) { extrapolation_error = e; }
      extrapolation_might_have_occurred = true;
      break;
    }
    target_q = st.rotation_ * target_q;
    target_v = quatRotate(st.rotation_, target_v) + st.translation_;
    frame = st.frame_id_;
    if (++depth > MAX_GRAPH_DEPTH) {
      if (error_string) {
        *error_string =
          "The tf tree is invalid because it contains a loop.\n" + allFramesAsStringNoLock() + "\n";
      }
      return WalkResult::lookup_error;
    }
  }

  // Tested before connectivity: a chain cut short by missing data does not prove that the frames
  // lie in different trees.
  if (extrapolation_might_have_occurred) {
    if (error_string) {
      *error_string = extrapolation_error + ", when looking up transform from frame [" +
                      lookupFrameString(source_id) + "] to frame [" + lookupFrameString(target_id) +
                      "]";
    }
    return WalkResult::extrapolation_error;
  }
  if (error_string) {
    *error_string = "Could not find a connection between '" + lookupFrameString(target_id) +
                    "' and '" + lookupFrameString(source_id) +
                    "' because they are not part of the same tree." +
                    "Tf has two or more unconnected trees.";
  }
  return WalkResult::connectivity_error;
}

// Maps each failure to its exception type and returns normally for ok, so callers can call it
// after each step without a test of their own.
void BufferCore::throwFor(WalkResult result, const std::string & text)
{
  switch (result) {
    case WalkResult::connectivity_error:
      throw ConnectivityException(text);
    case WalkResult::extrapolation_error:
      throw ExtrapolationException(text);
    case WalkResult::lookup_error:
      throw LookupException(text);
    case WalkResult::ok:
      break;
  }
}

void BufferCore::lookupTransformImpl(
  const std::string & target_frame, const std::string & source_frame, const TimePoint & time,
  Quaternion & rotation, Vector3 & translation, TimePoint & time_out) const
{
  // Held for the whole lookup, so resolving the time and walking the links see the same data.
  std::lock_guard<std::mutex> lock(frame_mutex_);
  // The identity needs no known frame.
  if (target_frame == source_frame) {
    rotation = Quaternion::getIdentity();
    translation.setZero();
    time_out = time;
    if (time == TimePointZero) {
      // An unknown name gives number 0 and a null cache, which leaves time_out at TimePointZero.
      TimeCacheInterfacePtr cache = getFrame(lookupFrameNumber(target_frame));
      if (cache) { time_out = cache->getLatestTimestamp(); }
    }
    return;
  }
  const CompactFrameID target_id =
    validateFrameId("lookupTransform argument target_frame", target_frame);
  const CompactFrameID source_id =
    validateFrameId("lookupTransform argument source_frame", source_frame);

  TimePoint resolved = time;
  std::string error_string;
  // Resolved here as well as in walk because time_out must report the time that was actually used.
  if (resolved == TimePointZero) {
    const WalkResult r = getLatestCommonTime(target_id, source_id, resolved, &error_string);
    throwFor(r, error_string);
  }
  const WalkResult r = walk(target_id, source_id, resolved, rotation, translation, &error_string);
  throwFor(r, error_string);
  time_out = resolved;
}

geometry_msgs::msg::TransformStamped BufferCore::lookupTransform(
  const std::string & target_frame, const std::string & source_frame, const TimePoint & time) const
{
  Quaternion q;
  Vector3 v;
  TimePoint time_out;
  lookupTransformImpl(target_frame, source_frame, time, q, v, time_out);
  return toMessage(Transform(q, v), time_out, target_frame, source_frame);
}

geometry_msgs::msg::TransformStamped BufferCore::lookupTransform(
  const std::string & target_frame, const TimePoint & target_time, const std::string & source_frame,
  const TimePoint & source_time, const std::string & fixed_frame) const
{
  Quaternion q1, q2;
  Vector3 v1, v2;
  TimePoint t1, t2;
  // Goes through the fixed frame: the source at source_time into it, then from it into the target
  // at target_time. Each call locks on its own, so new data may be stored between the two.
  lookupTransformImpl(fixed_frame, source_frame, source_time, q1, v1, t1);
  lookupTransformImpl(target_frame, fixed_frame, target_time, q2, v2, t2);
  // The right-hand factor acts first, so source data pass through the fixed frame into the target.
  // The stamp is that of the target half.
  return toMessage(Transform(q2, v2) * Transform(q1, v1), t2, target_frame, source_frame);
}

bool BufferCore::canTransformNoLock(
  CompactFrameID target_id, CompactFrameID source_id, const TimePoint & time,
  std::string * error_msg) const
{
  // Unknown frames fail silently here; the public method has already written its message for them.
  if (target_id == 0 || source_id == 0) { return false; }
  if (target_id == source_id) { return true; }
  Quaternion q;
  Vector3 v;
  return walk(target_id, source_id, time, q, v, error_msg) == WalkResult::ok;
}

bool BufferCore::canTransform(
  const std::string & target_frame, const std::string & source_frame, const TimePoint & time,
  std::string * error_msg) const
{
  // Equal names succeed even if unknown or empty, just as the lookup returns the identity for
  // them.
  if (target_frame == source_frame) { return true; }
  if (warnFrameId("canTransform argument target_frame", target_frame)) { return false; }
  if (warnFrameId("canTransform argument source_frame", source_frame)) { return false; }
  std::lock_guard<std::mutex> lock(frame_mutex_);
  const CompactFrameID target_id = lookupFrameNumber(target_frame);
  const CompactFrameID source_id = lookupFrameNumber(source_frame);
  if (target_id == 0 || source_id == 0) {
    if (error_msg) {
      // Both names are checked, so one message can report two missing frames. The text is
      // appended, so the caller's string should start empty.
      if (target_id == 0) {
        *error_msg += "canTransform: target_frame " + target_frame + " does not exist.";
      }
      if (source_id == 0) {
        if (target_id == 0) { *error_msg += " "; }
        *error_msg += "canTransform: source_frame " + source_frame + " does not exist.";
      }
    }
    return false;
  }
  return canTransformNoLock(target_id, source_id, time, error_msg);
}

bool BufferCore::canTransform(
  const std::string & target_frame, const TimePoint & target_time, const std::string & source_frame,
  const TimePoint & source_time, const std::string & fixed_frame, std::string * error_msg) const
{
  // Both halves must hold; if the first fails, the second is not tried and adds no message.
  return canTransform(target_frame, fixed_frame, target_time, error_msg) &&
         canTransform(fixed_frame, source_frame, source_time, error_msg);
}

// Takes no lock, because the walks call it for their loop message while frame_mutex_ is already
// held.
std::string BufferCore::allFramesAsStringNoLock() const
{
  std::ostringstream out;
  TransformStorage temp;
  for (CompactFrameID counter = 1; counter < frames_.size(); ++counter) {
    TimeCacheInterfacePtr cache = getFrame(counter);
    // Roots, which have no cache, and frames whose cache yields no data get no line of their own.
    if (!cache || !cache->getData(TimePointZero, temp)) { continue; }
    const std::string parent =
      temp.frame_id_ < frameIDs_reverse_.size() ? frameIDs_reverse_[temp.frame_id_] : "NO_PARENT";
    out << "Frame " << frameIDs_reverse_[counter] << " exists with parent " << parent << ".\n";
  }
  return out.str();
}

std::string BufferCore::allFramesAsString() const
{
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return allFramesAsStringNoLock();
}

std::string BufferCore::allFramesAsYAML(TimePoint current_time) const
{
  std::lock_guard<std::mutex> lock(frame_mutex_);
  std::ostringstream out;
  out.precision(3);
  out.setf(std::ios::fixed, std::ios::floatfield);
  // With only the reserved entry the loop below does not run, so the output is exactly "[]".
  if (frames_.size() <= 1) { out << "[]"; }
  TransformStorage temp;
  for (CompactFrameID cfid = 1; cfid < frames_.size(); ++cfid) {
    TimeCacheInterfacePtr cache = getFrame(cfid);
    if (!cache || !cache->getData(TimePointZero, temp)) { continue; }
    // Entries divided by the time they span: 11 entries over 2 s print 5.500. The floor of 0.0001
    // s avoids dividing by zero when the stamps coincide, and with at most one entry a fixed 10000
    // is printed.
    const double rate =
      cache->getListLength() > 1
        ? cache->getListLength() /
            std::max(
              durationToSec(cache->getLatestTimestamp() - cache->getOldestTimestamp()), 0.0001)
        : 10000.0;
    auto auth = frame_authority_.find(cfid);
    out << frameIDs_reverse_[cfid] << ": \n";
    out << "  parent: '" << frameIDs_reverse_[temp.frame_id_] << "'\n";
    out << "  broadcaster: '"
        << (auth == frame_authority_.end() ? "no recorded authority" : auth->second) << "'\n";
    out << "  rate: " << rate << "\n";
    out << "  most_recent_transform: " << timeToSec(cache->getLatestTimestamp()) << "\n";
    out << "  oldest_transform: " << timeToSec(cache->getOldestTimestamp()) << "\n";
    // The delay line appears only when the caller passes a time; the overload without arguments
    // passes TimePointZero and omits it.
    if (current_time != TimePointZero) {
      out << "  transform_delay: " << durationToSec(current_time - cache->getLatestTimestamp())
          << "\n";
    }
    out << "  buffer_length: "
        << durationToSec(cache->getLatestTimestamp() - cache->getOldestTimestamp()) << "\n";
  }
  return out.str();
}

std::string BufferCore::allFramesAsYAML() const
{
  return allFramesAsYAML(TimePointZero);
}

std::vector<std::string> BufferCore::getAllFrameNames() const
{
  std::lock_guard<std::mutex> lock(frame_mutex_);
  std::vector<std::string> names;
  // Starts at 1 to skip "NO_PARENT". Frames known only as parents are included, in order of
  // registration.
  for (size_t i = 1; i < frameIDs_reverse_.size(); ++i) { names.push_back(frameIDs_reverse_[i]); }
  return names;
}

bool BufferCore::_frameExists(const std::string & frame_id_str) const
{
  std::lock_guard<std::mutex> lock(frame_mutex_);
  // The name must be in the table and have a nonzero number, which keeps the reserved "NO_PARENT"
  // from counting as a frame.
  return frameIDs_.count(frame_id_str) != 0 && lookupFrameNumber(frame_id_str) != 0;
}

bool BufferCore::_getParent(
  const std::string & frame_id, TimePoint time, std::string & parent) const
{
  std::lock_guard<std::mutex> lock(frame_mutex_);
  TimeCacheInterfacePtr cache = getFrame(lookupFrameNumber(frame_id));
  if (!cache) { return false; }
  // A result of 0 means no parent at that time; the output string is then left untouched, as it is
  // for an unknown frame or a root.
  const CompactFrameID parent_id = cache->getParent(time, nullptr);
  if (parent_id == 0) { return false; }
  parent = frameIDs_reverse_[parent_id];
  return true;
}

}  // namespace tf2
