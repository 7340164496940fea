// The robot node's plain code: the profile reader's checks and its real
// embedded script against the installed description package, the published
// profile text, the pending-command windows and the feedback checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "feedback_check.hpp"
#include "pending_command.hpp"
#include "planner_law.hpp"
#include "profile_reader.hpp"
#include "robot_node_texts.hpp"

namespace texts = tobrin_robot_node::texts;
using tobrin_robot_node::GroupNames;

namespace
{

// Joint numbers start at 1 while vector indices start at 0, so "Joint#_R" with a count of 7 gives
// Joint1_R to Joint7_R and index 2 holds Joint3_R. The pattern must contain a '#': without one,
// find returns npos and replace throws std::out_of_range.
std::vector<std::string> names(const std::string & pattern, int count)
{
  std::vector<std::string> out;
  for (int k = 1; k <= count; ++k) {
    std::string n = pattern;
    n.replace(n.find('#'), 1, std::to_string(k));
    out.push_back(n);
  }
  return out;
}

// The entries are left arm, right arm, head, body and lift, in that order. The last three stay
// empty, which matches the "0 0 0" at the end of limits_line().
GroupNames zun_groups()
{
  return {names("Joint#_L", 7), names("Joint#_R", 7), {}, {}, {}};
}

// Same group order as zun_groups(), with head at index 2, body at 3 and lift at 4. The script
// takes its groups in another order, which GroupsInScriptOrder checks.
GroupNames pelk_groups()
{
  return {
    names("left_joint#", 7),
    names("right_joint#", 7),
    {"head_joint1", "head_joint2"},
    names("body_joint#", 5),
    {"lift_joint"}};
}

// 64 characters is the length the reader accepts; the table below shows that 63 are refused.
const std::string kDigest(64, 'a');

// Each group is written as a joint count followed by that many lower and upper pairs, so one joint
// would read "1 -1.5 1.5". Both arms get the same count, and the three zeros stand for the groups
// this family does not have.
std::string limits_line(std::size_t arms = 7)
{
  std::string line;
  for (int arm = 0; arm < 2; ++arm) {
    line += std::to_string(arms);
    for (std::size_t j = 0; j < arms; ++j) { line += " -1.5 1.5"; }
    line += " ";
  }
  return line + "0 0 0";
}

// The defaults agree with the first two lines written by output() and with the "zun" arguments in
// parse_error(). A case that changes one argument therefore breaks exactly one identity check. The
// values are pasted in unescaped, so they must not contain quotes or backslashes.
std::string payload(
  const std::string & id = "zun_x", const std::string & digest = kDigest,
  const std::string & family = "zun", const std::string & identity = "zun")
{
  return R"({"model_digest":")" + digest + R"(","profile_id":")" + id + R"(","robot_family":")" +
         family + R"(","sdk_robot_identity":")" + identity + R"("})";
}

// The profile id and digest lines are fixed here, so a mismatch can only come from the payload
// passed as line3. Cases that need a bad first or second line build the whole text themselves.
std::string output(const std::string & line3, const std::string & line4)
{
  return "zun_x\n" + kDigest + "\n" + line3 + "\n" + line4;
}

// An empty result means the text was accepted. Catching std::exception covers the reader's own
// errors as well as those thrown by the JSON library.
std::string parse_error(const std::string & text)
{
  try {
    tobrin_robot_node::parse_profile_output(text, "zun", zun_groups());
  } catch (const std::exception & e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Each malformed line of the script's output fails with its own text.
TEST(ProfileOutput, RefusalsByLine)
{
  // The valid row comes first to show that the helpers' defaults pass, so each later refusal is
  // due to its one change. In "missing group" the line ends after the first arm's seven pairs, so
  // reading the next count fails. In "six limits for seven joints" the line is well formed and
  // fails only against the seven names in zun_groups(), hence the different text.
  const struct
  {
    const char * label;
    std::string text;
    const char * expected;
  } cases[] = {
    {"valid", output(payload(), limits_line()), ""},
    {"digest of 63", "zun_x\n" + std::string(63, 'a') + "\n" + payload() + "\n" + limits_line(),
     texts::kReaderIncompleteIdentity},
    {"empty id", "\n" + kDigest + "\n" + payload() + "\n" + limits_line(),
     texts::kReaderIncompleteIdentity},
    {"no limits line", "zun_x\n" + kDigest + "\n" + payload(), texts::kReaderIncompleteIdentity},
    {"count of 8", output(payload(), "8"), texts::kLimitInvalidCount},
    {"count not a number", output(payload(), "x"), texts::kLimitInvalidCount},
    {"negative count", output(payload(), "-1"), texts::kLimitInvalidCount},
    {"lower above upper", output(payload(), "1 0.5 0.1"), texts::kLimitInvalidBounds},
    {"bound not a number", output(payload(), "1 a 0.1"), texts::kLimitInvalidBounds},
    {"infinite bound", output(payload(), "1 -inf 0.1"), texts::kLimitInvalidBounds},
    {"nan bound", output(payload(), "1 nan 0.1"), texts::kLimitInvalidBounds},
    {"missing group", output(payload(), "7 -1 1 -1 1 -1 1 -1 1 -1 1 -1 1 -1 1"),
     texts::kLimitInvalidCount},
    {"six limits for seven joints", output(payload(), limits_line(6)), texts::kLimitCountMismatch},
    {"payload an array", output("[1]", limits_line()), texts::kReaderPayloadIdentity},
    {"payload id differs", output(payload("zun_y"), limits_line()), texts::kReaderPayloadIdentity},
    {"payload digest differs", output(payload("zun_x", std::string(64, 'b')), limits_line()),
     texts::kReaderPayloadIdentity},
    {"family differs", output(payload("zun_x", kDigest, "pelk"), limits_line()),
     texts::kReaderPayloadIdentity},
    {"identity differs", output(payload("zun_x", kDigest, "zun", "Dorvo_Pelk_v2"), limits_line()),
     texts::kReaderPayloadIdentity},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_error(c.text), c.expected);
  }
  // The wording belongs to the JSON library, so only the presence of an error is checked.
  EXPECT_NE(parse_error(output("{not json", limits_line())), "") << "the JSON parser's text";

  // The last joint of the second arm is checked because a reader that lost its place by one value
  // would show it there.
  const auto reading =
    tobrin_robot_node::parse_profile_output(output(payload(), limits_line()), "zun", zun_groups());
  EXPECT_EQ(reading.profile_id, "zun_x");
  ASSERT_EQ(reading.limits[1].size(), 7u);
  EXPECT_EQ(reading.limits[1][6].lower, -1.5);
  EXPECT_TRUE(reading.limits[2].empty());
}

TEST(ProfileOutput, PlannerOverrides)
{
  nlohmann::json limits = nlohmann::json::array();
  // The pair becomes a two-element JSON array of lower and upper bound. There are 14 of them,
  // seven for each arm.
  for (int i = 0; i < 14; ++i) { limits.push_back({-1.0, 1.0}); }
  std::vector<double> home(14, 0.5);
  EXPECT_NO_THROW(tobrin_robot_node::check_planner_home(home, limits));
  // Only std::invalid_argument is turned into text; another exception type escapes the lambda and
  // fails the test.
  const auto home_error = [&](std::vector<double> values) {
    try {
      tobrin_robot_node::check_planner_home(values, limits);
    } catch (const std::invalid_argument & e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(home_error(std::vector<double>(13, 0.5)), texts::kPlannerHomeCount);
  home[3] = 1.0;  // on the bound
  EXPECT_EQ(home_error(home), "");
  // This is the smallest double above 1.0, so the case fails if the bound check is given any
  // tolerance.
  home[3] = std::nextafter(1.0, 2.0);
  EXPECT_EQ(home_error(home), texts::kPlannerHomeInvalid);
  // Comparisons with NaN are false, so a check written only as "below lower or above upper" would
  // let it through.
  home[3] = NAN;
  EXPECT_EQ(home_error(home), texts::kPlannerHomeInvalid);

  // The accepted range is above zero up to and including the bound: 0.2 and 5.0 pass, 6.0 and 0.0
  // are refused.
  const std::vector<double> bounds(14, 5.0);
  const auto timing_error = [&](std::vector<double> values) {
    try {
      tobrin_robot_node::check_planner_timing(values, bounds);
    } catch (const std::invalid_argument & e) {
      return std::string(e.what());
    }
    return std::string();
  };
  std::vector<double> velocity(14, 0.2);
  EXPECT_EQ(timing_error(velocity), "");
  // A single value is not spread over the 14 joints; the length has to match.
  EXPECT_EQ(timing_error(std::vector<double>(1, 0.2)), texts::kPlannerTimingLength);
  velocity[0] = 5.0;
  EXPECT_EQ(timing_error(velocity), "");
  velocity[0] = 6.0;
  EXPECT_EQ(timing_error(velocity), texts::kPlannerTimingInvalid);
  velocity[0] = 0.0;
  EXPECT_EQ(timing_error(velocity), texts::kPlannerTimingInvalid);
}

TEST(PublishedProfile, RuntimeKeysAppendedLastForTheDualArmFamily)
{
  // The results are compared as text, so key order and number format count. The second case keeps
  // "y" before "x" and 0.2 as written, and takes an error string in place of a version. With the
  // first flag false the text comes back unchanged.
  EXPECT_EQ(
    tobrin_robot_node::published_profile_text(R"({"a":1})", true, "4.7.1", true),
    R"({"a":1,"runtime_sdk_version":"4.7.1","control_verified":true})");
  EXPECT_EQ(
    tobrin_robot_node::published_profile_text(
      R"({"b":{"y":1,"x":[0.2,2]},"c":"d"})", true, "error:-2", false),
    R"({"b":{"y":1,"x":[0.2,2]},"c":"d","runtime_sdk_version":"error:-2","control_verified":false})");
  EXPECT_EQ(
    tobrin_robot_node::published_profile_text(R"({"a":1})", false, "4.7.1", true), R"({"a":1})");
}

// The real embedded script against the installed registry: both families
// read, and the identity refusals end in the reader's texts.
TEST(InstalledProfile, EmbeddedScriptReadsTheRegistry)
{
  // The reads below need the installed package, so the test stops here without this variable. The
  // profile variable is cleared next because it takes part in the choice: an inherited value could
  // make the explicit ids fail or select another profile.
  ASSERT_NE(std::getenv("AMENT_PREFIX_PATH"), nullptr);
  ::unsetenv("HESK_ROBOT_PROFILE_ID");
  EXPECT_EQ(tobrin_robot_node::kProfileScript[0], '\n');

  const auto zun =
    tobrin_robot_node::read_installed_profile("zun", "zun_kv9s_696_legacy", zun_groups());
  EXPECT_EQ(zun.profile_id, "zun_kv9s_696_legacy");
  EXPECT_EQ(zun.model_digest.size(), 64u);
  EXPECT_TRUE(zun.payload.contains("planner"));
  EXPECT_TRUE(zun.payload.contains("planner_velocity_limits"));
  EXPECT_EQ(zun.limits[0].size(), 7u);

  // An empty id is enough for this robot type, whereas the same call for "zun" is refused further
  // down. The type and the profile id differ in the case of one letter, so they cannot be compared
  // as equal strings.
  const auto pelk = tobrin_robot_node::read_installed_profile("Dorvo_Pelk_v2", "", pelk_groups());
  EXPECT_EQ(pelk.profile_id, "Dorvo_pelk_v2");
  EXPECT_EQ(pelk.limits[2].size(), 2u);
  EXPECT_EQ(pelk.limits[3].size(), 5u);
  EXPECT_EQ(pelk.limits[4].size(), 1u);
  EXPECT_TRUE(pelk.payload.contains("home_recovery_velocity_limits"));

  const auto error =
    [](const std::string & type, const std::string & profile, const GroupNames & groups) {
      try {
        tobrin_robot_node::read_installed_profile(type, profile, groups);
      } catch (const std::runtime_error & e) {
        return std::string(e.what());
      }
      return std::string();
    };
  EXPECT_EQ(error("zun", "", zun_groups()), texts::kReaderNoSingleProfile);
  EXPECT_EQ(error("zun", "no_such_profile", zun_groups()), texts::kReaderValidationFailed);
  EXPECT_EQ(
    error("Dorvo_Pelk_v2", "zun_kv9s_696_legacy", pelk_groups()), texts::kReaderValidationFailed);
  ::setenv("HESK_ROBOT_PROFILE_ID", "zun_kv9s_696_new", 1);
  // The environment variable does not override an explicit id: if the two disagree the read fails.
  // It selects the profile only when the id argument is empty, as the next check shows.
  EXPECT_EQ(error("zun", "zun_kv9s_696_legacy", zun_groups()), texts::kReaderValidationFailed);
  EXPECT_EQ(
    tobrin_robot_node::read_installed_profile("zun", "", zun_groups()).profile_id,
    "zun_kv9s_696_new");
  ::unsetenv("HESK_ROBOT_PROFILE_ID");

  // the child leaves no bytecode beside the registry module it loaded
  const char * prefix = std::getenv("TOBRIN_BUILD_PREFIX");
  // Building a std::string from a null pointer is undefined, so the test must end here if the
  // variable is unset.
  ASSERT_NE(prefix, nullptr);
  EXPECT_FALSE(
    std::filesystem::exists(std::string(prefix) + "/lib/tobrin_description/__pycache__"));
}

TEST(ProfileScriptArguments, GroupsInScriptOrder)
{
  const auto args =
    tobrin_robot_node::profile_script_arguments("Dorvo_Pelk_v2", "p", pelk_groups());
  // Two leading arguments, then each group as its count followed by its names: 2 + 8 + 8 + 2 + 6 +
  // 3 = 29. The counts therefore sit at indices 2, 10, 18, 20 and 26. This has to be an ASSERT
  // because the lines below index up to 26.
  ASSERT_EQ(args.size(), 2u + 8 + 8 + 2 + 6 + 3);
  EXPECT_EQ(args[2], "7");
  EXPECT_EQ(args[18], "1");  // lift before body
  EXPECT_EQ(args[19], "lift_joint");
  EXPECT_EQ(args[20], "5");
  EXPECT_EQ(args[26], "2");  // head last
}

// Collection expiry and the gate right before the send, at their boundaries.
TEST(PendingCommand, WindowsAtTheirBoundaries)
{
  // Two clocks are involved. The second argument of both functions is steady time, measured from
  // window_begin_ns against budget_ns; the third is compared with stamp_ns. With a start of 1000
  // and a budget of 100, 1100 is still inside the window and 1101 is not.
  tobrin_robot_node::PendingCommand c;
  c.pending = c.fresh = true;
  c.window_begin_ns = 1000;
  c.stamp_ns = 5000;
  c.budget_ns = 100;
  using tobrin_robot_node::expired_before_submission;
  using tobrin_robot_node::submission_allowed;
  EXPECT_FALSE(expired_before_submission(c, 1100, 5000));
  EXPECT_TRUE(expired_before_submission(c, 1101, 5000)) << "steady window used up";
  EXPECT_TRUE(expired_before_submission(c, 1000, 4999)) << "stamp in the future";
  EXPECT_FALSE(expired_before_submission(c, 1000, 5000 + 100000000));
  EXPECT_TRUE(expired_before_submission(c, 1000, 5000 + 100000001)) << "older than 100 ms";
  EXPECT_TRUE(submission_allowed(c, 1100, 5000 + 100000000));
  EXPECT_FALSE(submission_allowed(c, 1101, 5000));
  // A steady time before the window began is refused too, not treated as a small age.
  EXPECT_FALSE(submission_allowed(c, 999, 5000));
  EXPECT_FALSE(submission_allowed(c, 1000, 4999));
  EXPECT_FALSE(submission_allowed(c, 1000, 5000 + 100000001));

  c.budget_ns = -1;  // no limit: neither age applies
  EXPECT_FALSE(expired_before_submission(c, 1000000000, 5000 + 900000000));
  EXPECT_TRUE(submission_allowed(c, 1000000000, 5000 + 900000000));
  EXPECT_TRUE(expired_before_submission(c, 1000, 4999)) << "the future stays refused";
  c.fresh = false;  // already sent once: only the gate applies
  EXPECT_FALSE(expired_before_submission(c, 1000, 4999));

  // The budget is what remains of 100 ms after the command's age: 1000 - 900 = 100 ns old leaves
  // 99,999,900 ns. Without the age limit it is -1, the value that switches both ages off above.
  EXPECT_EQ(tobrin_robot_node::submission_budget(900, 1000, true), 100000000 - 100);
  EXPECT_EQ(tobrin_robot_node::submission_budget(900, 1000, false), -1);
  // A default-constructed command must never pass the gate.
  EXPECT_FALSE(submission_allowed(tobrin_robot_node::PendingCommand{}, 1000, 1000));
}

namespace
{

// Lift runs from 0.0 to 0.6 and every other joint from -1.0 to 1.0; the tests below pick their
// values around these bounds.
tobrin_robot_node::FeedbackLayout layout(bool zun)
{
  tobrin_robot_node::FeedbackLayout l;
  l.zun_family = zun;
  l.names = zun ? zun_groups() : pelk_groups();
  for (std::size_t g = 0; g < 5; ++g) {
    const bool lift = g == 4;
    l.limits[g].assign(
      l.names[g].size(), command_validation::Limit{lift ? 0.0 : -1.0, lift ? 0.6 : 1.0});
  }
  l.body = l.lift = l.head = !zun;
  return l;
}

// A sample that passes every check, so a test only has to spoil one value. Both arms share one
// vector, left in 0 to 6 and right in 7 to 13. For the zun family the other vectors stay empty.
tobrin_robot_node::FeedbackVectors vectors(bool zun)
{
  tobrin_robot_node::FeedbackVectors v;
  v.arm_pos.assign(14, 0.1f);
  v.arm_vel.assign(14, 0.0f);
  v.arm_eff.assign(14, 0.0f);
  if (!zun) {
    v.body_pos.assign(5, 0.0f);
    v.body_vel.assign(5, 0.0f);
    v.body_eff.assign(5, 0.0f);
    v.lift_pos.assign(1, 0.3f);
    v.lift_vel.assign(1, 0.0f);
    v.lift_eff.assign(1, 0.0f);
    v.head_pos.assign(2, 0.0f);
  }
  return v;
}

// An empty string means the feedback passed. A soft limit that is only noted does not show here,
// so a test that cares must pass a note.
std::string failure_text(
  const tobrin_robot_node::FeedbackLayout & l, const tobrin_robot_node::FeedbackVectors & v,
  tobrin_robot_node::SoftLimitNote * note = nullptr)
{
  const auto f = tobrin_robot_node::check_feedback(l, v, note);
  return f ? f->text() : "";
}

}  // namespace

TEST(FeedbackCheck, RefusalsAndSoftLimits)
{
  EXPECT_EQ(failure_text(layout(true), vectors(true)), "");
  EXPECT_EQ(failure_text(layout(false), vectors(false)), "");

  // The size is checked on the shared arm vector, so the group is reported as "arms" and not as
  // left or right.
  auto short_arms = vectors(true);
  short_arms.arm_pos.resize(13);
  EXPECT_EQ(
    failure_text(layout(true), short_arms),
    "reason=feedback_size_mismatch group=arms field=position actual_count=13 required_count=14");

  auto nan_velocity = vectors(true);
  // Element 9 of the shared vector is 9 - 7 = 2 within the right arm, which is why the text names
  // right_arm, index 2 and Joint3_R.
  nan_velocity.arm_vel[7 + 2] = NAN;
  EXPECT_EQ(
    failure_text(layout(true), nan_velocity),
    "reason=feedback_nonfinite group=right_arm field=velocity joint=Joint3_R index=2 value=nan "
    "unit=rad/s");

  // a joint on its limit passes as the float image of the limit; beyond it fails
  auto on_limit = vectors(true);
  on_limit.arm_pos[3] =
    command_validation::single_precision_image(-1.0, command_validation::kDegreesPerRadian);
  EXPECT_EQ(failure_text(layout(true), on_limit), "");
  on_limit.arm_pos[3] = -1.001f;
  // rfind with position 0 can match only at the start, so this is a prefix test. The digits after
  // -1.00 are left out because -1.001f has no exact decimal form.
  EXPECT_EQ(
    failure_text(layout(true), on_limit)
      .rfind(
        "reason=feedback_out_of_range group=left_arm field=position "
        "joint=Joint4_L index=3 value=-1.00",
        0),
    0u);

  // other families only note the soft limit
  auto beyond = vectors(false);
  // 0.7 is above the lift's upper limit of 0.6. The check still passes, and the note is the only
  // trace of it.
  beyond.lift_pos[0] = 0.7f;
  tobrin_robot_node::SoftLimitNote note;
  EXPECT_EQ(failure_text(layout(false), beyond, &note), "");
  EXPECT_TRUE(note.set);
  EXPECT_EQ(note.group, command_validation::Group::lift);
  auto lift_nan = vectors(false);
  // Only the range is relaxed for this family; a non-finite value is still a refusal. The lift's
  // effort is reported in N, as it moves in a line.
  lift_nan.lift_eff[0] = INFINITY;
  EXPECT_EQ(
    failure_text(layout(false), lift_nan),
    "reason=feedback_nonfinite group=lift field=effort joint=lift_joint index=0 value=inf unit=N");
  auto short_body = vectors(false);
  short_body.body_pos.resize(4);
  EXPECT_EQ(
    failure_text(layout(false), short_body),
    "reason=feedback_size_mismatch group=body field=position actual_count=4 required_count=5");
}

// Legacy group commands: stamp shape, the future, the 100 ms age and the fence.
TEST(LegacyCommandStamp, Table)
{
  constexpr int64_t kNow = 10'000'000'000;
  constexpr int64_t kFence = 9'000'000'000;
  // Now is 10 s and the fence 9 s. The out-of-range row would add up to exactly now, so only the
  // nanosecond check can refuse it. The fence rows are about 1 s old and leave the age check off,
  // so the fence alone decides; a stamp equal to it is refused.
  const struct
  {
    const char * label;
    int32_t sec;
    uint32_t nanosec;
    bool check_age;
    bool accepted;
  } cases[] = {
    {"zero stamp", 0, 0, false, false},
    {"negative seconds", -1, 5, false, false},
    {"nanoseconds out of range", 9, 1'000'000'000u, false, false},
    {"1 ns in the future", 10, 1, false, false},
    {"now", 10, 0, true, true},
    {"exactly 100 ms old", 9, 900'000'000u, true, true},
    {"150 ms old, age checked", 9, 850'000'000u, true, false},
    {"150 ms old, age not checked", 9, 850'000'000u, false, true},
    {"at the fence", 9, 0, false, false},
    {"1 ns after the fence", 9, 1, false, true},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.label);
    const auto stamp =
      tobrin_robot_node::legacy_command_stamp(c.sec, c.nanosec, kNow, kFence, c.check_age);
    EXPECT_EQ(stamp.has_value(), c.accepted);
    // The cast comes first because 10 * 1,000,000,000 does not fit in 32 bits.
    if (stamp) { EXPECT_EQ(*stamp, static_cast<int64_t>(c.sec) * 1'000'000'000 + c.nanosec); }
  }
}

// The planner's speed model: a short move is a triangle of 2 sqrt(2 d) s, a
// long one ramps for 0.4 s each way and cruises at 0.2 rad/s; positions start
// and end on the move's ends and pass its middle at half time.
TEST(PlannerLaw, DurationsAndPositionsOfTheBuiltInProfile)
{
  using tobrin_robot_node::planner_joint_duration;
  using tobrin_robot_node::planner_joint_position;
  // Reaching 0.2 rad/s in 0.4 s means 0.5 rad/s² and 0.04 rad per ramp. For 1.08 rad the two ramps
  // cover 0.08 in 0.8 s and the remaining 1.0 rad takes 5 s at cruise speed, 5.8 s in all. At 0.08
  // rad nothing is left to cruise, and 2 sqrt(0.16) gives the same 0.8 s.
  EXPECT_DOUBLE_EQ(planner_joint_duration(0.0), 0.0);
  EXPECT_NEAR(planner_joint_duration(0.02), 0.4, 1e-12);
  EXPECT_NEAR(planner_joint_duration(1.08), 5.8, 1e-12);
  EXPECT_NEAR(planner_joint_duration(0.08), 0.8, 1e-12);  // where the two shapes meet

  struct Move
  {
    double start, target;
  };
  // The moves cover a triangle (0.02 rad), a long move downwards (1.08), a cruise upwards (0.5)
  // and no move at all.
  for (const Move m : {Move{0.1, 0.12}, Move{0.5, -0.58}, Move{-0.2, 0.3}, Move{0.7, 0.7}}) {
    const double d = std::abs(m.target - m.start);
    const double duration = planner_joint_duration(d);
    EXPECT_EQ(planner_joint_position(m.start, m.target, -1.0), m.start);
    EXPECT_EQ(planner_joint_position(m.start, m.target, 0.0), m.start);
    EXPECT_NEAR(planner_joint_position(m.start, m.target, duration + 0.01), m.target, 1e-15);
    EXPECT_NEAR(
      planner_joint_position(m.start, m.target, duration / 2), (m.start + m.target) / 2, 1e-12);
    // never beyond the target, never backwards
    double previous = m.start;
    // The added 1e-9 keeps the step above zero for the move of zero length; with a duration of 0
    // the loop would otherwise never end.
    for (double t = 0.0; t <= duration; t += duration / 97 + 1e-9) {
      const double q = planner_joint_position(m.start, m.target, t);
      EXPECT_LE(std::abs(q - m.start), d + 1e-15);
      // The product of the step and the move's direction is negative only when the joint goes
      // backwards, so one check serves moves both up and down.
      EXPECT_GE((q - previous) * (m.target - m.start), -1e-15);
      previous = q;
    }
  }
}
