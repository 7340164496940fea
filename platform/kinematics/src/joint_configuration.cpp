// Neutral configuration, integration and difference on the joint manifolds.
#include "joint_math.hpp"

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/spatial/explog.hpp>

namespace pinocchio
{

using detail::checkSize;

namespace
{

// Cross product as a matrix: skew(w) * x equals w x x. The comma initialiser fills row by row.
Eigen::Matrix3d skew(const Eigen::Vector3d & w)
{
  Eigen::Matrix3d s;
  s << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
  return s;
}

// Left Jacobian of SO(3): translation of exp6(v, w) is V(w) v.
Eigen::Matrix3d leftJacobian(const Eigen::Vector3d & w)
{
  const double t = w.norm();
  const Eigen::Matrix3d S = skew(w);
  // Near zero both quotients below tend to 0/0, so their limits 1/2 and 1/6 are used instead.
  if (t < 1e-8) return Eigen::Matrix3d::Identity() + 0.5 * S + S * S / 6.0;
  return Eigen::Matrix3d::Identity() + (1.0 - std::cos(t)) / (t * t) * S +
         (t - std::sin(t)) / (t * t * t) * S * S;
}

Eigen::Quaterniond quaternionExp(const Eigen::Vector3d & w)
{
  const double t = w.norm();
  // The axis `w / t` is undefined at zero angle; the first-order form (1, w/2) covers it and gives
  // the identity for w = 0.
  if (t < 1e-12) return Eigen::Quaterniond(1.0, 0.5 * w.x(), 0.5 * w.y(), 0.5 * w.z()).normalized();
  return Eigen::Quaterniond(Eigen::AngleAxisd(t, w / t));
}

void writeQuaternion(const Eigen::Quaterniond & q, double * out)
{
  // Configurations store (x, y, z, w), whereas Eigen's four-scalar constructor takes w first.
  out[0] = q.x();
  out[1] = q.y();
  out[2] = q.z();
  out[3] = q.w();
}

}  // namespace

void neutral(const Model & model, Eigen::Ref<Eigen::VectorXd> q)
{
  checkSize(q.size(), model.nq, "The output configuration vector is not of right size");
  q.setZero();
  // Loops start at 1 because joint 0 is the fixed root without coordinates. A quaternion of zeros
  // is no rotation, so its w is set to 1: offset 6 after three positions and x, y, z, or offset 3
  // for a lone quaternion.
  for (int i = 1; i < model.njoints; ++i) {
    const JointKind k = model.joints[i].kind();
    if (k == JointKind::FreeFlyer) q[model.idx_qs[i] + 6] = 1.0;
    if (k == JointKind::Spherical) q[model.idx_qs[i] + 3] = 1.0;
  }
}

Eigen::VectorXd neutral(const Model & model)
{
  Eigen::VectorXd q(model.nq);
  neutral(model, q);
  return q;
}

// Each joint reads its part of `q` before writing the same part of `out`, so the two may be the
// same vector.
void integrate(
  const Model & model, const Eigen::Ref<const Eigen::VectorXd> & q,
  const Eigen::Ref<const Eigen::VectorXd> & v, Eigen::Ref<Eigen::VectorXd> out)
{
  checkSize(q.size(), model.nq, "The configuration vector is not of right size");
  checkSize(v.size(), model.nv, "The joint velocity vector is not of right size");
  checkSize(out.size(), model.nq, "The output configuration vector is not of right size");
  for (int i = 1; i < model.njoints; ++i) {
    const int iq = model.idx_qs[i], iv = model.idx_vs[i];
    switch (model.joints[i].kind()) {
      case JointKind::FreeFlyer: {
        const Eigen::Quaterniond r = detail::quaternionAt(q.data() + iq + 3);
        const Eigen::Vector3d lin = v.segment<3>(iv), ang = v.segment<3>(iv + 3);
        // The velocity is expressed in the joint's own frame, and the translation bends with the
        // rotation. From the identity, lin (1, 0, 0) with ang (0, 0, pi/2) moves by about (0.637,
        // 0.637, 0), not (1, 0, 0).
        const Eigen::Vector3d p = q.segment<3>(iq) + r * (leftJacobian(ang) * lin);
        out.segment<3>(iq) = p;
        // Normalising keeps round-off from building up over repeated steps.
        writeQuaternion((r * quaternionExp(ang)).normalized(), out.data() + iq + 3);
        break;
      }
      case JointKind::Spherical: {
        const Eigen::Quaterniond r = detail::quaternionAt(q.data() + iq);
        writeQuaternion((r * quaternionExp(v.segment<3>(iv))).normalized(), out.data() + iq);
        break;
      }
      default:
        out[iq] = q[iq] + v[iv];
        break;
    }
  }
}

Eigen::VectorXd integrate(
  const Model & model, const Eigen::Ref<const Eigen::VectorXd> & q,
  const Eigen::Ref<const Eigen::VectorXd> & v)
{
  Eigen::VectorXd out(model.nq);
  integrate(model, q, v, out);
  return out;
}

// Inverse of integrate: integrating the result from `q0` reaches `q1`, up to quaternion sign.
// Going through rotation matrices makes q and -q, the same rotation, give the same answer.
Eigen::VectorXd difference(
  const Model & model, const Eigen::Ref<const Eigen::VectorXd> & q0,
  const Eigen::Ref<const Eigen::VectorXd> & q1)
{
  checkSize(q0.size(), model.nq, "The first configuration vector is not of right size");
  checkSize(q1.size(), model.nq, "The second configuration vector is not of right size");
  Eigen::VectorXd v(model.nv);
  for (int i = 1; i < model.njoints; ++i) {
    const int iq = model.idx_qs[i], iv = model.idx_vs[i];
    switch (model.joints[i].kind()) {
      case JointKind::FreeFlyer: {
        const Eigen::Matrix3d R0 = detail::quaternionAt(q0.data() + iq + 3).toRotationMatrix();
        const Eigen::Matrix3d R1 = detail::quaternionAt(q1.data() + iq + 3).toRotationMatrix();
        const Eigen::Vector3d w = log3(R0.transpose() * R1);
        const Eigen::Vector3d dp = R0.transpose() * (q1.segment<3>(iq) - q0.segment<3>(iq));
        // The rotation must be known first, since the Jacobian depends on it. log3 returns an
        // angle of at most pi, and the Jacobian only becomes singular at nonzero multiples of 2
        // pi, so the inverse exists.
        v.segment<3>(iv) = leftJacobian(w).inverse() * dp;
        v.segment<3>(iv + 3) = w;
        break;
      }
      case JointKind::Spherical: {
        const Eigen::Matrix3d R0 = detail::quaternionAt(q0.data() + iq).toRotationMatrix();
        const Eigen::Matrix3d R1 = detail::quaternionAt(q1.data() + iq).toRotationMatrix();
        v.segment<3>(iv) = log3(R0.transpose() * R1);
        break;
      }
      default:
        v[iv] = q1[iq] - q0[iq];
        break;
    }
  }
  return v;
}

// Only quaternions change; a zero one becomes the identity through quaternionAt.
void normalize(const Model & model, Eigen::Ref<Eigen::VectorXd> q)
{
  checkSize(q.size(), model.nq, "The configuration vector is not of right size");
  for (int i = 1; i < model.njoints; ++i) {
    const JointKind k = model.joints[i].kind();
    if (k == JointKind::FreeFlyer)
      writeQuaternion(
        detail::quaternionAt(q.data() + model.idx_qs[i] + 3), q.data() + model.idx_qs[i] + 3);
    if (k == JointKind::Spherical)
      writeQuaternion(detail::quaternionAt(q.data() + model.idx_qs[i]), q.data() + model.idx_qs[i]);
  }
}

}  // namespace pinocchio
