// The policy road through railyard under non-streaming grants: an output
// batch proves its end-effector poses only once the robot node (a test peer
// here) reports it submitted; the proof then goes out on
// info/vla_command_anchor, and a delta grant anchored on it is taken.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include <tobrin_msgs/msg/eef_command.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>

#include "hesk/clock_domain.hpp"
#include "published_profile.hpp"
#include "railyard_probe.hpp"
#include "tobrin_qp_controller/final_command_fk.hpp"

namespace railyard_test
{
namespace
{

using Envelope = tobrin_msgs::msg::JointCommandEnvelope;
using Input = tobrin_msgs::msg::IKInputEnvelope;
using Eef = tobrin_msgs::msg::EefCommand;

const char * kIkEpoch = "ik-policy";
const char * kProducer = "policy-t";

json pose_json(const geometry_msgs::msg::Pose & p)
{
  return json::array(
    {p.position.x, p.position.y, p.position.z, p.orientation.x, p.orientation.y, p.orientation.z,
     p.orientation.w});
}

geometry_msgs::msg::Pose pose_of(const json & v)
{
  geometry_msgs::msg::Pose p;
  p.position.x = v[0];
  p.position.y = v[1];
  p.position.z = v[2];
  p.orientation.x = v[3];
  p.orientation.y = v[4];
  p.orientation.z = v[5];
  p.orientation.w = v[6];
  return p;
}

builtin_interfaces::msg::Time time_of(std::int64_t ns)
{
  builtin_interfaces::msg::Time t;
  t.sec = static_cast<std::int32_t>(ns / 1000000000);
  t.nanosec = static_cast<std::uint32_t>(ns % 1000000000);
  return t;
}

std::int64_t ns_of(const builtin_interfaces::msg::Time & t)
{
  return static_cast<std::int64_t>(t.sec) * 1000000000 + t.nanosec;
}

// Plays the policy producer (grants, IK inputs on the IK multiplexer's
// output) and the QP controller (source-0 batches computed from them).
class PolicySide
{
public:
  PolicySide(Probe & probe, const json & kinematics_profile)
  : probe_(probe), profile_(kinematics_profile)
  {
    rclcpp::Node & node = probe.node();
    const auto sensor = rclcpp::QoS(rclcpp::KeepLast(5)).best_effort();
    grant_pub_ = node.create_publisher<std_msgs::msg::String>(
      "info/vla_action", rclcpp::QoS(rclcpp::KeepLast(64)).reliable().transient_local());
    input_pub_ = node.create_publisher<Input>("control/ik_request/envelope", sensor);
    batch_pub_ = node.create_publisher<Envelope>("control/qp_controller/joint_batch", sensor);
  }

  // A grant of the next generation for both arms, stamped now, with its
  // input range moved past the previous one's.
  json next_grant(const json & left, const json & right)
  {
    ++generation_;
    const std::int64_t stamp = system_now_ns();
    const std::int64_t steady = steady_now_ns();
    const std::uint64_t begin = 1 + (generation_ - 1) * 1024;
    return {
      {"version", 1},
      {"producer", kProducer},
      {"generation", generation_},
      {"session_id", "s1"},
      {"sequence", generation_},
      {"active", true},
      {"arms", 3},
      {"stamp_ns", stamp},
      {"expires_ns", stamp + 500000000},
      {"steady_stamp_ns", steady},
      {"steady_expires_ns", steady + 500000000},
      {"clock_domain", hesk::comparable_clock_domain()},
      {"input_begin", begin},
      {"input_end", begin + 1023},
      {"joint_epoch", probe_.selection.at("epoch")},
      {"joint_revision", probe_.selection.at("revision")},
      {"ik_epoch", kIkEpoch},
      {"ik_revision", 1},
      {"profile_id", profile_.at("profile_id")},
      {"model_digest", profile_.at("model_digest")},
      {"frames", profile_.at("frames").at("qp")},
      {"action_mode", "absolute"},
      {"targets", {{"left", left}, {"right", right}}},
      {"anchor", nullptr}};
  }

  // Publishes the grant, the input at its targets and the batch computed
  // from it; returns the batch.
  Envelope act(const json & grant, const std::array<double, 14> & q)
  {
    std_msgs::msg::String text;
    text.data = grant.dump();
    grant_pub_->publish(text);
    Input in;
    in.request.header.stamp = time_of(grant.at("stamp_ns").get<std::int64_t>());
    in.request.header.frame_id = "base_link";
    in.request.left_hand_pose = pose_of(grant.at("targets").at("left"));
    in.request.right_hand_pose = pose_of(grant.at("targets").at("right"));
    in.request.available[0] = true;
    in.request.available[1] = true;
    in.target_semantics = 1;
    in.source = 2;
    in.owner_epoch = kIkEpoch;
    in.selection_revision = 1;
    in.sequence = grant.at("input_begin").get<std::uint64_t>();
    in.provenance_verified = true;
    input_pub_->publish(in);
    Envelope b;
    b.header.stamp = in.request.header.stamp;
    b.source = 1;
    b.owner_epoch = probe_.selection.at("epoch");
    b.selection_revision = probe_.selection.at("revision");
    b.sequence = ++batch_sequence_;
    b.upstream_ik_epoch = kIkEpoch;
    b.upstream_ik_revision = 1;
    b.upstream_verified = true;
    b.valid_groups = 3;
    std::copy(q.begin(), q.begin() + 7, b.left_positions.begin());
    std::copy(q.begin() + 7, q.end(), b.right_positions.begin());
    b.authorized_arms = 3;
    b.arm_sample_ns = {
      static_cast<std::uint64_t>(ns_of(b.header.stamp)),
      static_cast<std::uint64_t>(ns_of(b.header.stamp))};
    b.input_sequence = in.sequence;
    batch_pub_->publish(b);
    return b;
  }

  std::uint64_t generation() const { return generation_; }

private:
  Probe & probe_;
  json profile_;
  std::uint64_t generation_ = 0;
  std::uint64_t batch_sequence_ = 0;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr grant_pub_;
  rclcpp::Publisher<Input>::SharedPtr input_pub_;
  rclcpp::Publisher<Envelope>::SharedPtr batch_pub_;
};

class RailyardAnchorTest : public RailyardTest
{
protected:
  // Starts railyard under the policy IK selection with the robot node's
  // report played by the sdk peer, which takes `sdk_arms` of each batch.
  void start(const std::string & sdk_arms, bool swap_reports = false)
  {
    railyard_ = std::make_unique<ChildProcess>(railyard_with_file(
      "joint_cmd_mux_arms_only.yaml", {"smooth_initial_output:=false", "smooth_on_switch:=false"}));
    feedback_ = std::make_unique<ChildProcess>(peer_command({"feedback", "arm=0.1", "state=1,1"}));
    sdk_ = std::make_unique<ChildProcess>(
      peer_command({"sdk", "arms=" + sdk_arms, swap_reports ? "swap=1" : "swap=0"}));
    probe_ = std::make_unique<Probe>("anchor_probe");
    Probe & probe = *probe_;
    json profile = published_profile();
    profile["control_verified"] = true;
    fk_ = tobrin_qp_controller::FinalCommandFk::load(profile);
    middle_ = middle_of_ranges(fk_->profile());
    profile_pub_ = probe.node().create_publisher<std_msgs::msg::String>(
      "info/robot_profile", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
    std_msgs::msg::String text;
    text.data = profile.dump();
    profile_pub_->publish(text);
    anchor_sub_ = probe.node().create_subscription<Eef>(
      "info/vla_command_anchor", rclcpp::QoS(rclcpp::KeepLast(256)).reliable(),
      [this](const Eef & m) { anchors_.push_back(m); });
    ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
    ASSERT_TRUE(probe.announce_and_fence(probe.selection.at("epoch"), kIkEpoch, 1, 2).success);
    ASSERT_TRUE(probe.switch_to(0).success);
    ASSERT_TRUE(probe.spin_until([&] { return probe.selection.at("source") == 0; }));
    side_ = std::make_unique<PolicySide>(probe, fk_->profile());
  }

  // Positions inside every joint's range, the first left joint marking
  // the round.
  std::array<double, 14> marked(std::uint64_t round) const
  {
    std::array<double, 14> q = middle_;
    q[0] += 1e-4 * static_cast<double>(round);
    return q;
  }

  std::array<geometry_msgs::msg::Pose, 2> poses_of(const std::array<double, 14> & q) const
  {
    Envelope b;
    b.valid_groups = 3;
    std::copy(q.begin(), q.begin() + 7, b.left_positions.begin());
    std::copy(q.begin() + 7, q.end(), b.right_positions.begin());
    std::array<geometry_msgs::msg::Pose, 2> poses;
    EXPECT_TRUE(fk_->positions(b, poses));
    return poses;
  }

  // One absolute grant whose targets are the poses of its own batch, so
  // that it could anchor a delta later; waits briefly for the output.
  Envelope absolute_round()
  {
    const std::array<double, 14> q = marked(side_->generation() + 1);
    const auto poses = poses_of(q);
    const json grant = side_->next_grant(pose_json(poses[0]), pose_json(poses[1]));
    const Envelope b = side_->act(grant, q);
    sent_[grant.at("generation").get<std::uint64_t>()] = {grant, b};
    probe_->spin_for(30ms);
    return b;
  }

  // Two batches under one grant; the robot node reports both.
  void two_batch_round()
  {
    const std::array<double, 14> q = marked(side_->generation() + 1);
    const auto poses = poses_of(q);
    const json grant = side_->next_grant(pose_json(poses[0]), pose_json(poses[1]));
    side_->act(grant, q);
    probe_->spin_for(20ms);
    side_->act(grant, q);
    probe_->spin_for(40ms);
  }

  // The proof texts of the anchors with a valid flag, in arrival order.
  std::vector<json> proofs() const
  {
    std::vector<json> texts;
    for (const Eef & a : anchors_) {
      if (a.valid[0] || a.valid[1]) { texts.push_back(json::parse(a.session_id)); }
    }
    return texts;
  }

  const Envelope * output_of(const Envelope & sent) const
  {
    for (const Envelope & b : probe_->batches) {
      if (b.header.stamp == sent.header.stamp && b.input_sequence == sent.input_sequence) {
        return &b;
      }
    }
    return nullptr;
  }

  // The first anchor with a valid flag, if any.
  const Eef * proven_anchor() const
  {
    for (const Eef & a : anchors_) {
      if (a.valid[0] || a.valid[1]) { return &a; }
    }
    return nullptr;
  }

  std::unique_ptr<ChildProcess> railyard_;
  std::unique_ptr<ChildProcess> feedback_;
  std::unique_ptr<ChildProcess> sdk_;
  std::unique_ptr<Probe> probe_;
  std::unique_ptr<PolicySide> side_;
  std::shared_ptr<tobrin_qp_controller::FinalCommandFk> fk_;
  std::array<double, 14> middle_{};
  struct Sent
  {
    json grant;
    Envelope batch;
  };
  std::map<std::uint64_t, Sent> sent_;  // by generation
  std::vector<Eef> anchors_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr profile_pub_;
  rclcpp::Subscription<Eef>::SharedPtr anchor_sub_;
};

// The report of a submitted batch makes the anchor: the poses of the
// batch, its provenance marked "sdk_submitted", published for the robot
// node; it stops proving 250 ms later.
TEST_F(RailyardAnchorTest, SubmittedBatchBecomesTheAnchor)
{
  start("3");
  Probe & probe = *probe_;
  ASSERT_TRUE(probe.spin_until(
    [&] {
      absolute_round();
      return proven_anchor() != nullptr;
    },
    40s))
    << "an anchor once the kinematics have loaded and a batch was reported";
  const Eef anchor = *proven_anchor();
  EXPECT_TRUE(anchor.valid[0] && anchor.valid[1]) << "the robot took both arms";
  EXPECT_EQ(anchor.joint_source, 1);
  EXPECT_EQ(anchor.ik_source, 2);
  EXPECT_EQ(
    anchor.header.frame_id, fk_->profile().at("frames").at("qp").at("base").get<std::string>());
  const json proof = json::parse(anchor.session_id);
  EXPECT_EQ(proof.at("proof_level"), "sdk_submitted");
  EXPECT_EQ(proof.at("vla_producer"), kProducer);
  EXPECT_EQ(proof.at("epoch"), probe.selection.at("epoch"));
  EXPECT_EQ(proof.at("ik").at("epoch"), kIkEpoch);
  EXPECT_EQ(proof.at("profile_id"), fk_->profile().at("profile_id"));

  // It states exactly the batch of its grant that railyard passed on and
  // the robot node reported, with that batch's poses.
  const auto sent = sent_.find(proof.at("vla_generation").get<std::uint64_t>());
  ASSERT_NE(sent, sent_.end()) << "the anchor names a generation of this test";
  const Envelope & batch = sent->second.batch;
  EXPECT_EQ(anchor.header.stamp, batch.header.stamp);
  EXPECT_EQ(ns_of(anchor.header.stamp), sent->second.grant.at("stamp_ns").get<std::int64_t>());
  EXPECT_EQ(proof.at("sdk_batch_sequence"), batch.sequence);
  EXPECT_EQ(proof.at("input_sequence"), batch.input_sequence);
  std::array<geometry_msgs::msg::Pose, 2> poses;
  ASSERT_TRUE(fk_->positions(batch, poses));
  const json stated[2] = {pose_json(anchor.left.pose), pose_json(anchor.right.pose)};
  for (std::size_t arm = 0; arm < 2; ++arm) {
    const json computed = pose_json(poses[arm]);
    for (std::size_t k = 0; k < 7; ++k) {
      EXPECT_NEAR(stated[arm][k].get<double>(), computed[k].get<double>(), 1e-12);
    }
  }

  // Republished, but it proves nothing once 250 ms old.
  ASSERT_TRUE(probe.spin_until(
    [&] {
      const Eef & last = anchors_.back();
      return !last.session_id.empty() && !last.valid[0] && !last.valid[1];
    },
    5s))
    << "a stale anchor is withdrawn";

  // The unchanged anchor goes out at most every 20 ms, though the
  // heartbeat runs every 5 ms: in one second at most 51, and a late
  // delivery adds copies of at most its 250 ms lifespan (every 5 ms: 200).
  probe.spin_for(100ms);
  anchors_.clear();
  probe.spin_for(1000ms);
  EXPECT_GE(anchors_.size(), 1u);
  EXPECT_LE(anchors_.size(), 64u);
}

// Once the anchor covers every arm of the grant, later reports of the same
// grant change nothing.
TEST_F(RailyardAnchorTest, OneAnchorPerGrantOnceItCoversTheArms)
{
  start("3");
  Probe & probe = *probe_;
  ASSERT_TRUE(probe.spin_until(
    [&] {
      two_batch_round();
      return proven_anchor() != nullptr;
    },
    40s));
  for (int i = 0; i < 10; ++i) { two_batch_round(); }
  probe.spin_for(100ms);
  std::map<std::uint64_t, std::set<std::uint64_t>> sequences;  // generation -> batch sequences
  for (const json & proof : proofs()) {
    sequences[proof.at("vla_generation")].insert(
      proof.at("sdk_batch_sequence").get<std::uint64_t>());
  }
  for (const auto & [generation, seen] : sequences) {
    EXPECT_EQ(seen.size(), 1u) << "generation " << generation << " anchored once";
  }
}

// An arm whose submission failed is not anchored.
TEST_F(RailyardAnchorTest, AnArmTheRobotDidNotTakeIsNotAnchored)
{
  start("1");
  Probe & probe = *probe_;
  ASSERT_TRUE(probe.spin_until(
    [&] {
      absolute_round();
      return proven_anchor() != nullptr;
    },
    40s));
  probe.spin_for(100ms);
  for (const Eef & a : anchors_) {
    EXPECT_FALSE(a.valid[1]) << "the right arm's submission failed";
  }
}

// A report older than the last one taken changes nothing: with the right
// arm failing the anchor never covers the grant, so every report counts,
// and the robot node's reports come in swapped pairs.
TEST_F(RailyardAnchorTest, AnOlderSubmissionIsIgnored)
{
  start("1", true);
  Probe & probe = *probe_;
  ASSERT_TRUE(probe.spin_until(
    [&] {
      two_batch_round();
      return proven_anchor() != nullptr;
    },
    40s));
  for (int i = 0; i < 10; ++i) { two_batch_round(); }
  probe.spin_for(100ms);
  std::uint64_t last = 0;
  for (const json & proof : proofs()) {
    const auto sequence = proof.at("sdk_batch_sequence").get<std::uint64_t>();
    EXPECT_GE(sequence, last) << "the anchor went back to an older batch";
    last = std::max(last, sequence);
  }
}

// The anchor closes the loop: a delta grant anchored on it is taken, and
// its batch moves both arms.
TEST_F(RailyardAnchorTest, DeltaGrantAnchoredOnTheSdkAnchorIsTaken)
{
  start("3");
  Probe & probe = *probe_;
  bool moved = false;
  ASSERT_TRUE(probe.spin_until(
    [&] {
      anchors_.clear();
      absolute_round();
      // The proof lasts 250 ms from its grant: anchor the delta at once.
      if (!probe.spin_until([&] { return proven_anchor() != nullptr; }, 150ms)) { return false; }
      const Eef anchor = *proven_anchor();
      if (!anchor.valid[0] || !anchor.valid[1]) { return false; }
      const json delta = json::array({0.001, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0});
      json left = pose_json(anchor.left.pose);
      json right = pose_json(anchor.right.pose);
      left[0] = left[0].get<double>() + 0.001;
      right[0] = right[0].get<double>() + 0.001;
      json grant = side_->next_grant(left, right);
      grant["action_mode"] = "delta";
      grant["delta"] = {{"left", delta}, {"right", delta}};
      grant["anchor"] = {
        {"session_id", anchor.session_id},
        {"stamp_ns", ns_of(anchor.header.stamp)},
        {"left", pose_json(anchor.left.pose)},
        {"right", pose_json(anchor.right.pose)}};
      const Envelope sent = side_->act(grant, marked(side_->generation()));
      probe.spin_until(
        [&] {
          const Envelope * out = output_of(sent);
          return out != nullptr && out->authorized_arms == 3;
        },
        200ms);
      const Envelope * out = output_of(sent);
      moved = out != nullptr && out->authorized_arms == 3;
      return moved;
    },
    45s))
    << "a batch of the delta grant moves both arms";
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace railyard_test
