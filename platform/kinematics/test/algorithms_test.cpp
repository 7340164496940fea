// Algorithms checked against a second way of computing the same thing:
// Jacobians against finite differences of forward kinematics, the inertia
// matrix against kinetic energy, integrate against difference.
#include "test_models.hpp"

#include <gtest/gtest.h>
#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/parsers/mjcf.hpp>
#include <pinocchio/spatial/explog.hpp>

#include <random>

namespace
{

using pinocchio::SE3;

class Algorithms : public ::testing::TestWithParam<std::string>
{
protected:
  void SetUp() override
  {
    pinocchio::mjcf::buildModel(testModel(GetParam()), model);
    data = pinocchio::Data(model);
  }

  Eigen::VectorXd randomQ()
  {
    Eigen::VectorXd v = Eigen::VectorXd::NullaryExpr(model.nv, [&] { return dist(rng); });
    return pinocchio::integrate(model, pinocchio::neutral(model), v);
  }

  pinocchio::Model model;
  pinocchio::Data data;
  std::mt19937 rng{42};
  std::uniform_real_distribution<double> dist{-1.5, 1.5};
};

// Every frame's Jacobian, in all three conventions, is the derivative of its placement.
TEST_P(Algorithms, FrameJacobiansMatchFiniteDifferences)
{
  const double h = 1e-6;
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::VectorXd q = randomQ();
    pinocchio::computeJointJacobians(model, data, q);
    pinocchio::updateFramePlacements(model, data);
    const std::vector<SE3> base = data.oMf;
    std::vector<Eigen::MatrixXd> lwa, local, world;
    for (std::size_t f = 0; f < model.frames.size(); ++f) {
      lwa.push_back(pinocchio::getFrameJacobian(model, data, f, pinocchio::LOCAL_WORLD_ALIGNED));
      local.push_back(pinocchio::getFrameJacobian(model, data, f, pinocchio::LOCAL));
      world.push_back(pinocchio::getFrameJacobian(model, data, f, pinocchio::WORLD));
    }
    for (int k = 0; k < model.nv; ++k) {
      const Eigen::VectorXd dv = Eigen::VectorXd::Unit(model.nv, k) * h;
      pinocchio::framesForwardKinematics(model, data, pinocchio::integrate(model, q, dv));
      const std::vector<SE3> plus = data.oMf;
      pinocchio::framesForwardKinematics(model, data, pinocchio::integrate(model, q, -dv));
      for (std::size_t f = 0; f < model.frames.size(); ++f) {
        SCOPED_TRACE(model.frames[f].name + " column " + std::to_string(k));
        const SE3 & minus = data.oMf[f];
        const Eigen::Vector3d dp = (plus[f].translation() - minus.translation()) / (2 * h);
        const Eigen::Vector3d w =
          pinocchio::log3(plus[f].rotation() * minus.rotation().transpose()) / (2 * h);
        EXPECT_LT((lwa[f].col(k).head<3>() - dp).norm(), 1e-6);
        EXPECT_LT((lwa[f].col(k).tail<3>() - w).norm(), 1e-6);
        const Eigen::Matrix3d Rt = base[f].rotation().transpose();
        EXPECT_LT((local[f].col(k).head<3>() - Rt * dp).norm(), 1e-6);
        EXPECT_LT((local[f].col(k).tail<3>() - Rt * w).norm(), 1e-6);
        // WORLD: the velocity of the point at the world origin moving with the frame.
        EXPECT_LT((world[f].col(k).head<3>() - (dp - w.cross(base[f].translation()))).norm(), 1e-6);
      }
    }
  }
}

// The centre-of-mass Jacobian is the derivative of the centre of mass.
TEST_P(Algorithms, ComJacobianMatchesFiniteDifferences)
{
  const double h = 1e-6;
  const Eigen::VectorXd q = randomQ();
  const Eigen::MatrixXd Jcom = pinocchio::jacobianCenterOfMass(model, data, q, false);
  const Eigen::Vector3d c = data.com[0];
  EXPECT_LT((pinocchio::centerOfMass(model, data, q) - c).norm(), 1e-12);
  pinocchio::forwardKinematics(model, data, q);
  EXPECT_LT((pinocchio::centerOfMass(model, data, pinocchio::POSITION, false) - c).norm(), 1e-12);
  for (int k = 0; k < model.nv; ++k) {
    const Eigen::VectorXd dv = Eigen::VectorXd::Unit(model.nv, k) * h;
    const Eigen::Vector3d cp =
      pinocchio::centerOfMass(model, data, pinocchio::integrate(model, q, dv));
    const Eigen::Vector3d cm =
      pinocchio::centerOfMass(model, data, pinocchio::integrate(model, q, -dv));
    EXPECT_LT((Jcom.col(k) - (cp - cm) / (2 * h)).norm(), 1e-6) << "column " << k;
  }
}

// Kinetic energy from the inertia matrix equals the sum over bodies, and the
// matrix is symmetric with the armature on its diagonal.
TEST_P(Algorithms, InertiaMatrixGivesKineticEnergy)
{
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::VectorXd q = randomQ();
    const Eigen::VectorXd v = Eigen::VectorXd::NullaryExpr(model.nv, [&] { return dist(rng); });
    const Eigen::MatrixXd M = pinocchio::crba(model, data, q);
    EXPECT_LT((M - M.transpose()).norm(), 1e-14);
    pinocchio::computeJointJacobians(model, data, q);
    double energy = 0.5 * v.dot(model.armature.cwiseProduct(v));
    for (int i = 1; i < model.njoints; ++i) {
      const pinocchio::Inertia & I = model.inertias[i];
      Eigen::MatrixXd Jp(6, model.nv);
      pinocchio::getFrameJacobian(
        model, data, pinocchio::JointIndex(i), SE3(Eigen::Matrix3d::Identity(), I.lever()),
        pinocchio::LOCAL_WORLD_ALIGNED, Jp);
      const Eigen::VectorXd Jc = Jp * v;
      const Eigen::Vector3d vc = Jc.topRows<3>(), w = Jc.bottomRows<3>();
      const Eigen::Matrix3d Iw =
        data.oMi[i].rotation() * I.inertia() * data.oMi[i].rotation().transpose();
      energy += 0.5 * I.mass() * vc.squaredNorm() + 0.5 * w.dot(Iw * w);
    }
    EXPECT_NEAR(0.5 * v.dot(M * v), energy, 1e-10 * std::max(1.0, energy));
  }
}

// The placements equal the plain products of the parts, whichever way each
// part is placed (exactly at its parent, by a translation, rotated), and a
// joint's own motion is the rotation or slide of its axis.
TEST_P(Algorithms, PlacementsEqualPlainProducts)
{
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::VectorXd q = randomQ();
    pinocchio::forwardKinematics(model, data, q);
    pinocchio::updateFramePlacements(model, data);
    for (int i = 1; i < model.njoints; ++i) {
      SCOPED_TRACE("joint " + model.names[i]);
      const SE3 product = data.oMi[model.parents[i]] * data.liMi[i];
      EXPECT_LT((data.oMi[i].rotation() - product.rotation()).norm(), 1e-15);
      EXPECT_LT((data.oMi[i].translation() - product.translation()).norm(), 1e-15);
      const pinocchio::JointModel & joint = model.joints[i];
      if (model.nqs[i] != 1) continue;
      const double x = q[model.idx_qs[i]];
      const SE3 motion =
        joint.isRevolute()
          ? SE3(Eigen::AngleAxisd(x, joint.axis()).toRotationMatrix(), Eigen::Vector3d::Zero())
          : SE3(Eigen::Matrix3d::Identity(), x * joint.axis());
      const SE3 expected = model.jointPlacements[i] * motion;
      EXPECT_LT((data.liMi[i].rotation() - expected.rotation()).norm(), 1e-14);
      EXPECT_LT((data.liMi[i].translation() - expected.translation()).norm(), 1e-14);
    }
    for (std::size_t f = 0; f < model.frames.size(); ++f) {
      SCOPED_TRACE("frame " + model.frames[f].name);
      const SE3 product = data.oMi[model.frames[f].parentJoint] * model.frames[f].placement;
      EXPECT_LT((data.oMf[f].rotation() - product.rotation()).norm(), 1e-15);
      EXPECT_LT((data.oMf[f].translation() - product.translation()).norm(), 1e-15);
      data.oMf[f].setRandom();
      const SE3 & one = pinocchio::updateFramePlacement(model, data, f);
      EXPECT_LT((one.rotation() - product.rotation()).norm(), 1e-15);
      EXPECT_LT((one.translation() - product.translation()).norm(), 1e-15);
    }
  }
}

// After the kinematics a controller runs each cycle (joint Jacobians, frames,
// centre of mass and its Jacobian), the inertia from those is the one crba
// computes from q itself.
TEST_P(Algorithms, InertiaFromJointJacobiansEqualsCrba)
{
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::VectorXd q = randomQ();
    const Eigen::MatrixXd expected = pinocchio::crba(model, data, q);
    data.M.setZero();
    pinocchio::forwardKinematics(model, data, q);
    pinocchio::computeJointJacobians(model, data);
    pinocchio::updateFramePlacements(model, data);
    pinocchio::centerOfMass(model, data, false);
    pinocchio::jacobianCenterOfMass(model, data, false);
    EXPECT_EQ(pinocchio::crbaFromJointJacobians(model, data), expected);
  }
}

// integrate and difference are inverse operations; neutral is the identity element.
TEST_P(Algorithms, IntegrateAndDifferenceRoundTrip)
{
  const Eigen::VectorXd q0 = randomQ();
  const Eigen::VectorXd v = Eigen::VectorXd::NullaryExpr(model.nv, [&] { return 0.5 * dist(rng); });
  const Eigen::VectorXd q1 = pinocchio::integrate(model, q0, v);
  EXPECT_LT((pinocchio::difference(model, q0, q1) - v).norm(), 1e-10);
  EXPECT_LT(pinocchio::difference(model, q0, q0).norm(), 1e-12);
  EXPECT_LT((pinocchio::integrate(model, q0, Eigen::VectorXd::Zero(model.nv)) - q0).norm(), 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
  Models, Algorithms, ::testing::Values("dual_arm.xml", "floating.xml"),
  [](const auto & info) { return info.param.substr(0, info.param.find('.')); });

// Wrong sizes and indices are refused with std::invalid_argument, never read out of bounds.
TEST(AlgorithmArguments, WrongSizesAndIndicesThrowInvalidArgument)
{
  pinocchio::Model model;
  pinocchio::mjcf::buildModel(testModel("dual_arm.xml"), model);
  pinocchio::Data data(model);
  const Eigen::VectorXd q = pinocchio::neutral(model);
  const Eigen::VectorXd empty;
  EXPECT_THROW(pinocchio::forwardKinematics(model, data, empty), std::invalid_argument);
  EXPECT_THROW(
    pinocchio::forwardKinematics(model, data, Eigen::VectorXd::Zero(model.nq + 1)),
    std::invalid_argument);
  EXPECT_THROW(pinocchio::crba(model, data, empty), std::invalid_argument);
  EXPECT_THROW(
    pinocchio::integrate(model, q, Eigen::VectorXd::Zero(model.nv - 1)), std::invalid_argument);
  pinocchio::computeJointJacobians(model, data, q);
  Eigen::MatrixXd J(6, model.nv), wrong(6, model.nv - 1);
  EXPECT_THROW(
    pinocchio::getFrameJacobian(
      model, data, model.frames.size(), pinocchio::LOCAL_WORLD_ALIGNED, J),
    std::invalid_argument);
  EXPECT_THROW(
    pinocchio::updateFramePlacement(model, data, model.frames.size()), std::invalid_argument);
  EXPECT_THROW(
    pinocchio::getFrameJacobian(model, data, 1, pinocchio::LOCAL_WORLD_ALIGNED, wrong),
    std::invalid_argument);
  EXPECT_THROW(
    pinocchio::getJointJacobian(model, data, model.njoints, pinocchio::LOCAL, J),
    std::invalid_argument);
  pinocchio::Data other;  // built for the empty model
  EXPECT_THROW(pinocchio::forwardKinematics(model, other, q), std::invalid_argument);
}

// A model without joints (one welded body) runs every algorithm on empty vectors.
TEST(AlgorithmArguments, ModelWithoutJoints)
{
  pinocchio::Model model;
  pinocchio::mjcf::buildModelFromXML(
    "<mujoco model=\"m\"><worldbody><body name=\"b\" pos=\"1 0 0\">"
    "<inertial pos=\"0 0 0\" mass=\"2\" diaginertia=\"1 1 1\"/>"
    "<site name=\"s\"/></body></worldbody></mujoco>",
    model);
  pinocchio::Data data(model);
  const Eigen::VectorXd q = pinocchio::neutral(model);
  EXPECT_EQ(q.size(), 0);
  pinocchio::computeJointJacobians(model, data, q);
  pinocchio::updateFramePlacements(model, data);
  EXPECT_EQ(data.oMf[model.getFrameId("s")].translation(), Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(
    pinocchio::getFrameJacobian(model, data, model.getFrameId("s"), pinocchio::LOCAL).cols(), 0);
  EXPECT_EQ(pinocchio::crba(model, data, q).size(), 0);
  EXPECT_EQ(pinocchio::jacobianCenterOfMass(model, data, q).cols(), 0);
  EXPECT_EQ(data.mass[0], 0.0);  // welded to the universe: nothing moves
}

// The Jacobian of a frame is written in full, also over a non-zero matrix,
// and a joint Jacobian equals the Jacobian of the joint's own frame.
TEST(AlgorithmArguments, JacobianOverwritesEveryColumn)
{
  pinocchio::Model model;
  pinocchio::mjcf::buildModel(testModel("dual_arm.xml"), model);
  pinocchio::Data data(model);
  pinocchio::computeJointJacobians(model, data, pinocchio::neutral(model));
  const pinocchio::FrameIndex tool = model.getFrameId("left_tool");
  const Eigen::MatrixXd clean =
    pinocchio::getFrameJacobian(model, data, tool, pinocchio::LOCAL_WORLD_ALIGNED);
  Eigen::MatrixXd dirty = Eigen::MatrixXd::Constant(6, model.nv, 7.0);
  pinocchio::getFrameJacobian(model, data, tool, pinocchio::LOCAL_WORLD_ALIGNED, dirty);
  EXPECT_EQ(dirty, clean);
  // Right-arm joints do not move the left tool.
  EXPECT_TRUE(clean.col(model.idx_vs[model.getJointId("right_joint1")]).isZero(0.0));
  const pinocchio::JointIndex j = model.getJointId("left_joint4");
  EXPECT_EQ(
    pinocchio::getJointJacobian(model, data, j, pinocchio::LOCAL),
    pinocchio::getFrameJacobian(model, data, model.getFrameId("left_joint4"), pinocchio::LOCAL));
}

}  // namespace
