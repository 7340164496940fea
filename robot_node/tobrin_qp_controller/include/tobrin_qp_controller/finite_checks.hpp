// Usability checks of command numbers and the JSON form of a pose.
#pragma once

#include <cmath>
#include <limits>

#include <geometry_msgs/msg/pose.hpp>
#include <nlohmann/json.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>

namespace tobrin_qp_controller
{

// True when every element is finite (an empty container is); stops at the
// first NaN or infinity.
template <typename Container>
bool finite_values(const Container & values)
{
  for (const double value : values) {
    if (!(std::abs(value) <= std::numeric_limits<double>::max())) { return false; }
  }
  return true;
}

// All seven numbers of all eleven poses, whatever their `available` flags,
// and the joint state's positions are finite.
bool finite_request(const tobrin_msgs::msg::IKRequest & request);

// [x, y, z, qx, qy, qz, qw] as JSON floats: the form in which poses are put
// into proofs and bindings and compared there.
nlohmann::json pose_values(const geometry_msgs::msg::Pose & pose);

}  // namespace tobrin_qp_controller
