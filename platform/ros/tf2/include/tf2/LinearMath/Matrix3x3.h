// A 3x3 rotation matrix, row-major, convertible to and from quaternions.
#pragma once

#include <cmath>

#include "tf2/LinearMath/Quaternion.h"
#include "tf2/LinearMath/Vector3.h"

namespace tf2
{

// Stores a rotation as three row vectors and converts it to and from quaternions and roll, pitch
// and yaw. Angles go in through a quaternion but are read back straight from the matrix entries.
// Products act on column vectors, so in a * b the rotation b applies first. Nothing here checks or
// restores orthonormal rows, which the conversions out of the matrix rely on.
class Matrix3x3
{
public:
  // Leaves all nine entries zero, which is not a rotation; start from getIdentity() where one is
  // needed.
  Matrix3x3() = default;
  explicit Matrix3x3(const Quaternion & q) { setRotation(q); }
  Matrix3x3(
    tf2Scalar xx, tf2Scalar xy, tf2Scalar xz, tf2Scalar yx, tf2Scalar yy, tf2Scalar yz,
    tf2Scalar zx, tf2Scalar zy, tf2Scalar zz)
  {
    setValue(xx, xy, xz, yx, yy, yz, zx, zy, zz);
  }

  static const Matrix3x3 & getIdentity()
  {
    static const Matrix3x3 identity(1, 0, 0, 0, 1, 0, 0, 0, 1);
    return identity;
  }

  void setValue(
    tf2Scalar xx, tf2Scalar xy, tf2Scalar xz, tf2Scalar yx, tf2Scalar yy, tf2Scalar yz,
    tf2Scalar zx, tf2Scalar zy, tf2Scalar zz)
  {
    el_[0].setValue(xx, xy, xz);
    el_[1].setValue(yx, yy, yz);
    el_[2].setValue(zx, zy, zz);
  }
  void setIdentity() { *this = getIdentity(); }

  Vector3 & operator[](int i) { return el_[i]; }
  const Vector3 & operator[](int i) const { return el_[i]; }
  const Vector3 & getRow(int i) const { return el_[i]; }
  Vector3 getColumn(int i) const { return Vector3(el_[0][i], el_[1][i], el_[2][i]); }

  // Scaling by 2 / length2() lets q have any nonzero length. For q = (0, 0, 1, 1), d is 2, s is 1,
  // and wz and zz are both 1, so the rows become (0, -1, 0), (1, 0, 0), (0, 0, 1): 90 degrees
  // about Z.
  void setRotation(const Quaternion & q)
  {
    const tf2Scalar d = q.length2();
    const tf2Scalar s = 2.0 / d;
    const tf2Scalar xs = q.x() * s, ys = q.y() * s, zs = q.z() * s;
    const tf2Scalar wx = q.w() * xs, wy = q.w() * ys, wz = q.w() * zs;
    const tf2Scalar xx = q.x() * xs, xy = q.x() * ys, xz = q.x() * zs;
    const tf2Scalar yy = q.y() * ys, yz = q.y() * zs, zz = q.z() * zs;
    setValue(
      1.0 - (yy + zz), xy - wz, xz + wy, xy + wz, 1.0 - (xx + zz), yz - wx, xz - wy, yz + wx,
      1.0 - (xx + yy));
  }

  // Trace method; the largest diagonal element picks the branch when the
  // trace is not positive.
  void getRotation(Quaternion & q) const
  {
    const tf2Scalar trace = el_[0].x() + el_[1].y() + el_[2].z();
    tf2Scalar temp[4];
    // For a rotation the trace is 4 w^2 - 1, so here w is beyond 0.5 in size and the divisor s is
    // above 1.
    if (trace > 0.0) {
      tf2Scalar s = std::sqrt(trace + 1.0);
      temp[3] = s * 0.5;
      s = 0.5 / s;
      temp[0] = (el_[2].y() - el_[1].z()) * s;
      temp[1] = (el_[0].z() - el_[2].x()) * s;
      temp[2] = (el_[1].x() - el_[0].y()) * s;
    } else {
      // Choosing the largest diagonal element keeps the root, and so the divisor, away from zero.
      // diag(1, -1, -1) has trace -1 and gives i = 0; s is 2 and q becomes (1, 0, 0, 0), half a
      // turn about X.
      const int i = el_[0].x() < el_[1].y() ? (el_[1].y() < el_[2].z() ? 2 : 1)
                                            : (el_[0].x() < el_[2].z() ? 2 : 0);
      const int j = (i + 1) % 3;
      const int k = (i + 2) % 3;
      tf2Scalar s = std::sqrt(el_[i][i] - el_[j][j] - el_[k][k] + 1.0);
      temp[i] = s * 0.5;
      s = 0.5 / s;
      temp[3] = (el_[k][j] - el_[j][k]) * s;
      temp[j] = (el_[j][i] + el_[i][j]) * s;
      temp[k] = (el_[k][i] + el_[i][k]) * s;
    }
    q.setValue(temp[0], temp[1], temp[2], temp[3]);
  }

  void setRPY(tf2Scalar roll, tf2Scalar pitch, tf2Scalar yaw)
  {
    Quaternion q;
    q.setRPY(roll, pitch, yaw);
    setRotation(q);
  }
  // Fixed-axis roll, pitch, yaw of this rotation (solution 1 of the two).
  void getRPY(
    tf2Scalar & roll, tf2Scalar & pitch, tf2Scalar & yaw, unsigned int solution_number = 1) const
  {
    const tf2Scalar pi = 3.14159265358979323846;
    if (std::fabs(el_[2].x()) >= 1.0) {
      yaw = 0.0;
      const tf2Scalar delta = std::atan2(el_[2].y(), el_[2].z());
      if (el_[2].x() < 0.0) {
        pitch = pi / 2.0;
        roll = delta;
      } else {
        pitch = -pi / 2.0;
        roll = delta;
      }
      return;
    }
    // Here the entry lies strictly between -1 and 1, so asin is defined.
    tf2Scalar p1 = -std::asin(el_[2].x());
    // The mirrored pitch negates the cosine, which turns roll and yaw by half a turn and yields
    // the same rotation. It is not wrapped, so it can exceed pi.
    tf2Scalar p2 = pi - p1;
    tf2Scalar r1 = std::atan2(el_[2].y() / std::cos(p1), el_[2].z() / std::cos(p1));
    tf2Scalar r2 = std::atan2(el_[2].y() / std::cos(p2), el_[2].z() / std::cos(p2));
    tf2Scalar y1 = std::atan2(el_[1].x() / std::cos(p1), el_[0].x() / std::cos(p1));
    tf2Scalar y2 = std::atan2(el_[1].x() / std::cos(p2), el_[0].x() / std::cos(p2));
    if (solution_number == 1) {
      yaw = y1;
      pitch = p1;
      roll = r1;
    } else {
      yaw = y2;
      pitch = p2;
      roll = r2;
    }
  }

  // Equals the inverse only while the rows are orthonormal.
  Matrix3x3 transpose() const
  {
    return Matrix3x3(
      el_[0].x(), el_[1].x(), el_[2].x(), el_[0].y(), el_[1].y(), el_[2].y(), el_[0].z(),
      el_[1].z(), el_[2].z());
  }
  Matrix3x3 & operator*=(const Matrix3x3 & m)
  {
    // A separate result is needed because el_ is still being read and m may be this same matrix.
    Matrix3x3 r;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        r.el_[i][j] = el_[i][0] * m.el_[0][j] + el_[i][1] * m.el_[1][j] + el_[i][2] * m.el_[2][j];
      }
    }
    return *this = r;
  }

private:
  Vector3 el_[3];
};

inline Matrix3x3 operator*(Matrix3x3 a, const Matrix3x3 & b)
{
  return a *= b;
}
inline Vector3 operator*(const Matrix3x3 & m, const Vector3 & v)
{
  return Vector3(m[0].dot(v), m[1].dot(v), m[2].dot(v));
}

}  // namespace tf2
