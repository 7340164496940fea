// A rigid transform: rotation basis and origin; (*this)(v) = basis v + origin.
#pragma once

#include "tf2/LinearMath/Matrix3x3.h"
#include "tf2/LinearMath/Quaternion.h"
#include "tf2/LinearMath/Vector3.h"

namespace tf2
{

// Maps points by rotating them and then adding an offset, and chains or inverts such maps. In a *
// b, b is applied first, so its origin passes through a. Rotations given as quaternions are stored
// as a matrix and converted back on request. Both inverse operations use the transpose, so the
// basis must stay orthonormal, also when changed through the mutable accessors.
class Transform
{
public:
  Transform() = default;
  explicit Transform(const Quaternion & q, const Vector3 & c = Vector3(0, 0, 0))
  : basis_(q), origin_(c)
  {}
  explicit Transform(const Matrix3x3 & b, const Vector3 & c = Vector3(0, 0, 0))
  : basis_(b), origin_(c)
  {}

  static const Transform & getIdentity()
  {
    static const Transform identity(Matrix3x3::getIdentity());
    return identity;
  }
  void setIdentity() { *this = getIdentity(); }

  Vector3 operator()(const Vector3 & x) const { return basis_ * x + origin_; }
  Vector3 operator*(const Vector3 & x) const { return (*this)(x); }
  // Turns an orientation only; the origin plays no part.
  Quaternion operator*(const Quaternion & q) const { return getRotation() * q; }
  Transform operator*(const Transform & t) const
  {
    // With a basis of 90 degrees about Z and origin (1, 0, 0), a t.origin_ of (2, 0, 0) lands at
    // (1, 2, 0).
    return Transform(basis_ * t.basis_, (*this)(t.origin_));
  }
  Transform & operator*=(const Transform & t) { return *this = *this * t; }

  Matrix3x3 & getBasis() { return basis_; }
  const Matrix3x3 & getBasis() const { return basis_; }
  Vector3 & getOrigin() { return origin_; }
  const Vector3 & getOrigin() const { return origin_; }
  Quaternion getRotation() const
  {
    Quaternion q;
    basis_.getRotation(q);
    return q;
  }
  void setOrigin(const Vector3 & origin) { origin_ = origin; }
  void setBasis(const Matrix3x3 & basis) { basis_ = basis; }
  void setRotation(const Quaternion & q) { basis_.setRotation(q); }

  Transform inverse() const
  {
    const Matrix3x3 inv = basis_.transpose();
    // Solving y = R x + o for x gives R^T y + R^T (-o), hence the rotated, negated origin.
    return Transform(inv, inv * -origin_);
  }
  // inverse() * t without forming the inverse.
  Transform inverseTimes(const Transform & t) const
  {
    const Vector3 v = t.origin_ - origin_;
    const Matrix3x3 inv = basis_.transpose();
    return Transform(inv * t.basis_, inv * v);
  }

private:
  // Set explicitly because a default Matrix3x3 is all zeros.
  Matrix3x3 basis_ = Matrix3x3::getIdentity();
  Vector3 origin_;
};

}  // namespace tf2
