// Fake neighbours of the QP controller node, for tests and benchmarks: a
// robot node (joint feedback, robot state, robot profile), a joint command
// multiplexer (selection, latest command, and a recorder of what the
// controller sent it) and an IK request multiplexer (selection, requests).
// Each is an rclcpp node whose settings another thread may change while an
// executor spins it; PeerSpinner runs that executor.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <geometry_msgs/msg/pose_array.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <nav_msgs/msg/odometry.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/msg/jointcmd_body.hpp>
#include <tobrin_msgs/msg/jointcmd_head.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>

namespace qp_controller_peers
{

// Robot node: info/joint_feedback and info/robot_state at `rate_hz`, the
// profile once (latched).
class FakeRobotNode : public rclcpp::Node
{
public:
  explicit FakeRobotNode(double rate_hz = 250.0, const std::string & name = "fake_robot_node");

  void set_state(const std::vector<std::int16_t> & state);
  void set_positions(
    const std::array<double, 14> & arms, const std::array<double, 6> & body = {},
    const std::array<double, 3> & head = {});
  void set_feedback_enabled(bool on);  // off: feedback stops, the state goes on
  // From now on each feedback message goes out `delay` after a message on
  // `cycle_topic` (a pose stream that a program publishes once per cycle)
  // instead of at the node's rate: feedback at a chosen phase to that
  // program's cycle. The delay may change at any time; keep it below the
  // cycle's period.
  void follow_cycles(const std::string & cycle_topic, std::chrono::microseconds delay);
  void set_cycle_delay(std::chrono::microseconds delay);
  void set_state_enabled(bool on);
  void publish_profile(const std::string & json);
  std::uint64_t feedback_count() const { return feedback_count_; }

private:
  void tick();
  void publish_feedback_locked();

  mutable std::mutex mutex_;
  std::vector<std::int16_t> state_;
  tobrin_msgs::msg::Jointfeedback feedback_;
  bool feedback_enabled_ = true;
  std::atomic<std::int64_t> cycle_delay_ns_{-1};  // below 0: feedback at the node's rate
  rclcpp::Subscription<geometry_msgs::msg::PoseStamped>::SharedPtr cycle_sub_;
  bool state_enabled_ = true;
  std::atomic<std::uint64_t> feedback_count_{0};
  rclcpp::Publisher<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_pub_;
  rclcpp::Publisher<std_msgs::msg::Int16MultiArray>::SharedPtr state_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr profile_pub_;
  rclcpp::TimerBase::SharedPtr timer_;
};

// What the joint command multiplexer received from the controller.
struct ReceivedEnvelope
{
  tobrin_msgs::msg::JointCommandEnvelope envelope;
  std::int64_t received_ros_ns = 0;
};

// Joint command multiplexer: its selection and latest command (latched),
// and a record of the envelopes and group commands under `prefix`.
class FakeJointMux : public rclcpp::Node
{
public:
  explicit FakeJointMux(
    const std::string & prefix = "control/qp_controller",
    const std::string & name = "fake_joint_mux");

  // {"epoch", "revision", "source"} plus the upstream IK identity.
  void publish_selection(
    const std::string & epoch, std::uint64_t revision, std::int32_t source,
    const std::string & upstream_ik_epoch = "", std::uint64_t upstream_ik_revision = 0);
  void publish_selection_text(const std::string & text);
  void publish_active_source(std::int32_t source);
  void publish_latest_joint_cmd(const std::vector<double> & positions);

  std::vector<ReceivedEnvelope> envelopes() const;
  std::size_t envelope_count() const;
  std::size_t group_count(const std::string & group) const;  // "A", "B", "body", "head"
  std::optional<tobrin_msgs::msg::JointcmdBody> last_body() const;
  std::optional<tobrin_msgs::msg::JointcmdArm> last_left() const;  // on joint_cmd_A
  void clear();

private:
  mutable std::mutex mutex_;
  std::vector<ReceivedEnvelope> envelopes_;
  std::size_t a_ = 0, b_ = 0, body_ = 0, head_ = 0;
  std::optional<tobrin_msgs::msg::JointcmdBody> last_body_;
  std::optional<tobrin_msgs::msg::JointcmdArm> last_left_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr selection_pub_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr active_source_pub_;
  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr latest_pub_;
  rclcpp::Subscription<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr batch_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::JointcmdArm>::SharedPtr a_sub_, b_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::JointcmdBody>::SharedPtr body_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::JointcmdHead>::SharedPtr head_sub_;
};

// IK request multiplexer: its selection (latched) and its output stream.
class FakeIkMux : public rclcpp::Node
{
public:
  explicit FakeIkMux(const std::string & name = "fake_ik_mux");

  void publish_selection(
    const std::string & epoch, std::uint64_t revision, std::int32_t source, bool ready);
  void publish_active_source(std::int32_t source);
  // The selection and the active source both have a reader. Discovery is not
  // symmetric: the reader may not know this writer yet, so a sample
  // published now can still reach it late; selection_taken() waits for that.
  bool selection_readers_matched() const;
  // True once every reader of the selection and the active source holds all
  // that was published on them; false after `timeout`.
  bool selection_taken(std::chrono::milliseconds timeout) const;
  // A request stamped now on control/ik_request; returns its stamp (ROS ns).
  std::int64_t publish_request();
  // The given request, stamped now unless `keep_stamp`.
  std::int64_t publish_request(tobrin_msgs::msg::IKRequest request, bool keep_stamp = false);
  // The request as a teleop envelope of the given selection on
  // control/ik_request/envelope, stamped now unless `keep_stamp`; each call
  // takes the next sequence number.
  std::int64_t publish_envelope(
    tobrin_msgs::msg::IKRequest request, const std::string & epoch, std::uint64_t revision,
    std::int32_t source, bool keep_stamp = false);

private:
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr selection_pub_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr active_source_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKRequest>::SharedPtr request_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr envelope_pub_;
  std::uint64_t envelope_sequence_ = 0;
};

// The operator side of teleoperation and the mobile base: enable buttons,
// the VR link, the teleop and body pose modes, the base teleop mode and
// re-anchor counter and the base odometry; and a recorder of the node's
// upper-body IK result, subscribed only on request.
class FakeOperator : public rclcpp::Node
{
public:
  explicit FakeOperator(const std::string & name = "fake_operator");

  void publish_enable(bool left, bool right);
  void publish_vr_connected(bool connected);
  void publish_teleop_mode(std::int32_t mode);
  void publish_base_mode(std::int32_t mode);
  void publish_reanchor(std::int32_t sequence);
  void publish_odometry(double x, double y, double yaw);

  void watch_upper_body_result(bool on);
  std::optional<geometry_msgs::msg::PoseArray> last_upper_body_result() const;
  std::size_t upper_body_result_count() const;

private:
  mutable std::mutex mutex_;
  std::optional<geometry_msgs::msg::PoseArray> last_result_;
  std::size_t result_count_ = 0;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr enable_l_pub_, enable_r_pub_, vr_pub_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr teleop_mode_pub_, base_mode_pub_,
    reanchor_pub_;
  rclcpp::Publisher<nav_msgs::msg::Odometry>::SharedPtr odom_pub_;
  rclcpp::Subscription<geometry_msgs::msg::PoseArray>::SharedPtr result_sub_;
};

// Spins the given nodes on one background thread until destroyed.
class PeerSpinner
{
public:
  explicit PeerSpinner(const std::vector<std::shared_ptr<rclcpp::Node>> & nodes);
  ~PeerSpinner();
  PeerSpinner(const PeerSpinner &) = delete;
  PeerSpinner & operator=(const PeerSpinner &) = delete;

private:
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread thread_;
};

}  // namespace qp_controller_peers
