// Pose conversions and interpolation of the VR arm teleoperation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <vr_headset_peer/vr_headset_peer.hpp>

#include "pose_conversion.hpp"

namespace armsteer
{
namespace
{

// Takes the quaternion with w last, while Eigen's four-number constructor wants w first. The tests
// below rely on the components reaching the message as given, so that zero, scaled and non-finite
// ones can be tried.
geometry_msgs::msg::Pose pose(
  double x, double y, double z, double qx, double qy, double qz, double qw)
{
  return vr_headset_peer::make_pose(x, y, z, qx, qy, qz, qw);
}

// Degenerate and scaled quaternions give a proper rotation, never a scaled one.
TEST(PoseConversion, PoseToSe3AlwaysYieldsARotation)
{
  struct Case
  {
    const char * name;
    double qx, qy, qz, qw;
    Eigen::Matrix3d expected;
  };
  const Eigen::Matrix3d quarter_z =
    Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // In the last row z and w are both 3 * sqrt(0.5), about 2.12, so the norm is 3. Dividing by it
  // leaves sqrt(0.5), the sine and cosine of half of 90 degrees. Put into the matrix formula
  // undivided, they would give 1 - 2 * 4.5 = -8 on the diagonal where a quarter turn has 0.
  const Case cases[] = {
    {"zero quaternion", 0, 0, 0, 0, Eigen::Matrix3d::Identity()},
    {"identity scaled by 2", 0, 0, 0, 2, Eigen::Matrix3d::Identity()},
    {"quarter turn scaled by 3", 0, 0, 3 * std::sqrt(0.5), 3 * std::sqrt(0.5), quarter_z},
  };
  for (const auto & c : cases) {
    const auto se3 = pose_to_se3(pose(1, 2, 3, c.qx, c.qy, c.qz, c.qw));
    EXPECT_TRUE(se3.rotation().isApprox(c.expected, 1e-12)) << c.name;
    // Compared exactly, so the position has to come through without rounding, whatever the
    // quaternion was.
    EXPECT_EQ(se3.translation(), Eigen::Vector3d(1, 2, 3)) << c.name;
  }
}

TEST(PoseConversion, CheckedConversionRefusesWhatIsNoPose)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // No pose below has 9 as a coordinate, so a write by a refused conversion would show.
  pinocchio::SE3 out(Eigen::Matrix3d::Identity(), Eigen::Vector3d(9, 9, 9));
  EXPECT_FALSE(checked_pose_to_se3(pose(nan, 0, 0, 0, 0, 0, 1), out));
  EXPECT_FALSE(checked_pose_to_se3(pose(0, 0, 0, 0, 0, 0, inf), out));
  // Finite, but too short to give a dependable direction when normalised.
  EXPECT_FALSE(checked_pose_to_se3(pose(0, 0, 0, 0, 0, 0, 1e-10), out));
  EXPECT_EQ(out.translation(), Eigen::Vector3d(9, 9, 9))
    << "a refused pose leaves the output alone";

  ASSERT_TRUE(checked_pose_to_se3(pose(0.5, 0, 0, 0, 0, 0, 1.005), out));
  EXPECT_TRUE(out.rotation().isApprox(Eigen::Matrix3d::Identity(), 1e-12))
    << "norm 1.005 is normalised";
  EXPECT_NEAR(out.rotation().determinant(), 1.0, 1e-12);
}

TEST(PoseConversion, Se3RoundTripsThroughThePoseMessage)
{
  // A skew axis makes all four quaternion components non-zero and different, so swapping two of
  // them or losing a sign would change the result.
  const Eigen::Matrix3d r =
    (Eigen::AngleAxisd(2.5, Eigen::Vector3d(1, -2, 0.5).normalized())).toRotationMatrix();
  const pinocchio::SE3 a(r, Eigen::Vector3d(0.1, -0.2, 0.3));
  const auto back = pose_to_se3(se3_to_pose(a));
  EXPECT_TRUE(back.rotation().isApprox(r, 1e-12));
  EXPECT_TRUE(back.translation().isApprox(a.translation(), 1e-15));
}

// Interpolation clamps its fraction and takes the short way for q and -q.
TEST(PoseConversion, InterpolationClampsAndTakesTheShortWay)
{
  const pinocchio::SE3 a(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 0));
  const Eigen::Matrix3d rz = Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const pinocchio::SE3 b(rz, Eigen::Vector3d(1, 2, 3));
  // Unclamped, a fraction of -1 would run on to translation (-1, -2, -3), and 2 to (2, 4, 6).
  EXPECT_TRUE(se3_interpolate(a, b, -1.0).isApprox(a));
  EXPECT_TRUE(se3_interpolate(a, b, 2.0).isApprox(b));
  const auto mid = se3_interpolate(a, b, 0.5);
  EXPECT_TRUE(mid.translation().isApprox(Eigen::Vector3d(0.5, 1.0, 1.5)));
  EXPECT_TRUE(mid.rotation().isApprox(
    Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix(), 1e-12));

  // Same rotation on both ends, quaternions of opposite sign: no detour.
  const Eigen::Matrix3d r = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitX()).toRotationMatrix();
  EXPECT_TRUE(rotation_slerp(r, r, 0.5).isApprox(r, 1e-12));
  // Matrix entries are built from products of two components, so negating all four gives the same
  // rotation.
  const Eigen::Matrix3d flipped =
    Eigen::Matrix3d(Eigen::Quaterniond(-Eigen::Quaterniond(r).coeffs()));
  EXPECT_TRUE(rotation_slerp(r, flipped, 0.5).isApprox(r, 1e-12));
}

}  // namespace
}  // namespace armsteer
