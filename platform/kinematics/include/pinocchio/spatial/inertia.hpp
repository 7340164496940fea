// Rigid-body inertia: mass, centre of mass (lever) and rotational inertia
// about the centre of mass, all expressed in the frame the inertia is attached to.
#pragma once

#include <pinocchio/spatial/se3.hpp>

#include <cmath>

namespace pinocchio
{

class Inertia
{
public:
  using Matrix3 = Eigen::Matrix3d;
  using Vector3 = Eigen::Vector3d;

  Inertia() : mass_(0.0), lever_(Vector3::Zero()), inertia_(Matrix3::Zero()) {}
  template <typename C, typename I>
  Inertia(double mass, const Eigen::MatrixBase<C> & lever, const Eigen::MatrixBase<I> & inertia)
  : mass_(mass), lever_(lever), inertia_(inertia)
  {}

  static Inertia Zero() { return Inertia(); }
  static Inertia Random()
  {
    const Eigen::Vector3d d = Eigen::Vector3d::Random().cwiseAbs() + Eigen::Vector3d::Constant(0.1);
    const Eigen::Quaterniond q = Eigen::Quaterniond::UnitRandom();
    const Eigen::Matrix3d r = q.toRotationMatrix();
    return Inertia(
      std::abs(Eigen::Vector2d::Random()[0]) + 0.1, Eigen::Vector3d::Random(),
      r * d.asDiagonal() * r.transpose());
  }

  double mass() const { return mass_; }
  double & mass() { return mass_; }
  const Vector3 & lever() const { return lever_; }
  Vector3 & lever() { return lever_; }
  const Matrix3 & inertia() const { return inertia_; }
  Matrix3 & inertia() { return inertia_; }

  // The same body seen from the parent frame of M (M maps this frame into it).
  Inertia se3Action(const SE3 & m) const
  {
    return Inertia(mass_, m.act(lever_), m.rotation() * inertia_ * m.rotation().transpose());
  }

  // Rigid union of two bodies expressed in the same frame.
  Inertia operator+(const Inertia & o) const
  {
    const double m = mass_ + o.mass_;
    if (m <= 0.0) return Inertia(0.0, Vector3::Zero(), inertia_ + o.inertia_);
    const Vector3 c = (mass_ * lever_ + o.mass_ * o.lever_) / m;
    return Inertia(
      m, c, inertia_ + shift(mass_, lever_ - c) + o.inertia_ + shift(o.mass_, o.lever_ - c));
  }
  Inertia & operator+=(const Inertia & o) { return *this = *this + o; }

  bool isApprox(const Inertia & o, double prec = 1e-12) const
  {
    return std::abs(mass_ - o.mass_) <= prec && (lever_ - o.lever_).isZero(prec) &&
           (inertia_ - o.inertia_).isZero(prec);
  }

private:
  // Parallel-axis term of a point mass m at offset d.
  static Matrix3 shift(double m, const Vector3 & d)
  {
    return m * (d.squaredNorm() * Matrix3::Identity() - d * d.transpose());
  }

  double mass_;
  Vector3 lever_;
  Matrix3 inertia_;
};

}  // namespace pinocchio
