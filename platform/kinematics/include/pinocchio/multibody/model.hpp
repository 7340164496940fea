// Kinematic tree: joints in depth-first order (parents before children),
// the inertia each joint carries, and named frames. Joint 0 is the universe.
#pragma once

#include <pinocchio/multibody/frame.hpp>
#include <pinocchio/multibody/fwd.hpp>
#include <pinocchio/multibody/joint.hpp>
#include <pinocchio/spatial/inertia.hpp>
#include <pinocchio/spatial/se3.hpp>

#include <Eigen/Core>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace pinocchio
{

class Model
{
public:
  using JointIndex = pinocchio::JointIndex;
  using FrameIndex = pinocchio::FrameIndex;
  using Index = pinocchio::Index;
  using IndexVector = pinocchio::IndexVector;
  using ConfigVectorType = Eigen::VectorXd;
  using TangentVectorType = Eigen::VectorXd;
  using ConfigVectorMap = std::map<std::string, Eigen::VectorXd>;

  Model();

  int nq = 0;       // configuration size
  int nv = 0;       // velocity size
  int njoints = 1;  // joints including the universe
  int nbodies = 1;  // bodies including the universe
  int nframes = 0;  // frames including the universe frame
  std::string name;

  std::vector<Inertia>
    inertias;  // per joint, in the joint frame; [0] is what is welded to the universe
  std::vector<SE3> jointPlacements;  // per joint, in the parent joint's frame
  std::vector<JointModel> joints;    // [0] is a placeholder for the universe
  std::vector<int> idx_qs, nqs, idx_vs, nvs;
  std::vector<JointIndex> parents;    // parent joint of each joint; parents[0] = 0
  std::vector<std::string> names;     // joint names; names[0] = "universe"
  std::vector<IndexVector> supports;  // joints from the universe to each joint, inclusive
  std::vector<IndexVector> subtrees;  // each joint and its descendants
  std::vector<int> parents_fromRow;   // parent velocity coordinate of each coordinate, -1 at a root
  std::vector<int>
    nvSubtree_fromRow;  // velocity coordinates of the subtree starting at each coordinate
  std::vector<Frame> frames;

  ConfigVectorMap referenceConfigurations;                 // keyframes of the model file, by name
  Eigen::VectorXd lowerPositionLimit, upperPositionLimit;  // nq; +-max() means none
  Eigen::VectorXd velocityLimit, effortLimit;              // nv
  Eigen::VectorXd armature;  // nv, added to the inertia matrix diagonal
  Eigen::VectorXd rotorInertia, rotorGearRatio, friction, damping;  // nv, kept for completeness
  Eigen::Vector3d gravity981 = Eigen::Vector3d(0.0, 0.0, -9.81);

  static constexpr double kInf = std::numeric_limits<double>::max();

  JointIndex addJoint(
    JointIndex parent, const JointModel & joint, const SE3 & placement,
    const std::string & joint_name);
  JointIndex addJoint(
    JointIndex parent, const JointModel & joint, const SE3 & placement,
    const std::string & joint_name, const Eigen::VectorXd & max_effort,
    const Eigen::VectorXd & max_velocity, const Eigen::VectorXd & min_config,
    const Eigen::VectorXd & max_config);
  // Adds the JOINT frame of a joint; returns its frame index.
  FrameIndex addJointFrame(JointIndex joint, int previous_frame = -1);
  // Rigidly attaches a body (its inertia given in body_placement's frame) to a joint.
  void appendBodyToJoint(
    JointIndex joint, const Inertia & inertia, const SE3 & body_placement = SE3::Identity());
  FrameIndex addBodyFrame(
    const std::string & body_name, JointIndex parent_joint,
    const SE3 & body_placement = SE3::Identity(), int previous_frame = -1);
  FrameIndex addFrame(const Frame & frame, bool append_inertia = true);

  // Index of the one frame of that name among the given types; nframes when
  // none matches; std::invalid_argument when several do.
  FrameIndex getFrameId(const std::string & frame_name, FrameType type = kAllFrameTypes) const;
  bool existFrame(const std::string & frame_name, FrameType type = kAllFrameTypes) const;
  // Joint index by name, njoints when absent.
  JointIndex getJointId(const std::string & joint_name) const;
  bool existJointName(const std::string & joint_name) const;
  FrameIndex getBodyId(const std::string & body_name) const { return getFrameId(body_name, BODY); }
  bool existBodyName(const std::string & body_name) const { return existFrame(body_name, BODY); }

  bool operator==(const Model & other) const;

private:
  void addDofs(JointIndex joint);
};

}  // namespace pinocchio
