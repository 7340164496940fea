// A 3-vector with the operations that transform chains need.
#pragma once

#include <cmath>

#include "tf2/LinearMath/Scalar.h"

namespace tf2
{

// Keeps three components and supplies the arithmetic on which the matrix, quaternion and transform
// types build. Compound operators change the object in place and return it; the free operators
// take a copy and apply the compound form to it. Lengths, distances and normalising all derive
// from the dot product.
class Vector3
{
public:
  Vector3() = default;
  Vector3(tf2Scalar x, tf2Scalar y, tf2Scalar z) : v_{x, y, z} {}

  tf2Scalar x() const { return v_[0]; }
  tf2Scalar y() const { return v_[1]; }
  tf2Scalar z() const { return v_[2]; }
  tf2Scalar getX() const { return v_[0]; }
  tf2Scalar getY() const { return v_[1]; }
  tf2Scalar getZ() const { return v_[2]; }
  void setX(tf2Scalar x) { v_[0] = x; }
  void setY(tf2Scalar y) { v_[1] = y; }
  void setZ(tf2Scalar z) { v_[2] = z; }
  void setValue(tf2Scalar x, tf2Scalar y, tf2Scalar z)
  {
    v_[0] = x;
    v_[1] = y;
    v_[2] = z;
  }
  void setZero() { setValue(0, 0, 0); }
  // The index is not checked and must be 0, 1 or 2.
  tf2Scalar & operator[](int i) { return v_[i]; }
  const tf2Scalar & operator[](int i) const { return v_[i]; }

  Vector3 & operator+=(const Vector3 & o)
  {
    v_[0] += o.v_[0];
    v_[1] += o.v_[1];
    v_[2] += o.v_[2];
    return *this;
  }
  Vector3 & operator-=(const Vector3 & o)
  {
    v_[0] -= o.v_[0];
    v_[1] -= o.v_[1];
    v_[2] -= o.v_[2];
    return *this;
  }
  Vector3 & operator*=(tf2Scalar s)
  {
    v_[0] *= s;
    v_[1] *= s;
    v_[2] *= s;
    return *this;
  }
  // Multiplies by one reciprocal, so the last digit can differ from dividing each component. A
  // zero s yields infinities or NaN, not an error.
  Vector3 & operator/=(tf2Scalar s) { return *this *= (1.0 / s); }

  tf2Scalar dot(const Vector3 & o) const
  {
    return v_[0] * o.v_[0] + v_[1] * o.v_[1] + v_[2] * o.v_[2];
  }
  // Right-handed: X cross Y gives Z, and swapping the operands flips the sign.
  Vector3 cross(const Vector3 & o) const
  {
    return Vector3(
      v_[1] * o.v_[2] - v_[2] * o.v_[1], v_[2] * o.v_[0] - v_[0] * o.v_[2],
      v_[0] * o.v_[1] - v_[1] * o.v_[0]);
  }
  // Avoids the square root, which suits comparisons of lengths.
  tf2Scalar length2() const { return dot(*this); }
  tf2Scalar length() const { return std::sqrt(length2()); }
  tf2Scalar distance(const Vector3 & o) const;
  // The vector must not be zero, since 0 times the infinite reciprocal is NaN.
  Vector3 & normalize() { return *this /= length(); }
  Vector3 normalized() const
  {
    Vector3 r(*this);
    return r.normalize();
  }
  // Linear blend: this = a + (b - a) * rt.
  void setInterpolate3(const Vector3 & a, const Vector3 & b, tf2Scalar rt)
  {
    // Weighting both ends returns finite a exactly at rt = 0 and finite b at rt = 1. rt is not
    // clamped, so values outside that range extrapolate. Between 0 and 8, rt = 0.25 gives 2.
    const tf2Scalar s = 1.0 - rt;
    setValue(s * a.v_[0] + rt * b.v_[0], s * a.v_[1] + rt * b.v_[1], s * a.v_[2] + rt * b.v_[2]);
  }
  // Exact comparison without tolerance; a NaN component makes a vector unequal even to itself.
  bool operator==(const Vector3 & o) const
  {
    return v_[0] == o.v_[0] && v_[1] == o.v_[1] && v_[2] == o.v_[2];
  }
  bool operator!=(const Vector3 & o) const { return !(*this == o); }

private:
  tf2Scalar v_[3] = {0.0, 0.0, 0.0};
};

inline Vector3 operator+(Vector3 a, const Vector3 & b)
{
  return a += b;
}
inline Vector3 operator-(Vector3 a, const Vector3 & b)
{
  return a -= b;
}
inline Vector3 operator-(const Vector3 & a)
{
  return Vector3(-a.x(), -a.y(), -a.z());
}
inline Vector3 operator*(Vector3 a, tf2Scalar s)
{
  return a *= s;
}
inline Vector3 operator*(tf2Scalar s, Vector3 a)
{
  return a *= s;
}
inline Vector3 operator/(Vector3 a, tf2Scalar s)
{
  return a /= s;
}
inline tf2Scalar tf2Dot(const Vector3 & a, const Vector3 & b)
{
  return a.dot(b);
}
// Defined after the class because it uses the free operator-, which is declared only above this
// point.
inline tf2Scalar Vector3::distance(const Vector3 & o) const
{
  return (o - *this).length();
}

}  // namespace tf2
