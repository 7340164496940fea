// Every grip engages at once and a grip of a still hand moves nothing, on
// every launch: the whole system started as scripts/run starts it (the
// simulated headset once the robot is ready; in the first full-body launch
// already just before the robot goes home), several short launches in a row,
// since the timing phases between the programs are fixed at start-up and a
// fault of one phase shows only in some launches. Every grip of each hand
// is checked.
#include <algorithm>
#include <iostream>

#include "teleop_system.hpp"

namespace teleop_test
{
namespace
{

// Both hands grip at 0.3 s and hold still until 1.6 s, move 2 cm forward
// and back by 2.2 s and let go at 2.4 s; every 2.7 s.
const char * const kGripCycleScript = R"(
loop: true
hands_from_feedback: true
keyframes:
  - t: 0.0
    left: {px: 0.0, py: 0.0, pz: 0.0, grip: false}
    right: {px: 0.0, py: 0.0, pz: 0.0, grip: false}
    body:
      user_height: 1.7
      pelvis: [0.0, 0.0, 0.95]
      torso: [0.0, 0.0, 1.25]
      head: [0.0, 0.0, 1.6]
      left_shoulder: [0.0, 0.2, 1.42]
      right_shoulder: [0.0, -0.2, 1.42]
      left_elbow: [0.15, 0.25, 1.15]
      right_elbow: [0.15, -0.25, 1.15]
      left_knee: [0.05, 0.1, 0.5]
      right_knee: [0.05, -0.1, 0.5]
      left_foot: [0.0, 0.1, 0.05]
      right_foot: [0.0, -0.1, 0.05]
  - {t: 0.3, left: {grip: true}, right: {grip: true}}
  - {t: 1.6, left: {px: 0.0}, right: {px: 0.0}}
  - {t: 1.9, left: {px: 0.02}, right: {px: 0.02}}
  - {t: 2.2, left: {px: 0.0}, right: {px: 0.0}}
  - {t: 2.4, left: {grip: false}, right: {grip: false}}
  - {t: 2.7, left: {px: 0.0}, right: {px: 0.0}}
)";
constexpr auto kCycle = std::chrono::milliseconds(2700);
// The still part of a grip, from the press as headlink publishes it.
constexpr auto kStill = std::chrono::milliseconds(1200);
constexpr double kEngageWithinSeconds = 0.1;
constexpr double kStillHandMetres = 0.005;

struct Grip
{
  int launch = 0;
  int cycle = 0;
  int hand = 0;
  std::optional<double> engage_seconds;  // none: not engaged in the still part
  // How far the robot's hand is from where it was at the press at the end
  // of the still part, and at its farthest during the still part (a body
  // that takes up the operator's stance carries the hand away and back).
  double moved = 0.0;
  double excursion = 0.0;
};

// One launch: readied, the headset connected, `cycles` grip cycles of both
// hands recorded. With `early_headset` the headset connects just before the
// full-body robot goes home: its operator must not line up before the
// robot's hands have come to rest there.
void record_grips(
  const std::string & robot, int launch, int cycles, bool early_headset, std::vector<Grip> & grips)
{
  TeleopSystem system(robot);
  if (robot == "zun") {
    system.ready_robot();
  } else if (early_headset) {
    // Connected and shown the hands just before the robot starts for home;
    // it lines up only 1 s after the hands came to rest there and grips
    // 0.3 s later. Whether readying and selecting the QP controller take
    // less than that depends on the machine's load, which is why scripts/run
    // starts the headset only once the robot is ready; a grip that comes
    // before is not recorded below.
    system.ready_full_body(
      [&] {
        system.start_headset(kGripCycleScript);
        ASSERT_TRUE(system.headset().wait_for_output("tcp connected", 30s))
          << system.headset().output();
      },
      [&] {
        EXPECT_EQ(system.probe.grip(0).count + system.probe.grip(1).count, 0u)
          << "the operator gripped before the robot was home\n"
          << system.headset().output();
      });
  } else {
    system.ready_full_body();
  }
  if (::testing::Test::HasFatalFailure()) { return; }
  if (!early_headset) { system.start_headset(kGripCycleScript); }
  system.wait_anchored();
  if (::testing::Test::HasFatalFailure()) { return; }

  const auto eef = [&](int hand) {
    return (hand == 0 ? system.probe.eef_left() : system.probe.eef_right()).value_or(Point{});
  };

  struct Open
  {
    TeleopProbe::GripTiming timing;
    Point at;
    double excursion = 0.0;
  };
  std::optional<Open> open[2];
  std::uint64_t seen[2] = {system.probe.grip(0).count, system.probe.grip(1).count};
  int done[2] = {0, 0};
  const auto deadline = std::chrono::steady_clock::now() + kCycle * (cycles + 2);
  while ((done[0] < cycles || done[1] < cycles) && std::chrono::steady_clock::now() < deadline) {
    const auto now = std::chrono::steady_clock::now();
    for (int hand = 0; hand < 2; ++hand) {
      const auto timing = system.probe.grip(hand);
      if (!open[hand] && timing.count != seen[hand] && done[hand] < cycles) {
        seen[hand] = timing.count;
        open[hand] = Open{timing, eef(hand), 0.0};
      }
      if (!open[hand]) { continue; }
      const double moved = distance(eef(hand), open[hand]->at);
      open[hand]->excursion = std::max(open[hand]->excursion, moved);
      if (now < *open[hand]->timing.pressed + kStill) { continue; }
      Grip g{launch, done[hand], hand, std::nullopt, moved, open[hand]->excursion};
      const auto engaged = system.probe.grip(hand);
      if (engaged.count == open[hand]->timing.count && engaged.engaged) {
        g.engage_seconds =
          std::chrono::duration<double>(*engaged.engaged - *engaged.pressed).count();
      }
      grips.push_back(g);
      open[hand].reset();
      ++done[hand];
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done[0], cycles) << robot << " launch " << launch << ": left grips seen\n"
                             << system.headset().output();
  EXPECT_EQ(done[1], cycles) << robot << " launch " << launch << ": right grips seen";
  const bool all_good = std::all_of(grips.begin(), grips.end(), [&](const Grip & g) {
    return g.launch != launch ||
           (g.engage_seconds && *g.engage_seconds < kEngageWithinSeconds &&
            g.moved < kStillHandMetres && g.excursion < kStillHandMetres);
  });
  if (!all_good) {
    std::cout << "--- " << robot << " launch " << launch << ", headset:\n"
              << system.headset().output();
  }
}

void every_grip_engages_at_once_and_moves_nothing(
  const std::string & robot, int launches, int cycles)
{
  std::vector<Grip> grips;
  for (int launch = 0; launch < launches; ++launch) {
    record_grips(robot, launch, cycles, robot != "zun" && launch == 0, grips);
    if (::testing::Test::HasFatalFailure()) { return; }
  }
  ASSERT_GE(grips.size(), 2u * 20u) << "at least 20 grips of each hand";
  double slowest = 0.0, largest = 0.0, farthest = 0.0;
  for (const Grip & g : grips) {
    SCOPED_TRACE(
      robot + " launch " + std::to_string(g.launch) + " grip " + std::to_string(g.cycle) +
      (g.hand == 0 ? " left" : " right"));
    EXPECT_TRUE(g.engage_seconds.has_value()) << "never engaged while the hand stood still";
    if (g.engage_seconds) {
      EXPECT_LT(*g.engage_seconds, kEngageWithinSeconds);
      slowest = std::max(slowest, *g.engage_seconds);
    }
    EXPECT_LT(g.moved, kStillHandMetres) << "the still grip moved the robot's hand";
    EXPECT_LT(g.excursion, kStillHandMetres)
      << "the still grip carried the robot's hand away on the way";
    largest = std::max(largest, g.moved);
    farthest = std::max(farthest, g.excursion);
  }
  std::cout << "[ figure ] " << robot << ": " << grips.size() << " grips, slowest engagement "
            << slowest * 1000 << " ms, robot hand moved by a still grip at most " << largest * 1000
            << " mm (" << farthest * 1000 << " mm on the way)\n";
}

class TeleopGrips : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }
};

TEST_F(TeleopGrips, DualArmEveryGripEngagesAtOnceAndMovesNothing)
{
  every_grip_engages_at_once_and_moves_nothing("zun", 5, 4);
}

TEST_F(TeleopGrips, FullBodyEveryGripEngagesAtOnceAndMovesNothing)
{
  every_grip_engages_at_once_and_moves_nothing("pelk_v2", 3, 7);
}

}  // namespace
}  // namespace teleop_test

