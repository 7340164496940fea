// The synchronised trapezoid/triangle trajectory model and its validation.
#include <cmath>

#include <gtest/gtest.h>

#include "authority_fixtures.hpp"
#include "trajectory_fixtures.hpp"

namespace
{

using namespace authority_test;
using hesk::trajectory_duration;
using hesk::trajectory_positions;
using hesk::valid_trajectory;

// A joint that moves d takes 2 * sqrt(d / a) when d is at most v^2 / a, and d / v + v / a
// otherwise. With v = a = 1, d = 4 gives 4 + 1 = 5 s and d = 0.25 gives 2 * 0.5 = 1 s; at d = 1
// both formulas give 2 s. A move of 5e-10 would come to about 4.5e-5 s, so the expected 0 shows
// that it counts as standing still.
TEST(Trajectory, DurationIsTheSlowestJointsTriangleOrTrapezoid)
{
  struct Case
  {
    const char * name;
    double distance, velocity, acceleration, expected;
  };
  const Case cases[] = {
    {"triangle: peak speed reaches v exactly", 1.0, 1.0, 1.0, 2.0},
    {"trapezoid: cruise 3 s", 4.0, 1.0, 1.0, 5.0},
    {"short triangle below v", 0.25, 1.0, 1.0, 1.0},
    {"a still joint takes no time", 5e-10, 1.0, 1.0, 0.0},
  };
  for (const auto & c : cases) {
    // A distance of 0 leaves joints 0 and 1 still as well, so joint 5 alone decides the duration.
    json t = trajectory_moving(0.0);
    t["target"][5] = t["start"][5].get<double>() + c.distance;
    t["velocity"][5] = c.velocity;
    t["acceleration"][5] = c.acceleration;
    EXPECT_NEAR(trajectory_duration(t), c.expected, 1e-12) << c.name;
  }
}

TEST(Trajectory, JointsAreStretchedToFinishTogether)
{
  const json t = trajectory_moving(4.0);  // joint 0: 5 s trapezoid, joint 1: distance 2
  const double duration = t["duration_sec"];
  ASSERT_DOUBLE_EQ(duration, 5.0);
  // Joint 1 would need only 2 / 1 + 1 = 3 s by itself. Stretched to 5 s, its position at 2.5 s is
  // that of its own profile at 1.5 s, which is half of its distance.
  const auto mid = trajectory_positions(t, duration / 2.0);
  EXPECT_NEAR(mid[0], 0.1 + 2.0, 1e-12);  // halfway by symmetry
  EXPECT_NEAR(mid[1], 0.1 - 1.0, 1e-12);  // its own profile, scaled in time
  EXPECT_DOUBLE_EQ(mid[2], 0.1);          // still joints sit on their target

  // Times outside the trajectory are held at its ends instead of being extrapolated.
  const auto before = trajectory_positions(t, -1.0);
  const auto after = trajectory_positions(t, duration + 1.0);
  for (int i = 0; i < 14; ++i) {
    EXPECT_DOUBLE_EQ(before[i], t["start"][i].get<double>());
    EXPECT_DOUBLE_EQ(after[i], t["target"][i].get<double>());
  }
  // Each phase: accelerating (w = t^2 / 2), cruising, braking.
  EXPECT_NEAR(trajectory_positions(t, 0.5)[0], 0.1 + 0.125, 1e-12);
  // The first second covers 0.5 and the next one, at speed 1, adds 1.0.
  EXPECT_NEAR(trajectory_positions(t, 2.0)[0], 0.1 + 1.5, 1e-12);
  // Half a second before the end the joint still has 0.5^2 / 2 = 0.125 to go.
  EXPECT_NEAR(trajectory_positions(t, 4.5)[0], 0.1 + 4.0 - 0.125, 1e-12);
}

// The 5e-10 step is far wider than what EXPECT_DOUBLE_EQ tolerates near 0.1, so returning the
// start would fail. The target is expected even at -1 s, where a moving joint would still be at
// its start.
TEST(Trajectory, StillJointIsAlwaysAtItsTarget)
{
  json t = trajectory_moving(1.0);
  t["target"][3] = t["start"][3].get<double>() + 5e-10;
  for (const double time : {-1.0, 0.0, 1.0, 10.0}) {
    EXPECT_DOUBLE_EQ(trajectory_positions(t, time)[3], t["target"][3].get<double>());
  }
}

// The two calculating functions let the JSON library's exceptions through, unlike
// valid_trajectory, which answers false for malformed input. Callers with unchecked input must
// validate first or catch.
TEST(Trajectory, MalformedInputThrowsTheLibrarysErrors)
{
  EXPECT_THROW(trajectory_duration(json::object()), json::out_of_range);
  EXPECT_THROW(
    trajectory_duration(with(trajectory_moving(1.0), "/start"_json_pointer, 1.0)),
    json::type_error);
  json short_start = trajectory_moving(1.0);
  // Only joint 13 loses its start, so the error comes from reading the last joint.
  short_start["start"].erase(13);
  EXPECT_THROW(trajectory_positions(short_start, 0.5), json::out_of_range);
}

// Every refused row starts from an accepted trajectory and profile and spoils one of them. The
// rows on joint 3 also show that a joint which does not move still needs a velocity and
// acceleration within the planner's bounds.
TEST(Trajectory, ValidationFollowsProfileAndDurationRules)
{
  const json profile = zun_profile();
  const json good = trajectory_moving(1.0);
  const double duration = good["duration_sec"];
  struct Case
  {
    const char * name;
    json trajectory;
    json profile;
    bool valid;
  };
  json other_family = profile;
  other_family["robot_family"] = "pelk";
  json short_planner = profile;
  short_planner["planner"]["velocity"].erase(13);
  json bad_limit_entry = profile;
  bad_limit_entry["planner"]["limits"][4] = json::array({-1.0});
  // Start and target move together, so joint 2 stays still and the stated duration remains right.
  // Only the position limit is tested, and it includes its own edge.
  json start_on_limit = good;
  start_on_limit["start"][2] = -5000.0;
  start_on_limit["target"][2] = -5000.0;
  // 1e308 is still a finite double, so a check for finiteness alone would not stop it.
  json huge_step = trajectory_moving(1.0);
  huge_step["target"][0] = 1e308;
  // The moving joint accelerates just beyond the planner's 4 rad/s^2; its
  // stated duration is the true one, so only the acceleration limit refuses it.
  json too_quick = trajectory_moving(1.0);
  too_quick["acceleration"][0] = std::nextafter(4.0, 5.0);
  // Joint 0 now needs about 1.25 s, so joint 1, with 2 * sqrt(0.5) or about 1.41 s, becomes the
  // slowest. Keeping the old 2 s would have the row refused for its duration instead.
  too_quick["duration_sec"] = trajectory_duration(too_quick);
  const Case cases[] = {
    {"valid", good, profile, true},
    {"start exactly on a limit", start_on_limit, profile, true},
    {"duration off by 2e-10", with(good, "/duration_sec"_json_pointer, duration + 2e-10), profile,
     false},
    {"duration as text", with(good, "/duration_sec"_json_pointer, "2"), profile, false},
    {"velocity 0", with(good, "/velocity/3"_json_pointer, 0.0), profile, false},
    {"velocity above the planner's", with(good, "/velocity/3"_json_pointer, 2.5), profile, false},
    {"negative acceleration", with(good, "/acceleration/3"_json_pointer, -1.0), profile, false},
    {"acceleration above the planner's", too_quick, profile, false},
    {"target beyond a limit", with(good, "/target/0"_json_pointer, 5000.5), profile, false},
    {"target far beyond every limit", huge_step, profile, false},
    {"non-finite element", with(good, "/start/0"_json_pointer, std::nan("")), profile, false},
    {"element as text", with(good, "/velocity/0"_json_pointer, "1"), profile, false},
    {"13 targets", with(good, "/target"_json_pointer, std::vector<double>(13, 0.1)), profile,
     false},
    {"wrong type", with(good, "/type"_json_pointer, "linear"), profile, false},
    {"type missing", without(good, "type"), profile, false},
    {"not an object", json::array(), profile, false},
    {"another family", good, other_family, false},
    {"profile without planner", good, without(profile, "planner"), false},
    {"planner table too short", good, short_planner, false},
    {"limits entry without two numbers", good, bad_limit_entry, false},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(valid_trajectory(c.trajectory, c.profile), c.valid) << c.name;
  }
}

TEST(Trajectory, AtMostOneHour)
{
  // The profile's position limits of 5000 leave room for both moves, so the duration is what
  // separates them. Exactly 3600 s is still accepted.
  const json profile = zun_profile();
  // v = a = 1: a joint moving d takes d + 1 s.
  const json hour = trajectory_moving(3599.0);
  // Checks that the fixture really lands on the bound; otherwise the next line would prove nothing
  // about the edge.
  ASSERT_DOUBLE_EQ(hour["duration_sec"].get<double>(), 3600.0);
  EXPECT_TRUE(valid_trajectory(hour, profile));
  const json longer = trajectory_moving(3599.5);
  ASSERT_DOUBLE_EQ(longer["duration_sec"].get<double>(), 3600.5);
  EXPECT_FALSE(valid_trajectory(longer, profile));
}

}  // namespace
