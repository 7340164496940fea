// The planner's built-in joint profile as the robot node models it: each
// joint ramps up at 0.5 rad/s^2 to at most 0.2 rad/s, cruises and ramps down
// (a triangle for short moves). Plain functions, tested without ROS.
#pragma once

namespace tobrin_robot_node
{

// Seconds the profile needs for a move of `distance` >= 0 rad.
double planner_joint_duration(double distance);

// The profile's position t seconds after the start of a move from `start` to
// `target` (start before 0, target after the end).
double planner_joint_position(double start, double target, double t);

}  // namespace tobrin_robot_node
