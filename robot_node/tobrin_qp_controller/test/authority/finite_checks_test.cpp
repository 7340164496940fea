// Finiteness of command numbers and the JSON form of poses.
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tobrin_qp_controller/finite_checks.hpp"

namespace
{

using tobrin_qp_controller::finite_request;
using tobrin_qp_controller::finite_values;

TEST(FiniteChecks, ValuesAreFiniteUpToTheLargestDouble)
{
  // An empty sequence holds nothing non-finite, so it passes.
  EXPECT_TRUE(finite_values(std::vector<double>{}));
  EXPECT_TRUE(
    finite_values(std::vector<double>{1e308, -1e308, std::numeric_limits<double>::max()}));
  EXPECT_FALSE(finite_values(std::vector<double>{0.0, std::nan("")}));
  EXPECT_FALSE(
    finite_values(std::array<double, 3>{0.0, 0.0, -std::numeric_limits<double>::infinity()}));
  EXPECT_TRUE(finite_values(std::array<double, 7>{}));
}

TEST(FiniteChecks, RequestChecksEveryPoseWhateverItsFlag)
{
  // A default request passes, which shows that each later refusal comes from the one value changed
  // before it.
  tobrin_msgs::msg::IKRequest request;
  EXPECT_TRUE(finite_request(request));
  request.right_knee_pose.orientation.w = std::nan("");  // flag stays false
  EXPECT_FALSE(finite_request(request));
  // Repairs the pose first, so that the next refusal can come only from the infinite joint
  // position.
  request.right_knee_pose.orientation.w = 1.0;
  request.joint_state.position = {0.0, std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(finite_request(request));
  request.joint_state.position = {0.0};
  request.joint_state.velocity = {std::nan("")};  // not examined
  EXPECT_TRUE(finite_request(request));
}

TEST(FiniteChecks, PoseValuesArePositionThenQuaternionAsFloats)
{
  geometry_msgs::msg::Pose pose;
  pose.position.x = 1;
  pose.position.y = 2;
  pose.position.z = 3;
  pose.orientation.x = 0.5;
  // Seven numbers in a fixed order: x, y, z, then quaternion x, y, z, w. The final 1.0 is the
  // message's default orientation.w.
  const auto values = tobrin_qp_controller::pose_values(pose);
  EXPECT_EQ(values.dump(), "[1.0,2.0,3.0,0.5,0.0,0.0,1.0]");
  // Whole values such as 1 must stay JSON floats, written 1.0 and not 1.
  for (const auto & v : values) { EXPECT_TRUE(v.is_number_float()); }
}

}  // namespace
