// Values exchanged between the robot node's home recovery and the hardware
// link: positions in radians (lift metres), split by joint group in
// command_validation::Group order.
#pragma once

#include <array>
#include <vector>

#include "tobrin_ros2_control/command_validation.hpp"

namespace dorvo_home_recovery
{

// One tick of a recovery, per group: where it started, where it goes, the last
// command the robot accepted and this tick's command.
struct Command
{
  std::array<std::vector<double>, command_validation::kGroupCount> start;
  std::array<std::vector<double>, command_validation::kGroupCount> target;
  std::array<std::vector<double>, command_validation::kGroupCount> previous;
  std::array<std::vector<double>, command_validation::kGroupCount> command;
};

// A recovery in active joint order.
struct Trajectory
{
  std::vector<double> start;
  std::vector<double> target;
  std::vector<double> last_command;
};

}  // namespace dorvo_home_recovery
