// Parameter value rules and the kinematics view.
#include <gtest/gtest.h>

#include <tobrin_qp_controller/wrapper_kinematics_view.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "parameter_rules.hpp"

namespace tobrin_qp_controller
{
namespace
{

// A NaN input takes the lower bound in all three rules, so it cannot pass through a plain
// comparison unnoticed. In-range values must come back bit for bit, which is why the check is
// exact equality.
TEST(ParameterRules, ClampsAndNaN)
{
  const double nan = std::nan("");
  struct Case
  {
    double got, expected;
  };
  const Case cases[] = {
    {at_least(0.5, 1.0), 1.0},     {at_least(1000.0, 1.0), 1000.0}, {at_least(nan, 1.0), 1.0},
    {at_least(0.001, 0.01), 0.01}, {not_negative(-1.0), 0.0},       {not_negative(0.3), 0.3},
    {not_negative(nan), 0.0},      {zero_to_one(1.5), 1.0},         {zero_to_one(-0.2), 0.0},
    {zero_to_one(0.35), 0.35},     {zero_to_one(nan), 0.0},
  };
  for (const auto & c : cases) { EXPECT_EQ(c.got, c.expected); }
}

// Slashes are stripped from both ends only, however many there are, and inner ones stay. An empty
// prefix adds no separator, so the topic stays relative instead of becoming "/joint_batch".
TEST(ParameterRules, OutputPrefixTopicsAndScenePath)
{
  EXPECT_EQ(normalize_output_prefix("/control/qp_controller/"), "control/qp_controller");
  EXPECT_EQ(normalize_output_prefix("//a//"), "a");
  EXPECT_EQ(normalize_output_prefix("///"), "");
  EXPECT_EQ(normalize_output_prefix(""), "");
  EXPECT_EQ(make_topic("", "joint_batch"), "joint_batch");
  EXPECT_EQ(
    make_topic("control/qp_controller", "joint_cmd_A"), "control/qp_controller/joint_cmd_A");
  EXPECT_EQ(resolve_scene_path("/share/d", "scene.xml"), "/share/d/mjcf/scene.xml");
  EXPECT_EQ(resolve_scene_path("/share/d", "/abs/scene.xml"), "/abs/scene.xml");
  // An empty scene path stays empty instead of turning into the bare mjcf directory.
  EXPECT_EQ(resolve_scene_path("/share/d", ""), "");
}

// Owns one file on disk for the lifetime of the object, so keep it as a named local for as long as
// its path is read.
class TempFile
{
public:
  explicit TempFile(const std::string & text)
  {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/qp_view_test_XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path_ = name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // constructor returns.
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string & path() const { return path_; }

private:
  std::string path_;
};

TEST(KinematicsView, TaskPointsAreFramePosesWithTheirOffsets)
{
  // The left offset ends in a quaternion of length 2, which has to be normalized to identity for
  // the pose check below to hold.
  TempFile tasks(
    "tasks:\n"
    "  - {name: left_hand, frame_name: left_tool, offset_se3: [0.1, 0, 0, 0, 0, 0, 2]}\n"
    "  - {name: right_hand, frame_name: right_tool, offset_se3: [0.1, 0, 0, 0, 0, 0]}\n"
    "  - {name: com, frame_name: left_tool}\n");
  WrapperKinematicsView view;
  std::string error;
  ASSERT_TRUE(view.initialize(
    std::string(DESCRIPTION_MJCF) + "/tobrin_zun_mink.xml", "/unused", tasks.path(),
    kUpperBodyTaskNames, &error))
    << error;
  EXPECT_EQ(view.tasks().count("com"), 0u);  // not an upper-body task
  const auto frame = view.frame_world_pose("left_tool");
  const auto left = view.task_world_pose("left_hand");
  ASSERT_TRUE(frame && left);
  // The offset multiplies from the right: 0.1 m along the tool's own x axis, not the world's.
  EXPECT_TRUE(left->isApprox(
    *frame * pinocchio::SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0))));
  // six numbers: identity offset
  EXPECT_TRUE(view.task_world_pose("right_hand")->isApprox(*view.frame_world_pose("right_tool")));
  EXPECT_FALSE(view.frame_world_pose("no_such_frame"));

  // A configuration moves the frames; a short vector moves only its leading joints.
  const auto before = *view.frame_world_pose("left_tool");
  ASSERT_TRUE(view.sync_configuration({0.5}));
  EXPECT_FALSE(view.frame_world_pose("left_tool")->isApprox(before));
  EXPECT_FALSE(view.sync_configuration({}));
}

TEST(KinematicsView, RefusesATaskFileWithoutATaskSequence)
{
  // Valid YAML, but tasks is a map and not a list, so the refusal comes from the shape and not
  // from a parse error.
  TempFile tasks("tasks: {left_hand: {frame_name: left_tool}}\n");
  WrapperKinematicsView view;
  std::string error;
  EXPECT_FALSE(view.initialize(
    std::string(DESCRIPTION_MJCF) + "/tobrin_zun_mink.xml", "/unused", tasks.path(),
    kUpperBodyTaskNames, &error));
  EXPECT_EQ(error, "ik_tasks.yaml missing tasks sequence");
  EXPECT_FALSE(view.initialized());
  EXPECT_FALSE(view.frame_world_pose("left_tool"));
}

}  // namespace
}  // namespace tobrin_qp_controller
