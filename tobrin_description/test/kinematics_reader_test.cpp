// Our MJCF models read by the controllers' kinematics reader: the joint
// order and limits, the "home" reference configuration, every frame the
// programs look up (present exactly once), the end-effector/tool identity
// and the collision objects of the configured pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/parsers/mjcf.hpp>

namespace
{

std::string env(const char * name)
{
  const char * v = std::getenv(name);
  return v ? v : "";
}

struct ModelCase
{
  std::string label;
  std::string file;   // below mjcf/
  std::string pairs;  // collision pair file of the robot
  int nq;
  std::vector<std::string> leading;  // joints before the two arms
};

void PrintTo(const ModelCase & c, std::ostream * os)
{
  *os << c.label;
}

std::vector<std::string> joint_order(const ModelCase & c)
{
  std::vector<std::string> names = c.leading;
  for (const char * side : {"left", "right"}) {
    for (int k = 1; k <= 7; ++k) {
      names.push_back(std::string(side) + "_joint" + std::to_string(k));
    }
  }
  return names;
}

// The QP core's map from MJCF collision geom names to "<body>_<k>": class
// defaults below the top-level <default>, a geom collides when
// contype | conaffinity is not 0, k counts the colliding geoms of a body.
namespace pt = boost::property_tree;
struct Collide
{
  std::optional<int> contype, conaffinity;
};

void merge(const pt::ptree & el, Collide & c)
{
  if (auto v = el.get_optional<int>("<xmlattr>.contype")) { c.contype = *v; }
  if (auto v = el.get_optional<int>("<xmlattr>.conaffinity")) { c.conaffinity = *v; }
}

void default_classes(
  const pt::ptree & el, Collide inherited, std::map<std::string, Collide> & classes)
{
  if (auto g = el.get_child_optional("geom")) { merge(*g, inherited); }
  if (auto cls = el.get_optional<std::string>("<xmlattr>.class")) { classes[*cls] = inherited; }
  for (const auto & child : el) {
    if (child.first == "default") { default_classes(child.second, inherited, classes); }
  }
}

void collect(
  const pt::ptree & body, const std::string & inherited,
  const std::map<std::string, Collide> & classes, std::map<std::string, std::string> & names)
{
  const std::string name = body.get<std::string>("<xmlattr>.name", "");
  const std::string cls = body.get<std::string>("<xmlattr>.childclass", inherited);
  int k = 0;
  for (const auto & child : body) {
    if (child.first != "geom") { continue; }
    const std::string gcls = child.second.get<std::string>("<xmlattr>.class", cls);
    Collide c = classes.count(gcls) ? classes.at(gcls) : Collide{};
    merge(child.second, c);
    if ((c.contype.value_or(1) | c.conaffinity.value_or(1)) == 0) { continue; }
    if (auto gname = child.second.get_optional<std::string>("<xmlattr>.name")) {
      names[*gname] = name + "_" + std::to_string(k);
    }
    ++k;
  }
  for (const auto & child : body) {
    if (child.first == "body") { collect(child.second, cls, classes, names); }
  }
}

std::map<std::string, std::string> collision_name_map(const std::string & file)
{
  pt::ptree doc;
  pt::read_xml(file, doc);
  const pt::ptree & mujoco = doc.get_child("mujoco");
  std::map<std::string, Collide> classes;
  if (auto d = mujoco.get_child_optional("default")) { default_classes(*d, Collide{}, classes); }
  std::map<std::string, std::string> names;
  for (const auto & child : mujoco.get_child("worldbody")) {
    if (child.first == "body") { collect(child.second, "", classes, names); }
  }
  return names;
}

const std::vector<std::string> kFrames = {
  "base_link",  "tracking_base_link", "torso_link",   "eyes_link",  "left_tool",
  "right_tool", "left_joint7",        "right_joint7", "left_link4", "right_link4"};

class KinematicsReader : public ::testing::TestWithParam<ModelCase>
{
protected:
  void SetUp() override
  {
    const ModelCase & c = GetParam();
    path_ = env("TOBRIN_DESCRIPTION_DIR") + "/mjcf/" + c.file;
    pinocchio::mjcf::buildModel(path_, model_);
  }

  std::string path_;
  pinocchio::Model model_;
};

// nq = nv, joints in the documented q order, one scalar coordinate each with
// finite limits, the home configuration inside them.
TEST_P(KinematicsReader, JointsAndHome)
{
  const ModelCase & c = GetParam();
  ASSERT_EQ(model_.nq, c.nq);
  ASSERT_EQ(model_.nv, c.nq);
  const std::vector<std::string> names = joint_order(c);
  ASSERT_EQ(model_.names.size(), names.size() + 1);
  for (std::size_t j = 0; j < names.size(); ++j) {
    EXPECT_EQ(model_.names[j + 1], names[j]);
    EXPECT_EQ(model_.idx_qs[j + 1], static_cast<int>(j));
    EXPECT_EQ(model_.nqs[j + 1], 1);
  }
  ASSERT_EQ(model_.referenceConfigurations.count("home"), 1u);
  const Eigen::VectorXd & home = model_.referenceConfigurations.at("home");
  ASSERT_EQ(home.size(), model_.nq);
  for (int i = 0; i < model_.nq; ++i) {
    EXPECT_TRUE(std::isfinite(model_.lowerPositionLimit[i]) && model_.lowerPositionLimit[i] > -1e3);
    EXPECT_TRUE(std::isfinite(model_.upperPositionLimit[i]) && model_.upperPositionLimit[i] < 1e3);
    EXPECT_GE(home[i], model_.lowerPositionLimit[i]) << names[i];
    EXPECT_LE(home[i], model_.upperPositionLimit[i]) << names[i];
    EXPECT_GT(model_.armature[i], 0.0) << names[i];
  }
}

// Every looked-up frame resolves to exactly one frame (the lookup throws on
// a duplicate), and the joint-7 frames are the tool points.
TEST_P(KinematicsReader, FramesAndToolPoints)
{
  for (const auto & name : kFrames) {
    EXPECT_TRUE(model_.existFrame(name)) << name;
    EXPECT_NO_THROW(model_.getFrameId(name)) << name;
  }
  pinocchio::Data data(model_);
  pinocchio::forwardKinematics(model_, data, model_.referenceConfigurations.at("home"));
  pinocchio::updateFramePlacements(model_, data);
  const auto & base = data.oMf[model_.getFrameId("base_link")];
  EXPECT_TRUE(base.translation().isZero(1e-12)) << "world = base_link";
  EXPECT_TRUE(base.rotation().isIdentity(1e-12));
  for (const char * side : {"left", "right"}) {
    const auto & tool = data.oMf[model_.getFrameId(std::string(side) + "_tool")];
    const auto & j7 = data.oMf[model_.getFrameId(std::string(side) + "_joint7")];
    EXPECT_TRUE(tool.translation().isApprox(j7.translation(), 1e-12)) << side;
    EXPECT_TRUE(tool.rotation().isApprox(j7.rotation(), 1e-12)) << side;
  }
}

// Every geom named in the robot's collision pairs maps, the way the QP core
// maps MJCF geom names, to a collision object of the reader, and no pair
// joins a geometry with itself.
TEST_P(KinematicsReader, CollisionObjectsOfPairs)
{
  const ModelCase & c = GetParam();
  pinocchio::GeometryModel geoms;
  pinocchio::mjcf::buildGeom(model_, path_, pinocchio::COLLISION, geoms);
  std::vector<std::string> names;
  for (const auto & g : geoms.geometryObjects) { names.push_back(g.name); }
  const auto map = collision_name_map(path_);
  std::ifstream file(env("TOBRIN_QP_CONFIG_DIR") + "/collision_pairs/" + c.pairs);
  ASSERT_TRUE(file.good());
  const nlohmann::json doc = nlohmann::json::parse(file);
  auto resolve = [&](const std::string & geom) -> std::string {
    const auto it = map.find(geom);
    return it == map.end() ? std::string() : it->second;
  };
  int pairs = 0;
  for (const auto & group_pair : doc.at("collision_pairs")) {
    for (const auto & a : group_pair.at(0)) {
      for (const auto & b : group_pair.at(1)) {
        const std::string ga = resolve(a.get<std::string>());
        const std::string gb = resolve(b.get<std::string>());
        EXPECT_NE(std::find(names.begin(), names.end(), ga), names.end())
          << a << " -> '" << ga << "'";
        EXPECT_NE(std::find(names.begin(), names.end(), gb), names.end())
          << b << " -> '" << gb << "'";
        EXPECT_NE(ga, gb) << a << " / " << b;
        ++pairs;
      }
    }
  }
  EXPECT_GT(pairs, 0);
  // visual geoms do not count: the hand is the only colliding geom of link 7
  EXPECT_EQ(map.at("left_hand_collision"), "left_link7_0");
  EXPECT_EQ(map.count("left_shoulder_visual"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
  Models, KinematicsReader,
  ::testing::Values(
    ModelCase{"zun", "tobrin_zun_mink.xml", "zun.json", 14, {}},
    ModelCase{
      "pelk_v2",
      "pelk_v2/tobrin_pelk_v2.xml",
      "pelk_v2.json",
      22,
      {"lift_joint", "body_joint1", "body_joint2", "body_joint3", "body_joint4", "body_joint5",
       "head_joint1", "head_joint2"}},
    ModelCase{
      "brenlo_v1",
      "brenlo_v1/tobrin_brenlo_v1.xml",
      "brenlo_v1.json",
      19,
      {"waist_joint_1", "waist_joint_2", "waist_joint_3", "head_joint1", "head_joint2"}}),
  [](const ::testing::TestParamInfo<ModelCase> & info) { return info.param.label; });

// The Brenlo waist the height-only body mode requires: a z slide, then two hinges.
TEST(KinematicsReaderBrenlo, WaistJointKinds)
{
  pinocchio::Model model;
  pinocchio::mjcf::buildModel(
    env("TOBRIN_DESCRIPTION_DIR") + "/mjcf/brenlo_v1/tobrin_brenlo_v1.xml", model);
  EXPECT_EQ(model.joints[1].shortname(), "JointModelPZ");
  EXPECT_EQ(model.joints[2].shortname().rfind("JointModelR", 0), 0u);
  EXPECT_EQ(model.joints[3].shortname().rfind("JointModelR", 0), 0u);
}

}  // namespace
