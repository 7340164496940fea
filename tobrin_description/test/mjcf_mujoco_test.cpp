// Loads every shipped MJCF file with MuJoCo and checks what the controllers
// rely on: joint order and count, finite ranges, a "home" key inside them,
// positive masses, the looked-up frames, and that every configured
// self-collision pair keeps clear of contact at home.
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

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

std::string description_dir()
{
  return env("TOBRIN_DESCRIPTION_DIR");
}
std::string qp_config_dir()
{
  return env("TOBRIN_QP_CONFIG_DIR");
}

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
  for (const auto & n : arm_joints()) { names.push_back(n); }
  return names;
}

struct RobotCase
{
  std::string label;
  std::string robot_param;          // below the QP config folder
  std::string model;                // the self-contained model file below mjcf/
  std::vector<std::string> joints;  // q order
  std::vector<std::string> tasks;   // task names the controller uses
  std::vector<std::string> bodies;
  std::vector<std::string> sites;
};

void PrintTo(const RobotCase & c, std::ostream * os)
{
  *os << c.label;
}

const std::vector<std::string> kFullBodyTasks = {
  "pelvis", "torso", "head", "left_elbow", "right_elbow", "left_hand", "right_hand"};

std::vector<RobotCase> robot_cases()
{
  const std::vector<std::string> sites = {
    "tracking_base_link", "eyes_link", "left_tool", "right_tool"};
  return {
    {"zun",
     "zun/robot_param.yaml",
     "tobrin_zun_mink.xml",
     arm_joints(),
     {"left_elbow", "right_elbow", "left_hand", "right_hand"},
     {"base_link", "torso_link"},
     sites},
    {"pelk_v2",
     "pelk_v2/robot_param.yaml",
     "pelk_v2/tobrin_pelk_v2.xml",
     with_arms(
       {"lift_joint", "body_joint1", "body_joint2", "body_joint3", "body_joint4", "body_joint5",
        "head_joint1", "head_joint2"}),
     kFullBodyTasks,
     {"base_link", "torso_link", "pelvis_link"},
     sites},
    {"brenlo_v1",
     "brenlo_v1/robot_param.yaml",
     "brenlo_v1/tobrin_brenlo_v1.xml",
     with_arms({"waist_joint_1", "waist_joint_2", "waist_joint_3", "head_joint1", "head_joint2"}),
     kFullBodyTasks,
     {"base_link", "torso_link", "pelvis_link"},
     sites},
  };
}

// The controller's parameter file of one robot, with its files resolved the
// way the QP controller and the benchmark resolve them.
struct RobotParams
{
  YAML::Node params;
  std::string scene;
  std::string tasks;
  std::string collision_pairs;
  std::string velocity_limits;
};

std::string config_path(const std::string & file, const std::string & subdir)
{
  if (file.empty() || file[0] == '/') { return file; }
  if (file.find('/') != std::string::npos || subdir.empty()) {
    return qp_config_dir() + "/" + file;
  }
  return qp_config_dir() + "/" + subdir + "/" + file;
}

RobotParams read_params(const RobotCase & c)
{
  RobotParams r;
  r.params = YAML::LoadFile(qp_config_dir() + "/" + c.robot_param)["/**"]["ros__parameters"];
  const std::string scene = r.params["mink_scene_file"].as<std::string>();
  r.scene = scene[0] == '/' ? scene : description_dir() + "/mjcf/" + scene;
  r.tasks = config_path(r.params["ik_tasks_file"].as<std::string>(), "");
  r.collision_pairs =
    config_path(r.params["collision_pairs_file"].as<std::string>(), "collision_pairs");
  r.velocity_limits =
    config_path(r.params["velocity_limits_file"].as<std::string>(), "velocity_limits");
  return r;
}

bool has_frame(const mjModel * m, const std::string & name)
{
  return mj_name2id(m, mjOBJ_BODY, name.c_str()) >= 0 ||
         mj_name2id(m, mjOBJ_SITE, name.c_str()) >= 0 ||
         mj_name2id(m, mjOBJ_JOINT, name.c_str()) >= 0;
}

struct Home
{
  ModelPtr model;
  DataPtr data;
};

// The scene loaded and posed at its "home" key.
Home load_at_home(const std::string & scene)
{
  Home h;
  h.model = load(scene);
  if (!h.model) { return h; }
  const int key = mj_name2id(h.model.get(), mjOBJ_KEY, "home");
  EXPECT_GE(key, 0) << scene;
  h.data.reset(mj_makeData(h.model.get()));
  if (key >= 0) { mju_copy(h.data->qpos, h.model->key_qpos + key * h.model->nq, h.model->nq); }
  mj_forward(h.model.get(), h.data.get());
  return h;
}

// Distance between two geoms from MuJoCo's narrow phase; anything beyond
// the search margin reports the margin.
double geom_distance(const mjModel * m, const mjData * d, int g1, int g2, double margin)
{
  if (m->geom_type[g1] > m->geom_type[g2]) { std::swap(g1, g2); }
  mjfCollision fn = mjCOLLISIONFUNC[m->geom_type[g1]][m->geom_type[g2]];
  if (fn == nullptr) {
    ADD_FAILURE() << "no distance function for geom types " << m->geom_type[g1] << "/"
                  << m->geom_type[g2];
    return -1.0;
  }
  std::array<mjContact, mjMAXCONPAIR> contacts{};
  const int n = fn(m, d, contacts.data(), g1, g2, margin);
  double best = margin;
  for (int i = 0; i < n; ++i) { best = std::min(best, static_cast<double>(contacts[i].dist)); }
  return best;
}

class MjcfModels : public ::testing::TestWithParam<RobotCase>
{};

// The scene and the model file compile to the same joints, in q order, each
// with a finite range and positive armature, and every body has mass.
TEST_P(MjcfModels, JointsRangesAndMasses)
{
  const RobotCase & c = GetParam();
  const RobotParams p = read_params(c);
  for (const std::string & file : {p.scene, description_dir() + "/mjcf/" + c.model}) {
    SCOPED_TRACE(file);
    ModelPtr m = load(file);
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
  const RobotParams p = read_params(c);
  Home h = load_at_home(p.scene);
  ASSERT_TRUE(h.model);
  const mjModel * m = h.model.get();
  const mjData * d = h.data.get();
  for (int j = 0; j < m->njnt; ++j) {
    EXPECT_GE(d->qpos[j], m->jnt_range[2 * j]) << c.joints[j];
    EXPECT_LE(d->qpos[j], m->jnt_range[2 * j + 1]) << c.joints[j];
  }

  std::ifstream file(p.collision_pairs);
  ASSERT_TRUE(file.good()) << p.collision_pairs;
  const nlohmann::json doc = nlohmann::json::parse(file);
  int pairs = 0;
  for (const auto & group_pair : doc.at("collision_pairs")) {
    for (const auto & a : group_pair.at(0)) {
      for (const auto & b : group_pair.at(1)) {
        const std::string na = a.get<std::string>();
        const std::string nb = b.get<std::string>();
        const int ga = mj_name2id(m, mjOBJ_GEOM, na.c_str());
        const int gb = mj_name2id(m, mjOBJ_GEOM, nb.c_str());
        ASSERT_GE(ga, 0) << na;
        ASSERT_GE(gb, 0) << nb;
        ASSERT_NE(ga, gb) << na;
        EXPECT_TRUE(m->geom_contype[ga] | m->geom_conaffinity[ga])
          << na << " is not a collision geom";
        EXPECT_TRUE(m->geom_contype[gb] | m->geom_conaffinity[gb])
          << nb << " is not a collision geom";
        const int ba = m->geom_bodyid[ga];
        const int bb = m->geom_bodyid[gb];
        EXPECT_NE(ba, bb) << na << " / " << nb;
        EXPECT_NE(m->body_parentid[ba], bb) << na << " / " << nb << " are on adjacent links";
        EXPECT_NE(m->body_parentid[bb], ba) << na << " / " << nb << " are on adjacent links";
        const double dist = geom_distance(m, d, ga, gb, 1.0);
        EXPECT_GT(dist, 0.005) << na << " / " << nb << " at home";
        ++pairs;
      }
    }
  }
  EXPECT_GT(pairs, 0);
}

// The parameter file fits the model: joint counts and the group name lists
// in q order, the shipped limits and pair files present (collision avoidance
// and velocity limits are on by default), every joint with a velocity limit
// and narrowed position limits that keep the home pose.
TEST_P(MjcfModels, ParameterFileFitsModel)
{
  const RobotCase & c = GetParam();
  const RobotParams p = read_params(c);
  Home h = load_at_home(p.scene);
  ASSERT_TRUE(h.model);
  const mjModel * m = h.model.get();
  const int body = p.params["body_joint_num"].as<int>();
  const int head = p.params["ik_head_joint_count"].as<int>();
  ASSERT_EQ(body + head + 14, m->nq);
  std::vector<std::string> listed;
  for (const char * key :
       {"body_joint_names", "head_joint_names", "left_arm_joint_names", "right_arm_joint_names"}) {
    if (p.params[key]) {
      for (const auto & n : p.params[key]) { listed.push_back(n.as<std::string>()); }
    }
  }
  if (body + head > 0) {
    EXPECT_EQ(listed, c.joints);
  } else {
    EXPECT_EQ(listed, arm_joints());
  }
  EXPECT_GE(p.params["control_frequency_hz"].as<double>(), 1.0);
  EXPECT_FALSE(p.params["collision_pairs_file"].as<std::string>().empty());

  std::ifstream file(p.velocity_limits);
  ASSERT_TRUE(file.good()) << p.velocity_limits;
  const nlohmann::json limits = nlohmann::json::parse(file);
  for (const auto & name : c.joints) {
    ASSERT_TRUE(limits.at("velocity_limits").contains(name)) << name;
    EXPECT_GT(limits["velocity_limits"][name].get<double>(), 0.0) << name;
  }
  for (const auto & [name, section] : limits.items()) {
    if (name == "position_limits") { continue; }
    for (const auto & [joint, value] : section.items()) {
      EXPECT_GE(mj_name2id(m, mjOBJ_JOINT, joint.c_str()), 0) << name << ": " << joint;
      EXPECT_GE(value.get<double>(), 0.0) << name << ": " << joint;
    }
  }
  for (const auto & [joint, bounds] : limits.at("position_limits").items()) {
    const int j = mj_name2id(m, mjOBJ_JOINT, joint.c_str());
    ASSERT_GE(j, 0) << joint;
    const double lo =
      std::max(bounds.at(0).get<double>(), static_cast<double>(m->jnt_range[2 * j]));
    const double hi =
      std::min(bounds.at(1).get<double>(), static_cast<double>(m->jnt_range[2 * j + 1]));
    EXPECT_LT(lo, hi) << joint;
    EXPECT_GE(h.data->qpos[m->jnt_qposadr[j]], lo) << joint;
    EXPECT_LE(h.data->qpos[m->jnt_qposadr[j]], hi) << joint;
  }
}

// Every task frame exists in the model, the damping weights name model
// joints, and the centre of mass at home lies inside the support polygon
// with its margin.
TEST_P(MjcfModels, TaskFileFitsModel)
{
  const RobotCase & c = GetParam();
  const RobotParams p = read_params(c);
  Home h = load_at_home(p.scene);
  ASSERT_TRUE(h.model);
  const mjModel * m = h.model.get();
  const YAML::Node file = YAML::LoadFile(p.tasks);
  ASSERT_TRUE(file["tasks"].IsSequence());
  std::vector<std::string> names;
  for (const auto & task : file["tasks"]) {
    const std::string name = task["name"].as<std::string>();
    names.push_back(name);
    EXPECT_TRUE(has_frame(m, task["frame_name"].as<std::string>())) << name;
    if (task["offset_se3"]) { EXPECT_EQ(task["offset_se3"].size(), 7u) << name; }
  }
  for (const auto & task : c.tasks) {
    EXPECT_NE(std::find(names.begin(), names.end(), task), names.end()) << task;
  }
  if (file["joint_damping_weights"]) {
    for (const auto & entry : file["joint_damping_weights"]) {
      EXPECT_GE(mj_name2id(m, mjOBJ_JOINT, entry.first.as<std::string>().c_str()), 0);
      EXPECT_GE(entry.second.as<double>(), 0.0);
    }
  }
  if (file["com_constraint"]) {
    std::vector<std::array<double, 2>> poly;
    for (const auto & v : file["com_constraint"]["polygon_xy"]) {
      poly.push_back({v[0].as<double>(), v[1].as<double>()});
    }
    ASSERT_GE(poly.size(), 3u);
    const double margin = file["com_constraint"]["margin"].as<double>(0.0);
    const double cx = h.data->subtree_com[3];  // body 1 = base_link: the whole robot
    const double cy = h.data->subtree_com[4];
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const auto & a = poly[i];
      const auto & b = poly[(i + 1) % poly.size()];
      const double ex = b[0] - a[0];
      const double ey = b[1] - a[1];
      // counter-clockwise polygon: inside is to the left of every edge
      const double inside = (ex * (cy - a[1]) - ey * (cx - a[0])) / std::hypot(ex, ey);
      EXPECT_GT(inside, margin) << "edge " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
  Robots, MjcfModels, ::testing::ValuesIn(robot_cases()),
  [](const ::testing::TestParamInfo<RobotCase> & info) { return info.param.label; });

}  // namespace
