/*
 * Publishes each IK request twice, bare and inside a numbered envelope that names the
 * multiplexer's selection. A subscription stores the latest epoch and revision under a mutex and
 * send() copies them from there, so the node must be spun, and a valid selection received, before
 * anything is sent.
 */
#include "vr_arm_producer/vr_arm_producer.hpp"

#include <nlohmann/json.hpp>

namespace vr_arm_producer
{

namespace
{

rclcpp::QoS stream_qos()
{
  // With a depth of one and best effort, a newer request replaces an undelivered older one. A
  // subscriber that demands reliable delivery will not match.
  return rclcpp::QoS(rclcpp::KeepLast(1)).best_effort().durability_volatile();
}

}  // namespace

VrArmProducer::VrArmProducer(
  const std::string & name, const std::string & topic, std::int32_t source)
: rclcpp::Node(name), source_(source)
{
  request_pub_ = create_publisher<tobrin_msgs::msg::IKRequest>(topic, stream_qos());
  envelope_pub_ =
    create_publisher<tobrin_msgs::msg::IKInputEnvelope>(topic + "/envelope", stream_qos());
  selection_sub_ = create_subscription<std_msgs::msg::String>(
    "info/ik_request_mux/selection", rclcpp::QoS(1).reliable().transient_local(),
    [this](const std_msgs::msg::String & m) {
      // With exceptions turned off, bad text gives a discarded value, which fails the object test
      // below; the previous selection then stays in force.
      const auto json = nlohmann::json::parse(m.data, nullptr, false);
      if (!json.is_object() || !json.contains("epoch") || !json["epoch"].is_string() ||
          !json.contains("revision") || !json["revision"].is_number_unsigned()) {
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      epoch_ = json["epoch"].get<std::string>();
      revision_ = json["revision"].get<std::uint64_t>();
      known_ = true;
    });
}

bool VrArmProducer::selection_known() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return known_;
}

std::uint64_t VrArmProducer::sequence() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return sequence_;
}

std::optional<std::int64_t> VrArmProducer::send(tobrin_msgs::msg::IKRequest request)
{
  tobrin_msgs::msg::IKInputEnvelope envelope;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns before a number is taken, so the first envelope sent is number 1.
    if (!known_) { return std::nullopt; }
    envelope.owner_epoch = epoch_;
    envelope.selection_revision = revision_;
    envelope.sequence = ++sequence_;
  }
  // Stamped before the copy, so the bare request and the envelope carry the same time.
  request.header.stamp = now();
  envelope.request = request;
  envelope.target_semantics = 0;
  envelope.source = source_;
  envelope.provenance_verified = true;
  request_pub_->publish(request);
  envelope_pub_->publish(envelope);
  return rclcpp::Time(request.header.stamp).nanoseconds();
}

tobrin_msgs::msg::IKRequest hands_request(
  const geometry_msgs::msg::Pose & left, const geometry_msgs::msg::Pose & right)
{
  // Starts from the idle request so that the unused poses keep their unit quaternions.
  tobrin_msgs::msg::IKRequest r = idle_request();
  r.left_hand_pose = left;
  r.right_hand_pose = right;
  r.available[0] = r.available[1] = true;
  return r;
}

tobrin_msgs::msg::IKRequest idle_request()
{
  tobrin_msgs::msg::IKRequest r;
  r.header.frame_id = "base_link";
  for (auto * p :
       {&r.left_hand_pose, &r.right_hand_pose, &r.left_elbow_pose, &r.right_elbow_pose,
        &r.torso_pose, &r.head_pose, &r.pelvis_pose, &r.left_foot_pose, &r.right_foot_pose,
        &r.left_knee_pose, &r.right_knee_pose}) {
    p->orientation.w = 1.0;
  }
  for (auto & a : r.available) { a = false; }
  return r;
}

}  // namespace vr_arm_producer
