// Per-call cost of one control cycle's kinematics on a robot model, ours and
// MuJoCo's side by side, each side doing the same work: forward kinematics
// with every frame and geometry placement (MuJoCo's kinematics places bodies,
// sites and geoms), the task-frame Jacobians, the centre-of-mass Jacobian and
// the dense joint-space inertia; once in the QP controller's own call order.
//
// usage: pinocchio_kinematics_bench [model.xml] [frame ...]
#include <mujoco/mujoco.h>
#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/parsers/mjcf.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 200;
constexpr int kCallsPerRound = 500;

// Nanoseconds per call of each body, best round of each. The bodies take turns
// round by round, so that on a shared machine both libraries see the same load;
// short rounds let the best of them miss the other programs' time slices.
std::vector<double> timePerCall(const std::vector<std::function<void(int)>> & bodies)
{
  std::vector<double> best(bodies.size(), 1e300);
  for (int round = 0; round < kRounds; ++round)
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kCallsPerRound; ++i) bodies[b](i);
      const double ns =
        std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCallsPerRound;
      best[b] = std::min(best[b], ns);
    }
  return best;
}

}  // namespace

int run(int argc, char ** argv)
{
  std::string file = std::string(TOBRIN_DEFAULT_MODEL);
  std::vector<std::string> frames = {"left_tool",  "right_tool",  "left_link4", "right_link4",
                                     "torso_link", "pelvis_link", "eyes_link"};
  if (argc > 1) file = argv[1];
  if (argc > 2) frames.assign(argv + 2, argv + argc);

  pinocchio::Model model;
  pinocchio::mjcf::buildModel(file, model);
  pinocchio::Data data(model);
  char err[1000] = {0};
  mjModel * m = mj_loadXML(file.c_str(), nullptr, err, sizeof(err));
  if (!m) {
    std::fprintf(stderr, "MuJoCo cannot load %s: %s\n", file.c_str(), err);
    return 1;
  }
  mjData * d = mj_makeData(m);

  // Geometry placements too, as mj_kinematics places every geom: all geoms when the
  // reader takes them, else the colliding ones.
  pinocchio::GeometryModel geom_model;
  const char * geoms = "every geom";
  try {
    pinocchio::mjcf::buildGeom(model, file, pinocchio::VISUAL, geom_model);
  } catch (const std::exception &) {
    geom_model = pinocchio::GeometryModel();
    pinocchio::mjcf::buildGeom(model, file, pinocchio::COLLISION, geom_model);
    geoms = "the colliding geoms";
  }
  pinocchio::GeometryData geom_data(geom_model);

  // Task frames: ours by frame index, MuJoCo's as sites or bodies of the same name.
  std::vector<pinocchio::FrameIndex> ids;
  std::vector<std::pair<bool, int>> mj_ids;  // (is site, id)
  for (const std::string & f : frames) {
    const pinocchio::FrameIndex id = model.getFrameId(f);
    const int site = mj_name2id(m, mjOBJ_SITE, f.c_str()),
              body = mj_name2id(m, mjOBJ_BODY, f.c_str());
    if (id >= model.frames.size() || (site < 0 && body < 0)) {
      std::fprintf(stderr, "skipping frame '%s': not in both models\n", f.c_str());
      continue;
    }
    ids.push_back(id);
    mj_ids.emplace_back(site >= 0, site >= 0 ? site : body);
  }

  // The same random configurations for both (hinge and slide models).
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int kConfigs = 64;
  std::vector<Eigen::VectorXd> qs;
  for (int k = 0; k < kConfigs; ++k) {
    Eigen::VectorXd q = pinocchio::neutral(model);
    for (int i = 0; i < model.nq; ++i) {
      const double lo = std::max(-3.0, model.lowerPositionLimit[i]),
                   hi = std::min(3.0, model.upperPositionLimit[i]);
      q[i] = lo + (hi - lo) * u(rng);
    }
    qs.push_back(q);
  }
  if (m->nq != model.nq) {
    std::fprintf(stderr, "nq differs (ours %d, MuJoCo %d)\n", model.nq, m->nq);
    return 1;
  }

  Eigen::MatrixXd J(6, model.nv);
  Eigen::MatrixXd M(model.nv, model.nv);
  std::vector<mjtNum> jacp(3 * m->nv), jacr(3 * m->nv), jcom(3 * m->nv), full(m->nv * m->nv);
  double sink = 0.0;

  // Each library's leanest sequence for the same results.
  const auto ours = [&](int i) {
    const Eigen::VectorXd & q = qs[i % kConfigs];
    pinocchio::forwardKinematics(model, data, q);
    pinocchio::computeJointJacobians(model, data);
    pinocchio::updateFramePlacements(model, data);
    pinocchio::updateGeometryPlacements(model, data, geom_model, geom_data);
    for (pinocchio::FrameIndex f : ids) {
      pinocchio::getFrameJacobian(model, data, f, pinocchio::LOCAL_WORLD_ALIGNED, J);
      sink += J(0, 0);
    }
    pinocchio::jacobianCenterOfMass(model, data, false);
    pinocchio::crbaFromJointJacobians(model, data);
    sink += data.M(0, 0) + data.Jcom(0, 0);
  };
  // The QP controller's step, in its order: the kinematics update (forward
  // kinematics, joint Jacobians, every frame placement, centre of mass and its
  // Jacobian from those), the inertia for the kinetic cost from that update,
  // then per task its frame placement and Jacobian, and the geometry
  // placements for the collision rows.
  const auto ours_core = [&](int i) {
    const Eigen::VectorXd & q = qs[i % kConfigs];
    pinocchio::forwardKinematics(model, data, q);
    pinocchio::computeJointJacobians(model, data);
    pinocchio::updateFramePlacements(model, data);
    pinocchio::centerOfMass(model, data, false);
    pinocchio::jacobianCenterOfMass(model, data, false);
    pinocchio::crbaFromJointJacobians(model, data);
    for (pinocchio::FrameIndex f : ids) {
      pinocchio::updateFramePlacement(model, data, f);
      pinocchio::getFrameJacobian(model, data, f, pinocchio::LOCAL_WORLD_ALIGNED, J);
      sink += J(0, 0);
    }
    pinocchio::updateGeometryPlacements(model, data, geom_model, geom_data);
    sink += data.M(0, 0) + data.Jcom(0, 0);
  };
  const auto mujoco = [&](int i) {
    const Eigen::VectorXd & q = qs[i % kConfigs];
    for (int k = 0; k < m->nq; ++k) d->qpos[k] = q[k];
    mj_kinematics(m, d);
    mj_comPos(m, d);
    for (const auto & [site, id] : mj_ids) {
      if (site)
        mj_jacSite(m, d, jacp.data(), jacr.data(), id);
      else
        mj_jacBody(m, d, jacp.data(), jacr.data(), id);
      sink += jacp[0];
    }
    mj_jacSubtreeCom(m, d, jcom.data(), 0);
    mj_crb(m, d);
    mj_fullM(m, full.data(), d->qM);
    sink += full[0] + jcom[0];
  };

  // Single pieces, to see where the time goes.
  const auto ours_fk = [&](int i) {
    pinocchio::forwardKinematics(model, data, qs[i % kConfigs]);
    pinocchio::updateFramePlacements(model, data);
    pinocchio::updateGeometryPlacements(model, data, geom_model, geom_data);
  };
  const auto mj_fk = [&](int i) {
    const Eigen::VectorXd & q = qs[i % kConfigs];
    for (int k = 0; k < m->nq; ++k) d->qpos[k] = q[k];
    mj_kinematics(m, d);
  };
  const auto ours_crba = [&](int i) { pinocchio::crba(model, data, qs[i % kConfigs]); };
  const auto mj_crba = [&](int i) {
    const Eigen::VectorXd & q = qs[i % kConfigs];
    for (int k = 0; k < m->nq; ++k) d->qpos[k] = q[k];
    mj_kinematics(m, d);
    mj_comPos(m, d);
    mj_crb(m, d);
    mj_fullM(m, full.data(), d->qM);
  };
  const std::vector<double> t =
    timePerCall({ours, ours_core, mujoco, ours_fk, mj_fk, ours_crba, mj_crba});

  std::printf(
    "model %s: nq %d, nv %d, %zu task frames, %zu frames, %zu geometries (%s)\n", file.c_str(),
    model.nq, model.nv, ids.size(), model.frames.size(), geom_model.geometryObjects.size(), geoms);
  std::printf(
    "%-58s %10s %10s %8s\n", "per call (best of 200 interleaved rounds x 500 calls)", "ours ns",
    "MuJoCo ns", "ratio");
  const auto row = [](const char * what, double o, double mj) {
    std::printf("%-58s %10.0f %10.0f %8.2f\n", what, o, mj, mj / o);
  };
  row("FK + task-frame Jacobians + COM Jacobian + dense inertia", t[0], t[2]);
  row("  same, in the QP controller's call order", t[1], t[2]);
  row("FK + frame and geometry placements", t[3], t[4]);
  row("FK + joint-space inertia (dense)", t[5], t[6]);
  std::printf("(ratio > 1: ours is faster)  checksum %g\n", sink);
  mj_deleteData(d);
  mj_deleteModel(m);
  return 0;
}

int main(int argc, char ** argv)
{
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf(
      "usage: pinocchio_kinematics_bench [model.xml] [frame ...]\n"
      "Per-call time of forward kinematics with frame and geometry placements, task-frame\n"
      "Jacobians, the centre-of-mass Jacobian and the joint-space inertia, ours against\n"
      "MuJoCo's on the same model, also in the QP controller's call order (default: the\n"
      "Pelk v2 teleoperation scene; frames: both tools and elbows, torso, pelvis, eyes).\n");
    return 0;
  }
  try {
    return run(argc, argv);
  } catch (const std::exception & e) {
    std::fprintf(stderr, "pinocchio_kinematics_bench failed: %s\n", e.what());
    return 1;
  }
}
