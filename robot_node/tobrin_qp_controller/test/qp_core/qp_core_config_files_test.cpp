// The IK task file, the limits file and the collision pair groups file:
// accepted forms, fallbacks with their exact stderr lines, and the errors
// that end construction.
#include "qp_core_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tobrin_qp_controller
{
namespace
{

// The planar-arms model with files written into a scratch config folder.
struct ScratchCore
{
  ScratchDir dir;
  QpControllerCore::Options options = planar_options();
  // The options start as the shared planar ones. Clearing the two optional file names means that
  // no limits and no collision pairs are read until limits() or pairs() names a file, and the
  // empty task list keeps the task reader from printing anything.
  ScratchCore()
  {
    options.config_root = dir.path();
    options.ik_tasks_file = "ik_tasks.yaml";
    options.velocity_limits_file.clear();
    options.collision_pairs_file.clear();
    dir.write("config/ik_tasks.yaml", "tasks: []\n");
  }
  // The core reads its files while it is constructed, so tasks(), limits() and pairs() have to be
  // called before that. A second call replaces the earlier text.
  void tasks(const std::string & text) { dir.write("config/ik_tasks.yaml", text); }
  void limits(const std::string & text)
  {
    // A bare file name is looked up in the velocity_limits subfolder of config, which is why the
    // text is written there. pairs() does the same with collision_pairs.
    options.velocity_limits_file = "limits.json";
    dir.write("config/velocity_limits/limits.json", text);
  }
  void pairs(const std::string & text)
  {
    options.collision_pairs_file = "pairs.json";
    dir.write("config/collision_pairs/pairs.json", text);
  }
  std::string path(const std::string & sub) const { return dir.path() + "/config/" + sub; }
};

// ---------------------------------------------------------------- task file

TEST(IkTaskFile, OffsetForms)
{
  struct Case
  {
    std::string offset;
    Eigen::Vector3d translation;
  };
  // An offset is seven numbers, a translation followed by a quaternion. A zero quaternion gives
  // the identity rotation and one of length 2 is normalised. Six numbers or a scalar discard the
  // whole offset, so [1, 2, 3, 0, 0, 0] leaves the translation at zero as well.
  const std::vector<Case> cases = {
    {"[0, 0, 0.1, 0, 0, 0, 1]", {0, 0, 0.1}},
    {"[0, 0, 0, 0, 0, 0, 0]", {0, 0, 0}},
    {"[0, 0, 0, 0, 0, 0, 2]", {0, 0, 0}},
    {"[1, 2, 3, 0, 0, 0]", {0, 0, 0}},
    {"5", {0, 0, 0}},
  };
  for (const auto & c : cases) {
    ScratchCore s;
    s.tasks("tasks:\n  - {name: t, frame_name: left_tool, offset_se3: " + c.offset + "}\n");
    QpControllerCore core(s.options);
    const auto & task = Access::tasks(core).at(0);
    EXPECT_TRUE(task.offset.translation().isApprox(c.translation)) << c.offset;
    EXPECT_TRUE(task.offset.rotation().isApprox(Eigen::Matrix3d::Identity())) << c.offset;
  }
  ScratchCore s;
  // The quaternion order is x, y, z, w. Here z = w = 2, which normalises to about 0.707 each; that
  // is a half angle of 45 degrees, so a turn of 90 degrees about z. Reading w first would give a
  // different rotation.
  s.tasks("tasks:\n  - {name: t, frame_name: left_tool, offset_se3: [0, 0, 0, 0, 0, 2, 2]}\n");
  QpControllerCore core(s.options);
  const Eigen::Matrix3d expected =
    Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  EXPECT_TRUE(Access::tasks(core).at(0).offset.rotation().isApprox(expected, 1e-12));
}

TEST(IkTaskFile, TaskKindsNamesAndSkippedFrames)
{
  ScratchCore s;
  // Nine entries are listed and three are skipped, so the remaining six move up. In order they are
  // left_hand on left_tool, rel_ok, left_hand on right_tool, the two COM tasks and the unnamed
  // left_link2 task.
  s.tasks(R"(tasks:
  - {name: left_hand, frame_name: left_tool, position_cost: 1.0}
  - {name: rel, type: relative_frame, frame_name: left_tool, root_name: no_such_frame}
  - {name: rel_ok, type: relative_frame, frame_name: left_tool, root_name: right_tool, lm_damping: 0.5}
  - {name: lost, frame_name: no_such_frame}
  - {name: empty_frame}
  - {name: left_hand, frame_name: right_tool, orientation_cost: 2.0}
  - {type: com, cost_xyz: [1, 2, 3], target: [0.1, 0.2, 0.3]}
  - {type: com, cost_xyz: [1, 2], target: 4}
  - {frame_name: left_link2}
)");
  CerrCapture err;
  QpControllerCore core(s.options);
  // The first line comes from rel: its own frame exists, but its root does not, and a relative
  // task needs both. The other two come from lost and from empty_frame, which gives no frame name
  // at all.
  EXPECT_EQ(
    err.text(),
    "Pinocchio frame 'no_such_frame' not found; task skipped\n"
    "Pinocchio frame 'no_such_frame' not found; task skipped\n"
    "Pinocchio frame '' not found; task skipped\n");
  const auto & tasks = Access::tasks(core);
  ASSERT_EQ(tasks.size(), 6u);
  const auto & index = Access::task_index(core);
  EXPECT_EQ(index.size(), 3u);  // left_hand, rel_ok and the unnamed COM task
  // A repeated name does not remove the earlier task. Both stay in the list, and the name index
  // points to the later one, so lookups by name reach the task on right_tool.
  EXPECT_EQ(index.at("left_hand"), 2u);
  EXPECT_EQ(tasks[2].frame_name, "right_tool");
  EXPECT_EQ(tasks[1].name, "rel_ok");
  EXPECT_TRUE(tasks[1].relative);
  EXPECT_EQ(tasks[1].lm_damping, 0.5);
  // The unnamed frame task at position 5 does not take over the empty key, so the index keeps
  // three entries for six tasks.
  EXPECT_EQ(index.at(""), 4u);  // the later unnamed COM task
  EXPECT_TRUE(tasks[3].com);
  EXPECT_EQ(tasks[3].cost_xyz, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(tasks[3].com_target, Eigen::Vector3d(0.1, 0.2, 0.3));  // kept by the anchoring
  // A list of the wrong length or a scalar is ignored rather than rejected. The two-number cost
  // stays zero, and the scalar target counts as not given.
  EXPECT_EQ(tasks[4].cost_xyz, Eigen::Vector3d::Zero());
  EXPECT_EQ(tasks[4].com_target, Access::data(core).com[0]);  // anchored to the start
  EXPECT_EQ(tasks[5].frame_name, "left_link2");
  EXPECT_TRUE(Access::com_jacobian_needed(core));
  EXPECT_EQ(core.task_frame_name("left_hand"), std::optional<std::string>("right_tool"));
  EXPECT_EQ(core.task_root_name("rel_ok"), std::optional<std::string>("right_tool"));
  // An existing task without a root returns an empty string, while an unknown task name returns no
  // value. Callers can tell the two cases apart.
  EXPECT_EQ(core.task_root_name("left_hand"), std::optional<std::string>(""));
  EXPECT_FALSE(core.task_frame_name("nobody"));
}

TEST(IkTaskFile, FileAndListFallbacks)
{
  {
    ScratchCore s;
    s.options.ik_tasks_file = "missing.yaml";
    CerrCapture err;
    QpControllerCore core(s.options);
    // rfind with position 0 is a starts-with test. The rest of the line is the reader's own error
    // text, which this test leaves open.
    EXPECT_EQ(
      err.text().rfind("Failed to load IK task file " + s.path("missing.yaml") + ": ", 0), 0u)
      << err.text();
  }
  {
    ScratchCore s;
    s.tasks("tasks: [unclosed\n");
    CerrCapture err;
    QpControllerCore core(s.options);
    EXPECT_EQ(
      err.text().rfind("Failed to load IK task file " + s.path("ik_tasks.yaml") + ": ", 0), 0u);
  }
  // One text has no tasks key and the other has a map where a list is expected; both must end in
  // the same message. The triangle added below is a valid polygon, so a disabled constraint shows
  // that it was not read, not that it was refused.
  for (const std::string text : {"joint_damping_weights: {left_joint1: 2}\n", "tasks: {a: 1}\n"}) {
    ScratchCore s;
    s.tasks(text + "com_constraint: {polygon_xy: [[1, 1], [-1, 1], [-1, -1]]}\n");
    CerrCapture err;
    QpControllerCore core(s.options);
    EXPECT_EQ(err.text(), "IK task file " + s.path("ik_tasks.yaml") + " has no tasks list\n");
    EXPECT_FALSE(Access::com_enabled(core));  // not read without a tasks list
  }
}

TEST(IkTaskFile, JointDampingWeights)
{
  {
    ScratchCore s;
    s.tasks("joint_damping_weights: {left_joint2: 0, right_joint1: 3.5}\ntasks: []\n");
    QpControllerCore core(s.options);
    // The weights follow the joint order left_joint1, left_joint2, right_joint1, right_joint2.
    // Joints that are not listed get 1.0, and an explicit 0 is kept.
    EXPECT_EQ(Access::damping(core), (std::vector<double>{1.0, 0.0, 3.5, 1.0}));
  }
  {
    ScratchCore s;
    QpControllerCore core(s.options);
    // Without the key the vector stays empty and is not filled with ones, so code that reads it
    // must handle both sizes.
    EXPECT_TRUE(Access::damping(core).empty());
  }
  struct Case
  {
    std::string text, what;
  };
  // A key with nothing after it is a null value and is refused like a list. Negative values, NaN,
  // text and unknown joints each name the offending entry.
  const std::vector<Case> cases = {
    {"joint_damping_weights: [1, 2]\n", "joint_damping_weights must be a joint-name map"},
    {"joint_damping_weights:\n", "joint_damping_weights must be a joint-name map"},
    {"joint_damping_weights: {left_joint1: -0.1}\n",
     "invalid joint_damping_weights entry: left_joint1"},
    {"joint_damping_weights: {left_joint1: .nan}\n",
     "invalid joint_damping_weights entry: left_joint1"},
    {"joint_damping_weights: {left_joint1: fast}\n",
     "invalid joint_damping_weights entry: left_joint1"},
    {"joint_damping_weights: {elbow: 1}\n", "invalid joint_damping_weights entry: elbow"},
  };
  for (const auto & c : cases) {
    ScratchCore s;
    s.tasks(c.text + "tasks: []\n");
    try {
      QpControllerCore core(s.options);
      // ADD_FAILURE records the failure and lets the loop go on, so one accepted text does not
      // hide the cases after it.
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const std::invalid_argument & e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

TEST(IkTaskFile, WrongValueTypesEndConstruction)
{
  for (const std::string text :
       {"tasks: [just_a_scalar]\n",
        "tasks:\n  - {name: t, frame_name: left_tool, position_cost: high}\n"}) {
    ScratchCore s;
    s.tasks(text);
    // These files are valid YAML, so the fallback for unreadable files does not cover them. A
    // value of the wrong type inside the tasks list leaves the constructor as an exception.
    EXPECT_ANY_THROW(QpControllerCore{s.options}) << text;
  }
}

TEST(IkTaskFile, SupportPolygon)
{
  const std::string bad_count =
    "com_constraint: polygon_xy needs at least 3 [x, y] vertices; disabled\n";
  struct Case
  {
    std::string block, line;
    bool enabled;
  };
  // The checks behind the messages are separate. The third case repeats a vertex. The L shape
  // turns the other way at (1, 1), where the edges (-1, 0) and (0, 1) give a cross product of -1
  // while the other corners turn left. The three points on the diagonal enclose no area. [[0, 0],
  // [1, 0], [1]] has enough entries, but its last one is not a pair. In the final case (0, 0.5)
  // lies on a straight side, and a zero turn is allowed.
  const std::vector<Case> cases = {
    {"{polygon_xy: [[1, 1], [-1, 1], [-1, -1], [1, -1]]}", "", true},
    {"{polygon_xy: [[1, -1], [-1, -1], [-1, 1], [1, 1]]}", "", true},
    {"{polygon_xy: [[1, 1], [-1, 1], [-1, 1], [-1, -1], [1, -1]]}",
     "com_constraint: polygon_xy has a zero-length edge; disabled\n", false},
    {"{polygon_xy: [[0, 0], [2, 0], [2, 1], [1, 1], [1, 2], [0, 2]]}",
     "com_constraint: polygon_xy must be convex; disabled\n", false},
    {"{polygon_xy: [[0, 0], [1, 1], [2, 2]]}",
     "com_constraint: polygon_xy is degenerate; disabled\n", false},
    {"{polygon_xy: [[0, 0], [1, 0]]}", bad_count, false},
    {"{margin: 0.1}", bad_count, false},
    {"{polygon_xy: [[0, 0], [1, 0], [1]]}",
     "com_constraint: each polygon_xy entry must be [x, y]; disabled\n", false},
    {"{polygon_xy: [[0, 0], [1, 0], [1, 0.5], [0.5, 1], [0, 1], [0, 0.5]]}", "",
     true},  // collinear passes
  };
  for (const auto & c : cases) {
    ScratchCore s;
    s.tasks("tasks: []\ncom_constraint: " + c.block + "\n");
    CerrCapture err;
    QpControllerCore core(s.options);
    // An empty expected line also demands silence, so an accepted polygon may print nothing.
    EXPECT_EQ(err.text(), c.line) << c.block;
    EXPECT_EQ(Access::com_enabled(core), c.enabled) << c.block;
    EXPECT_EQ(Access::com_jacobian_needed(core), c.enabled);
    // A refused polygon must leave no vertices behind, even if some entries were read before the
    // fault was found.
    if (!c.enabled) { EXPECT_TRUE(Access::polygon(core).empty()); }
  }
  // Clockwise input is reversed; normals point inwards.
  ScratchCore s;
  // Reversing the input gives (1, 1), (-1, 1), (-1, -1), (1, -1), which is counter-clockwise and
  // explains the first two vertices expected below.
  s.tasks("tasks: []\ncom_constraint: {polygon_xy: [[1, -1], [-1, -1], [-1, 1], [1, 1]]}\n");
  QpControllerCore core(s.options);
  const auto & polygon = Access::polygon(core);
  ASSERT_EQ(polygon.size(), 4u);
  EXPECT_EQ(polygon[0], Eigen::Vector2d(1, 1));
  EXPECT_EQ(polygon[1], Eigen::Vector2d(-1, 1));
  // The origin is at distance 1 from each side of this square. Its offset from a vertex, projected
  // on the unit inward normal of a side through that vertex, is therefore 1; an outward normal
  // would give -1. The bound 0.999 leaves room for rounding.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_GT((Eigen::Vector2d::Zero() - polygon[i]).dot(Access::normals(core)[i]), 0.999);
  // The block above names nothing but the polygon, so these four values are the defaults. Mode 0
  // is 'com'.
  EXPECT_EQ(Access::com_margin(core), 0.0);
  EXPECT_EQ(Access::com_recovery_speed(core), 0.05);
  EXPECT_EQ(Access::com_mode(core), 0);
  EXPECT_EQ(Access::zmp_filter_hz(core), 0.0);
}

TEST(IkTaskFile, SupportPolygonSettings)
{
  const std::string square = "polygon_xy: [[1, 1], [-1, 1], [-1, -1], [1, -1]]";
  {
    ScratchCore s;
    s.tasks(
      "tasks: []\ncom_constraint: {" + square +
      ", margin: -0.02, recovery_speed: 0, mode: zmp, zmp_velocity_filter_hz: 5}\n");
    QpControllerCore core(s.options);
    // A negative margin and a zero recovery speed are accepted as written and are not replaced by
    // the defaults 0 and 0.05.
    EXPECT_EQ(Access::com_margin(core), -0.02);
    EXPECT_EQ(Access::com_recovery_speed(core), 0.0);
    EXPECT_EQ(Access::com_mode(core), 1);
    EXPECT_EQ(Access::zmp_filter_hz(core), 5.0);
  }
  ScratchCore s;
  s.tasks("tasks: []\ncom_constraint: {" + square + ", mode: capture_point}\n");
  CerrCapture err;
  QpControllerCore core(s.options);
  // A misspelt mode costs the mode alone. The constraint stays enabled and runs as 'com', unlike a
  // faulty polygon, which disables it.
  EXPECT_EQ(err.text(), "com_constraint: unknown mode 'capture_point'; using 'com'\n");
  EXPECT_EQ(Access::com_mode(core), 0);
  EXPECT_TRUE(Access::com_enabled(core));
}

// --------------------------------------------------------------- limits file

TEST(LimitsFile, ValueMapsByJoint)
{
  ScratchCore s;
  s.limits(
    R"({"velocity_limits": {"left_joint1": 2.0, "left_joint2": 0, "right_joint1": -1, "wrist": 3},
               "acceleration_smoothing_costs": {"right_joint2": 0.5},
               "mechanical_energy_costs": {"left_joint2": 0.25},
               "other": 1})");
  CerrCapture err;
  QpControllerCore core(s.options);
  EXPECT_EQ(err.text(), "velocity_limits joint 'wrist' not found in Pinocchio model\n");
  // Values follow the joint order, not the file order. The limit -1 for right_joint1 is stored as
  // 0, the same value as an explicit 0 or a joint that is not listed. The unknown joint wrist
  // costs one line of output, and its neighbours are still applied.
  EXPECT_EQ(core.joint_velocity_limits(), (std::vector<double>{2.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(Access::accel_costs(core), (std::vector<double>{0, 0, 0, 0.5}));
  EXPECT_EQ(Access::energy_costs(core), (std::vector<double>{0, 0.25, 0, 0}));
  // The core keeps the costs as loaded next to the ones in use. Right after construction the two
  // must agree.
  EXPECT_EQ(Access::loaded_energy_costs(core), Access::energy_costs(core));
  EXPECT_EQ(core.joint_velocity_limit(0), 2.0);
}

TEST(LimitsFile, FailuresOfTheValueMaps)
{
  const auto lines = [](const std::string & path) {
    return std::vector<std::string>{
      "Failed to load velocity_limits from " + path + ": ",
      "Failed to load acceleration_smoothing_costs from " + path + ": ",
      "Failed to load mechanical_energy_costs from " + path + ": "};
  };
  // Messages are counted by their line ends, so a message whose error text contained a line break
  // would count twice.
  const auto count_lines = [](const std::string & text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  {  // missing file: three lines, construction goes on
    ScratchCore s;
    s.options.velocity_limits_file = "absent.json";
    CerrCapture err;
    // Each of the three maps reports its own failure, so one missing file prints three lines.
    QpControllerCore core(s.options);
    for (const auto & l : lines(s.path("velocity_limits/absent.json")))
      EXPECT_NE(err.text().find(l), std::string::npos) << err.text();
    EXPECT_EQ(count_lines(err.text()), 3);
  }
  {  // an array: three lines, construction goes on
    ScratchCore s;
    s.limits("[1, 2]");
    CerrCapture err;
    QpControllerCore core(s.options);
    EXPECT_EQ(count_lines(err.text()), 3);
  }
  {  // syntax error: three lines, then construction fails
    ScratchCore s;
    s.limits("{\"velocity_limits\": ");
    CerrCapture err;
    // The value maps catch the syntax error and print it; the exception comes after them. The
    // capture is set up outside the macro, so the three lines can still be counted once
    // construction has failed.
    EXPECT_ANY_THROW(QpControllerCore{s.options});
    EXPECT_EQ(count_lines(err.text()), 3);
  }
  {  // section of the wrong kind; a value that is not a number stops that map
    ScratchCore s;
    // Each section fails on its own. The list and the text value give one line each, and the null
    // section gives none, which makes two. JSON objects are walked in key order, so left_joint1 is
    // stored before "x" stops the map at left_joint2, and right_joint1 keeps 0 although its value
    // is valid.
    s.limits(
      R"({"velocity_limits": [1], "acceleration_smoothing_costs": {"left_joint1": 1, "left_joint2": "x", "right_joint1": 1},
                 "mechanical_energy_costs": null})");
    CerrCapture err;
    QpControllerCore core(s.options);
    const std::string path = s.path("velocity_limits/limits.json");
    EXPECT_EQ(count_lines(err.text()), 2) << err.text();
    EXPECT_EQ(err.text().rfind("Failed to load velocity_limits from " + path + ": ", 0), 0u);
    EXPECT_NE(
      err.text().find("Failed to load acceleration_smoothing_costs from " + path + ": "),
      std::string::npos);
    EXPECT_EQ(Access::accel_costs(core), (std::vector<double>{1, 0, 0, 0}));
  }
  {  // empty name: nothing read, nothing printed
    ScratchCore s;
    CerrCapture err;
    QpControllerCore core(s.options);
    EXPECT_EQ(err.text(), "");
    // With no file the vector still has one entry per joint, all zero, so indexing it by joint
    // stays valid.
    EXPECT_EQ(core.joint_velocity_limits(), std::vector<double>(4, 0.0));
  }
}

TEST(LimitsFile, PositionLimits)
{
  {
    ScratchCore s;
    // Limits from the file are intersected with those of the model, so they can narrow a range but
    // not widen it. [-1, 0.1] replaces both ends for left_joint1, while [-3, 3] changes nothing
    // for right_joint1.
    s.limits(R"({"position_limits": {"left_joint1": [-1, 0.1], "right_joint1": [-3, 3]}})");
    QpControllerCore core(s.options);
    const auto & model = core.robot_model();
    EXPECT_EQ(model.lowerPositionLimit[0], -1.0);
    EXPECT_EQ(model.upperPositionLimit[0], 0.1);
    EXPECT_EQ(model.lowerPositionLimit[2], -2.5);  // the model's own limit is narrower
    EXPECT_EQ(model.upperPositionLimit[2], 2.5);
    // home 0.3 is clamped into the new limits everywhere
    EXPECT_EQ(core.configuration()[0], 0.1);
    EXPECT_EQ(core.home_configuration()[0], 0.1);
    EXPECT_EQ(Access::q_posture(core)[0], 0.1);
  }
  struct Case
  {
    std::string limits, what;
  };
  // Position limits are strict where the value maps are lenient: an unknown joint ends
  // construction instead of printing a line. [1, -1] is refused because its ends are reversed.
  // [2.6, 3] is a proper range, but it lies wholly above the model's own range for that joint and
  // leaves nothing to intersect.
  const std::vector<Case> cases = {
    {R"([1, 2])", "position_limits must be a joint-name map"},
    {R"({"wrist": [0, 1]})", "invalid position_limits entry: wrist"},
    {R"({"left_joint1": [0, 1, 2]})", "invalid position_limits entry: left_joint1"},
    {R"({"left_joint1": 1})", "invalid position_limits entry: left_joint1"},
    {R"({"left_joint1": [1, -1]})", "invalid scalar position_limits: left_joint1"},
    {R"({"left_joint1": [2.6, 3]})", "empty position_limits intersection: left_joint1"},
  };
  for (const auto & c : cases) {
    ScratchCore s;
    s.limits("{\"position_limits\": " + c.limits + "}");
    try {
      QpControllerCore core(s.options);
      ADD_FAILURE() << "no exception for " << c.limits;
    } catch (const std::invalid_argument & e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

TEST(LimitsFile, FreeFlyerJoints)
{
  ScratchDir dir;
  QpControllerCore::Options o;
  o.config_root = dir.path();
  o.ik_tasks_file = dir.write("config/t.yaml", "tasks: []\n");
  // dir.write returns the path of the file it wrote, so the result can go straight into the
  // options.
  o.model_file = dir.write(
    "floating.xml",
    R"(<mujoco model="floating"><compiler autolimits="true"/><worldbody><body name="trunk">
      <freejoint name="float"/><inertial pos="0 0 0" mass="1" diaginertia="0.1 0.1 0.1"/>
      <body name="arm"><joint name="hinge" axis="0 0 1" range="-1 1"/>
      <inertial pos="0 0 0" mass="1" diaginertia="0.1 0.1 0.1"/></body></body></worldbody></mujoco>)");
  o.velocity_limits_file = dir.write(
    "config/velocity_limits/v.json", R"({"velocity_limits": {"float": 1.5, "hinge": 2}})");
  {
    QpControllerCore core(o);
    // A free joint has six velocity components and a hinge has one. The single entry for float is
    // repeated over indices 0 to 5, and hinge follows at index 6.
    EXPECT_EQ(
      core.joint_velocity_limits(), (std::vector<double>{1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 2.0}));
  }
  // The range [-1, 1] is valid in itself. It is refused because a free joint has no single
  // coordinate that the two numbers could bound.
  o.velocity_limits_file =
    dir.write("config/velocity_limits/p.json", R"({"position_limits": {"float": [-1, 1]}})");
  try {
    QpControllerCore core(o);
    ADD_FAILURE();
  } catch (const std::invalid_argument & e) {
    EXPECT_EQ(std::string(e.what()), "invalid scalar position_limits: float");
  }
}

// ---------------------------------------------------------- collision pairs

TEST(CollisionPairsFile, GroupsMakeUnorderedPairsOnce)
{
  ScratchCore s;
  // Geometries: base_0, left_link1_0, left_link2_0, right_link1_0, right_link2_0.
  s.pairs(R"({"collision_pairs": [
      [["left_upper", "left_fore"], ["right_upper", "right_fore", "base_box"]],
      [["right_link2_0"], ["left_link2_0"]],
      [["left_link1_0", "left_link1_0"], ["base_0"]],
      [[], ["base_0"]],
      [["left_upper"]],
      [["right_link1_0"], ["right_link2_0"], ["base_0"]],
      "junk",
      [["right_upper"], "base_0"]
  ]})");
  CerrCapture err;
  QpControllerCore core(s.options);
  EXPECT_EQ(err.text(), "");
  // The first group gives 2 x 3 = 6 pairs. The second repeats left_fore with right_fore's geometry
  // in the other order, or an already listed pair of the same two geometries, and the third
  // repeats left_link1_0 with base_0, so neither adds one. Entries that are not exactly two lists
  // are skipped: taking the three-list group or the last entry as pairs would raise the count
  // above 6.
  EXPECT_EQ(core.collision_pair_count(), 6u);
  EXPECT_TRUE(Access::has_geometry_data(core));
  for (const auto & request : Access::geometry_data(core).distanceRequests)
    EXPECT_TRUE(request.enable_nearest_points);
}

TEST(CollisionPairsFile, ObjectFormAndUnresolvedNames)
{
  ScratchCore s;
  s.pairs(R"({"collision_pairs": {"b": [["left_fore"], ["nowhere", "right_fore"]],
                                  "a": [["ghost_a", "left_upper"], ["ghost_b"]]}})");
  CerrCapture err;
  QpControllerCore core(s.options);
  // key order: "a" first; an unresolvable name of the second group is reported
  // for every resolvable name of the first
  EXPECT_EQ(
    err.text(),
    "Collision geometry 'ghost_a' not found\n"
    "Collision geometry 'ghost_b' not found\n"
    "Collision geometry 'nowhere' not found\n");
  // Only left_fore with right_fore resolves on both sides. In group "a" the unresolved first name
  // is reported once and skipped, then left_upper meets the unknown ghost_b.
  EXPECT_EQ(core.collision_pair_count(), 1u);
}

TEST(CollisionPairsFile, FileFailures)
{
  {
    ScratchCore s;
    s.options.collision_pairs_file = "absent.json";
    CerrCapture err;
    QpControllerCore core(s.options);
    EXPECT_EQ(
      err.text().rfind(
        "Failed to load collision pairs " + s.path("collision_pairs/absent.json") + ": ", 0),
      0u)
      << err.text();
    EXPECT_EQ(core.collision_pair_count(), 0u);
    // The geometry itself comes from the model, so it is still loaded when the pairs file is
    // missing.
    EXPECT_TRUE(Access::has_geometry_data(core));
  }
  {
    ScratchCore s;
    s.pairs(
      R"({"collision_pairs": [[["left_fore"], ["right_fore"]], [["left_upper"], [7]], [["left_upper"], ["right_upper"]]]})");
    CerrCapture err;
    QpControllerCore core(s.options);
    EXPECT_EQ(err.text().rfind("Failed to load collision pairs ", 0), 0u);
    // The third group is well formed but is not reached after the number 7, so the count is 1 and
    // not 2.
    EXPECT_EQ(core.collision_pair_count(), 1u);  // groups read before the bad name stay
  }
  {
    ScratchCore s;
    s.pairs("[1]");
    CerrCapture err;
    QpControllerCore core(s.options);
    // A list at the top level is reported as a failure, while an object without the
    // collision_pairs key, tested next, silently means no pairs.
    EXPECT_EQ(err.text().rfind("Failed to load collision pairs ", 0), 0u);
  }
  {
    ScratchCore s;
    s.pairs(R"({"other": 1})");
    CerrCapture err;
    QpControllerCore core(s.options);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(core.collision_pair_count(), 0u);
  }
}

TEST(CollisionPairsFile, SameGeometryOnBothSidesEndsConstruction)
{
  ScratchCore s;
  // left_fore is the geom name and left_link2_0 the geometry name of the same object, so the clash
  // shows only after both names are resolved.
  s.pairs(R"({"collision_pairs": [[["left_fore"], ["left_link2_0"]]]})");
  try {
    QpControllerCore core(s.options);
    ADD_FAILURE();
  } catch (const std::invalid_argument & e) {
    // The text is Pinocchio's own, from building a pair of two equal indices. Unlike the other
    // faults in this file, this one is not turned into a printed line.
    EXPECT_EQ(std::string(e.what()), "The index of collision objects must not be equal.");
  }
}

TEST(CollisionGeometry, MeshGeomsLeaveTheCoreWithoutCollisionRows)
{
  ScratchDir dir;
  QpControllerCore::Options o;
  o.config_root = dir.path();
  o.ik_tasks_file = dir.write("config/t.yaml", "tasks: []\n");
  o.collision_pairs_file =
    dir.write("config/collision_pairs/p.json", R"({"collision_pairs": [[["a"], ["b"]]]})");
  // The geom refers to a mesh that the model never declares, so loading the collision geometry
  // fails while joints and inertias still load. The core must then run without geometry data,
  // which the step at the end checks.
  o.model_file = dir.write("mesh.xml", R"(<mujoco model="mesh"><worldbody><body name="a">
      <joint name="j" axis="0 0 1"/><inertial pos="0 0 0" mass="1" diaginertia="0.1 0.1 0.1"/>
      <geom name="a" type="mesh" mesh="nothing"/></body></worldbody></mujoco>)");
  CerrCapture err;
  QpControllerCore core(o);
  EXPECT_EQ(err.text().rfind("Failed to load Pinocchio collision geometry: ", 0), 0u) << err.text();
  EXPECT_FALSE(Access::has_geometry_data(core));
  EXPECT_EQ(core.collision_pair_count(), 0u);
  EXPECT_TRUE(core.step().ok);
}

}  // namespace
}  // namespace tobrin_qp_controller
