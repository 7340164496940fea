// The built-in joint profile, the planner limits, the profile's readiness
// and the refusals of a start request, and the per-selection request ids.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "planner_law.hpp"

namespace
{

using namespace tobrin_qp_controller;
using namespace tobrin_qp_controller::joint_mux;
using nlohmann::json;

// Checks the planner's rules from single formulas up to a complete start request. The helpers
// build a matching profile, confirmed limits and request, and each refusal test then changes one
// thing, so the result can be traced to that change. A start passes through identity, limit and
// feedback checks before it yields a JSON state, from which later positions are computed and to
// which a trajectory can be attached. Times are fixed nanosecond values around kNow, so age limits
// are tested exactly.
constexpr std::int64_t kNow = 1700000000000000000;

// As a parsed request holds a non-negative number.
json stamp(std::int64_t ns)
{
  // A signed value would give the JSON number its signed integer type, while the parser stores
  // non-negative integers as unsigned.
  return static_cast<std::uint64_t>(ns);
}

// A profile that passes the readiness check for "sdk-7". It lists only two joint names for
// fourteen joints, which is enough here because the tests only compare the list with the one in
// the request.
json profile()
{
  json limits = json::array();
  for (int j = 0; j < 14; ++j) { limits.push_back({-1.0, 1.0}); }
  return {
    {"profile_id", "zun-a"},
    {"model_digest", "d1"},
    {"robot_platform", "zun"},
    {"robot_family", "zun"},
    {"active_dof", 14},
    {"sdk_robot_identity", "sdk-7"},
    {"runtime_sdk_version", "4.7.1"},
    {"control_verified", true},
    {"planner",
     {{"limits", limits},
      {"joint_names", {"j1", "j2"}},
      {"velocity", std::vector<double>(14, 0.5)},
      {"acceleration", std::vector<double>(14, 1.0)}}}};
}

// What the installed description confirmed: every arm joint in [-2, 2] but
// left joint 3 (index 2), whose upper limit is 0.25.
json confirmed_profile()
{
  json joints = json::array();
  json limits = json::object();
  for (const char * side : {"left", "right"}) {
    for (int i = 0; i < 7; ++i) {
      const std::string name = std::string(side) + "_joint" + std::to_string(i + 1);
      joints.push_back({{"qp_name", name}, {"wire_group", side}, {"wire_index", i}});
      limits[name] = {-2.0, 2.0};
    }
  }
  // The head row has no entry in the limits, so the arm check must pass over it; looking up its
  // limits would fail.
  joints.push_back({{"qp_name", "head_joint1"}, {"wire_group", "head"}, {"wire_index", 0}});
  limits["left_joint3"] = {-2.0, 0.25};
  return {{"joints", joints}, {"robot_position_limits", limits}};
}

TEST(PlannerLaw, BuiltInJointProfile)
{
  EXPECT_EQ(joint_profile_duration(0.0), 0.0);
  // The profile ramps at 0.5 rad/s^2, so a move too short to reach full speed takes 2 *
  // sqrt(distance / 0.5).
  EXPECT_NEAR(joint_profile_duration(0.01), 2.0 * std::sqrt(0.02), 1e-12) << "triangular";
  EXPECT_NEAR(joint_profile_duration(0.08), 0.8, 1e-12) << "the ramp just reaches 0.2 rad/s";
  // At 0.2 rad/s the metre-free distance of 1 rad takes 5 s, and the two 0.4 s ramps add 0.4 s in
  // total.
  EXPECT_NEAR(joint_profile_duration(1.0), 5.4, 1e-12);
  EXPECT_EQ(joint_profile_offset(1.0, 0.0), 0.0);
  EXPECT_NEAR(joint_profile_offset(1.0, 0.2), 0.01, 1e-15);
  // The 0.4 s ramp covers 0.04 rad and the next 0.6 s at 0.2 rad/s cover 0.12 rad.
  EXPECT_NEAR(joint_profile_offset(1.0, 1.0), 0.16, 1e-15);
  // With 0.2 s left, the remaining distance is 0.5 * 0.5 * 0.2^2 = 0.01 rad.
  EXPECT_NEAR(joint_profile_offset(1.0, 5.2), 0.99, 1e-12);
  EXPECT_EQ(joint_profile_offset(1.0, 6.0), 1.0);
  EXPECT_NEAR(joint_profile_position(0.5, -0.5, 1.0), 0.34, 1e-15) << "moving down";
  EXPECT_EQ(joint_profile_position(0.3, 0.3, 1.0), 0.3);
  // Continuous at the phase boundaries of a long move.
  for (double t : {0.4, 5.0}) {
    EXPECT_NEAR(joint_profile_offset(1.0, t - 1e-9), joint_profile_offset(1.0, t + 1e-9), 1e-9)
      << t;
  }
}

TEST(PlannerLaw, TargetsInsideTheLimits)
{
  const json p = profile();
  std::vector<double> q(14, 0.0);
  EXPECT_TRUE(planner_target_valid(p, q));
  q[3] = 1.0;
  q[4] = -1.0;
  EXPECT_TRUE(planner_target_valid(p, q)) << "bounds are inclusive";
  q[3] = 1.01;
  EXPECT_FALSE(planner_target_valid(p, q));
  EXPECT_FALSE(planner_target_valid(p, std::vector<double>(13, 0.0)));
  EXPECT_FALSE(planner_target_valid(p, std::vector<double>(15, 0.0)));
  std::vector<double> nan(14, 0.0);
  nan[0] = std::nan("");
  EXPECT_FALSE(planner_target_valid(json::object(), nan)) << "refused before the limits are read";
  json short_limits = p;
  // Removes one pair, leaving 13 limits for 14 targets; the mismatch is a refusal, not an
  // exception.
  short_limits["planner"]["limits"].erase(0);
  EXPECT_FALSE(planner_target_valid(short_limits, std::vector<double>(14, 0.0)));
  // Finite targets get as far as reading the limits, so a profile without them throws, unlike the
  // NaN case above.
  EXPECT_THROW(planner_target_valid(json::object(), std::vector<double>(14, 0.0)), json::exception);
}

TEST(PlannerLaw, TargetsInsideTheConfirmedLimits)
{
  const json confirmed = confirmed_profile();
  std::vector<double> q(14, 0.0);
  EXPECT_TRUE(within_confirmed_limits(confirmed, q));
  q[2] = 0.25;
  q[13] = -2.0;
  EXPECT_TRUE(within_confirmed_limits(confirmed, q)) << "bounds are inclusive";
  q[2] = 0.2500001;
  EXPECT_FALSE(within_confirmed_limits(confirmed, q)) << "left joint 3";
  q[2] = 0.0;
  // Right arm joints follow the seven left ones, so index 9 is 7 + 2, the right arm's third joint.
  q[9] = 2.5;
  EXPECT_FALSE(within_confirmed_limits(confirmed, q)) << "right joint 3";
  EXPECT_THROW(within_confirmed_limits(json::object(), q), json::exception);
}

TEST(PlannerLaw, ProfileReadiness)
{
  EXPECT_TRUE(planner_profile_ready(profile(), "sdk-7"));
  struct Case
  {
    const char * name;
    const char * key;
    json value;  // null: the key is removed
  };
  // Each row spoils one key of a ready profile. "4.7.10" begins with "4.7.1", so a prefix
  // comparison would wrongly accept it, and the text values show that types are not converted.
  const Case cases[] = {
    {"another platform", "robot_platform", "other"},
    {"no platform", "robot_platform", nullptr},
    {"7 joints", "active_dof", 7},
    {"joint count as text", "active_dof", "14"},
    {"another SDK identity", "sdk_robot_identity", "sdk-8"},
    {"SDK version 4.7.10", "runtime_sdk_version", "4.7.10"},
    {"not verified", "control_verified", false},
    {"verification missing", "control_verified", nullptr},
    {"verification as text", "control_verified", "true"},
  };
  for (const auto & c : cases) {
    json p = profile();
    if (c.value.is_null()) {
      p.erase(c.key);
    } else {
      p[c.key] = c.value;
    }
    EXPECT_FALSE(planner_profile_ready(p, "sdk-7")) << c.name;
  }
  // An empty profile and a JSON null must both give false without throwing.
  EXPECT_FALSE(planner_profile_ready(json::object(), ""));
  EXPECT_FALSE(planner_profile_ready(nullptr, ""));
}

// Holds one feedback sample, 100 ms old with every arm joint at 0.1, and a session that the
// unchanged request matches. Tests alter the members to cause a refusal.
class PlannerStart : public ::testing::Test
{
protected:
  PlannerStart()
  {
    tobrin_msgs::msg::Jointfeedback f;
    // Splits the time into whole seconds and the rest: 1699999999 s and 900000000 ns.
    f.header.stamp.sec = static_cast<std::int32_t>((kNow - 100000000) / 1000000000);
    f.header.stamp.nanosec = static_cast<std::uint32_t>((kNow - 100000000) % 1000000000);
    f.arm_positions.fill(0.1);
    feedback.push_back(f);
    session.epoch = "joint-a";
    session.revision = 3;
    session.source = 1;
  }

  // The start repeats the sample's 0.1 exactly and the target is 0.08 rad away, the distance whose
  // built-in duration is 0.8 s.
  json request() const
  {
    return {
      {"request_id", "r1"},
      {"profile_id", "zun-a"},
      {"model_digest", "d1"},
      {"sdk_robot_identity", "sdk-7"},
      {"units", "rad"},
      {"joint_names", {"j1", "j2"}},
      {"target", std::vector<double>(14, 0.18)},
      {"start", std::vector<double>(14, 0.1)},
      {"feedback_stamp_ns", stamp(kNow - 100000000)}};
  }

  // Turns the outcome into text for the table: empty when accepted, "json" for a JSON error,
  // otherwise the refusal code. The JSON handler must come first, because json::exception derives
  // from std::exception and the general handler would catch it.
  std::string refusal(const json & r, std::int64_t switch_ns = 0) const
  {
    const json p = profile_;
    const std::string identity = "sdk-7";
    try {
      planner_start_state(
        r, session, {1, 3},
        PlannerStartContext{p, identity, feedback, kNow, switch_ns, confirmed});
      return "";
    } catch (const json::exception &) {
      return "json";
    } catch (const std::exception & e) {
      return e.what();
    }
  }

  json profile_ = profile();
  json confirmed_ = confirmed_profile();
  // A pointer, so that a test can set it to null to stand for limits that were never confirmed.
  const json * confirmed = &confirmed_;
  std::deque<tobrin_msgs::msg::Jointfeedback> feedback;
  SourceSession session;
};

TEST_F(PlannerStart, StateOfAnAcceptedStart)
{
  const std::string identity = "sdk-7";
  const json state = planner_start_state(
    request(), session, {1, 3},
    PlannerStartContext{profile_, identity, feedback, kNow, 0, confirmed});
  EXPECT_EQ(state.at("epoch"), "joint-a");
  EXPECT_EQ(state.at("revision"), 3);
  EXPECT_EQ(state.at("source"), 1);
  EXPECT_EQ(state.at("state"), "running");
  EXPECT_EQ(state.at("modes"), json({1, 3}));
  EXPECT_EQ(state.at("start_ns"), kNow);
  EXPECT_NEAR(state.at("duration_sec").get<double>(), 0.8, 1e-12);
  EXPECT_FALSE(state.contains("trajectory"));
  EXPECT_FALSE(state.contains("message"));
  // 0.4 s is half of the 0.8 s motion, so each joint has covered 0.04 of its 0.08 rad.
  const auto mid = planner_expected_positions(state, 0.4);
  EXPECT_NEAR(mid[13], 0.14, 1e-15);

  // Attaching changes the state it is given, so the trajectory goes onto a copy and the plain
  // state stays usable below.
  json with_trajectory = state;
  json r = request();
  r["trajectory_type"] = "zun1172_sync";
  attach_planner_trajectory(with_trajectory, r, profile_);
  ASSERT_TRUE(with_trajectory.contains("trajectory"));
  // Attaching also replaces the built-in duration, so the state and its trajectory agree on when
  // the motion ends.
  EXPECT_EQ(
    with_trajectory.at("duration_sec"), with_trajectory.at("trajectory").at("duration_sec"));
  r["trajectory_type"] = "other";
  json again = state;
  EXPECT_THROW(attach_planner_trajectory(again, r, profile_), std::runtime_error);
  json slow = profile_;
  // At 1e-6 rad/s the 0.08 rad move needs at least 80,000 s, far above an hour.
  slow["planner"]["velocity"] = std::vector<double>(14, 1e-6);
  r["trajectory_type"] = "zun1172_sync";
  try {
    attach_planner_trajectory(again, r, slow);
    ADD_FAILURE() << "a motion longer than an hour";
  } catch (const std::runtime_error & e) {
    EXPECT_STREQ(e.what(), "TRAJECTORY_INVALID");
  }
}

TEST_F(PlannerStart, RefusalTable)
{
  struct Case
  {
    const char * name;
    const char * key;
    json value;
    const char * code;
  };
  std::vector<double> off_start(14, 0.1);
  // The next double above 0.1 shows that the start must equal the sample exactly, with no
  // tolerance.
  off_start[6] = std::nextafter(0.1, 1.0);
  std::vector<double> outside(14, 0.1);
  outside[2] = 1.5;
  // inside the planner limits, above left joint 3's confirmed upper limit
  std::vector<double> unconfirmed(14, 0.1);
  // As a start this also differs from the sample, yet the table expects TARGET_INVALID, so the
  // limits are checked before the sample is compared.
  unconfirmed[2] = 1.0;
  const Case cases[] = {
    {"another profile id", "profile_id", "zun-b", "PROFILE_IDENTITY"},
    {"another digest", "model_digest", "d2", "PROFILE_IDENTITY"},
    {"another SDK identity", "sdk_robot_identity", "sdk-8", "PROFILE_IDENTITY"},
    {"degrees", "units", "deg", "PROFILE_IDENTITY"},
    {"other joint names", "joint_names", {"j2", "j1"}, "PROFILE_IDENTITY"},
    {"target as text", "target", "0.1", "json"},
    {"negative stamp", "feedback_stamp_ns", -1, "FEEDBACK_SAMPLE"},
    {"stamp as float", "feedback_stamp_ns", 1.0, "FEEDBACK_SAMPLE"},
    {"stamp above int64", "feedback_stamp_ns", 9223372036854775808ULL, "FEEDBACK_SAMPLE"},
    {"target outside the limits", "target", outside, "TARGET_INVALID"},
    {"target outside the confirmed limits", "target", unconfirmed, "TARGET_INVALID"},
    {"start outside the confirmed limits", "start", unconfirmed, "TARGET_INVALID"},
    {"13 targets", "target", std::vector<double>(13, 0.1), "TARGET_INVALID"},
    {"start one ulp off the sample", "start", off_start, "FEEDBACK_SAMPLE"},
    {"no sample with that stamp", "feedback_stamp_ns", stamp(kNow - 100000001), "FEEDBACK_SAMPLE"},
  };
  for (const auto & c : cases) {
    json r = request();
    r[c.key] = c.value;
    EXPECT_EQ(refusal(r), c.code) << c.name;
  }
  // The unchanged request is accepted, which shows that the refusals above come from the changed
  // key alone.
  EXPECT_EQ(refusal(request()), "");
  confirmed = nullptr;
  EXPECT_EQ(refusal(request()), "TARGET_INVALID") << "no limits confirmed";
  confirmed = &confirmed_;
  // The sample is 100,000,000 ns old and the switch 99,999,999 ns, so the sample precedes it by 1
  // ns.
  EXPECT_EQ(refusal(request(), kNow - 99999999), "FEEDBACK_SAMPLE")
    << "sample before the last switch";

  // A sample exactly 500 ms old is too old; 499,999,999 ns is not.
  for (const std::int64_t age : {500000000LL, 499999999LL}) {
    // The sample and the request's stamp move together, so they still match and only the age
    // decides.
    feedback.front().header.stamp.sec = static_cast<std::int32_t>((kNow - age) / 1000000000);
    feedback.front().header.stamp.nanosec = static_cast<std::uint32_t>((kNow - age) % 1000000000);
    json r = request();
    r["feedback_stamp_ns"] = stamp(kNow - age);
    EXPECT_EQ(refusal(r), age == 500000000 ? "FEEDBACK_SAMPLE" : "") << age;
  }
}

TEST(PlannerRequestIds, ReplaysRefusedPerSelectionAndBounded)
{
  PlannerRequestIds ids;
  SourceSession a{"joint-a", 3, 1};
  EXPECT_TRUE(ids.record(a, "r1"));
  EXPECT_FALSE(ids.record(a, "r1"));
  SourceSession next = a;
  next.revision = 4;
  // Epoch and source are unchanged; the higher revision alone makes "r1" usable again.
  EXPECT_TRUE(ids.record(next, "r1")) << "a new selection starts a new ledger";
  for (std::size_t i = 0; i < 2 * kPlannerRequestIdsPerSelection; ++i) {
    ASSERT_TRUE(ids.record(next, "id-" + std::to_string(i)))
      << "many motions never exhaust the ledger";
  }
  // Twice the limit was recorded without a refusal, so the oldest ids must have been dropped to
  // hold this size.
  EXPECT_EQ(ids.size(), kPlannerRequestIdsPerSelection);
  // The last id from the loop, which must survive that dropping.
  EXPECT_FALSE(ids.record(next, "id-" + std::to_string(2 * kPlannerRequestIdsPerSelection - 1)))
    << "recent ids are still refused";
}

}  // namespace
