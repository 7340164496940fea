// Per-cycle workspace of a Model: sized once at construction, so that the
// algorithms never allocate.
#pragma once

#include <pinocchio/multibody/model.hpp>

#include <Eigen/Core>
#include <vector>

namespace pinocchio
{

class Data
{
public:
  using Matrix6x = Eigen::Matrix<double, 6, Eigen::Dynamic>;
  using Matrix3x = Eigen::Matrix<double, 3, Eigen::Dynamic>;
  using MatrixXs = Eigen::MatrixXd;

  Data();
  explicit Data(const Model & model);

  std::vector<SE3> oMi;   // joint placements in the world (forwardKinematics)
  std::vector<SE3> liMi;  // joint placements in their parent joint (forwardKinematics)
  std::vector<SE3> oMf;   // frame placements in the world (updateFramePlacements)
  Matrix6x J;  // 6 x nv, spatial columns at the world origin, linear first (computeJointJacobians)
  std::vector<Eigen::Vector3d>
    com;  // com[0]: centre of mass of the model; com[i]: of joint i's subtree, world
  std::vector<double> mass;  // mass[0]: total moving mass; mass[i]: of joint i's subtree
  Matrix3x Jcom;             // 3 x nv centre-of-mass Jacobian, world axes (jacobianCenterOfMass)
  MatrixXs M;                // nv x nv joint-space inertia with armature, both triangles (crba)

  // Scratch of the composite-inertia pass, world axes about the world origin.
  std::vector<double> crb_mass;
  std::vector<Eigen::Vector3d> crb_first_moment;  // mass times centre of mass
  std::vector<Eigen::Matrix3d> crb_rotational;    // rotational inertia about the world origin
  Matrix6x crb_momentum;  // 6 x nv: momentum of each coordinate's composite moving with it
};

}  // namespace pinocchio
