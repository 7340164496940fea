// Fake robot node and multiplexers of the QP controller node.
#include <qp_controller_peers/peers.hpp>

#include <algorithm>
#include <cmath>

namespace qp_controller_peers
{

namespace
{

// Each fake node opens its topics in the constructor, then turns a test's calls into messages and
// incoming messages into counters and stored copies. Publishing methods send at once from the
// calling thread, while the robot node's timer and the subscription callbacks run only while an
// executor spins the node, as PeerSpinner does. Where both threads touch the same settings or
// records, a mutex or an atomic guards them, and readers get copies. For a selection handshake,
// call FakeIkMux's selection_readers_matched() before selection_taken(), since the latter has
// nothing to wait for without readers.
rclcpp::QoS stream_qos()
{
  // A new sample may replace an unread one and a lost one is not resent, so counts taken from
  // these topics can be lower than the number sent.
  return rclcpp::QoS(1).best_effort();
}
rclcpp::QoS latched_qos()
{
  // The last sample is kept for readers that join later, but only those that also ask for
  // transient local durability receive it.
  return rclcpp::QoS(1).reliable().transient_local();
}

}  // namespace

FakeRobotNode::FakeRobotNode(double rate_hz, const std::string & name) : rclcpp::Node(name)
{
  feedback_pub_ =
    create_publisher<tobrin_msgs::msg::Jointfeedback>("info/joint_feedback", stream_qos());
  state_pub_ = create_publisher<std_msgs::msg::Int16MultiArray>(
    "info/robot_state", rclcpp::QoS(10).reliable());
  profile_pub_ = create_publisher<std_msgs::msg::String>("info/robot_profile", latched_qos());
  // The period is cut to whole nanoseconds: 250 Hz gives 4,000,000 ns, or 4 ms. The rate must be
  // above zero. A wall timer keeps this pace whatever ROS time does.
  timer_ = create_wall_timer(
    std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate_hz)), [this]() { tick(); });
}

// The timer sends the new state from its next tick on. An empty vector stops the state messages,
// as tick() skips an empty state.
void FakeRobotNode::set_state(const std::vector<std::int16_t> & state)
{
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

// All three groups change under one lock, so no feedback message mixes old and new positions.
// Leaving out body or head sets them to zero rather than keeping their earlier values.
void FakeRobotNode::set_positions(
  const std::array<double, 14> & arms, const std::array<double, 6> & body,
  const std::array<double, 3> & head)
{
  std::lock_guard<std::mutex> lock(mutex_);
  feedback_.arm_positions = arms;
  feedback_.body_positions = body;
  feedback_.head_positions = head;
}

void FakeRobotNode::set_feedback_enabled(bool on)
{
  std::lock_guard<std::mutex> lock(mutex_);
  feedback_enabled_ = on;
}

void FakeRobotNode::follow_cycles(
  const std::string & cycle_topic, std::chrono::microseconds delay)
{
  // The delay is set before the subscription exists, so tick() has already stopped sending
  // feedback at the node's rate when the first cycle message arrives.
  set_cycle_delay(delay);
  // A second call replaces the subscription, so one cycle topic is followed at a time.
  cycle_sub_ = create_subscription<geometry_msgs::msg::PoseStamped>(
    cycle_topic, stream_qos(), [this](const geometry_msgs::msg::PoseStamped &) {
      const auto arrived = std::chrono::steady_clock::now();
      // The sleep counts from the start of this callback and takes place before the lock, so
      // setters on other threads do not wait for it. It does hold up the other callbacks of a
      // single-threaded executor. The delay is read once, so a change made during the sleep
      // applies from the next cycle message.
      std::this_thread::sleep_until(arrived + std::chrono::nanoseconds(cycle_delay_ns_.load()));
      std::lock_guard<std::mutex> lock(mutex_);
      if (feedback_enabled_) { publish_feedback_locked(); }
    });
}

void FakeRobotNode::set_cycle_delay(std::chrono::microseconds delay)
{
  // Stored in nanoseconds: 2500 us becomes 2,500,000. Zero still counts as following the cycles,
  // because tick() tests for values below zero.
  cycle_delay_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
}

void FakeRobotNode::set_state_enabled(bool on)
{
  std::lock_guard<std::mutex> lock(mutex_);
  state_enabled_ = on;
}

void FakeRobotNode::publish_profile(const std::string & json)
{
  std_msgs::msg::String msg;
  msg.data = json;
  profile_pub_->publish(msg);
}

void FakeRobotNode::tick()
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Feedback has one trigger at a time: the timer sends it only while no cycle delay is set. The
  // robot state below keeps the timer's rate in both cases.
  if (feedback_enabled_ && cycle_delay_ns_.load() < 0) { publish_feedback_locked(); }
  if (state_enabled_ && !state_.empty()) {
    std_msgs::msg::Int16MultiArray state;
    state.data = state_;
    state_pub_->publish(state);
  }
}

// The caller must hold mutex_, because this stamps the shared feedback_ message in place before
// sending it. The counter is atomic so that feedback_count() can read it without the lock, and it
// rises after the publish call.
void FakeRobotNode::publish_feedback_locked()
{
  feedback_.header.stamp = get_clock()->now();
  feedback_pub_->publish(feedback_);
  ++feedback_count_;
}

FakeJointMux::FakeJointMux(const std::string & prefix, const std::string & name)
: rclcpp::Node(name)
{
  selection_pub_ =
    create_publisher<std_msgs::msg::String>("info/joint_cmd_mux/selection", latched_qos());
  active_source_pub_ =
    create_publisher<std_msgs::msg::Int32>("info/joint_cmd_mux/active_source", latched_qos());
  latest_pub_ = create_publisher<sensor_msgs::msg::JointState>(
    "info/joint_cmd_mux/latest_joint_cmd", latched_qos());
  // The default prefix gives names such as control/qp_controller/joint_batch. An empty one gives
  // plain joint_batch, without a leading slash that would make the name absolute.
  const std::string base = prefix.empty() ? "" : prefix + "/";
  batch_sub_ = create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
    base + "joint_batch", stream_qos(),
    [this](const tobrin_msgs::msg::JointCommandEnvelope::SharedPtr msg) {
      // The arrival time is taken before the lock, so waiting for a test that is reading the
      // records does not add to it.
      const std::int64_t now = get_clock()->now().nanoseconds();
      std::lock_guard<std::mutex> lock(mutex_);
      // The list grows with each envelope until clear() is called, so a long run should clear it
      // from time to time.
      envelopes_.push_back({*msg, now});
    });
  a_sub_ = create_subscription<tobrin_msgs::msg::JointcmdArm>(
    base + "joint_cmd_A", stream_qos(), [this](const tobrin_msgs::msg::JointcmdArm::SharedPtr msg) {
      std::lock_guard<std::mutex> l(mutex_);
      ++a_;
      last_left_ = *msg;
    });
  b_sub_ = create_subscription<tobrin_msgs::msg::JointcmdArm>(
    base + "joint_cmd_B", stream_qos(), [this](const tobrin_msgs::msg::JointcmdArm::SharedPtr) {
      std::lock_guard<std::mutex> l(mutex_);
      ++b_;
    });
  body_sub_ = create_subscription<tobrin_msgs::msg::JointcmdBody>(
    base + "joint_cmd_body", stream_qos(),
    [this](const tobrin_msgs::msg::JointcmdBody::SharedPtr msg) {
      std::lock_guard<std::mutex> l(mutex_);
      ++body_;
      last_body_ = *msg;
    });
  head_sub_ = create_subscription<tobrin_msgs::msg::JointcmdHead>(
    base + "joint_cmd_head", stream_qos(), [this](const tobrin_msgs::msg::JointcmdHead::SharedPtr) {
      std::lock_guard<std::mutex> l(mutex_);
      ++head_;
    });
}

// The JSON is joined by hand without escaping, so the epochs must not hold quotes or backslashes.
// Epoch e1, revision 3 and source 1 give
// {"epoch":"e1","revision":3,"source":1,"upstream_ik_epoch":"","upstream_ik_revision":0}.
void FakeJointMux::publish_selection(
  const std::string & epoch, std::uint64_t revision, std::int32_t source,
  const std::string & upstream_ik_epoch, std::uint64_t upstream_ik_revision)
{
  publish_selection_text(
    "{\"epoch\":\"" + epoch + "\",\"revision\":" + std::to_string(revision) +
    ",\"source\":" + std::to_string(source) + ",\"upstream_ik_epoch\":\"" + upstream_ik_epoch +
    "\",\"upstream_ik_revision\":" + std::to_string(upstream_ik_revision) + "}");
}

// The text goes out unchecked, so a test can also send a selection that is malformed or lacks
// fields.
void FakeJointMux::publish_selection_text(const std::string & text)
{
  std_msgs::msg::String msg;
  msg.data = text;
  selection_pub_->publish(msg);
}

void FakeJointMux::publish_active_source(std::int32_t source)
{
  std_msgs::msg::Int32 msg;
  msg.data = source;
  active_source_pub_->publish(msg);
}

void FakeJointMux::publish_latest_joint_cmd(const std::vector<double> & positions)
{
  sensor_msgs::msg::JointState msg;
  msg.header.stamp = get_clock()->now();
  msg.position = positions;
  latest_pub_->publish(msg);
}

// Returns a copy of the whole list, so the caller can walk it while new envelopes arrive. To poll
// for progress, envelope_count() is cheaper.
std::vector<ReceivedEnvelope> FakeJointMux::envelopes() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return envelopes_;
}

std::size_t FakeJointMux::envelope_count() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return envelopes_.size();
}

std::size_t FakeJointMux::group_count(const std::string & group) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (group == "A") { return a_; }
  if (group == "B") { return b_; }
  if (group == "body") { return body_; }
  if (group == "head") { return head_; }
  // An unknown group name reads as zero, just like a group that has received nothing, so a
  // misspelt name does not show up as an error.
  return 0;
}

std::optional<tobrin_msgs::msg::JointcmdArm> FakeJointMux::last_left() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return last_left_;
}

std::optional<tobrin_msgs::msg::JointcmdBody> FakeJointMux::last_body() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return last_body_;
}

void FakeJointMux::clear()
{
  std::lock_guard<std::mutex> lock(mutex_);
  envelopes_.clear();
  a_ = b_ = body_ = head_ = 0;
}

FakeIkMux::FakeIkMux(const std::string & name) : rclcpp::Node(name)
{
  selection_pub_ =
    create_publisher<std_msgs::msg::String>("info/ik_request_mux/selection", latched_qos());
  active_source_pub_ =
    create_publisher<std_msgs::msg::Int32>("info/ik_request_mux/active_source", latched_qos());
  request_pub_ = create_publisher<tobrin_msgs::msg::IKRequest>("control/ik_request", stream_qos());
  envelope_pub_ = create_publisher<tobrin_msgs::msg::IKInputEnvelope>(
    "control/ik_request/envelope", stream_qos());
}

std::int64_t FakeIkMux::publish_envelope(
  tobrin_msgs::msg::IKRequest request, const std::string & epoch, std::uint64_t revision,
  std::int32_t source, bool keep_stamp)
{
  // The request is a by-value copy, so stamping it leaves the caller's message as it was.
  if (!keep_stamp) { request.header.stamp = get_clock()->now(); }
  tobrin_msgs::msg::IKInputEnvelope envelope;
  envelope.request = request;
  envelope.target_semantics = 0;
  envelope.source = source;
  envelope.owner_epoch = epoch;
  envelope.selection_revision = revision;
  // Counting up first makes the first envelope number 1. The count goes on across epochs and
  // revisions, and it has no lock, so calls must come from one thread at a time.
  envelope.sequence = ++envelope_sequence_;
  envelope.provenance_verified = true;
  envelope_pub_->publish(envelope);
  return rclcpp::Time(request.header.stamp).nanoseconds();
}

void FakeIkMux::publish_selection(
  const std::string & epoch, std::uint64_t revision, std::int32_t source, bool ready)
{
  std_msgs::msg::String msg;
  msg.data = "{\"epoch\":\"" + epoch + "\",\"revision\":" + std::to_string(revision) +
             ",\"source\":" + std::to_string(source) + ",\"ready\":" + (ready ? "true" : "false") +
             "}";
  selection_pub_->publish(msg);
}

void FakeIkMux::publish_active_source(std::int32_t source)
{
  std_msgs::msg::Int32 msg;
  msg.data = source;
  active_source_pub_->publish(msg);
}

bool FakeIkMux::selection_readers_matched() const
{
  return selection_pub_->get_subscription_count() > 0 &&
         active_source_pub_->get_subscription_count() > 0;
}

// Both waits share one deadline. With a timeout of 500 ms, if the first takes 200 ms, the second
// gets at most 300 ms. If the first fails, the second is not tried.
bool FakeIkMux::selection_taken(std::chrono::milliseconds timeout) const
{
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    // The remaining time is held at zero or above, because wait_for_all_acked() takes a negative
    // timeout as a wait without end.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0)));
  };
  return selection_pub_->wait_for_all_acked(left()) &&
         active_source_pub_->wait_for_all_acked(left());
}

std::int64_t FakeIkMux::publish_request()
{
  tobrin_msgs::msg::IKRequest request;
  const auto now = get_clock()->now();
  request.header.stamp = now;
  request.header.frame_id = "world";
  // Each listed pose gets the identity rotation at its default position, so every quaternion sent
  // has unit length.
  for (auto * pose :
       {&request.left_hand_pose, &request.right_hand_pose, &request.left_elbow_pose,
        &request.right_elbow_pose, &request.torso_pose, &request.head_pose, &request.pelvis_pose,
        &request.left_foot_pose, &request.right_foot_pose, &request.left_knee_pose,
        &request.right_knee_pose}) {
    pose->orientation.w = 1.0;
  }
  request_pub_->publish(request);
  return now.nanoseconds();
}

std::int64_t FakeIkMux::publish_request(tobrin_msgs::msg::IKRequest request, bool keep_stamp)
{
  if (!keep_stamp) { request.header.stamp = get_clock()->now(); }
  request_pub_->publish(request);
  // The result is the stamp that was sent, including one kept from the caller, so a test can match
  // later output against it.
  return rclcpp::Time(request.header.stamp).nanoseconds();
}

FakeOperator::FakeOperator(const std::string & name) : rclcpp::Node(name)
{
  enable_l_pub_ = create_publisher<std_msgs::msg::Bool>("control/enableL", rclcpp::SensorDataQoS());
  enable_r_pub_ = create_publisher<std_msgs::msg::Bool>("control/enableR", rclcpp::SensorDataQoS());
  vr_pub_ = create_publisher<std_msgs::msg::Bool>("info/vr_connected", rclcpp::QoS(10).reliable());
  teleop_mode_pub_ =
    create_publisher<std_msgs::msg::Int32>("info/teleop_motion_mode", latched_qos());
  // The leading slash makes the base topics absolute: a node namespace does not move them, while
  // it does move the relative names above.
  base_mode_pub_ =
    create_publisher<std_msgs::msg::Int32>("/info/base_teleop/active_mode", latched_qos());
  reanchor_pub_ =
    create_publisher<std_msgs::msg::Int32>("/info/base_teleop/reanchor_seq", latched_qos());
  odom_pub_ = create_publisher<nav_msgs::msg::Odometry>("/info/base_local_odom", stream_qos());
}

// The two sides go out as separate messages, left first, so a reader can briefly see the new left
// value with the old right one.
void FakeOperator::publish_enable(bool left, bool right)
{
  std_msgs::msg::Bool msg;
  msg.data = left;
  enable_l_pub_->publish(msg);
  msg.data = right;
  enable_r_pub_->publish(msg);
}

void FakeOperator::publish_vr_connected(bool connected)
{
  std_msgs::msg::Bool msg;
  msg.data = connected;
  vr_pub_->publish(msg);
}

void FakeOperator::publish_teleop_mode(std::int32_t mode)
{
  std_msgs::msg::Int32 msg;
  msg.data = mode;
  teleop_mode_pub_->publish(msg);
}

void FakeOperator::publish_base_mode(std::int32_t mode)
{
  std_msgs::msg::Int32 msg;
  msg.data = mode;
  base_mode_pub_->publish(msg);
}

void FakeOperator::publish_reanchor(std::int32_t sequence)
{
  std_msgs::msg::Int32 msg;
  msg.data = sequence;
  reanchor_pub_->publish(msg);
}

void FakeOperator::publish_odometry(double x, double y, double yaw)
{
  nav_msgs::msg::Odometry msg;
  msg.header.stamp = get_clock()->now();
  msg.pose.pose.position.x = x;
  msg.pose.pose.position.y = y;
  // A turn about z alone: yaw 0 gives z 0 and w 1, and yaw pi/2 gives both about 0.7071.
  msg.pose.pose.orientation.z = std::sin(yaw / 2.0);
  msg.pose.pose.orientation.w = std::cos(yaw / 2.0);
  odom_pub_->publish(msg);
}

void FakeOperator::watch_upper_body_result(bool on)
{
  if (!on) {
    // Only the subscription goes. The last result and the count stay readable, and counting
    // resumes from there when watching is turned on again.
    result_sub_.reset();
    return;
  }
  result_sub_ = create_subscription<geometry_msgs::msg::PoseArray>(
    "info/upper_body_ik_result", rclcpp::QoS(1).reliable(),
    [this](const geometry_msgs::msg::PoseArray::SharedPtr msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_result_ = *msg;
      ++result_count_;
    });
}

std::optional<geometry_msgs::msg::PoseArray> FakeOperator::last_upper_body_result() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return last_result_;
}

std::size_t FakeOperator::upper_body_result_count() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return result_count_;
}

PeerSpinner::PeerSpinner(const std::vector<std::shared_ptr<rclcpp::Node>> & nodes)
{
  // The nodes are added before the thread starts, so the first spin already serves all of them.
  for (const auto & node : nodes) { executor_.add_node(node); }
  thread_ = std::thread([this]() { executor_.spin(); });
}

PeerSpinner::~PeerSpinner()
{
  // cancel() makes spin() return once the running callback ends, and the join must follow before
  // the executor is destroyed, since the thread still uses it. A cycle callback that is sleeping
  // delays this by the rest of its sleep.
  executor_.cancel();
  if (thread_.joinable()) { thread_.join(); }
}

}  // namespace qp_controller_peers
