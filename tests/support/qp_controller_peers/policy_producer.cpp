// A policy or replay producer for the QP controller's absolute input gate.
#include <qp_controller_peers/policy_producer.hpp>

#include <chrono>

#include <hesk/clock_domain.hpp>
#include <tobrin_qp_controller/finite_checks.hpp>

namespace qp_controller_peers
{

// Builds grants as JSON, anchor proofs and IK input envelopes, and publishes them in separate
// calls, so a test can alter a message before it goes out. grant() makes the full set of fields,
// stream_grant() rewrites some of them, and delta_grant() derives a successor from a grant already
// held. A delta grant needs its proof sent too: delta_grant() fills both, and the caller passes
// them to publish_proof() and publish_grant(). The node keeps no record of what it sent, so
// generations and input numbers are the caller's to advance.
PolicyProducer::PolicyProducer(const std::string & name, const std::string & input_topic)
: rclcpp::Node(name)
{
  // A late reader that asks for transient local durability can still get up to 64 past grants, but
  // on the replay topic only the last one.
  const auto grant_qos = rclcpp::QoS(64).reliable().transient_local();
  vla_pub_ = create_publisher<std_msgs::msg::String>("info/vla_action", grant_qos);
  replay_pub_ = create_publisher<std_msgs::msg::String>(
    "info/replay_action", rclcpp::QoS(1).reliable().transient_local());
  input_pub_ =
    create_publisher<tobrin_msgs::msg::IKInputEnvelope>(input_topic, rclcpp::QoS(1).best_effort());
  // Proofs are reliable but not latched, so a reader that joins after one was sent does not get
  // it.
  proof_pub_ = create_publisher<tobrin_msgs::msg::EefCommand>(
    "info/vla_command_anchor", rclcpp::QoS(64).reliable());
}

// The profile must hold all the keys read below, or at() throws. The generation also serves as the
// sequence number.
nlohmann::json PolicyProducer::grant(
  const Selections & selections, std::uint64_t generation, std::uint64_t input_begin,
  const nlohmann::json & profile, const geometry_msgs::msg::Pose & left,
  const geometry_msgs::msg::Pose & right, std::int64_t stamp_ns)
{
  const std::int64_t now = now_ns();
  const std::int64_t stamp = stamp_ns != 0 ? stamp_ns : now;
  // Moves the steady stamp back by the age of the ROS stamp, so both name the same instant. A
  // stamp 50 ms old gives a steady stamp 50 ms before the present.
  const std::int64_t steady = hesk::steady_now_ns() - (now - stamp);
  // Expiry counts from the stamp, not from this call: a stamp 600 ms old yields a grant that
  // expired 100 ms ago. The input range includes both ends, so begin 100 gives end 1123, which is
  // 1024 inputs.
  return {
    {"version", 1},
    {"producer", "policy-test"},
    {"generation", generation},
    {"session_id", "s1"},
    {"sequence", static_cast<std::int64_t>(generation)},
    {"active", true},
    {"arms", 3},
    {"stamp_ns", stamp},
    {"expires_ns", stamp + 500'000'000},
    {"steady_stamp_ns", steady},
    {"steady_expires_ns", steady + 500'000'000},
    {"clock_domain", hesk::comparable_clock_domain()},
    {"input_begin", input_begin},
    {"input_end", input_begin + 1023},
    {"joint_epoch", selections.joint_epoch},
    {"joint_revision", selections.joint_revision},
    {"ik_epoch", selections.ik_epoch},
    {"ik_revision", selections.ik_revision},
    {"profile_id", profile.at("profile_id")},
    {"model_digest", profile.at("model_digest")},
    {"frames", profile.at("frames").at("qp")},
    {"action_mode", "absolute"},
    {"targets",
     {{"left", tobrin_qp_controller::pose_values(left)},
      {"right", tobrin_qp_controller::pose_values(right)}}},
    {"anchor", nullptr}};
}

nlohmann::json PolicyProducer::stream_grant(
  const Selections & selections, std::uint64_t generation, std::uint64_t input_begin,
  const nlohmann::json & profile, std::uint32_t arms, std::int64_t stamp_ns)
{
  const geometry_msgs::msg::Pose unused;
  // The poses only fill the parameters; the targets made from them are replaced by an empty object
  // below.
  nlohmann::json g = grant(selections, generation, input_begin, profile, unused, unused, stamp_ns);
  g["vla_stream"] = true;
  g["arms"] = arms;
  // Begin 1 gives end 1048576, both included.
  g["input_end"] = input_begin + 1048575;
  g["targets"] = nlohmann::json::object();
  return g;
}

nlohmann::json PolicyProducer::delta_grant(
  const nlohmann::json & held, std::uint64_t input_begin, const geometry_msgs::msg::Pose & left,
  const geometry_msgs::msg::Pose & right, double dx, std::int64_t stamp_ns,
  tobrin_msgs::msg::EefCommand & proof)
{
  // The proof names the held grant's generation, not the new one. If the held grant has generation
  // 4, the proof says 4 and the delta grant becomes 5.
  const nlohmann::json proof_text = {
    {"proof_level", "sdk_submitted"},
    {"epoch", held.at("joint_epoch")},
    {"revision", held.at("joint_revision")},
    {"ik", {{"epoch", held.at("ik_epoch")}, {"revision", held.at("ik_revision")}}},
    {"vla_producer", held.at("producer")},
    {"vla_generation", held.at("generation")},
    {"profile_id", held.at("profile_id")},
    {"model_digest", held.at("model_digest")},
    {"frames", held.at("frames")}};
  proof = tobrin_msgs::msg::EefCommand{};
  // Splits the stamp into seconds and the rest: 1,500,000,250 ns gives sec 1 and nanosec
  // 500,000,250. The stamp must not be negative, since nanosec is unsigned.
  proof.header.stamp.sec = static_cast<std::int32_t>(stamp_ns / 1'000'000'000);
  proof.header.stamp.nanosec = static_cast<std::uint32_t>(stamp_ns % 1'000'000'000);
  proof.header.frame_id = "base_link";
  proof.left.header = proof.header;
  proof.right.header = proof.header;
  proof.left.pose = left;
  proof.right.pose = right;
  proof.valid[0] = true;
  proof.valid[1] = true;
  proof.joint_source = 1;
  proof.ik_source = 2;
  // The JSON travels as text in session_id. The grant's anchor below repeats the same string,
  // which ties the two messages together.
  proof.session_id = proof_text.dump();

  auto moved = [dx](geometry_msgs::msg::Pose p) {
    p.position.x += dx;
    return p;
  };
  // Starts from no movement and no rotation, with the 1 last. With dx 0.02 the first value becomes
  // 0.02, and a hand anchored at x 0.30 gets its target at 0.32, orientation unchanged.
  const nlohmann::json delta = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0};
  nlohmann::json d = delta;
  d[0] = dx;
  // Fields not overwritten below carry over from the held grant, such as the session, arms, epochs
  // and profile.
  nlohmann::json g = held;
  const std::uint64_t generation = held.at("generation").get<std::uint64_t>() + 1;
  // The new grant is stamped with the present time, while its anchor keeps stamp_ns, the time of
  // the proof.
  const std::int64_t now = now_ns();
  const std::int64_t steady = hesk::steady_now_ns();
  g["generation"] = generation;
  g["sequence"] = held.at("sequence").get<std::int64_t>() + 1;
  g["stamp_ns"] = now;
  g["expires_ns"] = now + 500'000'000;
  g["steady_stamp_ns"] = steady;
  g["steady_expires_ns"] = steady + 500'000'000;
  g["input_begin"] = input_begin;
  g["input_end"] = input_begin + 1023;
  g["action_mode"] = "delta";
  g["anchor"] = {
    {"session_id", proof.session_id},
    {"stamp_ns", stamp_ns},
    {"left", tobrin_qp_controller::pose_values(left)},
    {"right", tobrin_qp_controller::pose_values(right)}};
  g["delta"] = {{"left", d}, {"right", d}};
  g["targets"] = {
    {"left", tobrin_qp_controller::pose_values(moved(left))},
    {"right", tobrin_qp_controller::pose_values(moved(right))}};
  return g;
}

void PolicyProducer::publish_proof(const tobrin_msgs::msg::EefCommand & proof)
{
  proof_pub_->publish(proof);
}

void PolicyProducer::publish_grant(const nlohmann::json & grant, std::int32_t source)
{
  publish_grant_text(grant.dump(), source);
}

void PolicyProducer::publish_grant_text(const std::string & text, std::int32_t source)
{
  std_msgs::msg::String msg;
  msg.data = text;
  (source == 3 ? replay_pub_ : vla_pub_)->publish(msg);
}

// Only the IK half of the selections is used. The sequence is not checked here, so the caller must
// pick one inside the grant's input range for the input to fall under that grant.
tobrin_msgs::msg::IKInputEnvelope PolicyProducer::input(
  const Selections & selections, std::uint64_t sequence, std::int64_t stamp_ns,
  const geometry_msgs::msg::Pose & left, const geometry_msgs::msg::Pose & right,
  const std::vector<double> & joint_positions, std::int32_t source) const
{
  tobrin_msgs::msg::IKInputEnvelope e;
  e.request.header.stamp.sec = static_cast<std::int32_t>(stamp_ns / 1'000'000'000);
  e.request.header.stamp.nanosec = static_cast<std::uint32_t>(stamp_ns % 1'000'000'000);
  e.request.header.frame_id = "base_link";
  e.request.left_hand_pose = left;
  e.request.right_hand_pose = right;
  e.request.available[0] = true;
  e.request.available[1] = true;
  e.request.joint_state.position = joint_positions;
  // These inputs carry 1 here, where FakeIkMux::publish_envelope() sets 0.
  e.target_semantics = 1;
  e.source = source;
  e.owner_epoch = selections.ik_epoch;
  e.selection_revision = selections.ik_revision;
  e.sequence = sequence;
  e.provenance_verified = true;
  return e;
}

void PolicyProducer::send(const tobrin_msgs::msg::IKInputEnvelope & input)
{
  input_pub_->publish(input);
}

}  // namespace qp_controller_peers
