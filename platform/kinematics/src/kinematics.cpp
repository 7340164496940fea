// Forward kinematics, Jacobians, frames, centre of mass and CRBA. Every loop
// runs over the preallocated vectors of Data: nothing here allocates.
#include "joint_math.hpp"

#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/kinematics.hpp>

namespace pinocchio
{

using detail::checkSize;

namespace
{
// Compares container sizes with the model's counts, so that the loops below can index Data by
// joint, coordinate and frame without further bounds checks. It looks at sizes alone, not at
// whether the contents are up to date.
void checkData(const Model & model, const Data & data)
{
  if (
    data.oMi.size() != static_cast<std::size_t>(model.njoints) || data.J.cols() != model.nv ||
    data.oMf.size() != model.frames.size())
    throw std::invalid_argument("the Data was not built for this Model");
}
}  // namespace

// Fills liMi and oMi in index order, so a parent's world placement is ready before its children
// read it. Frame placements are not touched: oMf needs updateFramePlacements afterwards.
void forwardKinematics(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q)
{
  // Must come before the loop, which turns idx_qs into raw pointers into q with no bounds check.
  checkSize(q.size(), model.nq, "The configuration vector is not of right size");
  checkData(model, data);
  // Joint 0 is the universe, the base of the recursion: joints with parent 0 multiply by this
  // identity.
  data.oMi[0].setIdentity();
  data.liMi[0].setIdentity();
  for (int i = 1; i < model.njoints; ++i)
    detail::placeJoint(
      model.joints[i], model.jointPlacements[i], q.data() + model.idx_qs[i],
      data.oMi[model.parents[i]], data.liMi[i], data.oMi[i]);
}

// Chains the liMi already held in Data, so no configuration is needed, but an earlier call must
// have filled liMi and oMi[0].
void updateGlobalPlacements(const Model & model, Data & data)
{
  checkData(model, data);
  for (int i = 1; i < model.njoints; ++i) data.oMi[i] = data.oMi[model.parents[i]] * data.liMi[i];
}

// Reads placements from oMi alone, so forward kinematics must have run for the current
// configuration. Each column holds the linear part on top and the angular part below, in world
// axes, the linear part being taken at the world origin.
const Data::Matrix6x & computeJointJacobians(const Model & model, Data & data)
{
  checkData(model, data);
  Eigen::Vector3d v, w;
  for (int i = 1; i < model.njoints; ++i) {
    for (int k = 0; k < model.nvs[i]; ++k) {
      detail::worldColumn(model.joints[i], data.oMi[i], k, v, w);
      data.J.col(model.idx_vs[i] + k).head<3>() = v;
      data.J.col(model.idx_vs[i] + k).tail<3>() = w;
    }
  }
  return data.J;
}

const Data::Matrix6x & computeJointJacobians(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q)
{
  forwardKinematics(model, data, q);
  return computeJointJacobians(model, data);
}

namespace internal
{

// Index 0, the universe, passes this test.
void checkJoint(const Model & model, JointIndex joint)
{
  if (joint >= static_cast<JointIndex>(model.njoints))
    throw std::invalid_argument(
      "joint index " + std::to_string(joint) + " is not a joint of the model");
}

void checkFrame(const Model & model, FrameIndex frame)
{
  if (frame >= model.frames.size())
    throw std::invalid_argument(
      "frame index " + std::to_string(frame) + " is not a frame of the model");
}

// Writes the 6 x nv Jacobian of a frame fixed to the joint by placement into the caller's memory.
// Columns start stride doubles apart, so out must hold stride * (nv - 1) + 6 doubles. J and oMi
// must be current, and joint must be in range, as it is used to index without a check here.
void writeJacobian(
  const Model & model, const Data & data, JointIndex joint, const SE3 & placement,
  ReferenceFrame rf, double * out, Eigen::Index stride)
{
  if (data.J.cols() != model.nv || data.oMi.size() != static_cast<std::size_t>(model.njoints))
    throw std::invalid_argument("the Data was not built for this Model");
  Eigen::Map<Data::Matrix6x, 0, Eigen::OuterStride<>> J(
    out, 6, model.nv, Eigen::OuterStride<>(stride));
  const SE3 & oMi = data.oMi[joint];
  // World position of the frame's origin, the point to which the linear parts are moved. Rt below
  // turns world axes into the frame's axes.
  const Eigen::Vector3d p = oMi.translation() + oMi.rotation() * placement.translation();
  const Eigen::Matrix3d Rt = (oMi.rotation() * placement.rotation()).transpose();
  // Only the coordinates that move the joint have non-zero columns: one
  // backward pass fills those (each parent row precedes its child) and zeroes
  // the others.
  int d = detail::lastSupportingRow(model, joint);
  // d is the next supporting row still to be met. With nv = 4 and a joint on row 2 whose parent
  // row is 0, column 3 is zeroed, 2 is filled and d becomes 0, 1 is zeroed, and 0 is filled.
  for (int c = model.nv - 1; c >= 0; --c) {
    if (c != d) {
      J.col(c).setZero();
      continue;
    }
    d = model.parents_fromRow[d];
    const Eigen::Vector3d w = data.J.col(c).tail<3>();
    switch (rf) {
      case WORLD:
        J.col(c) = data.J.col(c);
        break;
      case LOCAL_WORLD_ALIGNED:
        // Moves the linear part from the world origin to p. A z hinge through (1, 0, 0) has v =
        // (0, -1, 0); at p = (1, 0, 0), w x p = (0, 1, 0) cancels it, as a point on the axis does
        // not move.
        J.col(c).head<3>() = data.J.col(c).head<3>() + w.cross(p);
        J.col(c).tail<3>() = w;
        break;
      case LOCAL: {
        // v and w are local copies, which lets the two products below write straight into the
        // column with noalias.
        const Eigen::Vector3d v = data.J.col(c).head<3>() + w.cross(p);
        J.col(c).head<3>().noalias() = Rt * v;
        J.col(c).tail<3>().noalias() = Rt * w;
        break;
      }
    }
  }
}

}  // namespace internal

// Each frame stores its placement relative to a joint, not to another frame, so the order of this
// loop does not matter; oMi must be current.
void updateFramePlacements(const Model & model, Data & data)
{
  checkData(model, data);
  for (std::size_t f = 0; f < model.frames.size(); ++f) {
    const Frame & fr = model.frames[f];
    detail::compose(data.oMi[fr.parentJoint], fr.placement, data.oMf[f]);
  }
}

// Refreshes a single frame from the current oMi. The result refers to storage in Data, so a later
// update of the same frame changes what the caller sees.
const SE3 & updateFramePlacement(const Model & model, Data & data, FrameIndex frame)
{
  internal::checkFrame(model, frame);
  checkData(model, data);
  const Frame & fr = model.frames[frame];
  detail::compose(data.oMi[fr.parentJoint], fr.placement, data.oMf[frame]);
  return data.oMf[frame];
}

void framesForwardKinematics(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q)
{
  forwardKinematics(model, data, q);
  updateFramePlacements(model, data);
}

// Starts at joint 1: mass welded to the universe is left out, as it is in centerOfMass.
double computeTotalMass(const Model & model)
{
  double m = 0.0;
  for (int i = 1; i < model.njoints; ++i) m += model.inertias[i].mass();
  return m;
}

double computeTotalMass(const Model & model, Data & data)
{
  data.mass[0] = computeTotalMass(model);
  return data.mass[0];
}

// Leaves in com[i] and mass[i] the centre and mass of the subtree under joint i, in world axes,
// with slot 0 for the whole model. The unnamed flag has no effect: subtrees are filled either way.
// Needs current oMi.
const Eigen::Vector3d & centerOfMass(const Model & model, Data & data, bool)
{
  checkData(model, data);
  data.mass[0] = 0.0;
  data.com[0].setZero();
  for (int i = 1; i < model.njoints; ++i) {
    const Inertia & I = model.inertias[i];
    data.mass[i] = I.mass();
    // com holds mass times position until the last loop divides. Masses 1 at x = 0 and 3 at x = 4
    // sum to 12, and 12 / 4 gives x = 3.
    data.com[i] = I.mass() * (data.oMi[i].translation() + data.oMi[i].rotation() * I.lever());
  }
  // Children come after their parents, so a backward sweep sums each subtree.
  for (int i = model.njoints - 1; i > 0; --i) {
    const JointIndex p = model.parents[i];
    data.com[p] += data.com[i];
    data.mass[p] += data.mass[i];
  }
  // The division waits until the sums are complete; a massless subtree keeps its zero sum instead
  // of becoming 0 / 0.
  for (int i = 0; i < model.njoints; ++i)
    if (data.mass[i] > 0.0) data.com[i] /= data.mass[i];
  return data.com[0];
}

const Eigen::Vector3d & centerOfMass(
  const Model & model, Data & data, KinematicLevel level, bool computeSubtreeComs)
{
  if (level != POSITION)
    throw std::invalid_argument("only the position level of the centre of mass is computed");
  return centerOfMass(model, data, computeSubtreeComs);
}

const Eigen::Vector3d & centerOfMass(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q,
  bool computeSubtreeComs)
{
  forwardKinematics(model, data, q);
  return centerOfMass(model, data, computeSubtreeComs);
}

// Needs current oMi; the subtree masses and centres it weighs columns with are refreshed by its
// own call to centerOfMass.
const Data::Matrix3x & jacobianCenterOfMass(
  const Model & model, Data & data, bool computeSubtreeComs)
{
  centerOfMass(model, data, computeSubtreeComs);
  data.Jcom.setZero();
  // Written as a negation so that a NaN mass also returns the zero matrix.
  if (!(data.mass[0] > 0.0)) return data.Jcom;
  Eigen::Vector3d v, w;
  for (int i = 1; i < model.njoints; ++i) {
    if (model.nvs[i] == 0) continue;
    // A coordinate of joint i moves its whole subtree rigidly.
    const double share = data.mass[i] / data.mass[0];
    const Eigen::Vector3d & c = data.com[i];
    for (int k = 0; k < model.nvs[i]; ++k) {
      detail::worldColumn(model.joints[i], data.oMi[i], k, v, w);
      // v + w x c is the velocity of the subtree's centre, scaled by its share of the mass: a 2 kg
      // subtree of a 10 kg robot moving at 1 m/s moves the total centre at 0.2 m/s.
      data.Jcom.col(model.idx_vs[i] + k) = share * (v + w.cross(c));
    }
  }
  return data.Jcom;
}

const Data::Matrix3x & jacobianCenterOfMass(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q,
  bool computeSubtreeComs)
{
  forwardKinematics(model, data, q);
  return jacobianCenterOfMass(model, data, computeSubtreeComs);
}

const Eigen::MatrixXd & crba(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q, Convention)
{
  computeJointJacobians(model, data, q);
  return crbaFromJointJacobians(model, data);
}

// Needs oMi and J from computeJointJacobians at the same configuration. Both triangles of M are
// written.
const Eigen::MatrixXd & crbaFromJointJacobians(const Model & model, Data & data)
{
  checkData(model, data);
  // Body inertias in world axes about the world origin: composites are plain
  // sums. What is welded to the universe has no coordinate, so no composite.
  for (int i = 1; i < model.njoints; ++i) {
    const Inertia & I = model.inertias[i];
    const SE3 & o = data.oMi[i];
    const double m = I.mass();
    const Eigen::Vector3d c = o.translation() + o.rotation() * I.lever();
    data.crb_mass[i] = m;
    data.crb_first_moment[i] = m * c;
    const Eigen::Matrix3d RI = o.rotation() * I.inertia();
    data.crb_rotational[i].noalias() = RI * o.rotation().transpose();
    // Parallel-axis term: mass 2 at c = (3, 0, 0) adds diag(0, 18, 18).
    data.crb_rotational[i] +=
      m * (c.squaredNorm() * Eigen::Matrix3d::Identity() - c * c.transpose());
  }
  for (int i = model.njoints - 1; i > 0; --i) {
    const JointIndex p = model.parents[i];
    if (p == 0) continue;
    data.crb_mass[p] += data.crb_mass[i];
    data.crb_first_moment[p] += data.crb_first_moment[i];
    data.crb_rotational[p] += data.crb_rotational[i];
  }
  for (int i = 1; i < model.njoints; ++i) {
    const double m = data.crb_mass[i];
    const Eigen::Vector3d & h = data.crb_first_moment[i];
    const Eigen::Matrix3d & Io = data.crb_rotational[i];
    for (int k = 0; k < model.nvs[i]; ++k) {
      const int a = model.idx_vs[i] + k;
      const Eigen::Vector3d v = data.J.col(a).head<3>(), w = data.J.col(a).tail<3>();
      // Momentum of the composite moving with column a, at the world origin.
      data.crb_momentum.col(a).head<3>() = m * v + w.cross(h);
      data.crb_momentum.col(a).tail<3>() = h.cross(v) + Io * w;
    }
  }
  // M(a, b) for every coordinate a that coordinate b supports: in depth-first
  // order those are the contiguous run from b over b's subtree.
  const int nv = model.nv;
  double * M = data.M.data();
  for (int b = 0; b < nv; ++b) {
    // With b = 2 and a subtree of 3 coordinates, a runs over 2, 3 and 4. Entries that couple
    // separate branches are not written and keep the value Data already holds.
    const int end = b + model.nvSubtree_fromRow[b];
    const Eigen::Matrix<double, 6, 1> Jb = data.J.col(b);
    for (int a = b; a < end; ++a) {
      const double mab = data.crb_momentum.col(a).dot(Jb);
      M[a + b * nv] = mab;
      M[b + a * nv] = mab;
    }
  }
  // The loop above has just overwritten the diagonal, so repeated calls do not pile up armature.
  data.M.diagonal() += model.armature;
  return data.M;
}

}  // namespace pinocchio
