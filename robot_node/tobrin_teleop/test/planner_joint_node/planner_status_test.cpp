// The grant check that keeps a malformed grant out of the stream, and the
// completion of the go-home status.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "planner_status.hpp"

namespace waypace
{
namespace
{

using nlohmann::json;

// The baseline the tests copy and then damage in one place, so that a changed result points at the
// changed key. The joint arrays hold 14 values because the check rejects any other length.
json plain_grant()
{
  // Each inner pair begins with a string, so nlohmann reads the whole list as an object. An
  // element that broke this pattern would turn the grant into an array.
  return {
    {"version", 1},
    {"motion_id", 3},
    {"epoch", "e-1"},
    {"revision", 4},
    {"source", 1},
    {"active", true},
    {"completed", false},
    {"start_ns", 1000},
    {"duration_sec", 2.5},
    {"state", "running"},
    {"start", json(std::vector<double>(14, 0.1))},
    {"target", json(std::vector<double>(14, 0.3))}};
}

// The same grant with a nested trajectory. Its own duration, 1.2 s, differs from the 2.5 s at the
// top level, and both are checked under the same key name.
json sync_grant()
{
  json g = plain_grant();
  g["trajectory"] = {
    {"type", "zun1172_sync"},
    {"start", g["start"]},
    {"target", g["target"]},
    {"velocity", json(std::vector<double>(14, 1.0))},
    {"acceleration", json(std::vector<double>(14, 2.0))},
    {"duration_sec", 1.2}};
  return g;
}

TEST(GrantCheck, GrantsOfTheMultiplexerPass)
{
  // An empty string means no problem. The literals in the grant are C++ ints, which nlohmann
  // stores as signed, while its parser gives unsigned for 3; passing here shows that a
  // non-negative signed motion_id is accepted too.
  EXPECT_EQ(grant_problem(plain_grant()), "");
  EXPECT_EQ(grant_problem(sync_grant()), "");
  json ended = plain_grant();
  // The state text stays "running" while the flags say the motion ended, and the grant still
  // passes: the check does not compare the flags with the state.
  ended["active"] = false;
  ended["completed"] = true;
  EXPECT_EQ(grant_problem(ended), "");
}

// Every key the tick and the status read, missing or of the wrong shape.
TEST(GrantCheck, MalformedGrantsNameWhatIsWrong)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    const char * name;
    json grant;
    const char * problem;
  };
  // Both helpers take the grant by value, so one case's edit cannot leak into another. They reach
  // top-level keys only, which is why the two trajectory cases are prepared separately below.
  const auto without = [](json g, const char * key) {
    g.erase(key);
    return g;
  };
  const auto with = [](json g, const char * key, const json & value) {
    g[key] = value;
    return g;
  };
  json short_trajectory = sync_grant();
  short_trajectory["trajectory"]["velocity"] = std::vector<double>(13, 1.0);
  json trajectory_without_duration = sync_grant();
  trajectory_without_duration["trajectory"].erase("duration_sec");
  // Each grant carries one fault, so the expected text does not depend on the order in which the
  // keys are checked. Near misses matter most: 13 and 15 values around 14, 0 where a boolean
  // belongs, -3 where only an unsigned value fits.
  const Case cases[] = {
    {"not an object", json::array({1, 2}), "not an object"},
    {"no start_ns", without(plain_grant(), "start_ns"), "\"start_ns\" is not an integer"},
    {"start_ns as text", with(plain_grant(), "start_ns", "1000"), "\"start_ns\" is not an integer"},
    {"start_ns as float", with(plain_grant(), "start_ns", 1000.5),
     "\"start_ns\" is not an integer"},
    {"no duration_sec", without(plain_grant(), "duration_sec"),
     "\"duration_sec\" is not a finite number >= 0"},
    {"negative duration", with(plain_grant(), "duration_sec", -0.1),
     "\"duration_sec\" is not a finite number >= 0"},
    {"no start", without(plain_grant(), "start"), "\"start\" is not 14 finite numbers"},
    {"13 targets", with(plain_grant(), "target", std::vector<double>(13, 0.3)),
     "\"target\" is not 14 finite numbers"},
    {"15 targets", with(plain_grant(), "target", std::vector<double>(15, 0.3)),
     "\"target\" is not 14 finite numbers"},
    {"NaN target", with(plain_grant(), "target", std::vector<double>(14, nan)),
     "\"target\" is not 14 finite numbers"},
    {"target of texts", with(plain_grant(), "target", std::vector<std::string>(14, "x")),
     "\"target\" is not 14 finite numbers"},
    {"no epoch", without(plain_grant(), "epoch"), "\"epoch\" is not a string"},
    {"negative motion id", with(plain_grant(), "motion_id", -3),
     "\"motion_id\" is not an unsigned integer"},
    {"revision as text", with(plain_grant(), "revision", "4"),
     "\"revision\" is not an unsigned integer"},
    {"active as text", with(plain_grant(), "active", "true"), "\"active\" is not a boolean"},
    {"completed as number", with(plain_grant(), "completed", 0), "\"completed\" is not a boolean"},
    {"trajectory not an object", with(plain_grant(), "trajectory", 5),
     "\"trajectory\" is not an object"},
    {"trajectory of 13 velocities", short_trajectory,
     "\"trajectory\" \"velocity\" is not 14 finite numbers"},
    {"trajectory without duration", trajectory_without_duration,
     "\"trajectory\" lacks a finite \"duration_sec\""},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(grant_problem(c.grant), std::string("GRANT_INVALID: ") + c.problem) << c.name;
  }
}

// The erasures add up. Losing start_ns alone leaves the grant cancelable, so it is the missing
// motion_id that turns the result to false. A JSON text must give false too, not an exception.
TEST(GrantCheck, CancelNeedsTheMotionIdentity)
{
  EXPECT_TRUE(cancelable_grant(plain_grant()));
  json g = plain_grant();
  g.erase("start_ns");
  EXPECT_TRUE(cancelable_grant(g)) << "a grant without a time can still be canceled";
  g.erase("motion_id");
  EXPECT_FALSE(cancelable_grant(g));
  EXPECT_FALSE(cancelable_grant(json("text")));
}

// The result is sec * 1e9 + nanosec, so (2, 5) gives 2,000,000,005. The nanosecond part must stay
// below one second: 999,999,999 is the last value accepted, and 1,000,000,000 gives 0, which
// complete_status treats as no feedback.
TEST(FeedbackStamp, InvalidStampsCountAsNone)
{
  EXPECT_EQ(feedback_stamp_ns(2, 5), 2'000'000'005);
  EXPECT_EQ(feedback_stamp_ns(-1, 5), 0);
  EXPECT_EQ(feedback_stamp_ns(2, 1'000'000'000U), 0);
  EXPECT_EQ(feedback_stamp_ns(2, 999'999'999U), 2'999'999'999);
}

TEST(StatusCompletion, RunningMotionReportsProgressAndError)
{
  json s = plain_grant();  // start 1000 ns, 2.5 s
  std::array<double, 14> arm{};
  arm.fill(0.2);
  // With target 0.3, joint 5 is off by 0.05 and the others by 0.1, so the maximum is 0.1. Measured
  // against the start of 0.1, joint 5 would give 0.25, so the value also shows which end the error
  // is taken from.
  arm[5] = 0.35;
  // Half a second after start_ns, so progress is 0.5 / 2.5 = 0.2. The feedback stamp passed below
  // lies 100 ms before now, which gives the age of 0.1 s.
  const std::int64_t now = 1000 + 500'000'000;
  complete_status(s, {now, now - 100'000'000, &arm});
  EXPECT_DOUBLE_EQ(s.at("elapsed_sec").get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(s.at("planned_duration_sec").get<double>(), 2.5);
  EXPECT_DOUBLE_EQ(s.at("progress").get<double>(), 0.2);
  EXPECT_DOUBLE_EQ(s.at("position_tolerance_rad").get<double>(), 0.02);
  EXPECT_DOUBLE_EQ(s.at("stable_duration_sec").get<double>(), 0.2);
  EXPECT_TRUE(s.at("feedback_fresh").get<bool>());
  EXPECT_DOUBLE_EQ(s.at("feedback_age_sec").get<double>(), 0.1);
  EXPECT_NEAR(s.at("max_joint_error_rad").get<double>(), 0.1, 1e-12);
  EXPECT_EQ(s.at("message"), "Joint trajectory running.");
  EXPECT_EQ(s.at("stamp_ns"), now);
  // dump() writes NaN and infinity as null, so a status holding either would not compare equal
  // after the round trip.
  EXPECT_EQ(json::parse(s.dump()), s);
}

TEST(StatusCompletion, FeedbackFreshnessBoundaries)
{
  struct Case
  {
    std::int64_t age_ns;
    bool fresh;
  };
  // Fresh means 0 <= age < 0.5 s. A stamp 1 ns in the future is not fresh, yet its negative age is
  // still reported.
  const Case cases[] = {{0, true}, {499'999'999, true}, {500'000'000, false}, {-1, false}};
  for (const auto & c : cases) {
    json s = json::object();
    const std::int64_t now = 10'000'000'000;
    complete_status(s, {now, now - c.age_ns, nullptr});
    EXPECT_EQ(s.at("feedback_fresh").get<bool>(), c.fresh) << c.age_ns;
    EXPECT_DOUBLE_EQ(s.at("feedback_age_sec").get<double>(), static_cast<double>(c.age_ns) / 1e9);
  }
  json none = json::object();
  // A stamp of 0 stands for no feedback: the age is null, not the 10 ns that plain subtraction
  // would give.
  complete_status(none, {10, 0, nullptr});
  EXPECT_FALSE(none.at("feedback_fresh").get<bool>());
  EXPECT_TRUE(none.at("feedback_age_sec").is_null());
  EXPECT_TRUE(none.at("max_joint_error_rad").is_null()) << "no target";
}

TEST(StatusCompletion, CompletedStatusFreezesElapsedAndError)
{
  json s = plain_grant();
  s["state"] = "succeeded";
  s["completed"] = true;
  s["active"] = false;
  std::array<double, 14> arm{};
  arm.fill(0.3);
  complete_status(s, {1000 + 3'000'000'000, 1000 + 2'900'000'000, &arm});
  const double elapsed = s.at("elapsed_sec").get<double>();
  // The second call reuses the same status object. Computed anew, the error would be |1.0 - 0.3| =
  // 0.7 and the time six seconds later; the values stored by the first call must survive instead.
  arm.fill(1.0);
  complete_status(s, {1000 + 9'000'000'000, 1000 + 8'900'000'000, &arm});
  EXPECT_DOUBLE_EQ(s.at("elapsed_sec").get<double>(), elapsed);
  EXPECT_DOUBLE_EQ(s.at("max_joint_error_rad").get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(s.at("progress").get<double>(), 1.0);

  // Without a duration there is nothing to divide by, so progress follows the final state: 1 for
  // succeeded, 0 for failed.
  json no_duration{{"state", "succeeded"}, {"completed", true}};
  complete_status(no_duration, {5, 0, nullptr});
  EXPECT_DOUBLE_EQ(no_duration.at("progress").get<double>(), 1.0);
  json failed{{"state", "failed"}, {"completed", true}};
  complete_status(failed, {5, 0, nullptr});
  EXPECT_DOUBLE_EQ(failed.at("progress").get<double>(), 0.0);
}

// Wrong types must not throw. Unusable times fall back to 0, while an unusable target makes the
// error null, because 0 would read as having arrived.
TEST(StatusCompletion, KeysOfTheWrongTypeCountAsMissing)
{
  json s{
    {"start_ns", "soon"},
    {"duration_sec", "long"},
    {"completed", "yes"},
    {"target", json::array({1, "x"})}};
  std::array<double, 14> arm{};
  complete_status(s, {7, 7, &arm});
  EXPECT_DOUBLE_EQ(s.at("elapsed_sec").get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(s.at("planned_duration_sec").get<double>(), 0.0);
  EXPECT_TRUE(s.at("max_joint_error_rad").is_null());
}

}  // namespace
}  // namespace waypace
