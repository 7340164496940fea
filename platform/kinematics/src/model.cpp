// Model construction, frame and joint lookup, Data sizing.
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pinocchio
{

// Configuration size nq and velocity size nv differ where orientation is held as a quaternion: a
// free flyer has 3 + 4 = 7 configuration values but 3 + 3 = 6 velocities, a spherical joint 4
// against 3. Only the unaligned kinds validate and normalise the axis; the others store it as
// passed.
JointModel::JointModel(JointKind kind, const Eigen::Vector3d & axis) : kind_(kind), axis_(axis)
{
  switch (kind) {
    case JointKind::FreeFlyer:
      nq_ = 7;
      nv_ = 6;
      break;
    case JointKind::Spherical:
      nq_ = 4;
      nv_ = 3;
      break;
    case JointKind::RevoluteUnaligned:
    case JointKind::PrismaticUnaligned: {
      const double n = axis.norm();
      // Written as a negated test so that a NaN norm, for which every comparison is false, is
      // rejected along with zero. An accepted axis is scaled to unit length, so (0, 0, 2) is
      // stored as (0, 0, 1).
      if (!(n > 0.0) || !std::isfinite(n))
        throw std::invalid_argument("joint axis must be a non-zero finite vector");
      axis_ = axis / n;
      break;
    }
    default:
      break;
  }
}

std::string JointModel::shortname() const
{
  switch (kind_) {
    case JointKind::RX:
      return "JointModelRX";
    case JointKind::RY:
      return "JointModelRY";
    case JointKind::RZ:
      return "JointModelRZ";
    case JointKind::PX:
      return "JointModelPX";
    case JointKind::PY:
      return "JointModelPY";
    case JointKind::PZ:
      return "JointModelPZ";
    case JointKind::RevoluteUnaligned:
      return "JointModelRevoluteUnaligned";
    case JointKind::PrismaticUnaligned:
      return "JointModelPrismaticUnaligned";
    case JointKind::FreeFlyer:
      return "JointModelFreeFlyer";
    case JointKind::Spherical:
      return "JointModelSpherical";
  }
  return "JointModel";
}

bool JointModel::isRevolute() const
{
  return kind_ == JointKind::RX || kind_ == JointKind::RY || kind_ == JointKind::RZ ||
         kind_ == JointKind::RevoluteUnaligned;
}

bool JointModel::isPrismatic() const
{
  return kind_ == JointKind::PX || kind_ == JointKind::PY || kind_ == JointKind::PZ ||
         kind_ == JointKind::PrismaticUnaligned;
}

// Entry 0 of every per-joint array is the universe, which has no coordinates and is its own
// parent, so joint ids index the arrays directly and upward walks stop at 0. addFrame checks joint
// 0 against njoints, which must therefore already be at least 1 here.
Model::Model()
{
  inertias.push_back(Inertia::Zero());
  jointPlacements.push_back(SE3::Identity());
  joints.push_back(JointModel());
  joints[0].setIndexes(0, 0, 0);
  idx_qs.push_back(0);
  nqs.push_back(0);
  idx_vs.push_back(0);
  nvs.push_back(0);
  parents.push_back(0);
  names.push_back("universe");
  supports.push_back(IndexVector{0});
  subtrees.push_back(IndexVector{0});
  addFrame(Frame("universe", 0, 0, SE3::Identity(), FIXED_JOINT), false);
}

namespace
{
// Builds a new vector and swaps it in because a plain Eigen resize does not keep the old contents.
void appendSegment(Eigen::VectorXd & v, const Eigen::VectorXd & seg)
{
  Eigen::VectorXd out(v.size() + seg.size());
  out << v, seg;
  v.swap(out);
}
}  // namespace

JointIndex Model::addJoint(
  JointIndex parent, const JointModel & joint, const SE3 & placement,
  const std::string & joint_name)
{
  const int jnq = joint.nq(), jnv = joint.nv();
  Eigen::VectorXd lo = Eigen::VectorXd::Constant(jnq, -kInf),
                  hi = Eigen::VectorXd::Constant(jnq, kInf);
  // The last four of the seven values are the quaternion, whose components lie in [-1, 1] at unit
  // norm; the three translations stay unbounded.
  if (joint.kind() == JointKind::FreeFlyer) {
    lo.tail<4>().setConstant(-1.0);
    hi.tail<4>().setConstant(1.0);
  } else if (joint.kind() == JointKind::Spherical) {
    lo.setConstant(-1.0);
    hi.setConstant(1.0);
  }
  return addJoint(
    parent, joint, placement, joint_name, Eigen::VectorXd::Constant(jnv, kInf),
    Eigen::VectorXd::Constant(jnv, kInf), lo, hi);
}

JointIndex Model::addJoint(
  JointIndex parent, const JointModel & joint, const SE3 & placement,
  const std::string & joint_name, const Eigen::VectorXd & max_effort,
  const Eigen::VectorXd & max_velocity, const Eigen::VectorXd & min_config,
  const Eigen::VectorXd & max_config)
{
  // Both checks run before anything is stored, so a rejected call leaves the model unchanged.
  // Since the parent must already exist, a joint's id is always greater than its parent's.
  if (parent >= static_cast<JointIndex>(njoints))
    throw std::invalid_argument("parent joint index out of range");
  if (
    max_effort.size() != joint.nv() || max_velocity.size() != joint.nv() ||
    min_config.size() != joint.nq() || max_config.size() != joint.nq())
    throw std::invalid_argument("wrong size of the limits of joint '" + joint_name + "'");
  const JointIndex id = static_cast<JointIndex>(njoints);
  JointModel j = joint;
  // nq and nv still hold the totals before this joint, which makes them the offsets of its first
  // coordinates. After a lone free flyer the next joint starts at configuration 7 and velocity 6.
  j.setIndexes(id, nq, nv);
  joints.push_back(j);
  inertias.push_back(Inertia::Zero());
  jointPlacements.push_back(placement);
  idx_qs.push_back(nq);
  nqs.push_back(j.nq());
  idx_vs.push_back(nv);
  nvs.push_back(j.nv());
  parents.push_back(parent);
  names.push_back(joint_name);
  // A support is the path from the universe down to and including the joint: joint 2 under joint 1
  // gets {0, 1, 2}. The same path tells which subtrees must gain the new id, the universe's among
  // them.
  IndexVector sup = supports[parent];
  sup.push_back(id);
  supports.push_back(sup);
  subtrees.push_back(IndexVector{id});
  for (JointIndex a : supports[parent])
    if (a != id) subtrees[a].push_back(id);
  ++njoints;
  ++nbodies;
  nq += j.nq();
  nv += j.nv();
  appendSegment(lowerPositionLimit, min_config);
  appendSegment(upperPositionLimit, max_config);
  appendSegment(effortLimit, max_effort);
  appendSegment(velocityLimit, max_velocity);
  appendSegment(armature, Eigen::VectorXd::Zero(j.nv()));
  appendSegment(rotorInertia, Eigen::VectorXd::Zero(j.nv()));
  appendSegment(rotorGearRatio, Eigen::VectorXd::Ones(j.nv()));
  appendSegment(friction, Eigen::VectorXd::Zero(j.nv()));
  appendSegment(damping, Eigen::VectorXd::Zero(j.nv()));
  // Has to come after the pushes above, as it reads the parent, offset and size stored for this
  // id.
  addDofs(id);
  return id;
}

// Velocity-coordinate parent table: within a joint each coordinate hangs on
// the previous one, the first on the last coordinate of the nearest ancestor.
void Model::addDofs(JointIndex id)
{
  // Stays -1 when no ancestor has velocity coordinates; ancestors with none are skipped.
  int parent_row = -1;
  for (JointIndex a = parents[id]; a != 0; a = parents[a]) {
    if (nvs[a] > 0) {
      parent_row = idx_vs[a] + nvs[a] - 1;
      break;
    }
  }
  // A free flyer at the root gets parent rows -1, 0, 1, 2, 3, 4, and a hinge below it, at row 6,
  // gets 5.
  for (int k = 0; k < nvs[id]; ++k) {
    parents_fromRow.push_back(k == 0 ? parent_row : idx_vs[id] + k - 1);
    nvSubtree_fromRow.push_back(0);
  }
  // Every coordinate of every ancestor row chain gains this joint's coordinates.
  for (int k = 0; k < nvs[id]; ++k) nvSubtree_fromRow[idx_vs[id] + k] = nvs[id] - k;
  // With that hinge added, the free flyer's counts go from 6, 5, 4, 3, 2, 1 to 7, 6, 5, 4, 3, 2,
  // each row counting itself.
  for (int r = parent_row; r >= 0; r = parents_fromRow[r]) nvSubtree_fromRow[r] += nvs[id];
}

// addJoint creates no frame, so callers add it here. A negative or out-of-range previous frame
// falls back to frame 0, the universe.
FrameIndex Model::addJointFrame(JointIndex joint, int previous_frame)
{
  if (joint >= static_cast<JointIndex>(njoints))
    throw std::invalid_argument("joint index out of range");
  const FrameIndex prev = previous_frame < 0 || FrameIndex(previous_frame) >= frames.size()
                            ? 0
                            : FrameIndex(previous_frame);
  return addFrame(Frame(names[joint], joint, prev, SE3::Identity(), JOINT), false);
}

// Moves the inertia from the body's frame into the joint's and adds it, so several bodies can be
// lumped on one joint. No frame is created; addBodyFrame does that separately.
void Model::appendBodyToJoint(JointIndex joint, const Inertia & inertia, const SE3 & body_placement)
{
  if (joint >= static_cast<JointIndex>(njoints))
    throw std::invalid_argument("joint index out of range");
  inertias[joint] += inertia.se3Action(body_placement);
}

FrameIndex Model::addBodyFrame(
  const std::string & body_name, JointIndex parent_joint, const SE3 & body_placement,
  int previous_frame)
{
  const FrameIndex prev = previous_frame < 0 ? 0 : FrameIndex(previous_frame);
  return addFrame(Frame(body_name, parent_joint, prev, body_placement, BODY), false);
}

FrameIndex Model::addFrame(const Frame & frame, bool append_inertia)
{
  if (frame.parentJoint >= static_cast<JointIndex>(njoints))
    throw std::invalid_argument("frame '" + frame.name + "': parent joint index out of range");
  // A frame of the same name and type is returned instead of added twice; the
  // same name across types is allowed and makes an untyped lookup ambiguous.
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].name == frame.name && frames[i].type == frame.type) return i;
  // The early return above also skips the inertia, so adding the same frame twice does not count
  // its mass twice.
  frames.push_back(frame);
  if (append_inertia && frame.inertia.mass() > 0.0)
    inertias[frame.parentJoint] += frame.inertia.se3Action(frame.placement);
  nframes = static_cast<int>(frames.size());
  return frames.size() - 1;
}

// The type acts as a bit mask, so one call can accept several frame types. Without a match the
// result is frames.size(), which callers must test before indexing.
FrameIndex Model::getFrameId(const std::string & frame_name, FrameType type) const
{
  FrameIndex found = frames.size();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if ((frames[i].type & type) == 0 || frames[i].name != frame_name) continue;
    if (found != frames.size())
      throw std::invalid_argument(
        "Several frames match the name '" + frame_name + "' - please specify the FrameType");
    found = i;
  }
  return found;
}

// Also true when several frames match, a case in which getFrameId throws.
bool Model::existFrame(const std::string & frame_name, FrameType type) const
{
  return std::any_of(frames.begin(), frames.end(), [&](const Frame & f) {
    return (f.type & type) != 0 && f.name == frame_name;
  });
}

// Returns the first match, or names.size() when the name is unknown.
JointIndex Model::getJointId(const std::string & joint_name) const
{
  const auto it = std::find(names.begin(), names.end(), joint_name);
  return static_cast<JointIndex>(it - names.begin());
}

bool Model::existJointName(const std::string & joint_name) const
{
  return std::find(names.begin(), names.end(), joint_name) != names.end();
}

bool Model::operator==(const Model & o) const
{
  // Comparing the counts first keeps the loop within both models' arrays and gives the limit
  // vectors equal lengths before Eigen compares them. The tolerance of 0.0 asks for exact
  // equality.
  if (
    nq != o.nq || nv != o.nv || njoints != o.njoints || nframes != o.nframes || names != o.names ||
    parents != o.parents)
    return false;
  for (int i = 0; i < njoints; ++i)
    if (
      !jointPlacements[i].isApprox(o.jointPlacements[i], 0.0) ||
      !inertias[i].isApprox(o.inertias[i], 0.0))
      return false;
  return lowerPositionLimit == o.lowerPositionLimit && upperPositionLimit == o.upperPositionLimit &&
         armature == o.armature;
}

Data::Data() : Data(Model()) {}

// Sizes are taken from the model once, so a joint or frame added afterwards needs a new Data.
Data::Data(const Model & model)
: oMi(model.njoints),
  liMi(model.njoints),
  oMf(model.frames.size()),
  J(Matrix6x::Zero(6, model.nv)),
  com(model.njoints, Eigen::Vector3d::Zero()),
  mass(model.njoints, 0.0),
  Jcom(Matrix3x::Zero(3, model.nv)),
  M(MatrixXs::Zero(model.nv, model.nv)),
  crb_mass(model.njoints, 0.0),
  crb_first_moment(model.njoints, Eigen::Vector3d::Zero()),
  crb_rotational(model.njoints, Eigen::Matrix3d::Zero()),
  crb_momentum(Matrix6x::Zero(6, model.nv))
{}

}  // namespace pinocchio
