// Per-joint formulas shared by the algorithms: the joint transform and the
// world-frame columns of its motion subspace.
#pragma once

#include <pinocchio/multibody/model.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pinocchio
{
namespace detail
{

inline void checkSize(Eigen::Index got, Eigen::Index expected, const char * what)
{
  if (got != expected)
    throw std::invalid_argument(
      "wrong argument size: expected " + std::to_string(expected) + ", got " + std::to_string(got) +
      "\nhint: " + what);
}

inline int principalAxis(JointKind k)
{
  switch (k) {
    case JointKind::RX:
    case JointKind::PX:
      return 0;
    case JointKind::RY:
    case JointKind::PY:
      return 1;
    case JointKind::RZ:
    case JointKind::PZ:
      return 2;
    default:
      return -1;
  }
}

// Unit quaternion of q[0..3] = (x, y, z, w); a zero quaternion reads as identity.
inline Eigen::Quaterniond quaternionAt(const double * q)
{
  Eigen::Quaterniond r(q[3], q[0], q[1], q[2]);
  const double n = r.norm();
  if (!(n > 0.0)) return Eigen::Quaterniond::Identity();
  r.coeffs() /= n;
  return r;
}

// out = placement * (motion of the joint at q): liMi.
inline void jointTransform(const JointModel & j, const SE3 & placement, const double * q, SE3 & out)
{
  const Eigen::Matrix3d & R = placement.rotation();
  const Eigen::Vector3d & p = placement.translation();
  switch (j.kind()) {
    case JointKind::RX:
    case JointKind::RY:
    case JointKind::RZ: {
      const int a = principalAxis(j.kind());
      const int b = (a + 1) % 3, c = (a + 2) % 3;
      const double cs = std::cos(q[0]), sn = std::sin(q[0]);
      Eigen::Matrix3d & Ro = out.rotation();
      Ro.col(a) = R.col(a);
      Ro.col(b) = cs * R.col(b) + sn * R.col(c);
      Ro.col(c) = cs * R.col(c) - sn * R.col(b);
      out.translation() = p;
      break;
    }
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ: {
      out.rotation() = R;
      out.translation() = p + q[0] * R.col(principalAxis(j.kind()));
      break;
    }
    case JointKind::RevoluteUnaligned:
      out.rotation() = R * Eigen::AngleAxisd(q[0], j.axis()).toRotationMatrix();
      out.translation() = p;
      break;
    case JointKind::PrismaticUnaligned:
      out.rotation() = R;
      out.translation() = p + q[0] * (R * j.axis());
      break;
    case JointKind::FreeFlyer:
      out.rotation() = R * quaternionAt(q + 3).toRotationMatrix();
      out.translation() = p + R * Eigen::Vector3d(q[0], q[1], q[2]);
      break;
    case JointKind::Spherical:
      out.rotation() = R * quaternionAt(q).toRotationMatrix();
      out.translation() = p;
      break;
  }
}

// Exactly the identity, bit for bit (a -0.0 takes the general path): most
// placements read from a model file are pure translations, and a product with
// them only copies the rotation. Bits are or-ed together, so no branch per entry.
inline std::uint64_t bitsOf(double x)
{
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof(b));
  return b;
}

inline bool isIdentityRotation(const Eigen::Matrix3d & R)
{
  const double * r = R.data();
  constexpr std::uint64_t kOne = 0x3ff0000000000000ULL;
  return ((bitsOf(r[0]) ^ kOne) | bitsOf(r[1]) | bitsOf(r[2]) | bitsOf(r[3]) |
          (bitsOf(r[4]) ^ kOne) | bitsOf(r[5]) | bitsOf(r[6]) | bitsOf(r[7]) |
          (bitsOf(r[8]) ^ kOne)) == 0;
}

inline bool isZeroTranslation(const Eigen::Vector3d & p)
{
  return (bitsOf(p[0]) | bitsOf(p[1]) | bitsOf(p[2])) == 0;
}

// out = a * b; out must not be a or b.
inline void compose(const SE3 & a, const SE3 & b, SE3 & out)
{
  if (!isIdentityRotation(b.rotation())) {
    out = a * b;
    return;
  }
  if (isZeroTranslation(b.translation())) {
    out = a;
    return;
  }
  out.rotation() = a.rotation();
  out.translation() = a.translation();
  out.translation().noalias() += a.rotation() * b.translation();
}

// Index of the principal axis a unit axis runs along, either way (its sign in
// sign); -1 when it is not a principal axis.
inline int signedPrincipalAxis(const Eigen::Vector3d & u, double & sign)
{
  for (int a = 0; a < 3; ++a)
    if ((u[a] == 1.0 || u[a] == -1.0) && u[(a + 1) % 3] == 0.0 && u[(a + 2) % 3] == 0.0) {
      sign = u[a];
      return a;
    }
  return -1;
}

// liMi and oMi of joint i from its parent's world placement. A revolute joint
// about a principal axis (either way) whose placement does not rotate turns
// two columns of the parent's rotation instead of multiplying by a full matrix.
[[gnu::always_inline]] inline void placeJoint(
  const JointModel & j, const SE3 & placement, const double * q, const SE3 & parent, SE3 & liMi,
  SE3 & oMi)
{
  const JointKind kind = j.kind();
  double sign = 1.0;
  int a = -1;
  if (kind == JointKind::RX || kind == JointKind::RY || kind == JointKind::RZ)
    a = principalAxis(kind);
  else if (kind == JointKind::RevoluteUnaligned)
    a = signedPrincipalAxis(j.axis(), sign);
  if (a >= 0 && isIdentityRotation(placement.rotation())) {
    const int b = (a + 1) % 3, c = (a + 2) % 3;
    const double cs = std::cos(q[0]), sn = sign * std::sin(q[0]);
    Eigen::Matrix3d & L = liMi.rotation();
    L.setZero();
    L(a, a) = 1.0;
    L(b, b) = cs;
    L(c, b) = sn;
    L(b, c) = -sn;
    L(c, c) = cs;
    liMi.translation() = placement.translation();
    const Eigen::Matrix3d & P = parent.rotation();
    Eigen::Matrix3d & R = oMi.rotation();
    R.col(a) = P.col(a);
    R.col(b) = cs * P.col(b) + sn * P.col(c);
    R.col(c) = cs * P.col(c) - sn * P.col(b);
    oMi.translation() = parent.translation();
    oMi.translation().noalias() += P * placement.translation();
    return;
  }
  jointTransform(j, placement, q, liMi);
  compose(parent, liMi, oMi);
}

// Column k of the joint's motion subspace as a spatial velocity at the world
// origin (linear v, angular w), given the joint's world placement. Inlined
// into the per-column loops: a call per column costs as much as the column.
[[gnu::always_inline]] inline void worldColumn(
  const JointModel & j, const SE3 & oMi, int k, Eigen::Vector3d & v, Eigen::Vector3d & w)
{
  const Eigen::Matrix3d & R = oMi.rotation();
  const Eigen::Vector3d & p = oMi.translation();
  switch (j.kind()) {
    case JointKind::RX:
    case JointKind::RY:
    case JointKind::RZ:
      w = R.col(principalAxis(j.kind()));
      v = p.cross(w);
      return;
    case JointKind::RevoluteUnaligned:
      w = R * j.axis();
      v = p.cross(w);
      return;
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ:
      v = R.col(principalAxis(j.kind()));
      w.setZero();
      return;
    case JointKind::PrismaticUnaligned:
      v = R * j.axis();
      w.setZero();
      return;
    case JointKind::FreeFlyer:
      if (k < 3) {
        v = R.col(k);
        w.setZero();
      } else {
        w = R.col(k - 3);
        v = p.cross(w);
      }
      return;
    case JointKind::Spherical:
      w = R.col(k);
      v = p.cross(w);
      return;
  }
  v.setZero();  // no other kind exists
  w.setZero();
}

// Last velocity coordinate that moves joint i (its own, or an ancestor's); -1 when none.
inline int lastSupportingRow(const Model & model, JointIndex i)
{
  for (; i != 0; i = model.parents[i])
    if (model.nvs[i] > 0) return model.idx_vs[i] + model.nvs[i] - 1;
  return -1;
}

}  // namespace detail
}  // namespace pinocchio
