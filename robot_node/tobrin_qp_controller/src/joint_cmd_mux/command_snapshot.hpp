// Per-source command records and complete command snapshots: what a source
// last sent, whether that makes a whole command, and the forms a command is
// published in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/msg/jointcmd_body.hpp>
#include <tobrin_msgs/msg/jointcmd_head.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>

#include "../authority/json_read.hpp"

namespace tobrin_qp_controller::joint_mux
{

// The latest input of one source (or the groups last published). A default
// value is empty.
struct SourceState
{
  std::optional<tobrin_msgs::msg::JointCommandEnvelope> batch;  // last accepted batch
  std::uint64_t kinematics_generation = 0;  // profile generation when it arrived, 0: none loaded
  std::int64_t received = 0;                // steady ns of that arrival
  std::optional<tobrin_msgs::msg::JointcmdArm> left;
  std::optional<tobrin_msgs::msg::JointcmdArm> right;
  std::optional<tobrin_msgs::msg::JointcmdBody> body;
  std::optional<tobrin_msgs::msg::JointcmdHead> head;
};

// A whole command at one instant; a value, copied wherever it goes.
struct CommandSnapshot
{
  std::optional<tobrin_msgs::msg::JointCommandEnvelope> envelope;
  std::uint64_t kinematics_generation = 0;
  std::int64_t received = 0;
  std::array<double, 7> left{};
  std::array<double, 7> right{};
  std::array<double, 6> body{};  // zeros when the source has no body group
  std::array<double, 3> head{};  // zeros when the source has no head group
};

// The four group messages of one command, all with `header`.
SourceState group_messages(
  const std_msgs::msg::Header & header, const std::array<double, 7> & left,
  const std::array<double, 7> & right, const std::array<double, 6> & body,
  const std::array<double, 3> & head);

// Complete when both arms are present and body and head are present or not
// commanded (count 0).
std::optional<CommandSnapshot> make_complete_snapshot(
  const SourceState & state, int body_joint_count, int head_joint_count);

// The measured positions of a feedback message; no envelope.
CommandSnapshot snapshot_from_feedback(const tobrin_msgs::msg::Jointfeedback & feedback);

// All 23 values finite.
bool finite_snapshot(const CommandSnapshot & snapshot);

// The JointState position order: body_joint_count body values, then
// head_joint_count head values, then 7 left, then 7 right. Missing groups of
// `published` read as 0. Empty when an arm is missing.
std::vector<double> joint_state_positions(
  const SourceState & published, int body_joint_count, int head_joint_count);

// Header stamp in ns; 0 when sec is negative or nanosec above 999,999,999.
using detail::stamp_ns;

// A header stamp from ns (non-negative).
template <typename Stamp>
void set_stamp(Stamp & stamp, std::int64_t ns)
{
  stamp.sec = static_cast<std::int32_t>(ns / 1000000000LL);
  stamp.nanosec = static_cast<std::uint32_t>(ns % 1000000000LL);
}

}  // namespace tobrin_qp_controller::joint_mux
