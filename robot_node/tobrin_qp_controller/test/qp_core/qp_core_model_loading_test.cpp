// Construction, configured paths, the MJCF scene and model, the home
// keyframe and the collision geom names.
#include "qp_core_test_support.hpp"
#include "mjcf_collision_names.hpp"

#include <coal/shape/geometric_shapes.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tobrin_qp_controller
{
namespace
{

// A chain of hinge joints j1..jn, each with the given range, and optional
// extra text inside <mujoco> (keyframes).
std::string chain_model(
  const std::vector<std::pair<double, double>> & ranges, const std::string & extra = "")
{
  std::string body;
  std::string close;
  // Each pass opens a body inside the previous one and saves one closing tag, so the links nest
  // into a chain instead of hanging side by side from the root.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    body += "<body name=\"link" + n + "\" pos=\"0 0 0.1\"><joint name=\"j" + n +
            "\" type=\"hinge\" axis=\"0 1 0\" range=\"" + std::to_string(ranges[i].first) + " " +
            std::to_string(ranges[i].second) +
            "\"/><inertial pos=\"0 0 0.05\" mass=\"1\" diaginertia=\"0.01 0.01 0.01\"/>"
            "<geom name=\"g" +
            n + "\" type=\"sphere\" size=\"0.02\"/>";
    close += "</body>";
  }
  // The root body has no joint, so the configuration has exactly one value per entry of ranges.
  // The extra text goes after the worldbody, where a keyframe element belongs.
  return "<mujoco model=\"chain\"><compiler angle=\"radian\" autolimits=\"true\"/><worldbody>"
         "<body name=\"root\"><inertial pos=\"0 0 0\" mass=\"1\" diaginertia=\"0.01 0.01 0.01\"/>" +
         body + close + "</body></worldbody>" + extra + "</mujoco>";
}

// The limits and collision pairs files are left at their defaults. The folder belongs to the
// caller and must exist until the core has been constructed.
QpControllerCore::Options chain_options(const ScratchDir & dir, const std::string & model_text)
{
  QpControllerCore::Options o;
  o.config_root = dir.path();
  o.model_file = dir.write("chain.xml", model_text);
  o.ik_tasks_file = dir.write("config/ik_tasks.yaml", "tasks: []\n");
  return o;
}

TEST(QpConfigPath, RulesInOrder)
{
  struct Case
  {
    std::string file, subdir, expected;
  };
  // An absolute path is returned as it is. A relative name that contains a slash goes under config
  // without the subfolder, and a bare name goes into the subfolder. An empty name stays empty, so
  // it does not turn into the path of a folder.
  const std::vector<Case> cases = {
    {"ik_tasks.yaml", "", "/share/config/ik_tasks.yaml"},
    {"robots/ik_tasks.yaml", "velocity_limits", "/share/config/robots/ik_tasks.yaml"},
    {"limits.json", "velocity_limits", "/share/config/velocity_limits/limits.json"},
    {"/abs/limits.json", "velocity_limits", "/abs/limits.json"},
    {"", "velocity_limits", ""},
  };
  for (const auto & c : cases)
    EXPECT_EQ(resolve_qp_config_path("/share", c.file, c.subdir), c.expected) << c.file;
  // The parts are joined as text without any clean-up: an empty root yields a path from the file
  // system root, and a trailing slash on the root ends up doubled.
  EXPECT_EQ(resolve_qp_config_path("", "ik_tasks.yaml", ""), "/config/ik_tasks.yaml");
  EXPECT_EQ(resolve_qp_config_path("/share/", "a.json", ""), "/share//config/a.json");
  // The task file's call names no subfolder.
  EXPECT_EQ(resolve_qp_config_path("/share", "ik_tasks.yaml"), "/share/config/ik_tasks.yaml");
}

TEST(QpCoreConstruction, PeriodIsRaisedToOneMicrosecond)
{
  // NaN compares false with every number, so a plain "dt < 1e-6" test would let it through. It is
  // listed here to keep the limit written in a form that catches it.
  for (const double dt : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto o = planar_options();
    o.dt = dt;
    EXPECT_EQ(QpControllerCore(o).dt(), 1e-6) << dt;
  }
  EXPECT_EQ(QpControllerCore(planar_options()).dt(), 0.004);
}

TEST(QpCoreConstruction, DefaultOptionsLookForTheTaskFileUnderSlashConfig)
{
  QpControllerCore::Options o;
  // Only the model is set, so the config root is empty and the path starts at /config. The machine
  // that runs the test must not have a task file there.
  o.model_file = fixture_dir() + "/planar_arms_scene.xml";
  CerrCapture err;
  QpControllerCore core(o);
  EXPECT_NE(
    err.text().find("Failed to load IK task file /config/ik_tasks.yaml: "), std::string::npos)
    << err.text();
  EXPECT_TRUE(Access::tasks(core).empty());
}

TEST(QpCoreConstruction, UnreadableModelFails)
{
  auto o = planar_options();
  o.model_file = "/nonexistent/scene.xml";
  // The braces matter: with parentheses the statement would declare a variable named o instead of
  // constructing a core from it.
  EXPECT_ANY_THROW(QpControllerCore{o});
}

TEST(QpCoreConstruction, SharedCoreReadsFixture)
{
  CerrCapture err;
  QpControllerCore core(planar_options());
  // An empty stderr shows that no fallback was taken while the fixture files were read, so the
  // counts below come from files that loaded.
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(core.robot_model().nq, 4);
  EXPECT_EQ(Access::tasks(core).size(), 4u);
  EXPECT_EQ(core.collision_pair_count(), 4u);
  EXPECT_EQ(core.joint_velocity_limits(), std::vector<double>(4, 2.0));
  const Eigen::Vector4d home(0.3, 0.2, -0.3, -0.2);
  EXPECT_EQ(core.configuration(), home);
  EXPECT_EQ(core.home_configuration(), home);
}

TEST(MjcfModelFile, IncludeResolution)
{
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() + "/a/b");
  struct Case
  {
    std::string scene_text, expected;
  };
  // The scene is searched as text, not parsed as XML. An include inside a comment is therefore
  // found first, and an include without a file attribute picks up the next one, late.xml. With no
  // include, or with an unclosed quote, the scene file itself is returned. Relative paths are
  // joined to the folder of the scene and tidied, so ../m from a/b becomes a/m; the target need
  // not exist.
  const std::vector<Case> cases = {
    {"<mujoco><include file='robot.xml'/></mujoco>", dir.path() + "/a/b/robot.xml"},
    {"<mujoco><include file=\"../m/robot.xml\"/></mujoco>", dir.path() + "/a/m/robot.xml"},
    {"<mujoco><include file=\"/abs/robot.xml\"/></mujoco>", "/abs/robot.xml"},
    {"<mujoco><!-- <include file=\"c.xml\"/> --><include file=\"d.xml\"/></mujoco>",
     dir.path() + "/a/b/c.xml"},
    {"<mujoco><include/><x file=\"late.xml\"/></mujoco>", dir.path() + "/a/b/late.xml"},
    {"<mujoco><worldbody/></mujoco>", dir.path() + "/a/b/scene.xml"},
    {"<mujoco><include file=\"open.xml/></mujoco>", dir.path() + "/a/b/scene.xml"},
  };
  for (const auto & c : cases) {
    const std::string scene = dir.write("a/b/scene.xml", c.scene_text);
    EXPECT_EQ(resolve_pinocchio_mjcf_model_file(scene), c.expected) << c.scene_text;
  }
  EXPECT_EQ(resolve_pinocchio_mjcf_model_file("/nonexistent/scene.xml"), "/nonexistent/scene.xml");
  // A scene without a folder part gives the included path as written.
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back below. The check in
  // between is an EXPECT, which does not leave the test early and skip that step.
  std::filesystem::current_path(dir.path());
  dir.write("bare.xml", "<include file=\"./x/../robot.xml\"/>");
  EXPECT_EQ(resolve_pinocchio_mjcf_model_file("bare.xml"), "./x/../robot.xml");
  std::filesystem::current_path(cwd);
}

TEST(MjcfHomeKeyframe, Cases)
{
  const std::vector<std::pair<double, double>> ranges(4, {-1.0, 1.0});
  const std::string expected_line = "; falling back to neutral configuration\n";
  struct Case
  {
    std::string keyframes;
    std::string line;   // expected stderr
    Eigen::VectorXd q;  // expected start configuration
    bool home;          // a home configuration exists
  };
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(4);
  // Too few numbers reject the whole keyframe; it is not padded. Reading stops at the first word
  // that is not a number, so "0.1 0.2 x 0.4" counts as 2 and not 3. Of two keyframes named home
  // the first wins. A model without a home keyframe starts at neutral without a message.
  const std::vector<Case> cases = {
    {"<keyframe><key name=\"home\" qpos=\"0.1 0.2 0.3 0.4\"/></keyframe>", "",
     Eigen::Vector4d(0.1, 0.2, 0.3, 0.4), true},
    {"<keyframe><key name='home' qpos='0.1 0.2 0.3'/></keyframe>",
     "MJCF 'home' keyframe has 3 qpos values, expected 4" + expected_line, zero, false},
    {"<keyframe><key name=\"home\" qpos=\"0.1 0.2 x 0.4\"/></keyframe>",
     "MJCF 'home' keyframe has 2 qpos values, expected 4" + expected_line, zero, false},
    {"<keyframe><key name=\"home\" qpos=\"0.1 0.2 0.3 0.4\"/><key name=\"home\" qpos=\"0.5 0.5 0.5 "
     "0.5\"/>"
     "</keyframe>",
     "", Eigen::Vector4d(0.1, 0.2, 0.3, 0.4), true},
    {"<keyframe><key name=\"other\" qpos=\"0.1 0.2 0.3 0.4\"/></keyframe>", "", zero, false},
    {"", "", zero, false},
    // A home keyframe with no usable number is reported instead of passing
    // silently for the neutral configuration.
    {"<keyframe><key name=\"home\" qpos=\"none\"/></keyframe>",
     "MJCF 'home' keyframe has 0 qpos values, expected 4" + expected_line, zero, false},
  };
  for (const auto & c : cases) {
    ScratchDir dir;
    const auto o = chain_options(dir, chain_model(ranges, c.keyframes));
    CerrCapture err;
    QpControllerCore core(o);
    EXPECT_EQ(err.text(), c.line) << c.keyframes;
    EXPECT_TRUE(core.configuration().isApprox(c.q)) << c.keyframes;
    // The posture reference follows the start configuration in both outcomes, with or without a
    // home keyframe.
    EXPECT_EQ(Access::q_posture(core), core.configuration());
    if (c.home) {
      EXPECT_EQ(core.home_configuration(), c.q);
    } else {
      // A missing or refused keyframe leaves the home configuration empty instead of setting it to
      // neutral, so its size tells whether one exists.
      EXPECT_EQ(core.home_configuration().size(), 0) << c.keyframes;
    }
  }
}

TEST(MjcfCollisionNames, CountsOnlyCollidingGeoms)
{
  ScratchDir dir;
  const std::string file = dir.write("names.xml", R"(<mujoco>
  <default>
    <geom contype="1"/>
    <default class="noaff"><geom conaffinity="0"/></default>
    <default class="off"><geom contype=" 0 " conaffinity="0"/>
      <default class="back_on"><geom contype="2"/></default>
    </default>
    <default class="junk"><geom contype="abc" conaffinity="1.5"/></default>
  </default>
  <worldbody>
    <geom name="world_geom" type="sphere" size="0.1"/>
    <body name="arm">
      <geom name="ga" type="sphere" size="0.1"/>
      <geom name="gb" contype="0" conaffinity="0" type="sphere" size="0.1"/>
      <geom type="sphere" size="0.1"/>
      <geom name="gc" type="sphere" size="0.1"/>
      <body name="hand" childclass="off">
        <geom name="h_off" type="sphere" size="0.1"/>
        <geom name="h_on" class="back_on" type="sphere" size="0.1"/>
        <geom name="h_noaff" class="noaff" type="sphere" size="0.1"/>
        <geom name="h_junk" class="junk" type="sphere" size="0.1"/>
        <body><geom name="inner" type="sphere" size="0.1"/></body>
      </body>
    </body>
  </worldbody>
</mujoco>)");
  // A geom is left out when contype and conaffinity are both zero, and " 0 " with spaces counts as
  // zero. h_on has contype 2 and h_noaff keeps contype 1, so both collide; the unreadable numbers
  // of h_junk do not switch it off. The geom named inner gets class off from the childclass of the
  // body around it.
  const auto names = detail::build_mjcf_collision_name_map(file);
  // The number counts colliding geoms within one body. gb does not collide and uses no number,
  // while the unnamed geom takes 1, so gc becomes arm_2. The count starts again at 0 for hand, and
  // world_geom gets no entry.
  const std::unordered_map<std::string, std::string> expected = {
    {"ga", "arm_0"},
    {"gc", "arm_2"},
    {"h_on", "hand_0"},
    {"h_noaff", "hand_1"},
    {"h_junk", "hand_2"}};
  EXPECT_EQ(names, expected);
}

TEST(MjcfCollisionNames, UnreadableAndBrokenFiles)
{
  {
    CerrCapture err;
    EXPECT_TRUE(detail::build_mjcf_collision_name_map("/nonexistent/m.xml").empty());
    EXPECT_EQ(
      err.text().rfind("Failed to parse MJCF collision geom names from /nonexistent/m.xml: ", 0),
      0u)
      << err.text();
  }
  ScratchDir dir;
  CerrCapture err;
  // Well-formed XML without the expected elements is no error: the map is empty and nothing is
  // printed.
  EXPECT_TRUE(detail::build_mjcf_collision_name_map(dir.write("x.xml", "<other/>")).empty());
  EXPECT_TRUE(detail::build_mjcf_collision_name_map(dir.write("y.xml", "<mujoco/>")).empty());
  EXPECT_EQ(err.text(), "");
}

TEST(GeometryLookup, ExactAliasAndPrefixRules)
{
  const auto shape = std::make_shared<coal::Sphere>(0.1);
  // Geometry ids follow the order of the names given here, so the expected ids below are positions
  // in that list.
  const auto model_with = [&](const std::vector<std::string> & names) {
    pinocchio::GeometryModel gm;
    for (const auto & n : names)
      gm.addGeometryObject(pinocchio::GeometryObject(n, 0, 0, shape, pinocchio::SE3::Identity()));
    return gm;
  };
  const std::unordered_map<std::string, std::string> aliases = {
    {"hand_collision", "link1_1"}, {"ghost", "missing_0"}};
  {
    const auto gm = model_with({"link1_0", "link1_1", "plain"});
    EXPECT_EQ(detail::resolve_geometry_id(gm, "link1_1", aliases), 1u);
    EXPECT_EQ(detail::resolve_geometry_id(gm, "hand_collision", aliases), 1u);
    EXPECT_EQ(detail::resolve_geometry_id(gm, "plain", aliases), 2u);
    // link1 fits both link1_0 and link1_1. An ambiguous name yields nothing rather than the first
    // match.
    EXPECT_FALSE(detail::resolve_geometry_id(gm, "link1", aliases));  // two candidates
    // The alias exists but leads to a geometry that the model does not have, so the lookup still
    // finds nothing.
    EXPECT_FALSE(detail::resolve_geometry_id(gm, "ghost", aliases));
  }
  {
    const auto gm = model_with({"link1_0", "plain"});
    EXPECT_EQ(detail::resolve_geometry_id(gm, "link1", aliases), 0u);
    // With a single geometry on the link, both link1 and link10 reach link1_0. Being the start of
    // a name is not enough, as link and pla show.
    EXPECT_EQ(detail::resolve_geometry_id(gm, "link10", aliases), 0u);
    EXPECT_FALSE(detail::resolve_geometry_id(gm, "link", aliases));
    EXPECT_FALSE(detail::resolve_geometry_id(gm, "pla", aliases));
  }
}

}  // namespace
}  // namespace tobrin_qp_controller
