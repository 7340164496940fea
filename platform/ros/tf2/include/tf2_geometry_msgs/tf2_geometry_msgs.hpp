// Conversions between geometry_msgs and the transform library's math types,
// and tf2::doTransform for points, vectors, quaternions, poses, transforms,
// polygons and wrenches (plain and stamped).  A stamped result takes the transform's
// header: its target frame and its stamp.
#pragma once

#include <string>
#include <utility>

#include "geometry_msgs/msg/point.hpp"
#include "geometry_msgs/msg/point32.hpp"
#include "geometry_msgs/msg/point_stamped.hpp"
#include "geometry_msgs/msg/polygon.hpp"
#include "geometry_msgs/msg/polygon_stamped.hpp"
#include "geometry_msgs/msg/pose.hpp"
#include "geometry_msgs/msg/pose_stamped.hpp"
#include "geometry_msgs/msg/quaternion.hpp"
#include "geometry_msgs/msg/quaternion_stamped.hpp"
#include "geometry_msgs/msg/transform.hpp"
#include "geometry_msgs/msg/transform_stamped.hpp"
#include "geometry_msgs/msg/vector3.hpp"
#include "geometry_msgs/msg/vector3_stamped.hpp"
#include "geometry_msgs/msg/wrench.hpp"
#include "geometry_msgs/msg/wrench_stamped.hpp"
#include "tf2/LinearMath/Quaternion.h"
#include "tf2/LinearMath/Transform.h"
#include "tf2/LinearMath/Vector3.h"
#include "tf2/convert.h"

namespace tf2
{

// ---- message <-> math types

inline geometry_msgs::msg::Vector3 toMsg(const tf2::Vector3 & in)
{
  geometry_msgs::msg::Vector3 out;
  out.x = in.getX();
  out.y = in.getY();
  out.z = in.getZ();
  return out;
}

inline void fromMsg(const geometry_msgs::msg::Vector3 & in, tf2::Vector3 & out)
{
  out = tf2::Vector3(in.x, in.y, in.z);
}

// The output is a parameter because the one-argument toMsg for tf2::Vector3 already returns a
// Vector3 message, and C++ cannot overload on return type alone. When tf2::convert targets a
// Point, its by-value branch therefore fails to match and the two-argument branch is taken.
inline geometry_msgs::msg::Point & toMsg(const tf2::Vector3 & in, geometry_msgs::msg::Point & out)
{
  out.x = in.getX();
  out.y = in.getY();
  out.z = in.getZ();
  return out;
}

inline void fromMsg(const geometry_msgs::msg::Point & in, tf2::Vector3 & out)
{
  out = tf2::Vector3(in.x, in.y, in.z);
}

inline geometry_msgs::msg::Quaternion toMsg(const tf2::Quaternion & in)
{
  geometry_msgs::msg::Quaternion out;
  out.w = in.getW();
  out.x = in.getX();
  out.y = in.getY();
  out.z = in.getZ();
  return out;
}

inline void fromMsg(const geometry_msgs::msg::Quaternion & in, tf2::Quaternion & out)
{
  // The math type takes w last; another order would still compile but give a different rotation.
  out = tf2::Quaternion(in.x, in.y, in.z, in.w);
}

inline geometry_msgs::msg::Transform toMsg(const tf2::Transform & in)
{
  geometry_msgs::msg::Transform out;
  out.translation = toMsg(in.getOrigin());
  // The transform holds its rotation as a matrix, so the quaternion is computed here. After a
  // round trip q may come back as -q, which is the same rotation.
  out.rotation = toMsg(in.getRotation());
  return out;
}

// Sets both origin and rotation, so nothing of the old out remains; the doTransform bodies below
// rely on this when they pass a freshly declared tf2::Transform. The quaternion must not be zero,
// since that describes no rotation.
inline void fromMsg(const geometry_msgs::msg::Transform & in, tf2::Transform & out)
{
  tf2::Vector3 v;
  fromMsg(in.translation, v);
  out.setOrigin(v);
  tf2::Quaternion q;
  fromMsg(in.rotation, q);
  out.setRotation(q);
}

inline geometry_msgs::msg::Pose & toMsg(const tf2::Transform & in, geometry_msgs::msg::Pose & out)
{
  toMsg(in.getOrigin(), out.position);
  out.orientation = toMsg(in.getRotation());
  return out;
}

// Reads a pose as the transform from the posed body's own axes into the frame the pose is given
// in, so that doTransform can move it by composition.
inline void fromMsg(const geometry_msgs::msg::Pose & in, tf2::Transform & out)
{
  out.setOrigin(tf2::Vector3(in.position.x, in.position.y, in.position.z));
  out.setRotation(
    tf2::Quaternion(in.orientation.x, in.orientation.y, in.orientation.z, in.orientation.w));
}

// ---- doTransform

// Vectors are directions: rotated, not translated.
template <>
inline void doTransform(
  const geometry_msgs::msg::Vector3 & t_in, geometry_msgs::msg::Vector3 & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  tf2::Transform t;
  fromMsg(transform.transform, t);
  tf2::Vector3 v;
  fromMsg(t_in, v);
  // With a 90 degree turn about z and translation (1, 2, 3), the vector (1, 0, 0) becomes (0, 1,
  // 0). The input is already copied into v, so t_out may be the same object as t_in.
  t_out = toMsg(t.getBasis() * v);
}

template <>
inline void doTransform(
  const geometry_msgs::msg::Vector3Stamped & t_in, geometry_msgs::msg::Vector3Stamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  // The input's frame is not compared with the transform's child frame, so the caller has to
  // supply a matching transform; BufferInterface::transform looks one up by the input's own frame
  // and stamp. The plain specialisation called here must stay declared above this use.
  doTransform(t_in.vector, t_out.vector, transform);
  t_out.header.stamp = transform.header.stamp;
  t_out.header.frame_id = transform.header.frame_id;
}

template <>
inline void doTransform(
  const geometry_msgs::msg::Point & t_in, geometry_msgs::msg::Point & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  tf2::Transform t;
  fromMsg(transform.transform, t);
  tf2::Vector3 v;
  fromMsg(t_in, v);
  // Rotates first, then adds the translation: with a 90 degree turn about z and translation (1, 2,
  // 3), the point (1, 0, 0) turns to (0, 1, 0) and ends at (1, 3, 3).
  toMsg(t * v, t_out);
}

template <>
inline void doTransform(
  const geometry_msgs::msg::PointStamped & t_in, geometry_msgs::msg::PointStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.point, t_out.point, transform);
  t_out.header.stamp = transform.header.stamp;
  t_out.header.frame_id = transform.header.frame_id;
}

template <>
inline void doTransform(
  const geometry_msgs::msg::Quaternion & t_in, geometry_msgs::msg::Quaternion & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  tf2::Quaternion t;
  tf2::Quaternion q;
  fromMsg(transform.transform.rotation, t);
  fromMsg(t_in, q);
  // The transform stands on the left because it acts after q; swapping the factors gives a
  // different rotation in general. Two 90 degree turns about z, each (0, 0, 0.7071, 0.7071) in x,
  // y, z, w order, give (0, 0, 1, 0), a half turn.
  t_out = toMsg(t * q);
}

template <>
inline void doTransform(
  const geometry_msgs::msg::QuaternionStamped & t_in, geometry_msgs::msg::QuaternionStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.quaternion, t_out.quaternion, transform);
  t_out.header.stamp = transform.header.stamp;
  t_out.header.frame_id = transform.header.frame_id;
}

// Position R p + t, orientation of the rotation product R Q.
template <>
inline void doTransform(
  const geometry_msgs::msg::Pose & t_in, geometry_msgs::msg::Pose & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  tf2::Transform pose;
  fromMsg(t_in, pose);
  tf2::Transform t;
  fromMsg(transform.transform, t);
  toMsg(t * pose, t_out);
}

template <>
inline void doTransform(
  const geometry_msgs::msg::PoseStamped & t_in, geometry_msgs::msg::PoseStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.pose, t_out.pose, transform);
  t_out.header.stamp = transform.header.stamp;
  t_out.header.frame_id = transform.header.frame_id;
}

// Chains `transform` after `t_in`.
template <>
inline void doTransform(
  const geometry_msgs::msg::Transform & t_in, geometry_msgs::msg::Transform & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  tf2::Transform in;
  fromMsg(t_in, in);
  tf2::Transform t;
  fromMsg(transform.transform, t);
  t_out = toMsg(t * in);
}

template <>
inline void doTransform(
  const geometry_msgs::msg::Point32 & t_in, geometry_msgs::msg::Point32 & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  tf2::Transform t;
  fromMsg(transform.transform, t);
  // The result is narrowed to float only when stored. Float spacing near 500000 is 0.03125, so
  // 500000.01 is stored as 500000, which matters for coordinates far from the origin.
  const tf2::Vector3 v = t * tf2::Vector3(t_in.x, t_in.y, t_in.z);
  t_out.x = static_cast<float>(v.x());
  t_out.y = static_cast<float>(v.y());
  t_out.z = static_cast<float>(v.z());
}

template <>
inline void doTransform(
  const geometry_msgs::msg::Polygon & t_in, geometry_msgs::msg::Polygon & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  // Built aside and moved in at the end, so t_out keeps its old points until every new one is
  // ready. Point order and count are kept, and an empty polygon gives an empty one.
  geometry_msgs::msg::Polygon out;
  out.points.resize(t_in.points.size());
  for (size_t i = 0; i < t_in.points.size(); i++) {
    doTransform(t_in.points[i], out.points[i], transform);
  }
  t_out = std::move(out);
}

template <>
inline void doTransform(
  const geometry_msgs::msg::PolygonStamped & t_in, geometry_msgs::msg::PolygonStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.polygon, t_out.polygon, transform);
  t_out.header.stamp = transform.header.stamp;
  t_out.header.frame_id = transform.header.frame_id;
}

// Force and torque are both rotated; the torque gets no lever-arm term from
// the translation (as tf2_geometry_msgs does).
template <>
inline void doTransform(
  const geometry_msgs::msg::Wrench & t_in, geometry_msgs::msg::Wrench & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.force, t_out.force, transform);
  // With no rotation and a translation of (1, 0, 0), a force of (0, 0, 10) and zero torque come
  // out unchanged; a lever-arm term would have added a torque of (0, -10, 0).
  doTransform(t_in.torque, t_out.torque, transform);
}

template <>
inline void doTransform(
  const geometry_msgs::msg::WrenchStamped & t_in, geometry_msgs::msg::WrenchStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  doTransform(t_in.wrench, t_out.wrench, transform);
  t_out.header.stamp = transform.header.stamp;
  t_out.header.frame_id = transform.header.frame_id;
}

// Chains `transform` after `t_in`; the child frame stays t_in's.
template <>
inline void doTransform(
  const geometry_msgs::msg::TransformStamped & t_in, geometry_msgs::msg::TransformStamped & t_out,
  const geometry_msgs::msg::TransformStamped & transform)
{
  tf2::Transform in;
  fromMsg(t_in.transform, in);
  tf2::Transform t;
  fromMsg(transform.transform, t);
  // The right factor acts first. If t_in takes base to odom and transform takes odom to map, the
  // product takes base to map, so the result has frame map and child base. It is complete before
  // t_out is written, so t_out may be t_in itself.
  const tf2::Transform out = t * in;
  const std::string child = t_in.child_frame_id;
  t_out.transform = toMsg(out);
  t_out.header.stamp = transform.header.stamp;
  t_out.header.frame_id = transform.header.frame_id;
  t_out.child_frame_id = child;
}

}  // namespace tf2
