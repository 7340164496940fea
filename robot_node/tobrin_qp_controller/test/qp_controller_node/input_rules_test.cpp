// Movability by robot state words and the freshness windows of request
// stamps and operator grips, with their boundary pairs.
#include <gtest/gtest.h>

#include "input_rules.hpp"

namespace tobrin_qp_controller
{
namespace
{

TEST(RobotStateMovable, PerLayoutTable)
{
  MovabilityRules full;  // body active, modes [1, 2]; lift inactive
  MovabilityRules zun;
  zun.zun14 = true;
  zun.body_active = false;
  MovabilityRules lift = full;
  lift.lift_active = true;
  struct Case
  {
    const char * what;
    // Held by reference, so the three rule sets have to be declared before the table and outlive
    // the loop that reads it.
    const MovabilityRules & rules;
    std::vector<std::int16_t> state;
    bool movable;
  };
  // In the full layout both arms must be in 2 and the body word must be present, so {2, 2, 0} is
  // refused. An active lift needs a fifth word as well, which turns {2, 2, 0, 1} from movable into
  // refused. For zun one arm in 1 or 3 is enough, while 2 in both arms does not count.
  const Case cases[] = {
    {"full: both arms 2, body 1", full, {2, 2, 0, 1}, true},
    {"full: three words, body word missing", full, {2, 2, 0}, false},
    {"full: an arm in 1", full, {1, 2, 0, 1}, false},
    {"full: body in 3", full, {2, 2, 0, 3}, false},
    {"full: one word", full, {2}, false},
    {"full with lift: lift word missing", lift, {2, 2, 0, 1}, false},
    {"full with lift: lift 1", lift, {2, 2, 0, 1, 1}, true},
    {"zun: left 3, right 0", zun, {3, 0}, true},
    {"zun: left 0, right 1", zun, {0, 1}, true},
    {"zun: both 2", zun, {2, 2}, false},
    {"zun: nothing", zun, {}, false},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(robot_state_movable(c.state, c.rules), c.movable) << c.what;
  }
}

TEST(RequestStamp, ValidityAndFreshnessWindow)
{
  builtin_interfaces::msg::Time t;
  t.sec = 12;
  t.nanosec = 5;
  EXPECT_EQ(stamp_ns(t), 12'000'000'005);
  // A nanosecond part of a full second is not carried into the seconds: the whole stamp becomes 0,
  // the value the table below refuses as a request stamp.
  t.nanosec = 1'000'000'000;
  EXPECT_EQ(stamp_ns(t), 0);
  t.sec = -1;
  t.nanosec = 0;
  EXPECT_EQ(stamp_ns(t), 0);

  const std::int64_t now = 10'000'000'000;
  struct Case
  {
    std::int64_t s;
    bool floor_known;
    std::int64_t floor;
    bool admitted;
  };
  // The window is half-open: an age of 0 to 499'999'999 ns passes, while 500'000'000 ns or a stamp
  // 1 ns ahead of now does not.
  const Case cases[] = {
    {now - 499'999'999, false, 0, true},
    {now - 500'000'000, false, 0, false},
    {now, false, 0, true},
    {now + 1, false, 0, false},
    {0, false, 0, false},
    {now - 1000, true, now - 1000, false},  // equal to the takeover floor
    {now - 999, true, now - 1000, true},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(request_stamp_admissible(c.s, now, c.floor_known, c.floor), c.admitted) << now - c.s;
  }
}

TEST(OperatorGrip, FreshSinceTheLastSourceChange)
{
  const std::int64_t now = 10'000'000'000;
  const std::int64_t floor = now - 300'000'000;
  EXPECT_TRUE(operator_grip_acceptable(now - 200'000'000, floor, now));
  // Unlike a request stamp, a grip taken exactly at the floor still counts; one nanosecond earlier
  // it belongs to the time before the change.
  EXPECT_TRUE(operator_grip_acceptable(floor, floor, now));
  EXPECT_FALSE(operator_grip_acceptable(floor - 1, floor, now));
  EXPECT_TRUE(operator_grip_acceptable(now - 499'999'999, 0, now));
  EXPECT_FALSE(operator_grip_acceptable(now - 500'000'000, 0, now));
  EXPECT_FALSE(operator_grip_acceptable(now + 1, 0, now));
  EXPECT_FALSE(operator_grip_acceptable(0, 0, now));
}

}  // namespace
}  // namespace tobrin_qp_controller
