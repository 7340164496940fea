// Generic conversions between messages and the library's own types; the
// message-specific overloads and doTransform specialisations live in
// tf2_geometry_msgs.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "builtin_interfaces/msg/time.hpp"
#include "geometry_msgs/msg/transform_stamped.hpp"
#include "tf2/time.h"

namespace tf2
{

// Applies `transform` to `data_in`; the result carries the transform's
// target frame and stamp.  Specialised per message type.
template <class T>
void doTransform(
  const T & data_in, T & data_out, const geometry_msgs::msg::TransformStamped & transform);

inline TimePoint timeFromMsg(const builtin_interfaces::msg::Time & stamp)
{
  return TimePoint(std::chrono::seconds(stamp.sec) + std::chrono::nanoseconds(stamp.nanosec));
}

inline builtin_interfaces::msg::Time timeToMsg(const TimePoint & t)
{
  builtin_interfaces::msg::Time stamp;
  const auto ns = t.time_since_epoch().count();
  auto sec = ns / 1000000000LL;
  auto rem = ns % 1000000000LL;
  if (rem < 0) {
    rem += 1000000000LL;
    --sec;
  }
  stamp.sec = static_cast<int32_t>(sec);
  stamp.nanosec = static_cast<uint32_t>(rem);
  return stamp;
}

// Stamp and frame of any stamped message.
template <class T>
TimePoint getTimestamp(const T & t)
{
  return timeFromMsg(t.header.stamp);
}

template <class T>
std::string getFrameId(const T & t)
{
  return t.header.frame_id;
}

namespace detail
{
template <class A, class B, class = void>
struct has_from_msg : std::false_type
{};
template <class A, class B>
struct has_from_msg<
  A, B, std::void_t<decltype(fromMsg(std::declval<const A &>(), std::declval<B &>()))>>
: std::true_type
{};

template <class A, class B, class = void>
struct has_to_msg_into : std::false_type
{};
template <class A, class B>
struct has_to_msg_into<
  A, B, std::void_t<decltype(toMsg(std::declval<const A &>(), std::declval<B &>()))>>
: std::true_type
{};

template <class A, class B, class = void>
struct has_to_msg_value : std::false_type
{};
template <class A, class B>
struct has_to_msg_value<
  A, B,
  std::enable_if_t<std::is_same_v<std::decay_t<decltype(toMsg(std::declval<const A &>()))>, B>>>
: std::true_type
{};
}  // namespace detail

// Converts between a message and the library's type (either way) through the
// toMsg/fromMsg overloads of the type's header (tf2_geometry_msgs for
// geometry_msgs), found when the call is made; a copy for the same type.
template <class A, class B>
void convert(const A & a, B & b)
{
  if constexpr (std::is_same_v<A, B>) {
    if (&a != &b) { b = a; }
  } else if constexpr (detail::has_from_msg<A, B>::value) {
    fromMsg(a, b);
  } else if constexpr (detail::has_to_msg_value<A, B>::value) {
    b = toMsg(a);
  } else if constexpr (detail::has_to_msg_into<A, B>::value) {
    toMsg(a, b);
  } else {
    fromMsg(toMsg(a), b);
  }
}

}  // namespace tf2
