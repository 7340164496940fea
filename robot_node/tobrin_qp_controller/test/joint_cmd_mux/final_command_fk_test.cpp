// Forward kinematics of final commands on a small two-arm scene: the poses
// against a hand computation, the profile checks at construction (so that
// positions() only answers true or false), the command checks, freshness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tobrin_qp_controller/arm_workspace.hpp"
#include "tobrin_qp_controller/final_command_fk.hpp"

namespace
{

using nlohmann::json;
using tobrin_qp_controller::FinalCommandFk;
namespace fs = std::filesystem;

// Two planar arms of 7 hinges about z on a base body 0.5 m up, each link
// 0.1 m along x; the left arm starts at y = +0.2, the right at y = -0.2.
std::string arm(const std::string & side, double y)
{
  // The first link is opened outside the loop because it carries the sideways offset y; links 2 to
  // 7 each add 0.1 m along x. Six such steps plus the tool offset put the tool 0.7 m from the
  // first joint.
  std::string xml = "<body name=\"" + side + "_link1\" pos=\"0 " + std::to_string(y) + " 0\">";
  for (int j = 1; j <= 7; ++j) {
    if (j > 1) {
      xml += "<body name=\"" + side + "_link" + std::to_string(j) + "\" pos=\"0.1 0 0\">";
    }
    xml += "<joint name=\"" + side + "_joint" + std::to_string(j) +
           "\" type=\"hinge\" axis=\"0 0 1\" range=\"-3 3\" limited=\"true\"/>"
           "<inertial pos=\"0 0 0\" mass=\"0.1\" diaginertia=\"0.001 0.001 0.001\"/>";
  }
  // The tool body has no joint, so it moves rigidly with link 7. It closes itself here, which
  // leaves exactly seven open bodies for the loop below.
  xml += "<body name=\"" + side +
         "_tcp\" pos=\"0.1 0 0\"><inertial pos=\"0 0 0\" mass=\"0.01\" "
         "diaginertia=\"0.0001 0.0001 0.0001\"/></body>";
  for (int j = 1; j <= 7; ++j) { xml += "</body>"; }
  return xml;
}

// Writes the scene to disk and builds a profile that matches it. Tests that need a bad profile
// spoil a copy, so profile_ remains the accepted reference.
class FinalCommandFkTest : public ::testing::Test
{
protected:
  FinalCommandFkTest()
  {
    // The process id keeps test processes running side by side out of each other's folder.
    folder_ = fs::temp_directory_path() / ("final_fk_test_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    scene_ = (folder_ / "scene.xml").string();
    // The stream is a temporary that ends with this statement, so the scene is flushed and closed
    // before a test loads it.
    std::ofstream(scene_)
      << "<mujoco model=\"fk_test\"><worldbody><body name=\"base_link\" pos=\"0 0 0.5\">"
         "<inertial pos=\"0 0 0\" mass=\"1\" diaginertia=\"0.1 0.1 0.1\"/>"
      << arm("left", 0.2) << arm("right", -0.2) << "</body></worldbody></mujoco>";
    json joints = json::array();
    json limits = json::object();
    // k counts through the left arm, then the right: k = 9 becomes right_joint3 with q_index 9 and
    // wire_index 2. The q_index runs over both arms, while the wire index starts again at 0 for
    // each.
    for (int k = 0; k < 14; ++k) {
      const std::string side = k < 7 ? "left" : "right";
      const std::string name = side + "_joint" + std::to_string(k % 7 + 1);
      joints.push_back(
        {{"qp_name", name},
         {"q_index", k},
         {"v_index", k},
         {"wire_group", side},
         {"wire_index", k % 7}});
      // The command cases test against these limits of -1 and 1, not against the hinge ranges
      // written in the scene.
      limits[name] = {-1.0, 1.0};
    }
    profile_ = {
      {"robot_family", "zun"},
      {"active_dof", 14},
      {"frames",
       {{"qp", {{"base", "base_link"}, {"left_tcp", "left_tcp"}, {"right_tcp", "right_tcp"}}}}},
      {"joints", joints},
      {"group_counts", {{"body", 0}, {"lift", 0}, {"head", 0}}},
      {"robot_position_limits", limits}};
  }
  ~FinalCommandFkTest() override
  {
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // A command that positions() accepts as long as left_first lies within the limits. Only the
  // first left joint can differ from zero, so a test can work out the expected pose by hand.
  static tobrin_msgs::msg::JointCommandEnvelope command(double left_first = 0.0)
  {
    tobrin_msgs::msg::JointCommandEnvelope c;
    c.valid_groups = 3;
    c.left_positions[0] = left_first;
    return c;
  }

  // Turns the outcome of construction into text: empty when the profile is accepted, "json" for an
  // error from the JSON library, otherwise the exception's own code. The JSON handler has to come
  // first, because its exception type also derives from std::exception and the second handler
  // would catch it.
  std::string refusal(const json & profile) const
  {
    try {
      FinalCommandFk fk(profile, scene_);
      return "";
    } catch (const json::exception &) {
      return "json";
    } catch (const std::exception & e) {
      return e.what();
    }
  }

  fs::path folder_;
  std::string scene_;
  json profile_;
};

TEST_F(FinalCommandFkTest, PosesInTheBaseFrame)
{
  const FinalCommandFk fk(profile_, scene_);
  std::array<geometry_msgs::msg::Pose, 2> poses;
  ASSERT_TRUE(fk.positions(command(), poses));
  // At zero angles the arm is stretched, 7 * 0.1 m = 0.7 m. The height is 0 although the base body
  // sits 0.5 m up, because the poses are relative to base_link and not to the world.
  EXPECT_NEAR(poses[0].position.x, 0.7, 1e-12);
  EXPECT_NEAR(poses[0].position.y, 0.2, 1e-12);
  EXPECT_NEAR(poses[0].position.z, 0.0, 1e-12);
  EXPECT_NEAR(poses[1].position.y, -0.2, 1e-12);
  EXPECT_NEAR(poses[0].orientation.w, 1.0, 1e-12);

  // Turning the left shoulder by a swings the whole 0.7 m arm about it.
  const double a = 0.5;
  // For a = 0.5 the tool moves to about x = 0.614 and y = 0.2 + 0.336 = 0.536.
  ASSERT_TRUE(fk.positions(command(a), poses));
  EXPECT_NEAR(poses[0].position.x, 0.7 * std::cos(a), 1e-12);
  EXPECT_NEAR(poses[0].position.y, 0.2 + 0.7 * std::sin(a), 1e-12);
  // A turn by a about z is the quaternion with z = sin(a / 2) and w = cos(a / 2), hence the half
  // angles.
  EXPECT_NEAR(poses[0].orientation.z, std::sin(a / 2), 1e-12);
  EXPECT_NEAR(poses[0].orientation.w, std::cos(a / 2), 1e-12);
  EXPECT_NEAR(poses[1].position.x, 0.7, 1e-12) << "the right arm stays";
}

// Each arm's workspace from the model: a ball about its first joint whose
// radius is the stretched arm (six 0.1 m links and the 0.1 m tool) plus the
// margin; a tool frame not below the base gets none.
TEST_F(FinalCommandFkTest, ArmWorkspaceFromTheModel)
{
  const FinalCommandFk fk(profile_, scene_);
  // The model comes from the kinematics and the frame names from the profile, which lets the end
  // of this test change the frames without building another model.
  const auto workspace = tobrin_qp_controller::arm_workspace(fk.robot_model(), profile_);
  const double reach = 0.7 + tobrin_qp_controller::kArmReachMarginM;
  for (std::size_t arm = 0; arm < 2; ++arm) {
    EXPECT_NEAR(workspace.center[arm][0], 0.0, 1e-12);
    EXPECT_NEAR(workspace.center[arm][1], arm == 0 ? 0.2 : -0.2, 1e-12);
    EXPECT_NEAR(workspace.center[arm][2], 0.0, 1e-12);
    EXPECT_NEAR(workspace.radius_m[arm], reach, 1e-12);
  }
  // Every pose the arm takes lies inside.
  std::array<geometry_msgs::msg::Pose, 2> poses;
  // Turning the first joint keeps the tool 0.7 m from the centre, and -1.0 is the lower limit
  // itself. The height goes into the distance as it is, since the centre was just found at z = 0.
  for (const double a : {0.0, 0.5, -1.0}) {
    ASSERT_TRUE(fk.positions(command(a), poses));
    const double dx = poses[0].position.x - workspace.center[0][0];
    const double dy = poses[0].position.y - workspace.center[0][1];
    EXPECT_LE(std::hypot(dx, dy, poses[0].position.z), workspace.radius_m[0]);
  }
  json crossed = profile_;
  // With the left tool as base, the right tool is on another branch and the left tool is the base
  // itself. Both cases are answered with radius 0 and not with an exception.
  crossed["frames"]["qp"]["base"] = "left_tcp";
  const auto none = tobrin_qp_controller::arm_workspace(fk.robot_model(), crossed);
  EXPECT_EQ(none.radius_m[1], 0.0) << "the right tool does not hang below the left tool";
  EXPECT_EQ(none.radius_m[0], 0.0) << "no arm between a frame and itself";
}

TEST_F(FinalCommandFkTest, CommandsThatGiveNoPose)
{
  const FinalCommandFk fk(profile_, scene_);
  std::array<geometry_msgs::msg::Pose, 2> poses;
  struct Case
  {
    const char * name;
    tobrin_msgs::msg::JointCommandEnvelope command;
    bool computed;
  };
  // Starts from an accepted command and applies one change, so each refusal has a single cause.
  const auto with = [](auto change) {
    auto c = command();
    change(c);
    return c;
  };
  // The limits are inclusive and have no tolerance: 1.0 passes and 1.0 + 1e-12 does not. Body and
  // head slots, unused by this profile, are checked too, and even 1e-9 in one of them refuses the
  // command.
  const Case cases[] = {
    {"at the upper limit", command(1.0), true},
    {"at the lower limit", command(-1.0), true},
    {"just above the limit", command(1.0 + 1e-12), false},
    {"full-body groups", with([](auto & c) { c.valid_groups = 15; }), false},
    {"a NaN", with([](auto & c) { c.right_positions[3] = std::nan(""); }), false},
    {"an unused body slot moves", with([](auto & c) { c.body_positions[5] = 1e-9; }), false},
    {"an unused head slot moves", with([](auto & c) { c.head_positions[0] = -0.1; }), false},
  };
  for (const auto & c : cases) { EXPECT_EQ(fk.positions(c.command, poses), c.computed) << c.name; }
}

TEST_F(FinalCommandFkTest, ProfilesThatDoNotFitTheSceneAreRefused)
{
  struct Case
  {
    const char * name;
    // A plain function pointer is enough because the lambdas below capture nothing; each edits the
    // copy it is handed.
    void (*spoil)(json &);
    const char * code;
  };
  // Codes tell the causes apart: sizes, frame names, joint order and names, and the wire mapping
  // together with the limits. An arm has wire indices 0 to 6, so 7 and -1 are the nearest values
  // outside. Missing keys or wrong types that surface as JSON library errors are expected as
  // "json".
  const Case cases[] = {
    {"13 joints", [](json & p) { p["active_dof"] = 13; }, "PROFILE_FK_DIMENSIONS"},
    {"no left TCP frame", [](json & p) { p["frames"]["qp"]["left_tcp"] = "hand"; },
     "PROFILE_FK_FRAME"},
    {"frame name not text", [](json & p) { p["frames"]["qp"]["base"] = 1; }, "json"},
    {"q_index off by one", [](json & p) { p["joints"][3]["q_index"] = 4; }, "PROFILE_FK_ORDER"},
    {"unknown joint", [](json & p) { p["joints"][0]["qp_name"] = "elbow"; }, "PROFILE_FK_ORDER"},
    {"lift group", [](json & p) { p["joints"][0]["wire_group"] = "lift"; }, "PROFILE_FK_WIRE"},
    {"wire index past the arm", [](json & p) { p["joints"][6]["wire_index"] = 7; },
     "PROFILE_FK_WIRE"},
    {"negative wire index", [](json & p) { p["joints"][6]["wire_index"] = -1; }, "PROFILE_FK_WIRE"},
    {"no limits for a joint", [](json & p) { p["robot_position_limits"].erase("right_joint7"); },
     "PROFILE_FK_WIRE"},
    {"limits of one number", [](json & p) { p["robot_position_limits"]["left_joint1"] = {1.0}; },
     "PROFILE_FK_WIRE"},
    {"no group counts", [](json & p) { p.erase("group_counts"); }, "json"},
  };
  // The unspoiled profile has to pass first, or the refusals below would prove nothing about the
  // single change in each case.
  EXPECT_EQ(refusal(profile_), "");
  for (const auto & c : cases) {
    // A new copy for each case keeps one spoiled entry from carrying over into the next.
    json p = profile_;
    c.spoil(p);
    EXPECT_EQ(refusal(p), c.code) << c.name;
  }
}

// A scene whose right arm hangs from the world beside the base tree is
// either refused with a profile code or computed from both arms, never
// half computed.
TEST_F(FinalCommandFkTest, ArmOutsideTheBaseTreeIsNeverHalfComputed)
{
  const std::string scene = (folder_ / "two_trees.xml").string();
  std::ofstream(scene) << "<mujoco model=\"two_trees\"><worldbody><body name=\"base_link\" "
                          "pos=\"0 0 0.5\"><inertial pos=\"0 0 0\" mass=\"1\" "
                          "diaginertia=\"0.1 0.1 0.1\"/>"
                       << arm("left", 0.2) << "</body>" << arm("right", -0.2)
                       << "</worldbody></mujoco>";
  // Both outcomes are allowed. If construction succeeds, turning the first right joint by 0.5 has
  // to move the right tool from y = -0.2 to about 0.136; an arm left out of the computation would
  // show the same y twice.
  try {
    const FinalCommandFk fk(profile_, scene);
    std::array<geometry_msgs::msg::Pose, 2> still;
    std::array<geometry_msgs::msg::Pose, 2> turned;
    auto c = command();
    ASSERT_TRUE(fk.positions(c, still));
    c.right_positions[0] = 0.5;
    ASSERT_TRUE(fk.positions(c, turned));
    EXPECT_NE(still[1].position.y, turned[1].position.y) << "the right arm moves its TCP";
  } catch (const std::exception & e) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix check. An
    // exception without a profile code fails the test.
    EXPECT_EQ(std::string(e.what()).rfind("PROFILE_FK_", 0), 0u) << e.what();
  }
}

TEST(FinalCommandFkFresh, TwoHundredFiftyMillisecondsOnBothClocks)
{
  constexpr std::int64_t now = 5'000'000'000;
  constexpr std::int64_t steady = 9'000'000'000;
  // The first pair of times is compared on the ROS clock and the second on the steady clock, and
  // both ages must be below 250 ms: 249,999,999 ns passes and 250,000,000 ns does not. One stale
  // clock is enough to refuse.
  EXPECT_TRUE(FinalCommandFk::fresh(now - 249'999'999, now, steady - 249'999'999, steady, now));
  EXPECT_FALSE(FinalCommandFk::fresh(now - 250'000'000, now, steady, steady, now));
  EXPECT_FALSE(FinalCommandFk::fresh(now, now, steady - 250'000'000, steady, now));
  EXPECT_FALSE(FinalCommandFk::fresh(0, now, steady, steady, 0)) << "no stamp";
  EXPECT_FALSE(FinalCommandFk::fresh(now + 1, now, steady, steady, now)) << "from the future";
  // The last argument is a ROS time that the current one must not lie behind; 1 ns is enough to
  // refuse.
  EXPECT_FALSE(FinalCommandFk::fresh(now, now, steady, steady, now + 1))
    << "the ROS clock stepped back";
  EXPECT_FALSE(FinalCommandFk::fresh(now, now, steady + 1, steady, now))
    << "received in the future";
}

}  // namespace
