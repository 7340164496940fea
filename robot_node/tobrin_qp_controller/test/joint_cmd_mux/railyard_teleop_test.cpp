// Teleoperation through railyard in the arms-only layout: the QP controller's
// batches move an arm only after railyard itself saw their IK input with
// that hand, a batch that comes before its input waits for it, and an arm
// withdrawn during a blend, or before the first output's blend, leaves the
// other arm on the blend or where it starts.
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <memory>

#include <tobrin_msgs/msg/eef_command.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>

#include "published_profile.hpp"
#include "railyard_probe.hpp"
#include "tobrin_qp_controller/final_command_fk.hpp"

namespace railyard_test
{
namespace
{

using Envelope = tobrin_msgs::msg::JointCommandEnvelope;
using Input = tobrin_msgs::msg::IKInputEnvelope;

// Plays the operator (enable flags, headset link), the IK multiplexer (its
// selection and input envelopes) and the QP controller (source-0 batches).
class TeleopSide
{
public:
  explicit TeleopSide(Probe & probe) : probe_(probe)
  {
    rclcpp::Node & node = probe.node();
    const auto sensor = rclcpp::QoS(rclcpp::KeepLast(5)).best_effort();
    enable_pub_ = node.create_publisher<std_msgs::msg::Bool>("control/enableL", sensor);
    enable_right_pub_ = node.create_publisher<std_msgs::msg::Bool>("control/enableR", sensor);
    input_pub_ = node.create_publisher<Input>("control/ik_request/envelope", sensor);
    batch_pub_ = node.create_publisher<Envelope>("control/qp_controller/joint_batch", sensor);
  }

  void enable(bool on)
  {
    std_msgs::msg::Bool m;
    m.data = on;
    enable_pub_->publish(m);
    probe_.publish_vr_connected(true);
  }

  void enable(bool left, bool right)
  {
    std_msgs::msg::Bool m;
    m.data = right;
    enable_right_pub_->publish(m);
    enable(left);
  }

  // The input of the next batch, stamped now, offering the hands asked for.
  Input next_input(bool left_hand, bool right_hand)
  {
    Input in;
    const std::int64_t now = system_now_ns();
    in.request.header.stamp.sec = static_cast<std::int32_t>(now / 1000000000);
    in.request.header.stamp.nanosec = static_cast<std::uint32_t>(now % 1000000000);
    in.request.available[0] = left_hand;
    in.request.available[1] = right_hand;
    in.source = 1;
    in.owner_epoch = "ik-a";
    in.selection_revision = 1;
    in.sequence = ++input_sequence_;
    in.provenance_verified = true;
    return in;
  }

  // The batch computed from `in`, asking for `arms` under the re-arm mark.
  // Every position is `value`, or with `base` set, base + (value - base[0]).
  Envelope batch_for(const Input & in, std::uint8_t arms, double value, std::uint64_t mark)
  {
    Envelope b = plain_batch_for(in, arms, value, mark);
    if (base) {
      for (std::size_t j = 0; j < 7; ++j) {
        b.left_positions[j] = (*base)[j] + (value - (*base)[0]);
        b.right_positions[j] = (*base)[7 + j];
      }
      b.left_positions[0] = value;
    }
    return b;
  }

  std::optional<std::array<double, 14>> base;

  Envelope plain_batch_for(const Input & in, std::uint8_t arms, double value, std::uint64_t mark)
  {
    Envelope b;
    b.header.stamp = in.request.header.stamp;
    b.source = 1;
    b.owner_epoch = probe_.selection.at("epoch");
    b.selection_revision = probe_.selection.at("revision");
    b.sequence = ++batch_sequence_;
    b.upstream_ik_epoch = "ik-a";
    b.upstream_ik_revision = 1;
    b.upstream_verified = true;
    b.valid_groups = 3;
    b.left_positions.fill(value);
    b.right_positions.fill(value);
    b.authorized_arms = arms;
    const auto sample = static_cast<std::uint64_t>(joint_stamp(in));
    b.arm_rearm_ns = {mark, mark};
    b.arm_sample_ns = {sample, sample};
    b.input_sequence = in.sequence;
    return b;
  }

  void publish(const Input & in) { input_pub_->publish(in); }
  void publish(const Envelope & b) { batch_pub_->publish(b); }

  static std::int64_t joint_stamp(const Input & in)
  {
    return static_cast<std::int64_t>(in.request.header.stamp.sec) * 1000000000 +
           in.request.header.stamp.nanosec;
  }

private:
  Probe & probe_;
  std::uint64_t input_sequence_ = 0;
  std::uint64_t batch_sequence_ = 0;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr enable_pub_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr enable_right_pub_;
  rclcpp::Publisher<Input>::SharedPtr input_pub_;
  rclcpp::Publisher<Envelope>::SharedPtr batch_pub_;
};

bool left_moved_to(const Probe & probe, double value)
{
  return std::any_of(probe.batches.begin(), probe.batches.end(), [value](const Envelope & b) {
    return (b.authorized_arms & 1u) != 0 && b.left_positions[0] == value;
  });
}

class RailyardTeleopTest : public RailyardTest
{
protected:
  void SetUp() override { start({"smooth_initial_output:=false", "smooth_on_switch:=false"}); }

  void start(const std::vector<std::string> & parameters)
  {
    auto argv = railyard_with_file("joint_cmd_mux_arms_only.yaml", parameters);
    railyard_ = std::make_unique<ChildProcess>(argv);
    feedback_ = std::make_unique<ChildProcess>(peer_command({"feedback", "arm=0.1", "state=1,1"}));
    probe_ = std::make_unique<Probe>("teleop_probe");
    side_ = std::make_unique<TeleopSide>(*probe_);
    Probe & probe = *probe_;
    ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
    const std::string joint_epoch = probe.selection.at("epoch");
    ASSERT_TRUE(probe.announce_and_fence(joint_epoch, "ik-a", 1, 1).success);
    ASSERT_TRUE(probe.switch_to(0).success);
    ASSERT_TRUE(probe.spin_until([&] { return probe.selection.at("source") == 0; }));
  }

  // The operator lets go and grips the left arm again; the next batches
  // carry the re-arm mark of that grip. Repeats until railyard, once ready
  // for teleoperation, gives the left arm to a batch of `value`. `round`
  // publishes one input and its batch.
  using Round = std::function<void(TeleopSide &, std::uint64_t mark, double value)>;
  void grip_left_and_move(double value, const Round & round)
  {
    Probe & probe = *probe_;
    ASSERT_TRUE(probe.spin_until(
      [&] {
        side_->enable(false);
        probe.spin_for(60ms);
        const auto mark = static_cast<std::uint64_t>(system_now_ns());
        for (int i = 0; i < 10 && !left_moved_to(probe, value); ++i) {
          side_->enable(true);
          round(*side_, mark, value);
        }
        return left_moved_to(probe, value);
      },
      20s))
      << "the left arm follows a batch whose input railyard saw";
  }

  void grip_left_and_move(double value)
  {
    grip_left_and_move(value, [this](TeleopSide & side, std::uint64_t mark, double v) {
      const Input in = side.next_input(true, false);
      side.publish(in);
      probe_->spin_for(5ms);
      side.publish(side.batch_for(in, 1, v, mark));
      probe_->spin_for(20ms);
    });
  }

  std::unique_ptr<ChildProcess> railyard_;
  std::unique_ptr<ChildProcess> feedback_;
  std::unique_ptr<Probe> probe_;
  std::unique_ptr<TeleopSide> side_;
};

TEST_F(RailyardTeleopTest, ObservedInputsGiveArmsAndLateInputsReleaseHeldBatches)
{
  grip_left_and_move(0.6);
  Probe & probe = *probe_;
  EXPECT_TRUE(probe.spin_until([&] { return !probe.left.empty() && probe.left.back() == 0.6; }))
    << "the left arm group follows";
  EXPECT_EQ(probe.batches.back().authorized_arms, 1);
  const std::uint64_t mark = probe.batches.back().arm_rearm_ns[0];

  // Both arms asked for, only the left hand offered: the batch is not
  // admitted at all, so the left arm stays where it was.
  for (int i = 0; i < 20; ++i) {
    side_->enable(true);
    const Input in = side_->next_input(true, false);
    side_->publish(in);
    probe.spin_for(5ms);
    side_->publish(side_->batch_for(in, 3, 0.9, mark));
    probe.spin_for(20ms);
  }
  EXPECT_FALSE(std::any_of(
    probe.batches.begin(), probe.batches.end(),
    [](const Envelope & b) { return b.left_positions[0] == 0.9; }))
    << "a hand the input lacks";

  // A batch that comes before its input is held, then passes once the
  // input arrives.
  bool moved_early = false;
  grip_left_and_move(0.4, [&](TeleopSide & side, std::uint64_t m, double v) {
    const Input in = side.next_input(true, false);
    side.publish(side.batch_for(in, 1, v, m));
    probe.spin_for(40ms);
    moved_early = moved_early || left_moved_to(probe, v);
    side.publish(in);
    probe.spin_for(40ms);
  });
  EXPECT_FALSE(moved_early) << "no arm moved before its input was seen";
}

TEST_F(RailyardTeleopTest, InputsOfAnotherIkSelectionProveNothing)
{
  grip_left_and_move(0.6);
  Probe & probe = *probe_;
  const std::uint64_t mark = probe.batches.back().arm_rearm_ns[0];
  struct Case
  {
    const char * name;
    void (*spoil)(Input &);
  };
  const Case cases[] = {
    {"another IK revision", [](Input & in) { in.selection_revision = 2; }},
    {"another IK epoch", [](Input & in) { in.owner_epoch = "ik-b"; }},
    {"provenance not verified", [](Input & in) { in.provenance_verified = false; }},
    {"another IK source", [](Input & in) { in.source = 2; }},
  };
  double value = 0.2;
  for (const auto & c : cases) {
    value += 0.01;
    for (int i = 0; i < 15; ++i) {
      side_->enable(true);
      Input in = side_->next_input(true, false);
      const Envelope b = side_->batch_for(in, 1, value, mark);
      c.spoil(in);
      side_->publish(in);
      probe.spin_for(5ms);
      side_->publish(b);
      probe.spin_for(20ms);
    }
    EXPECT_FALSE(std::any_of(
      probe.batches.begin(), probe.batches.end(),
      [value](const Envelope & b) { return b.left_positions[0] == value; }))
      << c.name;
  }
  grip_left_and_move(0.7);
}

// The switch onto the QP controller's source blends, slowly, from the
// measured position (0.1) toward its batches.
class RailyardBlendTest : public RailyardTeleopTest
{
protected:
  void SetUp() override { start({"smooth_initial_output:=false", "transition_duration:=30.0"}); }
};

// The operator lets go of the right arm during the blend: railyard publishes
// the QP controller's batch again for the left arm alone. That batch keeps
// the left arm on the blend, not at the batch's own position (the robot
// node moves an arm to the first batch of each sequence it takes); the
// withdrawn right arm keeps the batch's positions.
TEST_F(RailyardBlendTest, ArmWithdrawnMidBlendLeavesTheOtherOnTheBlend)
{
  Probe & probe = *probe_;
  constexpr double kTarget = 0.6;
  const auto any_batch = [&](const std::function<bool(const Envelope &)> & match) {
    return std::any_of(probe.batches.begin(), probe.batches.end(), match);
  };
  const auto both_arms = [](const Envelope & b) { return b.authorized_arms == 3; };
  ASSERT_TRUE(probe.spin_until(
    [&] {
      side_->enable(false, false);
      probe.spin_for(60ms);
      const auto mark = static_cast<std::uint64_t>(system_now_ns());
      for (int i = 0; i < 10 && !any_batch(both_arms); ++i) {
        side_->enable(true, true);
        const Input in = side_->next_input(true, true);
        side_->publish(in);
        probe.spin_for(5ms);
        side_->publish(side_->batch_for(in, 3, kTarget, mark));
        probe.spin_for(20ms);
      }
      return any_batch(both_arms);
    },
    20s))
    << "both arms given to the QP controller's batches";

  side_->enable(true, false);
  const auto withdrawn = [&](const Envelope & b) {
    return b.authorized_arms == 1 && b.right_positions[0] == kTarget;
  };
  ASSERT_TRUE(probe.spin_until([&] { return any_batch(withdrawn); }, 5s))
    << "the batch published again for the left arm alone";
  const auto republished = *std::find_if(probe.batches.begin(), probe.batches.end(), withdrawn);
  EXPECT_LT(republished.left_positions[0], 0.2) << "the left arm stays on the blend";
  for (const Envelope & b : probe.batches) {
    if ((b.authorized_arms & 1u) != 0) {
      EXPECT_LT(b.left_positions[0], 0.2) << "batch " << b.sequence << " moves the left arm";
    }
  }
}

// The first output after a hold blends, slowly, from the measured position
// (0.1) toward the QP controller's batches.
class RailyardHeldOutputTest : public RailyardTeleopTest
{
protected:
  void SetUp() override
  {
    start({"transition_duration:=30.0"});
    feedback_pub_ = probe_->node().create_publisher<tobrin_msgs::msg::Jointfeedback>(
      "info/joint_feedback", rclcpp::QoS(rclcpp::KeepLast(5)).best_effort());
  }

  // A fresh grip of both arms, then batches of `value` until railyard gives
  // them both arms; the re-arm mark of that grip.
  std::uint64_t grip_both(double value)
  {
    Probe & probe = *probe_;
    std::uint64_t mark = 0;
    const auto both_arms = [&] {
      return std::any_of(probe.batches.begin(), probe.batches.end(), [&](const Envelope & b) {
        return b.authorized_arms == 3 && b.arm_rearm_ns[0] == mark;
      });
    };
    EXPECT_TRUE(probe.spin_until(
      [&] {
        side_->enable(false, false);
        probe.spin_for(60ms);
        mark = static_cast<std::uint64_t>(system_now_ns());
        for (int i = 0; i < 10 && !both_arms(); ++i) {
          side_->enable(true, true);
          const Input in = side_->next_input(true, true);
          side_->publish(in);
          probe.spin_for(5ms);
          side_->publish(side_->batch_for(in, 3, value, mark));
          probe.spin_for(20ms);
        }
        return both_arms();
      },
      20s))
      << "both arms given to the QP controller's batches";
    return mark;
  }

  // One feedback sample railyard rejects (a joint that is not a number).
  void publish_broken_feedback()
  {
    tobrin_msgs::msg::Jointfeedback broken;
    broken.header.stamp = probe_->node().now();
    broken.arm_positions.fill(0.1);
    broken.arm_positions[3] = std::numeric_limits<double>::quiet_NaN();
    feedback_pub_->publish(broken);
  }

  rclcpp::Publisher<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_pub_;
};

// A broken feedback sample holds the output; the feedback peer's next sample
// lifts the hold, and railyard holds the arms at the measured position until
// the first output blends from there. The QP controller's next batch drops
// the right arm: railyard publishes it at once for the left arm alone, and
// that batch, the first of its sequence that the robot node sees, must keep
// the left arm where the blend starts, not at the batch's own position.
TEST_F(RailyardHeldOutputTest, ArmWithdrawnBeforeTheFirstOutputKeepsTheOtherAtItsStart)
{
  Probe & probe = *probe_;
  constexpr double kTarget = 0.6;
  std::uint64_t mark = grip_both(kTarget);
  if (HasFailure()) { return; }

  // A sample arriving before the next transition tick lifts the hold with
  // the QP controller's batch still cached; a tick in between invalidates
  // everything instead, and the operator grips again.
  std::size_t from = 0;
  const auto since_glitch = [&](const std::function<bool(const Envelope &)> & match) {
    return std::any_of(
      probe.batches.begin() + static_cast<std::ptrdiff_t>(from), probe.batches.end(), match);
  };
  const auto hold_command = [](const Envelope & b) {
    return b.authorized_arms == 3 && b.left_positions[0] == 0.1;
  };
  const auto revoked = [](const Envelope & b) { return b.authorized_arms == 0; };
  bool held = false;
  for (int attempt = 0; attempt < 20 && !held; ++attempt) {
    side_->enable(true, true);
    probe.spin_for(5ms);
    from = probe.batches.size();
    publish_broken_feedback();
    probe.spin_until([&] { return since_glitch(hold_command) || since_glitch(revoked); }, 1s);
    held = since_glitch(hold_command) && !since_glitch(revoked);
    if (!held) {
      mark = grip_both(kTarget);
      if (HasFailure()) { return; }
    }
  }
  ASSERT_TRUE(held) << "the hold was never lifted with the batch still cached";

  side_->enable(true, true);
  const Input in = side_->next_input(true, true);
  side_->publish(in);
  probe.spin_for(5ms);
  const Envelope narrowed = side_->batch_for(in, 1, kTarget, mark);
  side_->publish(narrowed);
  const auto of_narrowed = [&](const Envelope & b) { return b.sequence == narrowed.sequence; };
  ASSERT_TRUE(probe.spin_until([&] { return since_glitch(of_narrowed); }, 5s))
    << "railyard published the narrowed batch";
  const auto first = *std::find_if(
    probe.batches.begin() + static_cast<std::ptrdiff_t>(from), probe.batches.end(), of_narrowed);
  EXPECT_EQ(first.authorized_arms, 1);
  EXPECT_LT(first.left_positions[0], 0.2) << "the left arm stays where the blend starts";
  probe.spin_for(200ms);
  for (auto b = probe.batches.begin() + static_cast<std::ptrdiff_t>(from); b != probe.batches.end();
       ++b) {
    if ((b->authorized_arms & 1u) != 0) {
      EXPECT_LT(b->left_positions[0], 0.2) << "batch " << b->sequence << " moves the left arm";
    }
  }
}

}  // namespace
}  // namespace railyard_test

namespace railyard_test
{
namespace
{

// With the kinematics of the confirmed profile loaded, every output batch is
// stated on info/eef_cmd with the poses the kinematics give for it.
TEST_F(RailyardTeleopTest, EefCommandsStateThePosesOfTheOutput)
{
  Probe & probe = *probe_;
  json profile = published_profile();
  profile["control_verified"] = true;
  const auto fk = tobrin_qp_controller::FinalCommandFk::load(profile);
  // Positions in the middle of every joint's range.
  const std::array<double, 14> middle = middle_of_ranges(fk->profile());
  side_->base = middle;

  std::vector<tobrin_msgs::msg::EefCommand> eef;
  auto eef_sub = probe.node().create_subscription<tobrin_msgs::msg::EefCommand>(
    "info/eef_cmd", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
    [&](const tobrin_msgs::msg::EefCommand & m) { eef.push_back(m); });
  auto profile_pub = probe.node().create_publisher<std_msgs::msg::String>(
    "info/robot_profile", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
  std_msgs::msg::String text;
  text.data = profile.dump();
  profile_pub->publish(text);
  // Teleoperate until the kinematics have loaded and a command is proven.
  const auto proven_left = [&] {
    return std::any_of(
      eef.begin(), eef.end(), [](const tobrin_msgs::msg::EefCommand & e) { return e.valid[0]; });
  };
  double value = middle[0];
  ASSERT_TRUE(probe.spin_until(
    [&] {
      value += 1e-4;
      grip_left_and_move(value);
      probe.spin_for(20ms);
      return proven_left();
    },
    40s))
    << "a proven left pose once the kinematics have loaded";
  const auto proven = *std::find_if(
    eef.begin(), eef.end(), [](const tobrin_msgs::msg::EefCommand & e) { return e.valid[0]; });
  EXPECT_FALSE(proven.valid[1]) << "the right arm was not asked for";
  const auto batch =
    std::find_if(probe.batches.begin(), probe.batches.end(), [&](const Envelope & b) {
      return b.header.stamp.sec == proven.header.stamp.sec &&
             b.header.stamp.nanosec == proven.header.stamp.nanosec;
    });
  ASSERT_NE(batch, probe.batches.end()) << "the proven command is an output batch";
  std::array<geometry_msgs::msg::Pose, 2> poses;
  ASSERT_TRUE(fk->positions(*batch, poses));
  EXPECT_NEAR(proven.left.pose.position.x, poses[0].position.x, 1e-9);
  EXPECT_NEAR(proven.left.pose.position.y, poses[0].position.y, 1e-9);
  EXPECT_NEAR(proven.left.pose.position.z, poses[0].position.z, 1e-9);
  EXPECT_NEAR(std::abs(proven.left.pose.orientation.w), std::abs(poses[0].orientation.w), 1e-9);
  EXPECT_EQ(
    proven.header.frame_id, fk->profile().at("frames").at("qp").at("base").get<std::string>());
  const json provenance = json::parse(proven.session_id);
  EXPECT_EQ(provenance.at("epoch"), probe.selection.at("epoch"));
  EXPECT_EQ(provenance.at("ik").at("epoch"), "ik-a");
  EXPECT_EQ(provenance.at("profile_revision"), 1);

  // Without new commands the heartbeat withdraws the proof within 250 ms.
  probe.spin_for(600ms);
  eef.clear();
  ASSERT_TRUE(probe.spin_until([&] { return !eef.empty(); }, 2s));
  EXPECT_FALSE(eef.back().valid[0]) << "a stale command proves nothing";
}

}  // namespace
}  // namespace railyard_test
