// Forward kinematics, Jacobians, centre of mass and joint-space inertia agree
// with MuJoCo loading the same MJCF file, at seeded random configurations.
#include "mujoco_model.hpp"
#include "test_models.hpp"

#include <gtest/gtest.h>
#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/parsers/mjcf.hpp>

#include <random>

namespace
{

// Bounds the norm of a whole difference, so a 6 x nv Jacobian must agree to 1e-9 over all its
// entries together.
constexpr double kTol = 1e-9;
constexpr int kConfigurations = 25;

Eigen::Matrix3d mat(const mjtNum * x)
{
  // MuJoCo stores matrices by rows while Eigen reads by columns unless told otherwise; without
  // RowMajor this would be the transpose, which for a rotation is its inverse. The result is a
  // copy, so it outlives later changes to mjData.
  return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(x);
}
Eigen::Vector3d vec(const mjtNum * x)
{
  return Eigen::Vector3d(x[0], x[1], x[2]);
}

// Inside the limits where they are finite, a wide range elsewhere.
Eigen::VectorXd randomConfiguration(const pinocchio::Model & model, std::mt19937 & rng)
{
  std::uniform_real_distribution<double> u(0.0, 1.0), wide(-3.0, 3.0);
  Eigen::VectorXd q = pinocchio::neutral(model);
  for (int i = 1; i < model.njoints; ++i) {
    const int iq = model.idx_qs[i];
    switch (model.joints[i].kind()) {
      case pinocchio::JointKind::FreeFlyer:
      case pinocchio::JointKind::Spherical: {
        // A free flyer holds its position first and its quaternion after it, a spherical joint
        // only the quaternion. With iq = 7, a free flyer gets its position at 7 to 9 and its
        // quaternion at 10 to 13.
        const int qa = model.joints[i].kind() == pinocchio::JointKind::FreeFlyer ? iq + 3 : iq;
        if (qa != iq) q.segment<3>(iq) << wide(rng), wide(rng), wide(rng);
        Eigen::Vector4d c(wide(rng), wide(rng), wide(rng), wide(rng));
        // Only a unit quaternion is a rotation; four raw draws would not give one.
        q.segment<4>(qa) = c.normalized();
        break;
      }
      default: {
        const double lo = model.lowerPositionLimit[iq], hi = model.upperPositionLimit[iq];
        // Both limits must be finite to interpolate: 0 and 0.4 with a draw of 0.5 give 0.2. An
        // unlimited joint carries huge bounds, which would put q far outside any useful range.
        q[iq] = (std::abs(lo) < 1e10 && std::abs(hi) < 1e10) ? lo + (hi - lo) * u(rng) : wide(rng);
      }
    }
  }
  return q;
}

std::vector<std::string> allModels()
{
  std::vector<std::string> files = {testModel("dual_arm.xml"), testModel("floating.xml")};
  // robotModels() is empty when its directory variable is unset, which leaves the two small models
  // to test.
  for (const std::string & f : robotModels()) files.push_back(f);
  return files;
}

class MujocoComparison : public ::testing::TestWithParam<std::string>
{};

// Same frames, Jacobians, centre of mass and inertia as MuJoCo on each model.
TEST_P(MujocoComparison, AgreesAtRandomConfigurations)
{
  const std::string file = GetParam();
  std::string error;
  MjModelPtr m = loadMujoco(file, error);
  // A file MuJoCo rejects has no reference to compare with, so it is skipped; a file that our
  // reader rejects after this point fails the test.
  if (!m) GTEST_SKIP() << "MuJoCo does not load " << file << ": " << error;
  pinocchio::Model model;
  ASSERT_NO_THROW(pinocchio::mjcf::buildModel(file, model)) << file;
  // njoints counts the universe as joint 0, hence the minus one. Equal sizes are needed below,
  // where T maps one velocity vector onto the other.
  if (m->njnt != model.njoints - 1 || m->nv != model.nv)
    GTEST_SKIP() << file << ": MuJoCo reads " << m->njnt
                 << " joints, we read the first body tree only (" << model.njoints - 1 << ")";
  MjDataPtr d(mj_makeData(m.get()));
  const JointMap map = mapJoints(model, m.get());
  pinocchio::Data data(model);
  pinocchio::GeometryModel geoms;
  ASSERT_NO_THROW(pinocchio::mjcf::buildGeom(model, file, pinocchio::COLLISION, geoms)) << file;
  pinocchio::GeometryData geom_data(geoms);
  // Our k-th collision geometry of a body is MuJoCo's k-th colliding geom of it.
  std::vector<int> mj_geom;
  for (const pinocchio::GeometryObject & g : geoms.geometryObjects) {
    const std::string & body = model.frames[g.parentFrame].name;
    const int b = mj_name2id(m.get(), mjOBJ_BODY, body.c_str());
    ASSERT_GE(b, 0) << g.name;
    // Skips the body name and the underscore: "left_link4_0" on body "left_link4" leaves "0".
    int k = std::stoi(g.name.substr(body.size() + 1)), found = -1;
    // k drops only at colliding geoms, because the && stops before k-- at the others. For k = 1
    // and geoms visual, colliding, colliding, the second geom lowers k to 0 and the third is
    // found.
    for (int i = m->body_geomadr[b]; i < m->body_geomadr[b] + m->body_geomnum[b] && found < 0; ++i)
      if ((m->geom_contype[i] | m->geom_conaffinity[i]) != 0 && k-- == 0) found = i;
    ASSERT_GE(found, 0) << g.name;
    mj_geom.push_back(found);
  }

  // Keyframes read the same.
  for (int k = 0; k < m->nkey; ++k) {
    const std::string name = m->names + m->name_keyadr[k];
    // Keys without a name cannot be looked up, and the reader leaves malformed ones out.
    if (name.empty() || !model.referenceConfigurations.count(name)) continue;
    std::vector<mjtNum> qpos(m->nq);
    toMujocoQpos(model, map, m.get(), model.referenceConfigurations.at(name), qpos.data());
    for (int i = 0; i < m->nq; ++i)
      EXPECT_NEAR(qpos[i], m->key_qpos[k * m->nq + i], 1e-12) << "key " << name;
  }

  // A fixed seed in each test instance makes a failing configuration number reproducible.
  std::mt19937 rng(20260);
  const int nv = model.nv;
  std::vector<mjtNum> jacp(3 * m->nv), jacr(3 * m->nv), full(m->nv * m->nv);
  Eigen::MatrixXd J(6, nv);
  for (int trial = 0; trial < kConfigurations; ++trial) {
    SCOPED_TRACE("configuration " + std::to_string(trial) + " of " + file);
    const Eigen::VectorXd q = randomConfiguration(model, rng);
    toMujocoQpos(model, map, m.get(), q, d->qpos);
    // Needs qpos set just before; it fills the body, site, geom and joint poses and the inertia
    // that the rest of the trial reads.
    mj_fwdPosition(m.get(), d.get());

    // Also computes the joint placements oMi, which both the frame update and velocityMap need, so
    // it has to run first.
    pinocchio::computeJointJacobians(model, data, q);
    pinocchio::updateFramePlacements(model, data);
    const Eigen::MatrixXd T = velocityMap(model, map, m.get(), data);

    for (std::size_t f = 1; f < model.frames.size(); ++f) {
      const pinocchio::Frame & fr = model.frames[f];
      SCOPED_TRACE("frame " + fr.name);
      const pinocchio::SE3 & oMf = data.oMf[f];
      Eigen::Vector3d p;
      Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
      bool have_rotation = true;
      if (fr.type == pinocchio::BODY || fr.type == pinocchio::FIXED_JOINT) {
        // Removes the six characters of "_fixed": "base_link_fixed" is checked against body
        // "base_link".
        const std::string body =
          fr.type == pinocchio::BODY ? fr.name : fr.name.substr(0, fr.name.size() - 6);
        const int b = mj_name2id(m.get(), mjOBJ_BODY, body.c_str());
        ASSERT_GE(b, 0);
        p = vec(d->xpos + 3 * b);
        R = mat(d->xmat + 9 * b);
        mj_jacBody(m.get(), d.get(), jacp.data(), jacr.data(), b);
      } else if (fr.type == pinocchio::OP_FRAME) {
        const int s = mj_name2id(m.get(), mjOBJ_SITE, fr.name.c_str());
        ASSERT_GE(s, 0);
        p = vec(d->site_xpos + 3 * s);
        R = mat(d->site_xmat + 9 * s);
        mj_jacSite(m.get(), d.get(), jacp.data(), jacr.data(), s);
      } else {
        const int j = map.mj_joint[fr.parentJoint];
        p = vec(d->xanchor + 3 * j);
        // MuJoCo anchors a slide joint where the body was before the slide moved it.
        if (model.joints[fr.parentJoint].isPrismatic())
          p += q[model.idx_qs[fr.parentJoint]] * vec(d->xaxis + 3 * j);
        // MuJoCo gives an anchor and an axis for a joint but no full orientation, so only the axis
        // is compared, and only for joints with one velocity.
        have_rotation = false;
        if (model.nvs[fr.parentJoint] == 1) {
          const Eigen::Vector3d axis = oMf.rotation() * model.joints[fr.parentJoint].axis();
          EXPECT_LT((axis - vec(d->xaxis + 3 * j)).norm(), kTol);
        }
        // Taken after the slide correction, so both Jacobians refer to the same point moving with
        // the joint's body.
        const mjtNum point[3] = {p.x(), p.y(), p.z()};
        mj_jac(m.get(), d.get(), jacp.data(), jacr.data(), point, m->jnt_bodyid[j]);
      }
      EXPECT_LT((oMf.translation() - p).norm(), kTol);
      if (have_rotation) { EXPECT_LT((oMf.rotation() - R).norm(), kTol); }

      pinocchio::getFrameJacobian(model, data, f, pinocchio::LOCAL_WORLD_ALIGNED, J);
      Eigen::MatrixXd expected(6, nv);
      // Linear rows come above angular ones, as in our Jacobian. T on the right turns MuJoCo's
      // velocity columns into ours.
      expected << rowMajor3(jacp, m->nv) * T, rowMajor3(jacr, m->nv) * T;
      EXPECT_LT((J - expected).norm(), kTol);
      // LOCAL is the same Jacobian in the frame's own axes.
      Eigen::MatrixXd local(6, nv);
      pinocchio::getFrameJacobian(model, data, f, pinocchio::LOCAL, local);
      // The frame's origin is the same in both conventions, so linear and angular rows each only
      // rotate, with no cross term.
      const Eigen::Matrix3d Rt = oMf.rotation().transpose();
      EXPECT_LT((local.topRows<3>() - Rt * expected.topRows<3>()).norm(), kTol);
      EXPECT_LT((local.bottomRows<3>() - Rt * expected.bottomRows<3>()).norm(), kTol);
    }

    // Collision geometry placements; axes of round shapes only up to their symmetry.
    pinocchio::updateGeometryPlacements(model, data, geoms, geom_data);
    for (std::size_t g = 0; g < geoms.ngeoms; ++g) {
      SCOPED_TRACE("geometry " + geoms.geometryObjects[g].name);
      const int i = mj_geom[g];
      EXPECT_LT((geom_data.oMg[g].translation() - vec(d->geom_xpos + 3 * i)).norm(), kTol);
      const Eigen::Matrix3d R = mat(d->geom_xmat + 9 * i);
      switch (geoms.geometryObjects[g].geometry->getNodeType()) {
        case coal::GEOM_SPHERE:
          break;
        case coal::GEOM_CAPSULE:
        case coal::GEOM_CYLINDER:
          // The shape's axis is z, column 2, and may point either way: for opposite axes the first
          // norm is 2 and the second 0. Spin about the axis is not checked.
          EXPECT_LT(
            std::min(
              (geom_data.oMg[g].rotation().col(2) - R.col(2)).norm(),
              (geom_data.oMg[g].rotation().col(2) + R.col(2)).norm()),
            kTol);
          break;
        default:
          EXPECT_LT((geom_data.oMg[g].rotation() - R).norm(), kTol);
      }
    }

    // Centre of mass of the bodies that move (pinocchio leaves out what is welded to the world).
    double mass = 0.0;
    Eigen::Vector3d com = Eigen::Vector3d::Zero();
    Eigen::MatrixXd jcom = Eigen::MatrixXd::Zero(3, m->nv);
    for (int b = 1; b < m->nbody; ++b) {
      if (m->body_weldid[b] == 0) continue;
      mass += m->body_mass[b];
      // xipos is the body's centre of mass, unlike xpos, its frame origin.
      com += m->body_mass[b] * vec(d->xipos + 3 * b);
      mj_jacBodyCom(m.get(), d.get(), jacp.data(), jacr.data(), b);
      jcom += m->body_mass[b] * rowMajor3(jacp, m->nv);
    }
    com /= mass;
    jcom /= mass;
    pinocchio::centerOfMass(model, data, q, false);
    // Index 0 holds the totals of the whole tree.
    EXPECT_NEAR(data.mass[0], mass, kTol);
    EXPECT_LT((data.com[0] - com).norm(), kTol);
    pinocchio::jacobianCenterOfMass(model, data, q, false);
    EXPECT_LT((data.Jcom - jcom * T).norm(), kTol);

    // Joint-space inertia with armature.
    mj_fullM(m.get(), full.data(), d->qM);
    // The inertia matrix is symmetric, so reading MuJoCo's rows as columns changes nothing.
    const Eigen::MatrixXd Mmj = Eigen::Map<const Eigen::MatrixXd>(full.data(), m->nv, m->nv);
    pinocchio::crba(model, data, q);
    // With v_mujoco = T v_ours, equal kinetic energy requires M_ours = T' M_mujoco T. The norm
    // covers both triangles of data.M.
    EXPECT_LT((data.M - T.transpose() * Mmj * T).norm(), kTol) << "\nours\n"
                                                               << data.M << "\nMuJoCo\n"
                                                               << T.transpose() * Mmj * T;
  }
}

INSTANTIATE_TEST_SUITE_P(
  Models, MujocoComparison, ::testing::ValuesIn(allModels()),
  [](const ::testing::TestParamInfo<std::string> & info) {
    // Test names allow only letters, digits and underscores and must be unique. The index
    // separates files with the same stem in different folders: "arm-a.xml" at index 3 becomes
    // "arm_a_3".
    std::string n = std::filesystem::path(info.param).stem().string();
    for (char & c : n)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n + "_" + std::to_string(info.index);
  });

}  // namespace
