// Rigid transform with the pinocchio spelling: SE3(R, p) maps a point x given
// in the child frame to R x + p in the parent frame, and A * B composes B
// expressed in A's frame.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <ostream>

namespace pinocchio
{

class SE3
{
public:
  using Scalar = double;
  using Matrix3 = Eigen::Matrix3d;
  using Vector3 = Eigen::Vector3d;
  using Matrix4 = Eigen::Matrix4d;
  using Matrix6 = Eigen::Matrix<double, 6, 6>;
  using Quaternion = Eigen::Quaterniond;
  using HomogeneousMatrixType = Matrix4;
  using ActionMatrixType = Matrix6;

  // Identity, so that default-built placements are meaningful.
  SE3() : rot_(Matrix3::Identity()), trans_(Vector3::Zero()) {}
  // SE3(1) is the identity, as in pinocchio.
  explicit SE3(int) : SE3() {}
  template <typename R, typename P>
  SE3(const Eigen::MatrixBase<R> & rotation, const Eigen::MatrixBase<P> & translation)
  : rot_(rotation), trans_(translation)
  {}
  template <typename P>
  SE3(const Quaternion & q, const Eigen::MatrixBase<P> & translation)
  : rot_(q.toRotationMatrix()), trans_(translation)
  {}
  explicit SE3(const Matrix4 & m) : rot_(m.topLeftCorner<3, 3>()), trans_(m.topRightCorner<3, 1>())
  {}

  static SE3 Identity() { return SE3(); }
  // A random rotation and a translation in [-1, 1]^3 (Eigen's generator).
  static SE3 Random()
  {
    const Eigen::Vector4d c = Eigen::Vector4d::Random();
    Quaternion q(c[3], c[0], c[1], c[2]);
    if (q.norm() < 1e-6) q = Quaternion::Identity();
    q.normalize();
    return SE3(q, Vector3::Random());
  }
  SE3 & setIdentity()
  {
    rot_.setIdentity();
    trans_.setZero();
    return *this;
  }
  SE3 & setRandom()
  {
    *this = Random();
    return *this;
  }

  const Matrix3 & rotation() const { return rot_; }
  Matrix3 & rotation() { return rot_; }
  template <typename R>
  void rotation(const Eigen::MatrixBase<R> & r)
  {
    rot_ = r;
  }
  const Vector3 & translation() const { return trans_; }
  Vector3 & translation() { return trans_; }
  template <typename P>
  void translation(const Eigen::MatrixBase<P> & p)
  {
    trans_ = p;
  }

  SE3 inverse() const { return SE3(rot_.transpose(), -(rot_.transpose() * trans_)); }
  SE3 operator*(const SE3 & b) const { return SE3(rot_ * b.rot_, trans_ + rot_ * b.trans_); }
  SE3 & operator*=(const SE3 & b)
  {
    trans_ += rot_ * b.trans_;
    rot_ = rot_ * b.rot_;
    return *this;
  }
  // Point of the child frame expressed in the parent frame.
  template <typename P>
  Vector3 act(const Eigen::MatrixBase<P> & p) const
  {
    return rot_ * p + trans_;
  }
  SE3 act(const SE3 & b) const { return *this * b; }
  // Point of the parent frame expressed in the child frame.
  template <typename P>
  Vector3 actInv(const Eigen::MatrixBase<P> & p) const
  {
    return rot_.transpose() * (p - trans_);
  }
  SE3 actInv(const SE3 & b) const { return inverse() * b; }

  Matrix4 toHomogeneousMatrix() const
  {
    Matrix4 m = Matrix4::Identity();
    m.topLeftCorner<3, 3>() = rot_;
    m.topRightCorner<3, 1>() = trans_;
    return m;
  }
  // Motion action matrix, linear rows first: [R, [p]x R; 0, R].
  Matrix6 toActionMatrix() const
  {
    Matrix6 m = Matrix6::Zero();
    Matrix3 px;
    px << 0, -trans_.z(), trans_.y(), trans_.z(), 0, -trans_.x(), -trans_.y(), trans_.x(), 0;
    m.topLeftCorner<3, 3>() = rot_;
    m.topRightCorner<3, 3>() = px * rot_;
    m.bottomRightCorner<3, 3>() = rot_;
    return m;
  }
  operator Matrix4() const { return toHomogeneousMatrix(); }

  bool isApprox(const SE3 & o, double prec = Eigen::NumTraits<double>::dummy_precision()) const
  {
    return rot_.isApprox(o.rot_, prec) && (trans_ - o.trans_).isZero(prec);
  }
  bool isIdentity(double prec = Eigen::NumTraits<double>::dummy_precision()) const
  {
    return rot_.isIdentity(prec) && trans_.isZero(prec);
  }
  bool operator==(const SE3 & o) const { return rot_ == o.rot_ && trans_ == o.trans_; }
  bool operator!=(const SE3 & o) const { return !(*this == o); }

  friend std::ostream & operator<<(std::ostream & os, const SE3 & m)
  {
    os << "  R =\n" << m.rot_ << "\n  p = " << m.trans_.transpose() << "\n";
    return os;
  }

private:
  Matrix3 rot_;
  Vector3 trans_;
};

using SE3d = SE3;

}  // namespace pinocchio
