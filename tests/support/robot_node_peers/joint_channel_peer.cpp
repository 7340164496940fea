/*
 * Publishes what the caller hands it, unchecked, and stores what arrives on its subscriptions
 * until a getter asks. One mutex guards all stored state, because callbacks may run on an executor
 * thread while a test reads; getters therefore return copies. The node has to be spun for anything
 * to be recorded, so a getter may still return an empty value early on.
 */
#include "robot_node_peers/joint_channel_peer.hpp"

namespace robot_node_peers
{

JointChannelPeer::JointChannelPeer(const std::string & name) : rclcpp::Node(name)
{
  // Depth 1 with transient local durability: a robot node that subscribes late still gets the
  // newest announcement, and this peer still gets a profile published before it started.
  const rclcpp::QoS latched = rclcpp::QoS(1).reliable().transient_local();
  const rclcpp::QoS sensor = rclcpp::SensorDataQoS();
  planner_pub_ = create_publisher<std_msgs::msg::String>("info/planner_authority", latched);
  source_action_pub_ = create_publisher<std_msgs::msg::String>("info/source_action", latched);
  batch_pub_ =
    create_publisher<tobrin_msgs::msg::JointCommandEnvelope>("control/joint_batch", sensor);
  user_pub_ =
    create_publisher<tobrin_msgs::msg::JointCommandEnvelope>("control/user/joint_batch", sensor);
  replay_pub_ =
    create_publisher<tobrin_msgs::msg::JointCommandEnvelope>("control/replay/joint_batch", sensor);
  // An anchor not delivered within 250 ms expires instead of reaching the robot node late.
  anchor_pub_ = create_publisher<tobrin_msgs::msg::EefCommand>(
    "info/vla_command_anchor",
    rclcpp::QoS(256).reliable().lifespan(rclcpp::Duration::from_nanoseconds(250000000)));
  feedback_sub_ = create_subscription<tobrin_msgs::msg::Jointfeedback>(
    "info/joint_feedback", sensor, [this](tobrin_msgs::msg::Jointfeedback::SharedPtr m) {
      std::lock_guard<std::mutex> lock(mutex_);
      feedback_ = *m;
      recent_.push_back(*m);
      // Drops the oldest once 600 are held; at 500 messages a second that spans 1.2 s, which
      // limits how far back feedback_older_than() can look.
      while (recent_.size() > kRecentFeedback) { recent_.pop_front(); }
    });
  profile_sub_ = create_subscription<std_msgs::msg::String>(
    "info/robot_profile", latched, [this](std_msgs::msg::String::SharedPtr m) {
      std::lock_guard<std::mutex> lock(mutex_);
      profile_ = m->data;
    });
  info_sub_ = create_subscription<tobrin_msgs::msg::RobotInfo>(
    "info/robot_info", rclcpp::QoS(10).reliable(), [this](tobrin_msgs::msg::RobotInfo::SharedPtr m) {
      std::lock_guard<std::mutex> lock(mutex_);
      robot_type_ = m->robot_type;
    });
  // The queue holds one message, so of several rejections arriving between two spins only the last
  // is recorded. One retained from before this peer started can also appear.
  rejection_sub_ = create_subscription<std_msgs::msg::String>(
    "info/planner_rejection", latched, [this](std_msgs::msg::String::SharedPtr m) {
      std::lock_guard<std::mutex> lock(mutex_);
      rejections_.push_back(m->data);
    });
  // The deep queue lets a burst of reports wait for the executor; the stored list grows until
  // clear_reports().
  submission_sub_ = create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
    "info/vla_sdk_submission", rclcpp::QoS(256).reliable(),
    [this](tobrin_msgs::msg::JointCommandEnvelope::SharedPtr m) {
      std::lock_guard<std::mutex> lock(mutex_);
      submissions_.push_back(*m);
    });
}

void JointChannelPeer::announce_planner(const std::string & grant_json)
{
  std_msgs::msg::String m;
  m.data = grant_json;
  planner_pub_->publish(m);
}

void JointChannelPeer::announce_source_action(const std::string & action_json)
{
  std_msgs::msg::String m;
  m.data = action_json;
  source_action_pub_->publish(m);
}

void JointChannelPeer::forward(const tobrin_msgs::msg::JointCommandEnvelope & batch)
{
  batch_pub_->publish(batch);
}

// Any source other than 2 goes to the replay topic, not just 3.
void JointChannelPeer::send_input(
  int32_t source, const tobrin_msgs::msg::JointCommandEnvelope & input)
{
  (source == 2 ? user_pub_ : replay_pub_)->publish(input);
}

void JointChannelPeer::send_anchor(const tobrin_msgs::msg::EefCommand & anchor)
{
  anchor_pub_->publish(anchor);
}

std::optional<tobrin_msgs::msg::Jointfeedback> JointChannelPeer::feedback_older_than(
  int64_t age_ns)
{
  const int64_t now = now_ns();
  std::lock_guard<std::mutex> lock(mutex_);
  // Searches from the latest arrival back, so the first match is the most recently received one:
  // with ages of 2, 6 and 12 ms and a limit of 5 ms it returns the 6 ms one. Seconds are widened
  // to 64 bits before scaling, as 32 would overflow.
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    const int64_t stamp = static_cast<int64_t>(it->header.stamp.sec) * 1000000000LL +
                          it->header.stamp.nanosec;
    if (now - stamp >= age_ns) { return *it; }
  }
  return std::nullopt;
}

std::optional<tobrin_msgs::msg::Jointfeedback> JointChannelPeer::latest_feedback() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return feedback_;
}

std::string JointChannelPeer::profile() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return profile_;
}

std::string JointChannelPeer::robot_type() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return robot_type_;
}

std::vector<std::string> JointChannelPeer::rejections() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return rejections_;
}

std::vector<tobrin_msgs::msg::JointCommandEnvelope> JointChannelPeer::submissions() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return submissions_;
}

// Feedback, profile and robot type stay. A report still queued for its callback is recorded after
// the clear, so it can show up in the next check.
void JointChannelPeer::clear_reports()
{
  std::lock_guard<std::mutex> lock(mutex_);
  rejections_.clear();
  submissions_.clear();
}

}  // namespace robot_node_peers
