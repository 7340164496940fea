/*
 * Adds a clock, waiting and logging to the transform store in BufferCore. Lookups and tests first
 * check the clock for a jump, which may empty the buffer. A zero timeout then goes straight to the
 * core, while any other polls it until the transform is there, the time is up, the clock falls far
 * back or rclcpp shuts down. Waiting needs a dedicated thread to be declared, since the waiting
 * thread does not fill the buffer itself. Lookups wait through canTransform, ignore its answer and
 * let the core return the transform or throw.
 */
#include "tf2_ros/buffer.h"

#include <sstream>
#include <thread>

#include "rclcpp/logging.hpp"
#include "rclcpp/utilities.hpp"

namespace tf2_ros
{

namespace
{

void appendTimeoutInfo(
  std::string * errstr, const rclcpp::Time & start_time, const rclcpp::Time & current_time,
  const rclcpp::Duration & timeout)
{
  // Appends to the core's reason instead of replacing it; with a null errstr there is nothing to
  // do.
  if (errstr) {
    std::ostringstream ss;
    ss << ". canTransform returned after " << (current_time - start_time).seconds()
       << " timeout was " << timeout.seconds() << ".";
    *errstr += ss.str();
  }
}

}  // namespace

Buffer::Buffer(
  rclcpp::Clock::SharedPtr clock, tf2::Duration cache_time, rclcpp::Node::SharedPtr node)
: BufferCore(cache_time),
  clock_(std::move(clock)),
  logger_(node ? node->get_logger() : rclcpp::get_logger("tf2_buffer"))
{
  // Tests the member, because the parameter has already been moved from.
  if (!clock_) { throw std::invalid_argument("tf2_ros::Buffer needs a clock"); }
  const rclcpp::Logger logger = logger_;
  // The sink holds its own copy of the logger: it is stored in the base class, which is destroyed
  // after this class's members.
  setLogSink([logger](bool is_error, const std::string & text) {
    if (is_error) {
      RCLCPP_ERROR(logger, "%s", text.c_str());
    } else {
      RCLCPP_WARN(logger, "%s", text.c_str());
    }
  });
}

Buffer::~Buffer() = default;

void Buffer::checkTimeJump() const
{
  if (clock_->get_clock_type() != RCL_ROS_TIME) { return; }
  bool source_changed = false;
  bool went_back = false;
  {
    // Read under the lock: two threads reading the clock in one order and
    // recording it in the other would look like a jump back.
    std::lock_guard<std::mutex> lock(jump_mutex_);
    const bool active = clock_->ros_time_is_active();
    const int64_t now = clock_->now().nanoseconds();
    if (jump_seen_) {
      // The first call has no earlier reading to compare with and only records one.
      source_changed = active != jump_ros_active_;
      // Readings from two sources are not comparable, so a switch rules out this test. With ROS
      // time active, 10 s read after 12 s is a jump back.
      went_back = !source_changed && active && now < jump_last_ns_;
    }
    jump_seen_ = true;
    jump_ros_active_ = active;
    jump_last_ns_ = now;
  }
  // Clearing waits until jump_mutex_ is released, so the core's lock is not taken inside it.
  if (source_changed) {
    RCLCPP_WARN(getLogger(), "Detected time source change. Clearing TF buffer.");
    const_cast<Buffer *>(this)->clear();
  } else if (went_back) {
    RCLCPP_WARN(getLogger(), "Detected jump back in time. Clearing TF buffer.");
    const_cast<Buffer *>(this)->clear();
  }
}

bool Buffer::checkAndErrorDedicatedThreadPresent(std::string * errstr) const
{
  if (isUsingDedicatedThread()) { return true; }
  if (errstr) { *errstr = threading_error; }
  RCLCPP_ERROR(getLogger(), "%s", threading_error);
  return false;
}

geometry_msgs::msg::TransformStamped Buffer::lookupTransform(
  const std::string & target_frame, const std::string & source_frame, const tf2::TimePoint & time,
  const tf2::Duration timeout) const
{
  checkTimeJump();
  if (timeout != tf2::Duration::zero()) {
    std::string error;  // the core's exception below carries the reason
    // The answer is ignored: after a failed wait the core still tries once and throws the
    // exception that fits.
    canTransform(target_frame, source_frame, time, timeout, &error);
  }
  return tf2::BufferCore::lookupTransform(target_frame, source_frame, time);
}

geometry_msgs::msg::TransformStamped Buffer::lookupTransform(
  const std::string & target_frame, const tf2::TimePoint & target_time,
  const std::string & source_frame, const tf2::TimePoint & source_time,
  const std::string & fixed_frame, const tf2::Duration timeout) const
{
  checkTimeJump();
  if (timeout != tf2::Duration::zero()) {
    std::string error;
    canTransform(
      target_frame, target_time, source_frame, source_time, fixed_frame, timeout, &error);
  }
  return tf2::BufferCore::lookupTransform(
    target_frame, target_time, source_frame, source_time, fixed_frame);
}

bool Buffer::canTransform(
  const std::string & target_frame, const std::string & source_frame, const tf2::TimePoint & time,
  const tf2::Duration timeout, std::string * errstr) const
{
  checkTimeJump();
  if (timeout == tf2::Duration::zero()) {
    return tf2::BufferCore::canTransform(target_frame, source_frame, time, errstr);
  }
  if (!checkAndErrorDedicatedThreadPresent(errstr)) { return false; }
  // A negative timeout gets here too; the loop then ends at once and the final test decides.
  const rclcpp::Duration rclcpp_timeout(timeout);
  const rclcpp::Time start_time = clock_->now();
  // Polls the clock; a clock far behind the start (a looping bag) ends it.
  while (clock_->now() < start_time + rclcpp_timeout &&
         !tf2::BufferCore::canTransform(target_frame, source_frame, time) &&
         clock_->now() + rclcpp::Duration(3, 0) >= start_time && rclcpp::ok()) {
    // The pause is in wall time but the deadline is in clock_ time, so a halted simulated clock
    // does not use up the timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // The polls pass no error string because the core may append to it; this last test fills it once
  // and also catches a transform that came after the last poll.
  const bool retval = tf2::BufferCore::canTransform(target_frame, source_frame, time, errstr);
  if (!retval) { appendTimeoutInfo(errstr, start_time, clock_->now(), rclcpp_timeout); }
  return retval;
}

bool Buffer::canTransform(
  const std::string & target_frame, const tf2::TimePoint & target_time,
  const std::string & source_frame, const tf2::TimePoint & source_time,
  const std::string & fixed_frame, const tf2::Duration timeout, std::string * errstr) const
{
  checkTimeJump();
  if (timeout == tf2::Duration::zero()) {
    return tf2::BufferCore::canTransform(
      target_frame, target_time, source_frame, source_time, fixed_frame, errstr);
  }
  if (!checkAndErrorDedicatedThreadPresent(errstr)) { return false; }
  const rclcpp::Duration rclcpp_timeout(timeout);
  const rclcpp::Time start_time = clock_->now();
  // With a start of 100 s and a timeout of 2 s, polling runs until 102 s; a clock set back to 98 s
  // keeps waiting, one at 96 s ends it.
  while (clock_->now() < start_time + rclcpp_timeout &&
         !tf2::BufferCore::canTransform(
           target_frame, target_time, source_frame, source_time, fixed_frame) &&
         clock_->now() + rclcpp::Duration(3, 0) >= start_time && rclcpp::ok()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  const bool retval = tf2::BufferCore::canTransform(
    target_frame, target_time, source_frame, source_time, fixed_frame, errstr);
  if (!retval) { appendTimeoutInfo(errstr, start_time, clock_->now(), rclcpp_timeout); }
  return retval;
}

}  // namespace tf2_ros
