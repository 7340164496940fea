// doTransform of message types against Eigen, and the message conversions.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <vector>

#include "tf2_geometry_msgs/tf2_geometry_msgs.hpp"

namespace
{

// Builds the transform that carries "source" coordinates into "target". The nonzero stamp (42 s, 7
// ns) matters: a default message header holds zeros, so a test that reads 42 and 7 in an output
// knows they came from the transform. q is copied as given, so callers must pass a unit
// quaternion.
geometry_msgs::msg::TransformStamped makeTransform(
  const Eigen::Quaterniond & q, const Eigen::Vector3d & t)
{
  geometry_msgs::msg::TransformStamped m;
  m.header.frame_id = "target";
  m.header.stamp.sec = 42;
  m.header.stamp.nanosec = 7;
  m.child_frame_id = "source";
  m.transform.translation.x = t.x();
  m.transform.translation.y = t.y();
  m.transform.translation.z = t.z();
  m.transform.rotation.x = q.x();
  m.transform.rotation.y = q.y();
  m.transform.rotation.z = q.z();
  m.transform.rotation.w = q.w();
  return m;
}

// Four independent normal draws, scaled to unit length, give a uniformly distributed rotation.
// About half of the results have w < 0, so inputs cover both signs of a quaternion. C++ leaves the
// order of the four draws open, which changes single values but not the distribution.
Eigen::Quaterniond randomRotation(std::mt19937 & rng)
{
  std::normal_distribution<double> n(0.0, 1.0);
  return Eigen::Quaterniond(n(rng), n(rng), n(rng), n(rng)).normalized();
}

// Components lie in [-5, 5), so rotated and translated results stay below about 18 in length,
// where double rounding is far under the 1e-12 bound used by the tests.
Eigen::Vector3d randomVector(std::mt19937 & rng)
{
  std::uniform_real_distribution<double> u(-5.0, 5.0);
  return Eigen::Vector3d(u(rng), u(rng), u(rng));
}

// Eigen's constructor takes w first, unlike the message's x, y, z, w order. Comparing matrices
// instead of components makes q and -q count as the same rotation, which they are.
Eigen::Matrix3d rotationOf(const geometry_msgs::msg::Quaternion & q)
{
  return Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix();
}

class DoTransformTest : public ::testing::Test
{
protected:
  // The seed is fixed and googletest builds a new fixture for each test, so each test draws the
  // same numbers whatever runs before it.
  std::mt19937 rng{20240611};
};

TEST_F(DoTransformTest, PoseStampedIsRotatedAndTranslatedAndTakesTheTransformHeader)
{
  // The trace of a rotation matrix is 1 + 2 cos(angle), positive only below 120 degrees. Many
  // draws are needed to reach both sides of that limit and so the different cases of a
  // matrix-to-quaternion conversion.
  for (int i = 0; i < 200; ++i) {
    const Eigen::Quaterniond qt = randomRotation(rng), qp = randomRotation(rng);
    const Eigen::Vector3d t = randomVector(rng), p = randomVector(rng);
    geometry_msgs::msg::PoseStamped in;
    in.header.frame_id = "source";
    in.pose.position.x = p.x();
    in.pose.position.y = p.y();
    in.pose.position.z = p.z();
    in.pose.orientation.x = qp.x();
    in.pose.orientation.y = qp.y();
    in.pose.orientation.z = qp.z();
    in.pose.orientation.w = qp.w();
    geometry_msgs::msg::PoseStamped out;
    tf2::doTransform(in, out, makeTransform(qt, t));

    // Rotation comes first and translation second; qt * (p + t) would be a different point.
    const Eigen::Vector3d expected_p = qt * p + t;
    // The transform's rotation stands on the left because it acts on the already rotated pose.
    const Eigen::Matrix3d expected_r = qt.toRotationMatrix() * qp.toRotationMatrix();
    EXPECT_NEAR(
      (Eigen::Vector3d(out.pose.position.x, out.pose.position.y, out.pose.position.z) - expected_p)
        .norm(),
      0.0, 1e-12);
    EXPECT_NEAR((rotationOf(out.pose.orientation) - expected_r).norm(), 0.0, 1e-12);
    // The raw components are checked too, since the matrix comparison above cannot see the
    // quaternion's sign.
    const auto & q = out.pose.orientation;
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
    // The trace method gives w > 0 whenever the trace is positive.
    if (expected_r.trace() > 0.0) { EXPECT_GT(q.w, 0.0); }
    // The input says "source" and has a zero stamp, so these three values can come only from the
    // transform's header.
    EXPECT_EQ(out.header.frame_id, "target");
    EXPECT_EQ(out.header.stamp.sec, 42);
    EXPECT_EQ(out.header.stamp.nanosec, 7u);
  }
}

TEST_F(DoTransformTest, PointsMoveVectorsOnlyTurnAndInPlaceUseIsSafe)
{
  const Eigen::Quaterniond qt = randomRotation(rng);
  const Eigen::Vector3d t = randomVector(rng), p = randomVector(rng);
  const auto transform = makeTransform(qt, t);

  geometry_msgs::msg::PointStamped point;
  point.point.x = p.x();
  point.point.y = p.y();
  point.point.z = p.z();
  // Input and output are the same object. Writing x before y and z have been computed from the old
  // x would spoil the result.
  tf2::doTransform(point, point, transform);
  EXPECT_NEAR(
    (Eigen::Vector3d(point.point.x, point.point.y, point.point.z) - (qt * p + t)).norm(), 0.0,
    1e-12);
  EXPECT_EQ(point.header.frame_id, "target");

  geometry_msgs::msg::Vector3Stamped vector;
  vector.vector.x = p.x();
  vector.vector.y = p.y();
  vector.vector.z = p.z();
  // A vector has no position, so only the rotation applies. The same p is used as for the point,
  // and the two expected results differ by exactly t.
  tf2::doTransform(vector, vector, transform);
  EXPECT_NEAR(
    (Eigen::Vector3d(vector.vector.x, vector.vector.y, vector.vector.z) - qt * p).norm(), 0.0,
    1e-12);

  // The orientation is left at the message default, the identity (w = 1), so the result must be
  // the transform's own rotation.
  geometry_msgs::msg::PoseStamped pose;
  pose.pose.position.x = p.x();
  pose.pose.position.y = p.y();
  pose.pose.position.z = p.z();
  tf2::doTransform(pose, pose, transform);
  EXPECT_NEAR(
    (Eigen::Vector3d(pose.pose.position.x, pose.pose.position.y, pose.pose.position.z) -
     (qt * p + t))
      .norm(),
    0.0, 1e-12);
  EXPECT_NEAR((rotationOf(pose.pose.orientation) - qt.toRotationMatrix()).norm(), 0.0, 1e-12);
}

TEST_F(DoTransformTest, TransformStampedChainsAndKeepsItsChild)
{
  const Eigen::Quaterniond q1 = randomRotation(rng), q2 = randomRotation(rng);
  const Eigen::Vector3d t1 = randomVector(rng), t2 = randomVector(rng);
  // The frame names are changed so that each has one possible origin: "target" only from the
  // second transform's header, "leaf" only from the input, since the second transform's child is
  // "source".
  auto in = makeTransform(q1, t1);
  in.header.frame_id = "middle";
  in.child_frame_id = "leaf";
  geometry_msgs::msg::TransformStamped out;
  tf2::doTransform(in, out, makeTransform(q2, t2));
  EXPECT_EQ(out.header.frame_id, "target");
  EXPECT_EQ(out.child_frame_id, "leaf");
  const auto & tr = out.transform.translation;
  // Chaining leaf to middle to target sends the leaf's origin t1 through the second transform: q2
  // * t1 + t2.
  EXPECT_NEAR((Eigen::Vector3d(tr.x, tr.y, tr.z) - (q2 * t1 + t2)).norm(), 0.0, 1e-12);
  EXPECT_NEAR(
    (rotationOf(out.transform.rotation) - (q2 * q1).toRotationMatrix()).norm(), 0.0, 1e-12);
}

TEST_F(DoTransformTest, UnstampedTransformPolygonsAndWrenches)
{
  const Eigen::Quaterniond q1 = randomRotation(rng), q2 = randomRotation(rng);
  const Eigen::Vector3d t1 = randomVector(rng), t2 = randomVector(rng);
  const auto transform = makeTransform(q2, t2);

  geometry_msgs::msg::Transform out;
  // A bare Transform has no header or child, so only the geometry can be checked.
  tf2::doTransform(makeTransform(q1, t1).transform, out, transform);
  EXPECT_NEAR(
    (Eigen::Vector3d(out.translation.x, out.translation.y, out.translation.z) - (q2 * t1 + t2))
      .norm(),
    0.0, 1e-12);
  EXPECT_NEAR((rotationOf(out.rotation) - (q2 * q1).toRotationMatrix()).norm(), 0.0, 1e-12);

  geometry_msgs::msg::PolygonStamped poly;
  poly.header.frame_id = "source";
  for (const Eigen::Vector3d & p : {randomVector(rng), randomVector(rng), randomVector(rng)}) {
    geometry_msgs::msg::Point32 pt;
    // Point32 stores floats. Near 16 neighbouring floats are about 2e-6 apart, hence the looser
    // bound of 1e-5 below.
    pt.x = static_cast<float>(p.x());
    pt.y = static_cast<float>(p.y());
    pt.z = static_cast<float>(p.z());
    poly.polygon.points.push_back(pt);
  }
  geometry_msgs::msg::PolygonStamped moved;
  tf2::doTransform(poly, moved, transform);
  EXPECT_EQ(moved.header.frame_id, "target");
  EXPECT_EQ(moved.header.stamp.sec, 42);
  // ASSERT stops the test here on a wrong size; the loop below would otherwise index past the end.
  ASSERT_EQ(moved.polygon.points.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    const auto & a = poly.polygon.points[i];
    const auto & b = moved.polygon.points[i];
    // The expected value starts from the stored floats, not the random doubles, so rounding on
    // input does not count as an error.
    const Eigen::Vector3d want = q2 * Eigen::Vector3d(a.x, a.y, a.z) + t2;
    EXPECT_NEAR((Eigen::Vector3d(b.x, b.y, b.z) - want).norm(), 0.0, 1e-5) << i;
  }
  // In place: each point is read before it is written.
  tf2::doTransform(poly.polygon, poly.polygon, transform);
  // Exact equality is right here: the same floats go through the same arithmetic, so any
  // difference means a point was overwritten too early.
  EXPECT_EQ(poly.polygon, moved.polygon);

  // Force and torque turn with the rotation; the translation adds nothing.
  geometry_msgs::msg::WrenchStamped w;
  w.header.frame_id = "source";
  const Eigen::Vector3d f = randomVector(rng), tau = randomVector(rng);
  w.wrench.force.x = f.x();
  w.wrench.force.y = f.y();
  w.wrench.force.z = f.z();
  w.wrench.torque.x = tau.x();
  w.wrench.torque.y = tau.y();
  w.wrench.torque.z = tau.z();
  geometry_msgs::msg::WrenchStamped wo;
  tf2::doTransform(w, wo, transform);
  EXPECT_EQ(wo.header.frame_id, "target");
  const auto & fo = wo.wrench.force;
  const auto & to = wo.wrench.torque;
  EXPECT_NEAR((Eigen::Vector3d(fo.x, fo.y, fo.z) - q2 * f).norm(), 0.0, 1e-12);
  // Moving the reference point would add t2 x (q2 * f) to the torque; the expected value has no
  // such term.
  EXPECT_NEAR((Eigen::Vector3d(to.x, to.y, to.z) - q2 * tau).norm(), 0.0, 1e-12);
}

TEST(Tf2Conversions, ConvertPicksTheConversionEitherWay)
{
  geometry_msgs::msg::Quaternion qm;
  qm.x = 0.0;
  qm.y = 0.0;
  // z = w = sqrt(0.5) is a turn of 90 degrees about Z.
  qm.z = std::sqrt(0.5);
  qm.w = std::sqrt(0.5);
  tf2::Quaternion q;
  tf2::convert(qm, q);
  EXPECT_DOUBLE_EQ(q.z(), std::sqrt(0.5));
  geometry_msgs::msg::Quaternion qm2;
  tf2::convert(q, qm2);
  // The values are only copied between doubles, so the round trip must be exact.
  EXPECT_EQ(qm2, qm);

  // Three different coordinates reveal swapped components in the checks below.
  const tf2::Transform t(q, tf2::Vector3(1, 2, 3));
  geometry_msgs::msg::Pose pose;
  tf2::convert(t, pose);  // the toMsg(in, out) form
  EXPECT_DOUBLE_EQ(pose.position.y, 2.0);
  geometry_msgs::msg::Transform tm;
  tf2::convert(t, tm);  // the value-returning toMsg
  EXPECT_DOUBLE_EQ(tm.translation.z, 3.0);
  tf2::Transform back;
  tf2::convert(pose, back);
  EXPECT_NEAR((back.getOrigin() - t.getOrigin()).length(), 0.0, 1e-12);
  tf2::Vector3 p;
  tf2::convert(pose.position, p);
  EXPECT_DOUBLE_EQ(p.x(), 1.0);
  geometry_msgs::msg::Pose same;
  // With the same type on both sides convert comes down to a copy.
  tf2::convert(pose, same);
  EXPECT_EQ(same, pose);
}

TEST(Tf2Conversions, EulerAnglesAndQuaternionAngle)
{
  const double a = 0.7;
  // yaw about Y, pitch about X, roll about Z.
  struct Case
  {
    double yaw, pitch, roll;
    tf2::Vector3 axis;
  };
  // Each case sets one angle only, so the result must be a turn of 0.7 about that single axis:
  // sin(0.35) = 0.343 on the axis and w = cos(0.35) = 0.939. Both sides have w > 0, so components
  // can be compared directly.
  for (const Case & c :
       std::vector<Case>{{a, 0, 0, {0, 1, 0}}, {0, a, 0, {1, 0, 0}}, {0, 0, a, {0, 0, 1}}}) {
    tf2::Quaternion q;
    q.setEuler(c.yaw, c.pitch, c.roll);
    const tf2::Quaternion want(c.axis, a);
    EXPECT_NEAR(q.x(), want.x(), 1e-12);
    EXPECT_NEAR(q.y(), want.y(), 1e-12);
    EXPECT_NEAR(q.z(), want.z(), 1e-12);
    EXPECT_NEAR(q.w(), want.w(), 1e-12);
  }
  // Combined: R = Ry(yaw) Rx(pitch) Rz(roll).
  tf2::Quaternion q;
  q.setEuler(0.3, -0.5, 1.1);
  // The rightmost factor acts first: roll, then pitch, then yaw.
  const tf2::Quaternion composed = tf2::Quaternion(tf2::Vector3(0, 1, 0), 0.3) *
                                   tf2::Quaternion(tf2::Vector3(1, 0, 0), -0.5) *
                                   tf2::Quaternion(tf2::Vector3(0, 0, 1), 1.1);
  // For unit quaternions a dot product of 1 means equal with the same sign; -1 would be the same
  // rotation with the sign flipped.
  EXPECT_NEAR(q.dot(composed), 1.0, 1e-12);

  // angle() is half the rotation between them, and sign-sensitive.
  const tf2::Quaternion id = tf2::Quaternion::getIdentity();
  const tf2::Quaternion turn(tf2::Vector3(0, 0, 1), 1.0);
  EXPECT_NEAR(id.angle(turn), 0.5, 1e-12);
  // The dot product is -1 and acos(-1) is pi, although both stand for the same rotation. The
  // shortest-path form below flips the sign first and gives 0.
  EXPECT_NEAR(tf2::angle(id, -id), 3.14159265358979323846, 1e-6);
  EXPECT_NEAR(tf2::angleShortestPath(id, -id), 0.0, 1e-6);
}

TEST(Tf2Conversions, MathTypesRoundTripThroughMessages)
{
  tf2::Quaternion q;
  q.setRPY(0.1, -0.4, 2.0);
  const tf2::Transform t(q, tf2::Vector3(1, 2, 3));
  tf2::Transform back;
  tf2::fromMsg(tf2::toMsg(t), back);
  EXPECT_NEAR((back.getOrigin() - t.getOrigin()).length(), 0.0, 1e-12);
  // This bound is looser because acos is steep near 1: an error of 1e-16 in the dot product
  // already gives an angle of about 1e-8.
  EXPECT_NEAR(back.getRotation().angleShortestPath(q), 0.0, 1e-7);
  double roll, pitch, yaw;
  // The pitch of -0.4 lies within a quarter turn of zero, so the angles read back are the ones put
  // in.
  back.getBasis().getRPY(roll, pitch, yaw);
  EXPECT_NEAR(roll, 0.1, 1e-12);
  EXPECT_NEAR(pitch, -0.4, 1e-12);
  EXPECT_NEAR(yaw, 2.0, 1e-12);
  geometry_msgs::msg::Pose pose;
  tf2::toMsg(t, pose);
  EXPECT_DOUBLE_EQ(pose.position.z, 3.0);
  const auto stamp = tf2::timeToMsg(tf2::timeFromSec(-1.25));
  // nanosec is unsigned, so negative times round down to the second below: -1.25 = -2 + 0.75.
  EXPECT_EQ(stamp.sec, -2);
  EXPECT_EQ(stamp.nanosec, 750000000u);
  EXPECT_DOUBLE_EQ(tf2::timeToSec(tf2::timeFromMsg(stamp)), -1.25);
  EXPECT_EQ(tf2::displayTimePoint(tf2::timeFromSec(12.5)), "12.500000");
}

}  // namespace
