// A rotation quaternion (x, y, z, w) with Hamilton products and slerp.
#pragma once

#include <cmath>

#include "tf2/LinearMath/Vector3.h"

namespace tf2
{

// Holds a rotation as four numbers and builds it from an axis and angle or from Euler angles, then
// composes, compares and interpolates such rotations. The Hamilton product a * b applies b first
// and a second, and the free functions mostly forward to the members. Lengths are not maintained:
// the setters store what they get, and normalize() is a separate step. Inversion, axis extraction,
// slerp and vector rotation expect unit length.
class Quaternion
{
public:
  // Zero-initialised like the original; use getIdentity() for a rotation.
  Quaternion() = default;
  Quaternion(tf2Scalar x, tf2Scalar y, tf2Scalar z, tf2Scalar w) : q_{x, y, z, w} {}
  Quaternion(const Vector3 & axis, tf2Scalar angle) { setRotation(axis, angle); }

  static const Quaternion & getIdentity()
  {
    static const Quaternion identity(0.0, 0.0, 0.0, 1.0);
    return identity;
  }

  tf2Scalar x() const { return q_[0]; }
  tf2Scalar y() const { return q_[1]; }
  tf2Scalar z() const { return q_[2]; }
  tf2Scalar w() const { return q_[3]; }
  tf2Scalar getX() const { return q_[0]; }
  tf2Scalar getY() const { return q_[1]; }
  tf2Scalar getZ() const { return q_[2]; }
  tf2Scalar getW() const { return q_[3]; }
  void setX(tf2Scalar v) { q_[0] = v; }
  void setY(tf2Scalar v) { q_[1] = v; }
  void setZ(tf2Scalar v) { q_[2] = v; }
  void setW(tf2Scalar v) { q_[3] = v; }
  void setValue(tf2Scalar x, tf2Scalar y, tf2Scalar z, tf2Scalar w)
  {
    q_[0] = x;
    q_[1] = y;
    q_[2] = z;
    q_[3] = w;
  }

  // The axis may have any nonzero length, since s divides it out. Axis (0, 0, 2) with angle pi
  // gives s = 0.5 and the quaternion (0, 0, 1, 0) up to rounding.
  void setRotation(const Vector3 & axis, tf2Scalar angle)
  {
    const tf2Scalar d = axis.length();
    const tf2Scalar s = std::sin(angle * 0.5) / d;
    setValue(axis.x() * s, axis.y() * s, axis.z() * s, std::cos(angle * 0.5));
  }
  // Fixed-axis roll (X), pitch (Y), yaw (Z): R = Rz(yaw) Ry(pitch) Rx(roll).
  void setRPY(tf2Scalar roll, tf2Scalar pitch, tf2Scalar yaw)
  {
    // Quaternions carry half angles, because a rotation applies the quaternion on both sides of
    // the vector. With only yaw = pi / 2, the result is (0, 0, 0.7071, 0.7071).
    const tf2Scalar hr = roll * 0.5, hp = pitch * 0.5, hy = yaw * 0.5;
    const tf2Scalar cr = std::cos(hr), sr = std::sin(hr);
    const tf2Scalar cp = std::cos(hp), sp = std::sin(hp);
    const tf2Scalar cy = std::cos(hy), sy = std::sin(hy);
    setValue(
      sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
      cr * cp * cy + sr * sp * sy);
  }

  // Euler angles in the library's own convention: yaw about Y, pitch about
  // X, roll about Z (R = Ry(yaw) Rx(pitch) Rz(roll)); setRPY is the usual
  // fixed-axis form.
  void setEuler(tf2Scalar yaw, tf2Scalar pitch, tf2Scalar roll)
  {
    // Same half-angle expansion as setRPY, multiplied out for the order Y, X, Z. The argument
    // order differs too: yaw comes first here.
    const tf2Scalar hy = yaw * 0.5, hp = pitch * 0.5, hr = roll * 0.5;
    const tf2Scalar cy = std::cos(hy), sy = std::sin(hy);
    const tf2Scalar cp = std::cos(hp), sp = std::sin(hp);
    const tf2Scalar cr = std::cos(hr), sr = std::sin(hr);
    setValue(
      cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy, sr * cp * cy - cr * sp * sy,
      cr * cp * cy + sr * sp * sy);
  }

  // All four components are computed before setValue() stores any, so q may be *this. The product
  // is not commutative.
  Quaternion & operator*=(const Quaternion & q)
  {
    setValue(
      q_[3] * q.x() + q_[0] * q.w() + q_[1] * q.z() - q_[2] * q.y(),
      q_[3] * q.y() + q_[1] * q.w() + q_[2] * q.x() - q_[0] * q.z(),
      q_[3] * q.z() + q_[2] * q.w() + q_[0] * q.y() - q_[1] * q.x(),
      q_[3] * q.w() - q_[0] * q.x() - q_[1] * q.y() - q_[2] * q.z());
    return *this;
  }
  Quaternion & operator*=(tf2Scalar s)
  {
    for (auto & c : q_) { c *= s; }
    return *this;
  }
  Quaternion & operator/=(tf2Scalar s) { return *this *= (1.0 / s); }

  tf2Scalar dot(const Quaternion & q) const
  {
    return q_[0] * q.x() + q_[1] * q.y() + q_[2] * q.z() + q_[3] * q.w();
  }
  tf2Scalar length2() const { return dot(*this); }
  tf2Scalar length() const { return std::sqrt(length2()); }
  // Needs a nonzero length; it changes this object, while normalized() works on a copy.
  Quaternion & normalize() { return *this /= length(); }
  Quaternion normalized() const
  {
    Quaternion r(*this);
    return r.normalize();
  }
  // This is the conjugate, which undoes the rotation only for a unit quaternion; for other lengths
  // the product with the original is length2(), not 1.
  Quaternion inverse() const { return Quaternion(-q_[0], -q_[1], -q_[2], q_[3]); }
  // Rotation angle in [0, 2 pi].
  tf2Scalar getAngle() const { return 2.0 * std::acos(std::fmax(-1.0, std::fmin(1.0, q_[3]))); }
  // HALF the angle between the two quaternions as 4-vectors, in [0, pi]
  // (not the shortest path: q and -q give pi).
  tf2Scalar angle(const Quaternion & q) const
  {
    // Dividing by both lengths admits non-unit inputs, as long as neither is zero. The clamp below
    // stops rounding from pushing acos out of its domain. Identity against 90 degrees about Z has
    // a dot product of 0.7071 and gives pi / 4.
    const tf2Scalar s = std::sqrt(length2() * q.length2());
    return std::acos(std::fmax(-1.0, std::fmin(1.0, dot(q) / s)));
  }
  // Angle of the shortest rotation between the two orientations, in [0, pi].
  tf2Scalar angleShortestPath(const Quaternion & q) const
  {
    const tf2Scalar s = std::sqrt(length2() * q.length2());
    // The absolute value treats q and -q as the same orientation, so that pair gives 0. Identity
    // against 90 degrees about Z gives 2 * acos(0.7071), which is pi / 2.
    const tf2Scalar c = std::fabs(dot(q)) / s;
    return 2.0 * std::acos(std::fmin(1.0, c));
  }
  Vector3 getAxis() const
  {
    // For unit length this is the squared sine of the half angle, and also the squared length of
    // (x, y, z).
    const tf2Scalar s2 = 1.0 - q_[3] * q_[3];
    // Near a zero rotation the axis is undefined, so X is returned instead of dividing by almost
    // nothing.
    if (s2 < 10.0 * 2.2204460492503131e-16) { return Vector3(1.0, 0.0, 0.0); }
    const tf2Scalar s = 1.0 / std::sqrt(s2);
    return Vector3(q_[0] * s, q_[1] * s, q_[2] * s);
  }
  // Spherical interpolation along the shorter arc; t = 0 gives *this.
  Quaternion slerp(const Quaternion & q, tf2Scalar t) const
  {
    tf2Scalar d = dot(q);
    Quaternion target = q;
    // q and -q are the same rotation; flipping the sign picks the nearer one. At t = 1 the result
    // may therefore be -q.
    if (d < 0.0) {
      target = Quaternion(-q.x(), -q.y(), -q.z(), -q.w());
      d = -d;
    }
    if (d > 0.9999995) {  // nearly equal: a normalised blend is exact enough
      Quaternion r(
        q_[0] + (target.x() - q_[0]) * t, q_[1] + (target.y() - q_[1]) * t,
        q_[2] + (target.z() - q_[2]) * t, q_[3] + (target.w() - q_[3]) * t);
      return r.normalize();
    }
    // The blend above has taken the cases where sin(theta) nears zero. From identity to 90 degrees
    // about Z at t = 0.5, theta is pi / 4 and both weights are 0.5412, giving z = 0.3827 and w =
    // 0.9239: 45 degrees.
    const tf2Scalar theta = std::acos(d);
    const tf2Scalar inv = 1.0 / std::sin(theta);
    const tf2Scalar s0 = std::sin((1.0 - t) * theta) * inv;
    const tf2Scalar s1 = std::sin(t * theta) * inv;
    return Quaternion(
      q_[0] * s0 + target.x() * s1, q_[1] * s0 + target.y() * s1, q_[2] * s0 + target.z() * s1,
      q_[3] * s0 + target.w() * s1);
  }
  // Exact comparison of components: q and -q differ here although they rotate alike.
  bool operator==(const Quaternion & o) const
  {
    return q_[0] == o.q_[0] && q_[1] == o.q_[1] && q_[2] == o.q_[2] && q_[3] == o.q_[3];
  }
  bool operator!=(const Quaternion & o) const { return !(*this == o); }

private:
  tf2Scalar q_[4] = {0.0, 0.0, 0.0, 0.0};
};

inline Quaternion operator*(Quaternion a, const Quaternion & b)
{
  return a *= b;
}
// Negates all four components and so keeps the rotation, unlike inverse().
inline Quaternion operator-(const Quaternion & q)
{
  return Quaternion(-q.x(), -q.y(), -q.z(), -q.w());
}
inline Quaternion operator*(Quaternion q, tf2Scalar s)
{
  return q *= s;
}
inline Quaternion operator+(const Quaternion & a, const Quaternion & b)
{
  return Quaternion(a.x() + b.x(), a.y() + b.y(), a.z() + b.z(), a.w() + b.w());
}
// Hamilton product with w taken as a quaternion whose scalar part is 0. This is half of a
// rotation, not the rotated vector; quatRotate() completes it.
inline Quaternion operator*(const Quaternion & q, const Vector3 & w)
{
  return Quaternion(
    q.w() * w.x() + q.y() * w.z() - q.z() * w.y(), q.w() * w.y() + q.z() * w.x() - q.x() * w.z(),
    q.w() * w.z() + q.x() * w.y() - q.y() * w.x(), -q.x() * w.x() - q.y() * w.y() - q.z() * w.z());
}
inline tf2Scalar dot(const Quaternion & a, const Quaternion & b)
{
  return a.dot(b);
}
inline Quaternion inverse(const Quaternion & q)
{
  return q.inverse();
}
inline Quaternion slerp(const Quaternion & a, const Quaternion & b, tf2Scalar t)
{
  return a.slerp(b, t);
}
inline tf2Scalar angle(const Quaternion & a, const Quaternion & b)
{
  return a.angle(b);
}
inline tf2Scalar angleShortestPath(const Quaternion & a, const Quaternion & b)
{
  return a.angleShortestPath(b);
}

// v rotated by the unit quaternion q.
inline Vector3 quatRotate(const Quaternion & q, const Vector3 & v)
{
  // With q at 90 degrees about Z and v = (1, 0, 0), r is first (0.7071, 0.7071, 0, 0), and the
  // conjugate turns it into (0, 1, 0, 0).
  Quaternion r = q * v;
  r *= q.inverse();
  return Vector3(r.x(), r.y(), r.z());
}

}  // namespace tf2
