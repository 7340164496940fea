// Conversions between ROS time and the transform library's time, and the
// interface of a transform buffer that can wait for data.
#pragma once

#include <chrono>
#include <string>

#include "builtin_interfaces/msg/duration.hpp"
#include "builtin_interfaces/msg/time.hpp"
#include "geometry_msgs/msg/transform_stamped.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/time.hpp"
#include "tf2/convert.h"
#include "tf2/time.h"

namespace tf2_ros
{

// Negative times keep a non-negative nanosec part: half a second before the epoch is sec -1 with
// nanosec 500000000, and the sum restores it.
inline tf2::TimePoint fromMsg(const builtin_interfaces::msg::Time & time_msg)
{
  return tf2::timeFromMsg(time_msg);
}

inline builtin_interfaces::msg::Time toMsg(const tf2::TimePoint & t)
{
  return tf2::timeToMsg(t);
}

inline tf2::Duration fromMsg(const builtin_interfaces::msg::Duration & duration_msg)
{
  return std::chrono::seconds(duration_msg.sec) + std::chrono::nanoseconds(duration_msg.nanosec);
}

inline builtin_interfaces::msg::Duration toMsg(const tf2::Duration & t)
{
  // Relies on rclcpp::Duration converting implicitly to the message type.
  return rclcpp::Duration(t);
}

// Only the nanosecond count survives; the clock type is dropped. A zero time becomes
// tf2::TimePointZero, which lookups read as the latest common time.
inline tf2::TimePoint fromRclcpp(const rclcpp::Time & time)
{
  return tf2::TimePoint(std::chrono::nanoseconds(time.nanoseconds()));
}

inline rclcpp::Time toRclcpp(const tf2::TimePoint & time)
{
  // No clock type is passed, so the result carries the constructor's default and not the clock the
  // value came from.
  return rclcpp::Time(
    std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

inline tf2::Duration fromRclcpp(const rclcpp::Duration & duration)
{
  return tf2::Duration(std::chrono::nanoseconds(duration.nanoseconds()));
}

inline rclcpp::Duration toRclcpp(const tf2::Duration & duration)
{
  return rclcpp::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
}

// Implementers supply the lookups and availability checks; the transform templates, which cannot
// be virtual, are built on lookupTransform alone.
class BufferInterface
{
public:
  virtual ~BufferInterface() = default;

  // The timeout has no default here, so calls through this interface must name one, even when it
  // is zero.
  virtual geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const std::string & source_frame, const tf2::TimePoint & time,
    const tf2::Duration timeout) const = 0;

  virtual geometry_msgs::msg::TransformStamped lookupTransform(
    const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & source_frame, const tf2::TimePoint & source_time,
    const std::string & fixed_frame, const tf2::Duration timeout) const = 0;

  virtual bool canTransform(
    const std::string & target_frame, const std::string & source_frame, const tf2::TimePoint & time,
    const tf2::Duration timeout, std::string * errstr = nullptr) const = 0;

  virtual bool canTransform(
    const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & source_frame, const tf2::TimePoint & source_time,
    const std::string & fixed_frame, const tf2::Duration timeout,
    std::string * errstr = nullptr) const = 0;

  // Looks up the transform from the data's frame at its stamp and applies it.
  template <class T>
  T & transform(
    const T & in, T & out, const std::string & target_frame,
    tf2::Duration timeout = tf2::durationFromSec(0.0)) const
  {
    // The lookup finishes before doTransform starts, so if it throws, out is untouched. T needs a
    // header with stamp and frame_id, which rules out plain messages such as Point. A zero stamp
    // asks for the latest transform.
    tf2::doTransform(
      in, out, lookupTransform(target_frame, tf2::getFrameId(in), tf2::getTimestamp(in), timeout));
    return out;
  }

  template <class T>
  T transform(
    const T & in, const std::string & target_frame,
    tf2::Duration timeout = tf2::durationFromSec(0.0)) const
  {
    // T must be default-constructible; the inner call returns a reference to this local, which is
    // copied into the returned value.
    T out;
    return transform(in, out, target_frame, timeout);
  }

  // Through `fixed_frame`: the data at its stamp into the fixed frame, then
  // from there into `target_frame` at `target_time`.
  template <class T>
  T & transform(
    const T & in, T & out, const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & fixed_frame, tf2::Duration timeout = tf2::durationFromSec(0.0)) const
  {
    // Use this when the frames move between the two times. A point seen from a robot at 10 s can
    // be expressed in the robot's frame at 12 s through a fixed map frame: robot to map at 10 s,
    // then map to robot at 12 s.
    tf2::doTransform(
      in, out,
      lookupTransform(
        target_frame, target_time, tf2::getFrameId(in), tf2::getTimestamp(in), fixed_frame,
        timeout));
    return out;
  }

  template <class T>
  T transform(
    const T & in, const std::string & target_frame, const tf2::TimePoint & target_time,
    const std::string & fixed_frame, tf2::Duration timeout = tf2::durationFromSec(0.0)) const
  {
    // A TimePoint as the third argument selects this form over the one that takes an output
    // object.
    T out;
    return transform(in, out, target_frame, target_time, fixed_frame, timeout);
  }
};

}  // namespace tf2_ros
