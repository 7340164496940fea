// Loads every shipped MJCF file with MuJoCo and checks what the controllers
// rely on: joint order and count, finite ranges, a "home" key inside them,
// positive masses, the looked-up frames, and that every configured
// self-collision pair keeps clear of contact at home.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace
{

struct ModelDeleter
{
  void operator()(mjModel * m) const { mj_deleteModel(m); }
};
struct DataDeleter
{
  void operator()(mjData * d) const { mj_deleteData(d); }
};
using ModelPtr = std::unique_ptr<mjModel, ModelDeleter>;
using DataPtr = std::unique_ptr<mjData, DataDeleter>;

std::string env(const char * name)
{
  const char * v = std::getenv(name);
  return v ? v : "";
}

std::string description_dir() { return env("TOBRIN_DESCRIPTION_DIR"); }
std::string qp_config_dir() { return env("TOBRIN_QP_CONFIG_DIR"); }

ModelPtr load(const std::string & path)
{
  std::array<char, 1000> error{};
  ModelPtr m(mj_loadXML(path.c_str(), nullptr, error.data(), static_cast<int>(error.size())));
  EXPECT_TRUE(m) << path << ": " << error.data();
  return m;
}

std::vector<std::string> arm_joints()
{
  std::vector<std::string> names;
  for (const char * side : {"left", "right"}) {
    for (int k = 1; k <= 7; ++k) {
      names.push_back(std::string(side) + "_joint" + std::to_string(k));
    }
  }
  return names;
}

std::vector<std::string> with_arms(std::vector<std::string> names)
{
  for (const auto & n : arm_joints()) {
    names.push_back(n);
  }
  return names;
}

struct RobotCase
{
  std::string label;
  std::string scene;          // what the controller loads (may include the model)
  std::string model;          // the self-contained model file
  std::string collision_pairs;
  std::vector<std::string> joints;  // q order
  std::vector<std::string> bodies;
  std::vector<std::string> sites;
};

std::vector<RobotCase> robot_cases()
{
  return {
    {"zun", "mjcf/tobrin_zun_mink.xml", "mjcf/tobrin_zun_mink.xml", "zun.json", arm_joints(),
      {"base_link", "torso_link"}, {"tracking_base_link", "eyes_link", "left_tool", "right_tool"}},
    {"pelk_v2", "mjcf/scene_teleop_vexa.xml", "mjcf/pelk_v2/tobrin_pelk_v2.xml", "pelk_v2.json",
      with_arms({"lift_joint", "body_joint1", "body_joint2", "body_joint3", "body_joint4", "body_joint5",
                 "head_joint1", "head_joint2"}),
      {"base_link", "torso_link", "pelvis_link", "left_link4", "right_link4"},
      {"tracking_base_link", "eyes_link", "left_tool", "right_tool"}},
    {"brenlo_v1", "mjcf/brenlo_v1/scene_teleop.xml", "mjcf/brenlo_v1/tobrin_brenlo_v1.xml", "brenlo_v1.json",
      with_arms({"waist_joint_1", "waist_joint_2", "waist_joint_3", "head_joint1", "head_joint2"}),
      {"base_link", "torso_link", "pelvis_link", "left_link4", "right_link4"},
      {"tracking_base_link", "eyes_link", "left_tool", "right_tool"}},
  };
}

// Distance between two geoms from MuJoCo's narrow phase; anything beyond
// the search margin reports the margin.
double geom_distance(const mjModel * m, const mjData * d, int g1, int g2, double margin)
{
  if (m->geom_type[g1] > m->geom_type[g2]) {
    std::swap(g1, g2);
  }
  mjfCollision fn = mjCOLLISIONFUNC[m->geom_type[g1]][m->geom_type[g2]];
  if (fn == nullptr) {
    ADD_FAILURE() << "no distance function for geom types " << m->geom_type[g1] << "/" << m->geom_type[g2];
    return -1.0;
  }
  std::array<mjContact, mjMAXCONPAIR> contacts{};
  const int n = fn(m, d, contacts.data(), g1, g2, margin);
  double best = margin;
  for (int i = 0; i < n; ++i) {
    best = std::min(best, static_cast<double>(contacts[i].dist));
  }
  return best;
}

class MjcfModels : public ::testing::TestWithParam<RobotCase>
{
};

// The scene and the model file compile to the same joints, in q order, each
// with a finite range and positive armature, and every body has mass.
TEST_P(MjcfModels, JointsRangesAndMasses)
{
  const RobotCase & c = GetParam();
  for (const std::string & file : {c.scene, c.model}) {
    SCOPED_TRACE(file);
    ModelPtr m = load(description_dir() + "/" + file);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->nq, static_cast<int>(c.joints.size()));
    EXPECT_EQ(m->nv, m->nq) << "only hinge and slide joints";
    ASSERT_EQ(m->njnt, m->nq);
    for (int j = 0; j < m->njnt; ++j) {
      EXPECT_EQ(mj_id2name(m.get(), mjOBJ_JOINT, j), c.joints[j]);
      EXPECT_EQ(m->jnt_qposadr[j], j);
      EXPECT_TRUE(m->jnt_type[j] == mjJNT_HINGE || m->jnt_type[j] == mjJNT_SLIDE);
      EXPECT_TRUE(m->jnt_limited[j]) << c.joints[j];
      EXPECT_TRUE(std::isfinite(m->jnt_range[2 * j]) && std::isfinite(m->jnt_range[2 * j + 1]));
      EXPECT_LT(m->jnt_range[2 * j], m->jnt_range[2 * j + 1]) << c.joints[j];
      EXPECT_GT(m->dof_armature[j], 0.0) << c.joints[j];
    }
    for (int b = 1; b < m->nbody; ++b) {
      EXPECT_GT(m->body_mass[b], 0.0) << mj_id2name(m.get(), mjOBJ_BODY, b);
      for (int k = 0; k < 3; ++k) {
        EXPECT_GT(m->body_inertia[3 * b + k], 0.0) << mj_id2name(m.get(), mjOBJ_BODY, b);
      }
    }
    for (const auto & name : c.bodies) {
      EXPECT_GE(mj_name2id(m.get(), mjOBJ_BODY, name.c_str()), 0) << name;
    }
    for (const auto & name : c.sites) {
      EXPECT_GE(mj_name2id(m.get(), mjOBJ_SITE, name.c_str()), 0) << name;
    }
  }
}

// The "home" key lies inside every joint range, and at home every configured
// collision pair is more than the controller's minimum distance apart and
// joins geoms of two bodies that are neither the same nor parent and child.
TEST_P(MjcfModels, HomeInsideRangesAndPairsClear)
{
  const RobotCase & c = GetParam();
  ModelPtr m = load(description_dir() + "/" + c.scene);
  ASSERT_TRUE(m);
  const int key = mj_name2id(m.get(), mjOBJ_KEY, "home");
  ASSERT_GE(key, 0);
  DataPtr d(mj_makeData(m.get()));
  const mjtNum * home = m->key_qpos + key * m->nq;
  for (int j = 0; j < m->njnt; ++j) {
    EXPECT_GE(home[j], m->jnt_range[2 * j]) << c.joints[j];
    EXPECT_LE(home[j], m->jnt_range[2 * j + 1]) << c.joints[j];
    d->qpos[j] = home[j];
  }
  mj_forward(m.get(), d.get());

  std::ifstream file(qp_config_dir() + "/collision_pairs/" + c.collision_pairs);
  ASSERT_TRUE(file.good()) << c.collision_pairs;
  const nlohmann::json doc = nlohmann::json::parse(file);
  int pairs = 0;
  for (const auto & group_pair : doc.at("collision_pairs")) {
    for (const auto & a : group_pair.at(0)) {
      for (const auto & b : group_pair.at(1)) {
        const std::string na = a.get<std::string>();
        const std::string nb = b.get<std::string>();
        const int ga = mj_name2id(m.get(), mjOBJ_GEOM, na.c_str());
        const int gb = mj_name2id(m.get(), mjOBJ_GEOM, nb.c_str());
        ASSERT_GE(ga, 0) << na;
        ASSERT_GE(gb, 0) << nb;
        ASSERT_NE(ga, gb) << na;
        EXPECT_TRUE(m->geom_contype[ga] | m->geom_conaffinity[ga]) << na << " is not a collision geom";
        EXPECT_TRUE(m->geom_contype[gb] | m->geom_conaffinity[gb]) << nb << " is not a collision geom";
        const int ba = m->geom_bodyid[ga];
        const int bb = m->geom_bodyid[gb];
        EXPECT_NE(ba, bb) << na << " / " << nb;
        EXPECT_NE(m->body_parentid[ba], bb) << na << " / " << nb << " are on adjacent links";
        EXPECT_NE(m->body_parentid[bb], ba) << na << " / " << nb << " are on adjacent links";
        const double dist = geom_distance(m.get(), d.get(), ga, gb, 1.0);
        EXPECT_GT(dist, 0.005) << na << " / " << nb << " at home";
        ++pairs;
      }
    }
  }
  EXPECT_GT(pairs, 0);
}

INSTANTIATE_TEST_SUITE_P(Robots, MjcfModels, ::testing::ValuesIn(robot_cases()),
  [](const ::testing::TestParamInfo<RobotCase> & info) {return info.param.label;});

}  // namespace
