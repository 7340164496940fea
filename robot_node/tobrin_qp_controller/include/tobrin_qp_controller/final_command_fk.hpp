// Forward kinematics of the multiplexer's final joint commands: the left and
// right tool centre point poses in the robot's base frame, from the robot
// profile's command-to-model mapping and an MJCF scene. An instance is
// immutable after construction and safe to read from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <geometry_msgs/msg/pose.hpp>
#include <nlohmann/json.hpp>
#include <pinocchio/multibody/model.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>

namespace tobrin_qp_controller
{

class FinalCommandFk
{
public:
  // Builds the model from `scene` and checks the profile against it: its
  // dimensions ("PROFILE_FK_DIMENSIONS"), its three frames
  // ("PROFILE_FK_FRAME") and every "joints" row: model joint, indices
  // ("PROFILE_FK_ORDER"), wire group and index, and position limits
  // ("PROFILE_FK_WIRE"), so that positions() can only answer true or false.
  FinalCommandFk(const nlohmann::json & profile, const std::string & scene);
  ~FinalCommandFk();
  FinalCommandFk(const FinalCommandFk &) = delete;
  FinalCommandFk & operator=(const FinalCommandFk &) = delete;

  // Confirms a published robot profile with the installed description
  // (the reader script in a child process) and builds the kinematics of
  // the authoritative profile it answers. Throws with a "PROFILE_" text, the
  // JSON library's error or a construction error.
  static std::shared_ptr<FinalCommandFk> load(const nlohmann::json & robot_profile);

  const nlohmann::json & profile() const;
  // The model the poses come from (for the arms' workspace).
  const pinocchio::Model & robot_model() const;

  // Left (0) and right (1) TCP poses of the command; false for a command of
  // the wrong layout, a non-finite or out-of-limit value, a non-zero unused
  // slot or a non-finite pose (poses then hold nothing usable).
  bool positions(
    const tobrin_msgs::msg::JointCommandEnvelope & command,
    std::array<geometry_msgs::msg::Pose, 2> & poses) const;

  // A stamped end-effector command counts for under 250 ms, on the ROS and
  // the steady clock, while the ROS clock has not stepped back.
  static bool fresh(
    std::int64_t stamp_ns, std::int64_t now_ns, std::int64_t received_steady_ns,
    std::int64_t steady_now_ns, std::int64_t last_now_ns);

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tobrin_qp_controller
