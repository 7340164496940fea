// The MJCF reader: the model layout the programs rely on (frame names and
// types, joint kinds, limits, keyframes, collision geometry names) and the
// refusal of what it does not read.
#include "test_models.hpp"

#include <gtest/gtest.h>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/parsers/mjcf.hpp>

#include <cmath>

namespace
{

using pinocchio::Model;

Model fromXml(const std::string & xml)
{
  Model model;
  pinocchio::mjcf::buildModelFromXML(xml, model);
  return model;
}

std::string wrap(
  const std::string & worldbody, const std::string & head = "<compiler angle=\"radian\"/>",
  const std::string & tail = "")
{
  return "<mujoco model=\"t\">" + head + "<worldbody>" + worldbody + "</worldbody>" + tail +
         "</mujoco>";
}

const char * kBody = "<body name=\"b\"><inertial pos=\"0 0 0\" mass=\"1\" diaginertia=\"1 1 1\"/>";

class DualArm : public ::testing::Test
{
protected:
  void SetUp() override { pinocchio::mjcf::buildModel(testModel("dual_arm.xml"), model); }
  Model model;
};

// Frames: universe, then per body its joint (or "<body>_fixed"), the body, its sites.
TEST_F(DualArm, FramesCarryTheNamesAndTypesOfTheFile)
{
  EXPECT_EQ(model.name, "dual_arm_test");
  EXPECT_EQ(model.nq, 22);
  EXPECT_EQ(model.nv, 22);
  ASSERT_GE(model.frames.size(), 5u);
  EXPECT_EQ(model.frames[0].name, "universe");
  const std::vector<std::pair<std::string, pinocchio::FrameType>> expected = {
    {"base_link_fixed", pinocchio::FIXED_JOINT},
    {"base_link", pinocchio::BODY},
    {"tracking_base_link", pinocchio::OP_FRAME},
    {"lift_joint", pinocchio::JOINT},
    {"lift_link", pinocchio::BODY}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(model.frames[i + 1].name, expected[i].first);
    EXPECT_EQ(model.frames[i + 1].type, expected[i].second);
  }
  for (const char * name :
       {"left_tool", "right_tool", "eyes_link", "torso_link", "left_joint7", "left_link4"})
    EXPECT_TRUE(model.existFrame(name)) << name;
  EXPECT_EQ(model.getFrameId("no_such_frame"), model.frames.size());
  EXPECT_EQ(model.frames[model.getFrameId("left_tool")].type, pinocchio::OP_FRAME);
  EXPECT_EQ(
    model.frames[model.getFrameId("left_tool")].parentJoint, model.getJointId("left_joint7"));
  // Joints in document order: lift, body, head, left arm, right arm.
  EXPECT_EQ(model.names[1], "lift_joint");
  EXPECT_EQ(model.names[7], "head_yaw");
  EXPECT_EQ(model.names[9], "left_joint1");
  EXPECT_EQ(model.names[16], "right_joint1");
  for (int i = 1; i < model.njoints; ++i) EXPECT_EQ(model.idx_qs[i], i - 1);
}

// Axis exactly along x, y or z: the principal kinds; any other axis: unaligned.
TEST_F(DualArm, JointKindsFollowTheAxis)
{
  const std::vector<std::pair<std::string, std::string>> cases = {
    {"lift_joint", "JointModelPZ"},
    {"waist_yaw", "JointModelRZ"},
    {"waist_pitch", "JointModelRY"},
    {"waist_roll", "JointModelRX"},
    {"torso_pitch", "JointModelRevoluteUnaligned"},
    {"torso_twist", "JointModelRevoluteUnaligned"},
    {"right_joint3", "JointModelRevoluteUnaligned"}};
  for (const auto & [joint, shortname] : cases)
    EXPECT_EQ(model.joints[model.getJointId(joint)].shortname(), shortname) << joint;
  EXPECT_EQ(model.getJointId("nothing"), static_cast<pinocchio::JointIndex>(model.njoints));
}

// Ranges and armature come from the joint, else from its class, else from the top default.
TEST_F(DualArm, LimitsAndArmatureFollowDefaultClasses)
{
  auto idx = [&](const char * j) { return model.idx_qs[model.getJointId(j)]; };
  EXPECT_DOUBLE_EQ(model.lowerPositionLimit[idx("lift_joint")], 0.0);
  EXPECT_DOUBLE_EQ(model.upperPositionLimit[idx("lift_joint")], 0.4);
  EXPECT_DOUBLE_EQ(model.upperPositionLimit[idx("left_joint1")], 2.8);   // class arm
  EXPECT_DOUBLE_EQ(model.upperPositionLimit[idx("left_joint3")], 3.0);   // own range over the class
  EXPECT_DOUBLE_EQ(model.lowerPositionLimit[idx("left_joint5")], -1.9);  // nested class arm_wrist
  EXPECT_DOUBLE_EQ(model.armature[idx("lift_joint")], 0.2);
  EXPECT_DOUBLE_EQ(model.armature[idx("waist_yaw")], 0.01);
  EXPECT_DOUBLE_EQ(model.armature[idx("left_joint1")], 0.05);
  EXPECT_DOUBLE_EQ(model.armature[idx("left_joint7")], 0.02);
}

TEST_F(DualArm, KeyframesBecomeReferenceConfigurations)
{
  ASSERT_EQ(model.referenceConfigurations.count("home"), 1u);
  const Eigen::VectorXd & home = model.referenceConfigurations.at("home");
  ASSERT_EQ(home.size(), 22);
  EXPECT_DOUBLE_EQ(home[0], 0.2);
  EXPECT_DOUBLE_EQ(home[11], -1.2);
  EXPECT_EQ(model.referenceConfigurations.at("zero"), Eigen::VectorXd::Zero(22));
}

// One object per colliding geom, named after its body and its rank among the
// body's colliding geoms.
TEST_F(DualArm, CollisionGeometryNamesCountCollidingGeomsPerBody)
{
  pinocchio::GeometryModel geoms;
  pinocchio::mjcf::buildGeom(model, testModel("dual_arm.xml"), pinocchio::COLLISION, geoms);
  std::vector<std::string> names;
  for (const auto & g : geoms.geometryObjects) names.push_back(g.name);
  const std::vector<std::string> expected = {"base_link_0",   "torso_link_0",  "head_link_0",
                                             "left_link1_0",  "left_link2_0",  "left_link4_0",
                                             "left_link7_0",  "right_link1_0", "right_link2_0",
                                             "right_link4_0", "right_link7_0"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(geoms.ngeoms, expected.size());
  EXPECT_TRUE(geoms.collisionPairs.empty());
  const auto & forearm = geoms.geometryObjects[geoms.getGeometryId("left_link4_0")];
  ASSERT_EQ(forearm.geometry->getNodeType(), coal::GEOM_CAPSULE);
  const auto & capsule = static_cast<const coal::Capsule &>(*forearm.geometry);
  EXPECT_DOUBLE_EQ(capsule.radius, 0.04);
  EXPECT_NEAR(capsule.halfLength, 0.5 * std::hypot(0.2, 0.02), 1e-15);
  EXPECT_EQ(forearm.parentJoint, model.getJointId("left_joint4"));
  EXPECT_EQ(forearm.parentFrame, model.getFrameId("left_link4", pinocchio::BODY));

  pinocchio::GeometryModel visual;
  pinocchio::mjcf::buildGeom(model, testModel("dual_arm.xml"), pinocchio::VISUAL, visual);
  EXPECT_TRUE(visual.existGeometryName("torso_link_1"));  // the visual box counts there
}

// A root joint puts the whole tree on it; a free root joint adds 7 coordinates.
TEST_F(DualArm, RootJointCarriesTheTree)
{
  pinocchio::Model floating;
  pinocchio::mjcf::buildModel(
    testModel("dual_arm.xml"), pinocchio::JointModelFreeFlyer(), floating);
  EXPECT_EQ(floating.nq, model.nq + 7);
  EXPECT_EQ(floating.nv, model.nv + 6);
  EXPECT_EQ(floating.names[1], "root_joint");
  EXPECT_EQ(floating.frames[floating.getFrameId("base_link")].parentJoint, 1u);
  EXPECT_EQ(floating.referenceConfigurations.count("home"), 0u);  // 22 values no longer fit
}

// Degrees unless the compiler says radian; ranges count with limited="true"
// or with autolimits; a joint without one has no limits.
TEST(MjcfReader, AnglesAndLimits)
{
  const std::string joint = "<joint name=\"j\" range=\"-90 45\"/></body>";
  Model deg = fromXml(
    wrap(std::string(kBody) + "<joint name=\"j\" range=\"-90 45\" limited=\"true\"/></body>", ""));
  EXPECT_DOUBLE_EQ(deg.lowerPositionLimit[0], -M_PI / 2);
  EXPECT_DOUBLE_EQ(deg.upperPositionLimit[0], M_PI / 4);
  EXPECT_THROW(fromXml(wrap(kBody + joint, "")), std::invalid_argument);  // range without limited
  Model unlimited = fromXml(
    wrap(std::string(kBody) + "<joint name=\"j\" range=\"-1 1\" limited=\"false\"/></body>", ""));
  EXPECT_GE(unlimited.upperPositionLimit[0], 1e300);
  Model no_range = fromXml(wrap(std::string(kBody) + "<joint name=\"j\"/></body>", ""));
  EXPECT_LE(no_range.lowerPositionLimit[0], -1e300);
  Model auto_limits =
    fromXml(wrap(kBody + joint, "<compiler autolimits=\"true\" angle=\"radian\"/>"));
  EXPECT_DOUBLE_EQ(auto_limits.upperPositionLimit[0], 45.0);
  Model slide = fromXml(wrap(
    std::string(kBody) +
      "<joint name=\"s\" type=\"slide\" range=\"-1 2\" limited=\"true\"/></body>",
    ""));
  EXPECT_DOUBLE_EQ(slide.upperPositionLimit[0], 2.0);  // metres, never converted
}

// Only the first body under worldbody is read; the rest of the world is scenery.
TEST(MjcfReader, ReadsOnlyTheFirstTree)
{
  Model m = fromXml(wrap(
    std::string(kBody) + "<joint name=\"j1\"/></body>" +
    "<body name=\"other\"><joint name=\"j2\"/><geom size=\"0.1\"/></body>"));
  EXPECT_EQ(m.nq, 1);
  EXPECT_FALSE(m.existFrame("other"));
}

// A frame name used by a body and a joint is ambiguous without a type.
TEST(MjcfReader, AmbiguousFrameNameThrowsInvalidArgument)
{
  Model m =
    fromXml(wrap("<body name=\"x\"><inertial pos=\"0 0 0\" mass=\"1\" diaginertia=\"1 1 1\"/>"
                 "<joint name=\"x\"/></body>"));
  EXPECT_THROW(m.getFrameId("x"), std::invalid_argument);
  EXPECT_EQ(m.frames[m.getFrameId("x", pinocchio::BODY)].type, pinocchio::BODY);
  EXPECT_TRUE(m.existFrame("x"));
}

// Keyframes without exactly nq readable numbers are left out; the first of a name wins.
TEST(MjcfReader, MalformedKeyframesAreLeftOut)
{
  const std::string body = std::string(kBody) +
                           "<joint name=\"a\"/><body name=\"c\"><inertial pos=\"0 0 0\" "
                           "mass=\"1\" diaginertia=\"1 1 1\"/><joint name=\"b\"/></body></body>";
  Model m = fromXml(wrap(
    body, "<compiler angle=\"radian\"/>",
    "<keyframe><key name=\"short\" qpos=\"1\"/><key name=\"bad\" qpos=\"1 x\"/>"
    "<key name=\"home\" qpos=\"0.1 0.2\"/><key name=\"home\" qpos=\"0.3 0.4\"/></keyframe>"));
  EXPECT_EQ(m.referenceConfigurations.count("short"), 0u);
  EXPECT_EQ(m.referenceConfigurations.count("bad"), 0u);
  EXPECT_EQ(m.referenceConfigurations.at("home"), Eigen::Vector2d(0.1, 0.2));
}

// What the reader does not understand is refused with a message naming it.
TEST(MjcfReader, RefusesWhatItDoesNotRead)
{
  const std::vector<std::pair<std::string, std::string>> cases = {
    {"<mujoco><worldbody/></mujoco>", "model attribute"},
    {wrap(std::string(kBody) + "<joint name=\"a\"/><joint name=\"b\"/></body>"),
     "more than one joint"},
    {wrap(std::string(kBody) + "<composite type=\"grid\"/></body>"), "<composite>"},
    {wrap(std::string(kBody) + "<joint name=\"a\" ref=\"0.5\"/></body>"), "ref"},
    {wrap(std::string(kBody) + "<joint name=\"a\" stiffnes=\"1\"/></body>"), "'stiffnes'"},
    {wrap(std::string(kBody) + "</body>", "<compiler coordinate=\"global\"/>"), "coordinate"},
    {wrap(std::string(kBody) + "<joint name=\"a\" class=\"nope\"/></body>"),
     "unknown default class 'nope'"},
    {wrap(std::string(kBody) + "<body name=\"b\"/></body>"), "two bodies are named 'b'"},
    {wrap(std::string(kBody) + "<body name=\"c\"><freejoint name=\"f\"/></body></body>"),
     "free joint"},
    {wrap(std::string(kBody) + "<joint/></body>"), "needs a name"},
    {wrap(std::string(kBody) + "<joint name=\"a\" axis=\"0 x 1\"/></body>"),
     "not a list of numbers"},
    {wrap(std::string(kBody) + "<joint name=\"a\" type=\"hinge2\"/></body>"), "hinge2"},
    {wrap(std::string(kBody) + "<geom type=\"box\" size=\"1\"/></body>"), "size needs 3"},
    {wrap("<body name=\"m\"><geom type=\"mesh\" mesh=\"x\"/></body>"),
     "give the body an <inertial>"},
    {wrap(std::string(kBody) + "</body>", "", "<extension/>"), "<extension>"},
    {"<mujoco model=\"t\"><include file=\"/nonexistent/x.xml\"/></mujoco>", "cannot read"},
  };
  for (const auto & [xml, needle] : cases) {
    try {
      fromXml(xml);
      ADD_FAILURE() << "accepted: " << xml;
    } catch (const std::invalid_argument & e) {
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos)
        << e.what() << "\nfor: " << xml;
    }
  }
}

// Geometry that cannot become a collision shape is refused, not dropped.
TEST(MjcfReader, PlaneGeomInTheTreeIsRefusedAsCollisionGeometry)
{
  const std::string file = ::testing::TempDir() + "/plane_geom.xml";
  FILE * f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(
    wrap(std::string(kBody) + "<joint name=\"j\"/><geom type=\"plane\" size=\"1 1 1\"/></body>")
      .c_str(),
    f);
  std::fclose(f);
  Model m;
  pinocchio::mjcf::buildModel(file, m);
  pinocchio::GeometryModel g;
  EXPECT_THROW(pinocchio::mjcf::buildGeom(m, file, pinocchio::COLLISION, g), std::invalid_argument);
}

// A geom collides when contype | conaffinity is not zero, each defaulting to 1.
TEST(MjcfReader, CollisionSelectionUsesContypeOrConaffinity)
{
  const std::string file = ::testing::TempDir() + "/contype.xml";
  FILE * f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(
    wrap(
      std::string(kBody) +
        "<joint name=\"j\"/><geom size=\"0.1\"/><geom size=\"0.1\" contype=\"0\" "
        "conaffinity=\"0\"/>"
        "<geom class=\"c\" size=\"0.1\"/><geom class=\"c\" size=\"0.1\" conaffinity=\"2\"/></body>",
      "<default><default class=\"c\"><geom contype=\"0\" conaffinity=\"0\"/></default></default>")
      .c_str(),
    f);
  std::fclose(f);
  Model m;
  pinocchio::mjcf::buildModel(file, m);
  pinocchio::GeometryModel g;
  pinocchio::mjcf::buildGeom(m, file, pinocchio::COLLISION, g);
  ASSERT_EQ(g.ngeoms, 2u);
  EXPECT_EQ(g.geometryObjects[0].name, "b_0");
  EXPECT_EQ(g.geometryObjects[1].name, "b_1");
}

}  // namespace
