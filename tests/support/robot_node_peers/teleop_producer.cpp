/*
 * Plays the teleoperation side for a robot node: it repeats two enable flags on a 50 ms timer and
 * builds and publishes IK input and joint command envelopes on request. Building and sending are
 * separate steps, so a caller can alter an envelope between input() or batch() and send(). Epochs
 * and revisions come from the caller's Session, and sequences and stamps are passed in as well, so
 * nothing is counted here.
 */
#include "robot_node_peers/teleop_producer.hpp"

namespace robot_node_peers
{

builtin_interfaces::msg::Time to_stamp(int64_t ns)
{
  builtin_interfaces::msg::Time stamp;
  // Expects ns of zero or more: 1500000007 ns gives sec 1 and nanosec 500000007.
  stamp.sec = static_cast<int32_t>(ns / 1000000000LL);
  stamp.nanosec = static_cast<uint32_t>(ns % 1000000000LL);
  return stamp;
}

TeleopProducer::TeleopProducer(const std::string & name) : rclcpp::Node(name)
{
  const rclcpp::QoS sensor = rclcpp::SensorDataQoS();
  enable_l_pub_ = create_publisher<std_msgs::msg::Bool>("control/enableL", sensor);
  enable_r_pub_ = create_publisher<std_msgs::msg::Bool>("control/enableR", sensor);
  vr_pub_ = create_publisher<std_msgs::msg::Bool>("info/vr_connected", rclcpp::QoS(10).reliable());
  input_pub_ =
    create_publisher<tobrin_msgs::msg::IKInputEnvelope>("control/ik_request/envelope", sensor);
  batch_pub_ =
    create_publisher<tobrin_msgs::msg::JointCommandEnvelope>("control/joint_batch", sensor);
  // The enables go out best effort, so a lost message or a late subscriber is made good by the
  // next repeat.
  enable_timer_ = create_wall_timer(std::chrono::milliseconds(50), [this] { republish_enables(); });
}

// Stores the flags without publishing; they go out at the next timer tick, up to 50 ms later.
void TeleopProducer::set_enables(bool left, bool right)
{
  left_ = left;
  right_ = right;
}

void TeleopProducer::republish_enables()
{
  std_msgs::msg::Bool msg;
  msg.data = left_;
  enable_l_pub_->publish(msg);
  msg.data = right_;
  enable_r_pub_->publish(msg);
}

// True when all five topics have a subscriber. Wait for this before sending, since these
// publishers do not replay earlier messages to late joiners.
bool TeleopProducer::matched() const
{
  return enable_l_pub_->get_subscription_count() > 0 &&
         enable_r_pub_->get_subscription_count() > 0 && vr_pub_->get_subscription_count() > 0 &&
         input_pub_->get_subscription_count() > 0 && batch_pub_->get_subscription_count() > 0;
}

void TeleopProducer::publish_vr_connected(bool connected)
{
  std_msgs::msg::Bool msg;
  msg.data = connected;
  vr_pub_->publish(msg);
}

tobrin_msgs::msg::IKInputEnvelope TeleopProducer::input(
  const Session & session, uint64_t input_sequence, int64_t stamp_ns) const
{
  tobrin_msgs::msg::IKInputEnvelope e;
  e.request.header.stamp = to_stamp(stamp_ns);
  e.request.header.frame_id = "base_link";
  e.request.left_hand_pose.orientation.w = 1.0;
  e.request.right_hand_pose.orientation.w = 1.0;
  e.request.available[0] = true;
  e.request.available[1] = true;
  e.target_semantics = 1;
  e.source = 1;
  e.owner_epoch = session.ik_epoch;
  e.selection_revision = session.ik_revision;
  e.sequence = input_sequence;
  e.provenance_verified = true;
  return e;
}

tobrin_msgs::msg::JointCommandEnvelope TeleopProducer::batch(
  const Session & session, uint64_t sequence, uint64_t input_sequence, int64_t stamp_ns,
  uint64_t rearm_ns, double left_joint0) const
{
  tobrin_msgs::msg::JointCommandEnvelope e;
  e.header.stamp = to_stamp(stamp_ns);
  e.source = 1;
  e.owner_epoch = session.joint_epoch;
  e.selection_revision = session.joint_revision;
  e.sequence = sequence;
  e.upstream_ik_epoch = session.ik_epoch;
  e.upstream_ik_revision = session.ik_revision;
  e.upstream_verified = true;
  e.valid_groups = 3;
  e.left_positions[0] = left_joint0;
  // A bit mask, 1 for the left arm and 2 for the right, so 3 authorises both.
  e.authorized_arms = 3;
  e.arm_rearm_ns = {rearm_ns, rearm_ns};
  e.arm_sample_ns = {static_cast<uint64_t>(stamp_ns), static_cast<uint64_t>(stamp_ns)};
  e.input_sequence = input_sequence;
  return e;
}

void TeleopProducer::send(const tobrin_msgs::msg::IKInputEnvelope & input)
{
  input_pub_->publish(input);
}

void TeleopProducer::send(const tobrin_msgs::msg::JointCommandEnvelope & batch)
{
  batch_pub_->publish(batch);
}

}  // namespace robot_node_peers
