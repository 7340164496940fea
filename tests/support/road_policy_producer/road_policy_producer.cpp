/*
 * Builds grant JSON and matching IK input envelopes, and can stream both from a background thread.
 * Each pass of that thread renews the grant when due, which moves the input sequence to a fresh
 * range, then sends one input with the next number. Generation, grant text and run flags are
 * shared with callers under one mutex; the sequence belongs to the thread alone.
 */
#include <road_policy_producer/road_policy_producer.hpp>

#include <chrono>
#include <utility>

#include <hesk/clock_domain.hpp>
#include <tobrin_qp_controller/finite_checks.hpp>

namespace road_policy_producer
{
namespace
{

// Longer than the default 200 ms renewal, so successive grants overlap; after stop_renewing() an
// unforged last grant runs out 500 ms after its stamp while inputs go on.
constexpr std::int64_t kGrantWindowNs = 500'000'000;
constexpr std::uint64_t kStreamRangeWidth = 1'048'575;

// Each generation's inputs get a range of their own, after the previous one.
std::uint64_t range_begin(std::uint64_t generation)
{
  // Generation 1 covers 1 to 1048576 and generation 2 starts at 1048577. Generations must start at
  // 1, since 0 would wrap the unsigned subtraction.
  return 1 + (generation - 1) * (kStreamRangeWidth + 1);
}

}  // namespace

RoadPolicyProducer::RoadPolicyProducer(const std::string & name) : rclcpp::Node(name)
{
  grant_pub_ = create_publisher<std_msgs::msg::String>(
    "info/vla_action", rclcpp::QoS(64).reliable().transient_local());
  input_pub_ = create_publisher<tobrin_msgs::msg::IKInputEnvelope>(
    "control/ik_request/vla/envelope", rclcpp::QoS(1).best_effort());
}

// The profile must hold profile_id, model_digest and frames.qp: at() throws otherwise, and on the
// stream's thread that would end the process.
nlohmann::json RoadPolicyProducer::stream_grant(
  const Context & context, std::uint64_t generation, std::uint64_t input_begin,
  std::uint32_t arms, std::int64_t stamp_ns)
{
  const std::int64_t now = now_ns();
  const std::int64_t stamp = stamp_ns != 0 ? stamp_ns : now;
  // Ages the steady stamp as much as the ROS stamp: a stamp 300 ms old gives a steady stamp 300 ms
  // ago, so both windows close together.
  const std::int64_t steady = hesk::steady_now_ns() - (now - stamp);
  return {
    {"version", 1},
    {"producer", "road-policy"},
    {"generation", generation},
    {"session_id", "road-session"},
    {"sequence", static_cast<std::int64_t>(generation)},
    {"active", true},
    {"arms", arms},
    {"stamp_ns", stamp},
    {"expires_ns", stamp + kGrantWindowNs},
    {"steady_stamp_ns", steady},
    {"steady_expires_ns", steady + kGrantWindowNs},
    {"clock_domain", hesk::comparable_clock_domain()},
    {"input_begin", input_begin},
    {"input_end", input_begin + kStreamRangeWidth},
    {"joint_epoch", context.joint_epoch},
    {"joint_revision", context.joint_revision},
    {"ik_epoch", context.ik_epoch},
    {"ik_revision", context.ik_revision},
    {"profile_id", context.profile.at("profile_id")},
    {"model_digest", context.profile.at("model_digest")},
    {"frames", context.profile.at("frames").at("qp")},
    {"action_mode", "absolute"},
    {"vla_stream", true},
    {"target_semantics", "base_absolute"},
    {"targets", {{"left", nullptr}, {"right", nullptr}}},
    {"anchor", nullptr}};
}

void RoadPolicyProducer::publish_grant_text(const std::string & text)
{
  std_msgs::msg::String message;
  message.data = text;
  grant_pub_->publish(message);
}

tobrin_msgs::msg::IKInputEnvelope RoadPolicyProducer::input(
  const Context & context, std::uint64_t sequence, std::int64_t stamp_ns,
  const std::array<geometry_msgs::msg::Pose, 2> & hands,
  const std::vector<double> & arm_joints) const
{
  tobrin_msgs::msg::IKInputEnvelope e;
  // 1500000000 ns becomes 1 s and 500000000 ns; a negative time would wrap in the unsigned part.
  e.request.header.stamp.sec = static_cast<std::int32_t>(stamp_ns / 1'000'000'000);
  e.request.header.stamp.nanosec = static_cast<std::uint32_t>(stamp_ns % 1'000'000'000);
  e.request.header.frame_id = "base_link";
  e.request.left_hand_pose = hands[0];
  e.request.right_hand_pose = hands[1];
  e.request.available[0] = true;
  e.request.available[1] = true;
  e.request.joint_state.position = arm_joints;
  e.target_semantics = 1;
  e.source = 2;
  e.owner_epoch = context.ik_epoch;
  e.selection_revision = context.ik_revision;
  e.sequence = sequence;
  return e;
}

void RoadPolicyProducer::send(const tobrin_msgs::msg::IKInputEnvelope & input)
{
  input_pub_->publish(input);
}

PolicyStream::PolicyStream(
  std::shared_ptr<RoadPolicyProducer> producer, Context context, Hands hands,
  std::uint64_t first_generation, Forge forge, std::chrono::milliseconds renew,
  std::chrono::nanoseconds input_age, std::uint32_t arms)
: producer_(std::move(producer)),
  context_(std::move(context)),
  hands_(std::move(hands)),
  forge_(std::move(forge)),
  renew_(renew),
  input_age_(input_age),
  arms_(arms),
  generation_(first_generation - 1)
{
  thread_ = std::thread([this] { run(); });
}

PolicyStream::~PolicyStream()
{
  stop();
}

void PolicyStream::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) { return; }
    running_ = false;
  }
  // Joined after the mutex is released: run() must take it to see the flag, so holding it here
  // would deadlock.
  thread_.join();
}

void PolicyStream::stop_renewing()
{
  std::lock_guard<std::mutex> lock(mutex_);
  renewing_ = false;
}

std::uint64_t PolicyStream::generation() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

std::string PolicyStream::grant_text() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return grant_text_;
}

void PolicyStream::run()
{
  auto next_grant = std::chrono::steady_clock::now();
  std::uint64_t sequence = 0;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) { return; }
      if (renewing_ && std::chrono::steady_clock::now() >= next_grant) {
        // The constructor stored first_generation - 1, so the first grant carries
        // first_generation.
        ++generation_;
        sequence = range_begin(generation_);
        nlohmann::json grant = producer_->stream_grant(context_, generation_, sequence, arms_);
        // The hook runs with the mutex held, so it must not call back into this stream. An empty
        // result sends the grant as the hook left it; the inputs keep their own range either way.
        const std::string forged = forge_ ? forge_(grant) : std::string();
        grant_text_ = forged.empty() ? grant.dump() : forged;
        producer_->publish_grant_text(grant_text_);
        next_grant = std::chrono::steady_clock::now() + renew_;
      }
    }
    // Still 0 if renewal was stopped before the first grant, and then no input goes out.
    if (sequence != 0) {
      // Without a measurement this pass sends nothing and uses up no sequence number.
      if (const auto measured = hands_()) {
        producer_->send(producer_->input(
          context_, sequence++, producer_->now_ns() - input_age_.count(), measured->first,
          measured->second));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace road_policy_producer
