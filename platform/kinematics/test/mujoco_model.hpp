// Test-side view of a MuJoCo model loaded from the same MJCF file, with the
// maps between its joint coordinates and ours.
#pragma once

#include <mujoco/mujoco.h>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include <memory>
#include <stdexcept>
#include <string>

struct MjModelDeleter
{
  void operator()(mjModel * m) const { mj_deleteModel(m); }
};
struct MjDataDeleter
{
  void operator()(mjData * d) const { mj_deleteData(d); }
};
using MjModelPtr = std::unique_ptr<mjModel, MjModelDeleter>;
using MjDataPtr = std::unique_ptr<mjData, MjDataDeleter>;

inline MjModelPtr loadMujoco(const std::string & file, std::string & error)
{
  char buf[1000] = {0};
  MjModelPtr m(mj_loadXML(file.c_str(), nullptr, buf, sizeof(buf)));
  if (!m) error = buf;
  return m;
}

// Our joint i <-> MuJoCo joint of the same name.
struct JointMap
{
  std::vector<int> mj_joint;  // by our joint index; -1 for the universe
};

inline JointMap mapJoints(const pinocchio::Model & model, const mjModel * m)
{
  JointMap map;
  map.mj_joint.assign(model.njoints, -1);
  for (int i = 1; i < model.njoints; ++i) {
    const int j = mj_name2id(m, mjOBJ_JOINT, model.names[i].c_str());
    if (j < 0) throw std::runtime_error("MuJoCo has no joint '" + model.names[i] + "'");
    map.mj_joint[i] = j;
  }
  return map;
}

// Our configuration as MuJoCo's qpos (quaternions w first).
inline void toMujocoQpos(
  const pinocchio::Model & model, const JointMap & map, const mjModel * m,
  const Eigen::VectorXd & q, mjtNum * qpos)
{
  for (int i = 1; i < model.njoints; ++i) {
    const int a = m->jnt_qposadr[map.mj_joint[i]], iq = model.idx_qs[i];
    switch (model.joints[i].kind()) {
      case pinocchio::JointKind::FreeFlyer:
        for (int k = 0; k < 3; ++k) qpos[a + k] = q[iq + k];
        qpos[a + 3] = q[iq + 6];
        for (int k = 0; k < 3; ++k) qpos[a + 4 + k] = q[iq + 3 + k];
        break;
      case pinocchio::JointKind::Spherical:
        qpos[a] = q[iq + 3];
        for (int k = 0; k < 3; ++k) qpos[a + 1 + k] = q[iq + k];
        break;
      default:
        qpos[a] = q[iq];
        break;
    }
  }
}

// T with J_ours = J_mujoco * T: MuJoCo's free-joint linear velocity is in
// world axes, ours in the body's axes; every other coordinate agrees.
inline Eigen::MatrixXd velocityMap(
  const pinocchio::Model & model, const JointMap & map, const mjModel * m,
  const pinocchio::Data & data)
{
  Eigen::MatrixXd T = Eigen::MatrixXd::Zero(m->nv, model.nv);
  for (int i = 1; i < model.njoints; ++i) {
    const int a = m->jnt_dofadr[map.mj_joint[i]], iv = model.idx_vs[i];
    if (model.joints[i].kind() == pinocchio::JointKind::FreeFlyer) {
      T.block<3, 3>(a, iv) = data.oMi[i].rotation();
      T.block<3, 3>(a + 3, iv + 3).setIdentity();
    } else {
      for (int k = 0; k < model.nvs[i]; ++k) T(a + k, iv + k) = 1.0;
    }
  }
  return T;
}

// MuJoCo's row-major 3 x nv Jacobian.
inline Eigen::MatrixXd rowMajor3(const std::vector<mjtNum> & j, int nv)
{
  return Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
    j.data(), 3, nv);
}
