// Buffer core: interpolation, chains through the common ancestor, static
// and dynamic links, the latest common time, refusals and error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tf2/buffer_core.h"
#include "tf2/convert.h"
#include "tf2/exceptions.h"

namespace
{

constexpr double kPi = 3.14159265358979323846;

// Rotation about z alone, angle in radians.
tf2::Quaternion yaw(double angle)
{
  tf2::Quaternion q;
  q.setRPY(0.0, 0.0, angle);
  return q;
}

// Builds a link as a sender would, with t in seconds and p and q as the child's pose in the
// parent. q is copied as given, so tests can send quaternions that are negated or not of unit
// length.
geometry_msgs::msg::TransformStamped link(
  const std::string & parent, const std::string & child, double t, const tf2::Vector3 & p,
  const tf2::Quaternion & q = tf2::Quaternion::getIdentity())
{
  geometry_msgs::msg::TransformStamped m;
  m.header.stamp = tf2::timeToMsg(tf2::timeFromSec(t));
  m.header.frame_id = parent;
  m.child_frame_id = child;
  m.transform.translation.x = p.x();
  m.transform.translation.y = p.y();
  m.transform.translation.z = p.z();
  m.transform.rotation.x = q.x();
  m.transform.rotation.y = q.y();
  m.transform.rotation.z = q.z();
  m.transform.rotation.w = q.w();
  return m;
}

tf2::Transform toTransform(const geometry_msgs::msg::TransformStamped & m)
{
  const auto & r = m.transform.rotation;
  const auto & t = m.transform.translation;
  return tf2::Transform(tf2::Quaternion(r.x, r.y, r.z, r.w), tf2::Vector3(t.x, t.y, t.z));
}

double stampSec(const geometry_msgs::msg::TransformStamped & m)
{
  return tf2::timeToSec(tf2::timeFromMsg(m.header.stamp));
}

// Same rigid motion: the two transforms move test points alike.
void expectSameTransform(const tf2::Transform & a, const tf2::Transform & b, double tol = 1e-9)
{
  // The origin and the three unit points already fix a rigid motion; the last point adds a larger
  // lever arm. Comparing moved points lets q and -q pass as the same rotation, which comparing
  // components would not.
  for (const tf2::Vector3 & p :
       {tf2::Vector3(0, 0, 0), tf2::Vector3(1, 0, 0), tf2::Vector3(0, 1, 0), tf2::Vector3(0, 0, 1),
        tf2::Vector3(0.3, -2.0, 5.0)}) {
    const tf2::Vector3 pa = a * p;
    const tf2::Vector3 pb = b * p;
    EXPECT_NEAR(pa.x(), pb.x(), tol);
    EXPECT_NEAR(pa.y(), pb.y(), tol);
    EXPECT_NEAR(pa.z(), pb.z(), tol);
  }
}

// GoogleTest builds a new fixture for each test, so the buffer and both logs start out empty every
// time.
class BufferCoreTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Collects the buffer's log texts by severity, so that tests can check the wording of a
    // refusal.
    buffer.setLogSink([this](bool is_error, const std::string & text) {
      (is_error ? errors : warnings).push_back(text);
    });
  }

  void add(const geometry_msgs::msg::TransformStamped & m, bool is_static = false)
  {
    // A failed ASSERT here returns from add only; the calling test goes on, and the child's name
    // in the output tells which link was refused.
    ASSERT_TRUE(buffer.setTransform(m, "test", is_static)) << m.child_frame_id;
  }

  // Uses the default storage time, which KeepsTenSecondsAndRefusesOlderOrRepeatedData expects to
  // be ten seconds.
  tf2::BufferCore buffer;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

TEST_F(BufferCoreTest, InterpolatesTranslationLinearlyAndRotationAlongTheShorterArc)
{
  add(link("a", "b", 10.0, {1, 0, 0}, yaw(0.0)));
  add(link("a", "b", 12.0, {3, -2, 4}, yaw(kPi / 2)));
  struct Case
  {
    double t;
    double x, y, z, yaw_angle;
  };
  // The blend ratio is (t - 10) / 2. At 11.75 it is 0.875, so x = 1 + 0.875 * 2 = 2.75, y = -1.75,
  // z = 3.5 and the yaw is 0.875 * pi/2 = 7 pi/16. The first two cases fall on stored stamps and
  // must return the samples themselves.
  for (const Case & c : std::vector<Case>{
         {10.0, 1, 0, 0, 0.0},
         {12.0, 3, -2, 4, kPi / 2},
         {11.0, 2, -1, 2, kPi / 4},
         {10.5, 1.5, -0.5, 1, kPi / 8},
         {11.75, 2.75, -1.75, 3.5, 7 * kPi / 16}}) {
    SCOPED_TRACE(c.t);
    const auto m = buffer.lookupTransform("a", "b", tf2::timeFromSec(c.t));
    EXPECT_EQ(m.header.frame_id, "a");
    EXPECT_EQ(m.child_frame_id, "b");
    EXPECT_NEAR(stampSec(m), c.t, 1e-9);
    expectSameTransform(toTransform(m), tf2::Transform(yaw(c.yaw_angle), {c.x, c.y, c.z}));
  }
  // 350 and 10 degrees: the blend passes through 0, not through 180.
  add(link("a", "c", 1.0, {0, 0, 0}, yaw(-10.0 * kPi / 180)));
  tf2::Quaternion q10 = yaw(10.0 * kPi / 180);
  // Negating q10 keeps the rotation but makes its dot product with the first sample negative, so a
  // blend that ignored the sign would go the long way round. Halfway between -10 and +10 degrees
  // is the identity.
  add(link("a", "c", 2.0, {0, 0, 0}, -q10));
  expectSameTransform(
    toTransform(buffer.lookupTransform("a", "c", tf2::timeFromSec(1.5))),
    tf2::Transform::getIdentity());
}

TEST_F(BufferCoreTest, ChainsComposeThroughTheCommonAncestor)
{
  // world -> base -> arm -> hand, world -> camera, camera -> marker
  const auto world_base = link("world", "base", 1.0, {1, 2, 0}, yaw(kPi / 2));
  const auto base_arm = link("base", "arm", 1.0, {0.5, 0, 0.3}, yaw(-kPi / 6));
  tf2::Quaternion tilt;
  tilt.setRPY(0.3, -0.2, 0.1);
  const auto arm_hand = link("arm", "hand", 1.0, {0, 0.2, 0}, tilt);
  const auto world_camera = link("world", "camera", 1.0, {-1, 0, 2}, yaw(kPi));
  const auto camera_marker = link("camera", "marker", 1.0, {0, 0, 1}, yaw(0.7));
  for (const auto & m : {world_base, base_arm, arm_hand, world_camera, camera_marker}) { add(m); }

  // Each of these takes points of the second frame into the first, so a chain multiplies from the
  // target down to the source, and an inverse stands for climbing from the target instead.
  const tf2::Transform w_b = toTransform(world_base), b_a = toTransform(base_arm),
                       a_h = toTransform(arm_hand), w_c = toTransform(world_camera),
                       c_m = toTransform(camera_marker);
  struct Case
  {
    std::string target, source;
    tf2::Transform expected;
  };
  // The expected values are composed here from the sent links, independently of the buffer's own
  // walk. For marker and hand the walks meet at world: the camera side is inverted, and the base
  // side is multiplied on.
  const std::vector<Case> cases{
    {"world", "hand", w_b * b_a * a_h},              // target is the root
    {"hand", "world", (w_b * b_a * a_h).inverse()},  // source is the root
    {"base", "hand", b_a * a_h},                     // target above the source
    {"hand", "base", (b_a * a_h).inverse()},
    {"marker", "hand", (w_c * c_m).inverse() * w_b * b_a * a_h},  // across branches
    {"arm", "camera", (w_b * b_a).inverse() * w_c},
    {"hand", "hand", tf2::Transform::getIdentity()},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.target + " <- " + c.source);
    const auto m = buffer.lookupTransform(c.target, c.source, tf2::timeFromSec(1.0));
    EXPECT_EQ(m.header.frame_id, c.target);
    EXPECT_EQ(m.child_frame_id, c.source);
    expectSameTransform(toTransform(m), c.expected);
    // canTransform must agree with lookupTransform for every pair.
    EXPECT_TRUE(buffer.canTransform(c.target, c.source, tf2::timeFromSec(1.0)));
  }
  // The fixed-frame form: hand at 1.0 through world into marker at 1.0.
  expectSameTransform(
    toTransform(buffer.lookupTransform(
      "marker", tf2::timeFromSec(1.0), "hand", tf2::timeFromSec(1.0), "world")),
    (w_c * c_m).inverse() * w_b * b_a * a_h);
}

// map -> odom is the only dynamic link, so it alone limits which times can be answered; the static
// links on either side fit any time.
TEST_F(BufferCoreTest, StaticLinksHoldAtEveryTimeBesideDynamicOnes)
{
  add(link("world", "map", 0.0, {10, 0, 0}), true);
  add(link("map", "odom", 100.0, {0, 0, 0}));
  add(link("map", "odom", 101.0, {2, 0, 0}));
  add(link("odom", "lidar", 5.0, {0, 0, 1}), true);

  struct Case
  {
    std::string target, source;
    double t;
    double x, z, stamp;
  };
  // At 100.5 odom is a quarter of the way from 0 to 2 at 101 only if the samples were further
  // apart; here it is halfway, so x = 10 + 1 = 11. At time zero the sample at 101 is used instead,
  // giving x = 10 + 2 = 12 and stamp 101. Seen from lidar, the z offset of 1 turns into -1.
  for (const Case & c : std::vector<Case>{
         {"world", "map", 5000.0, 10, 0, 5000.0},  // static alone: any time
         {"world", "map", 0.0, 10, 0, 0.0},        // TimePointZero, all static: stamp 0
         {"world", "lidar", 100.5, 11, 1, 100.5},
         {"world", "lidar", 0.0, 12, 1, 101.0},  // latest common time: the dynamic link's
         {"lidar", "odom", 0.0, 0, -1, 0.0},     // the static link alone
         {"map", "lidar", 101.0, 2, 1, 101.0}}) {
    SCOPED_TRACE(c.target + " <- " + c.source + " @ " + std::to_string(c.t));
    const auto m = buffer.lookupTransform(c.target, c.source, tf2::timeFromSec(c.t));
    EXPECT_NEAR(m.transform.translation.x, c.x, 1e-9);
    EXPECT_NEAR(m.transform.translation.z, c.z, 1e-9);
    EXPECT_NEAR(stampSec(m), c.stamp, 1e-9);
  }
  // The last map -> odom sample is at 101, and static neighbours do not extend its range.
  EXPECT_THROW(
    buffer.lookupTransform("world", "lidar", tf2::timeFromSec(102.0)), tf2::ExtrapolationException);
}

// Newest stamps are 3 for root -> a, 2 for a -> b and 4 for root -> c. The smallest one on the
// path between the two frames is the answer: c to b crosses all three links, so min(4, 3, 2) = 2.
TEST_F(BufferCoreTest, LatestCommonTimeIsTheOldestNewestLinkBelowTheAncestor)
{
  add(link("root", "a", 1.0, {1, 0, 0}));
  add(link("root", "a", 3.0, {3, 0, 0}));
  add(link("a", "b", 1.0, {0, 1, 0}));
  add(link("a", "b", 2.0, {0, 2, 0}));
  add(link("root", "c", 1.0, {0, 0, 1}));
  add(link("root", "c", 4.0, {0, 0, 4}));
  // Its newest stamp is 1, so counting this link would pull every answer below down to 1.
  add(link("up", "root", 1.0, {0, 0, 0}));  // above the ancestor: never consulted
  struct Case
  {
    std::string target, source;
    double stamp;
  };
  // The last case looks a frame up against itself: the stamp is then the newest of its own link,
  // 3.
  for (const Case & c : std::vector<Case>{
         {"a", "b", 2.0},
         {"root", "a", 3.0},
         {"root", "b", 2.0},
         {"c", "b", 2.0},
         {"c", "a", 3.0},
         {"b", "c", 2.0},
         {"root", "c", 4.0},
         {"a", "a", 3.0}}) {
    SCOPED_TRACE(c.target + " <- " + c.source);
    EXPECT_NEAR(
      stampSec(buffer.lookupTransform(c.target, c.source, tf2::TimePointZero)), c.stamp, 1e-9);
  }
  // At 2.0 the root->a link is interpolated: x = 2.
  EXPECT_NEAR(
    buffer.lookupTransform("c", "b", tf2::TimePointZero).transform.translation.x, 2.0, 1e-9);
}

// The cache words the time part of the message, and the frames are appended to it with the source
// named first. Both the throwing and the reporting call must give the same full text.
TEST_F(BufferCoreTest, ExtrapolationIntoPastAndFutureNamesTimesAndFrames)
{
  add(link("odom", "base", 10.0, {0, 0, 0}));
  add(link("odom", "base", 11.0, {1, 0, 0}));
  // A single sample at 20, apart from the 10 to 11 range of odom -> base, brings out the "only
  // time" wording and leaves odom and laser without a time that both links can answer.
  add(link("base", "laser", 20.0, {0, 0, 0}));
  struct Case
  {
    std::string target, source;
    double t;
    std::string text;
  };
  // 11.5 lies after the newest odom -> base sample and 9.25 before the oldest, so the first two
  // cases reach the future and past wordings. The other three fail on the base -> laser link,
  // whichever side of the path it is on.
  for (const Case & c : std::vector<Case>{
         {"odom", "base", 11.5,
          "Lookup would require extrapolation into the future.  Requested time 11.500000 but the "
          "latest data is at time 11.000000, when looking up transform from frame [base] to "
          "frame [odom]"},
         {"odom", "base", 9.25,
          "Lookup would require extrapolation into the past.  Requested time 9.250000 but the "
          "earliest data is at time 10.000000, when looking up transform from frame [base] to "
          "frame [odom]"},
         {"base", "laser", 20.5,
          "Lookup would require extrapolation at time 20.500000, but only time 20.000000 is in "
          "the buffer, when looking up transform from frame [laser] to frame [base]"},
         {"laser", "odom", 10.5,  // the failing link is on the target's side
          "Lookup would require extrapolation at time 10.500000, but only time 20.000000 is in "
          "the buffer, when looking up transform from frame [odom] to frame [laser]"},
         // Latest common time 11 lies outside the single sample at 20.
         {"odom", "laser", 0.0,
          "Lookup would require extrapolation at time 11.000000, but only time 20.000000 is in "
          "the buffer, when looking up transform from frame [laser] to frame [odom]"}}) {
    SCOPED_TRACE(c.target + " <- " + c.source);
    try {
      buffer.lookupTransform(c.target, c.source, tf2::timeFromSec(c.t));
      // Reached only when the lookup returns; it records the failure without leaving the test, so
      // the canTransform check below still runs.
      ADD_FAILURE() << "no exception";
    } catch (const tf2::ExtrapolationException & e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    std::string error;
    // Here the text arrives through the pointer and nothing is thrown.
    EXPECT_FALSE(buffer.canTransform(c.target, c.source, tf2::timeFromSec(c.t), &error));
    EXPECT_EQ(error, c.text);
  }
}

TEST_F(BufferCoreTest, UnknownDisconnectedAndMalformedFramesThrowTheirKinds)
{
  add(link("map", "odom", 1.0, {0, 0, 0}));
  // A slash inside a name is allowed. These two frames form a second tree that shares no frame
  // with the first.
  add(link("robot2/map", "robot2/odom", 1.0, {0, 0, 0}));
  const auto t = tf2::timeFromSec(1.0);
  // Returns the text of whichever TransformException is thrown; the exact type is checked
  // separately by EXPECT_THROW.
  auto what = [&](const std::string & target, const std::string & source) {
    try {
      buffer.lookupTransform(target, source, t);
    } catch (const tf2::TransformException & e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_THROW(buffer.lookupTransform("map", "nowhere", t), tf2::LookupException);
  EXPECT_EQ(
    what("map", "nowhere"),
    "\"nowhere\" passed to lookupTransform argument source_frame does not exist. ");
  EXPECT_EQ(
    what("nowhere", "map"),
    "\"nowhere\" passed to lookupTransform argument target_frame does not exist. ");
  EXPECT_THROW(buffer.lookupTransform("odom", "robot2/odom", t), tf2::ConnectivityException);
  EXPECT_EQ(
    what("odom", "robot2/odom"),
    "Could not find a connection between 'odom' and 'robot2/odom' because they are not part of "
    "the same tree.Tf has two or more unconnected trees.");
  // At time zero a common time has to be found first, and the missing connection must surface
  // there as the same kind of exception.
  EXPECT_THROW(
    buffer.lookupTransform("odom", "robot2/odom", tf2::TimePointZero), tf2::ConnectivityException);
  EXPECT_THROW(buffer.lookupTransform("", "odom", t), tf2::InvalidArgumentException);
  EXPECT_EQ(
    what("", "odom"),
    "Invalid argument passed to lookupTransform argument target_frame "
    "in tf2 frame_ids cannot be empty");
  // A lookup refuses a leading slash, while setTransform strips it from incoming links, as
  // RefusesBadLinksWithoutStoringThem checks.
  EXPECT_THROW(buffer.lookupTransform("odom", "/map", t), tf2::InvalidArgumentException);
  EXPECT_EQ(
    what("odom", "/map"),
    "Invalid argument \"/map\" passed to lookupTransform argument "
    "source_frame in tf2 frame_ids cannot start with a '/' like: ");
  // Identity needs no known frame.
  EXPECT_NO_THROW(buffer.lookupTransform("nowhere", "nowhere", t));

  std::string error;
  // Both unknown frames are reported in one text, not just the first one found.
  EXPECT_FALSE(buffer.canTransform("x", "y", t, &error));
  EXPECT_EQ(
    error,
    "canTransform: target_frame x does not exist. "
    "canTransform: source_frame y does not exist.");
  EXPECT_FALSE(buffer.canTransform("odom", "robot2/odom", t));
  EXPECT_TRUE(buffer.canTransform("odom", "map", t));
}

TEST_F(BufferCoreTest, RefusesBadLinksWithoutStoringThem)
{
  const tf2::Quaternion nan_q(0, 0, 0, std::nan(""));
  struct Case
  {
    geometry_msgs::msg::TransformStamped m;
    std::string prefix;
  };
  // The entries break one rule each: parent equal to child, empty child, empty parent, NaN in the
  // translation, and quaternions of length 2 and 0.
  for (const Case & c : std::vector<Case>{
         {link("a", "a", 1.0, {0, 0, 0}),
          "TF_SELF_TRANSFORM: Ignoring transform from authority "
          "\"test\" with frame_id and child_frame_id  \"a\" because they are the same"},
         {link("a", "", 1.0, {0, 0, 0}),
          "TF_NO_CHILD_FRAME_ID: Ignoring transform from authority "
          "\"test\" because child_frame_id not set "},
         {link("", "b", 1.0, {0, 0, 0}),
          "TF_NO_FRAME_ID: Ignoring transform with child_frame_id "
          "\"b\"  from authority \"test\" because frame_id not set"},
         {link("a", "b", 1.0, {std::nan(""), 0, 0}),
          "TF_NAN_INPUT: Ignoring transform for "
          "child_frame_id \"b\" from authority \"test\" because of a nan value"},
         {link("a", "b", 1.0, {0, 0, 0}, tf2::Quaternion(0, 0, 0, 2)),
          "TF_DENORMALIZED_QUATERNION: "
          "Ignoring transform for child_frame_id \"b\" from authority \"test\" because of an "
          "invalid quaternion in the transform (0.000000 0.000000 0.000000 2.000000)"},
         {link("a", "b", 1.0, {0, 0, 0}, tf2::Quaternion(0, 0, 0, 0)),
          "TF_DENORMALIZED_QUATERNION"}}) {
    SCOPED_TRACE(c.prefix);
    // Emptied for each case, so that front() below is the text of this refusal and not of an
    // earlier one.
    errors.clear();
    EXPECT_FALSE(buffer.setTransform(c.m, "test"));
    ASSERT_FALSE(errors.empty());
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the prefix.
    EXPECT_EQ(errors.front().rfind(c.prefix, 0), 0u) << errors.front();
  }
  // Several refused links named b as the child, and none of them may have registered the frame.
  EXPECT_FALSE(buffer._frameExists("b"));
  // A nearly unit quaternion is accepted and stored normalised.
  add(link("a", "b", 1.0, {0, 0, 0}, tf2::Quaternion(0, 0, 0, 1.004)));
  // 1.004 is close enough to unit length to be accepted, unlike the 2 above, and reads back as 1.
  EXPECT_DOUBLE_EQ(
    buffer.lookupTransform("a", "b", tf2::timeFromSec(1.0)).transform.rotation.w, 1.0);
  // Leading slashes are stripped on input.
  add(link("/a", "/c", 1.0, {0, 0, 0}));
  // The child was sent as "/c" but is known as "c".
  EXPECT_TRUE(buffer._frameExists("c"));
}

TEST_F(BufferCoreTest, KeepsTenSecondsAndRefusesOlderOrRepeatedData)
{
  for (int i = 0; i <= 30; ++i) {
    // x is the number of seconds since 100, so the expected value at any time can be read off the
    // time itself.
    add(link("odom", "base", 100.0 + i, {static_cast<double>(i), 0, 0}));
  }
  // Newest 130: samples before 120 are gone.
  EXPECT_THROW(
    buffer.lookupTransform("odom", "base", tf2::timeFromSec(119.5)), tf2::ExtrapolationException);
  // Halfway between the samples at 120 and 121, hence 20.5. It also shows that 120 is still held:
  // being exactly ten seconds behind the newest, it is not pruned.
  EXPECT_NEAR(
    buffer.lookupTransform("odom", "base", tf2::timeFromSec(120.5)).transform.translation.x, 20.5,
    1e-9);
  // 119 is eleven seconds behind the newest sample, one more than the buffer keeps.
  EXPECT_FALSE(buffer.setTransform(link("odom", "base", 119.0, {0, 0, 0}), "late"));
  ASSERT_FALSE(warnings.empty());
  // Only the start of the warning is compared. This text prints the time as 119, while the one for
  // repeated data prints six decimals.
  EXPECT_EQ(
    warnings.back().rfind(
      "TF_OLD_DATA ignoring data from the past for frame base at "
      "time 119 according to authority late",
      0),
    0u)
    << warnings.back();
  // Older than the newest but inside the window: slotted in.
  EXPECT_TRUE(buffer.setTransform(link("odom", "base", 125.5, {100, 0, 0}), "test"));
  EXPECT_NEAR(
    buffer.lookupTransform("odom", "base", tf2::timeFromSec(125.5)).transform.translation.x, 100.0,
    1e-9);
  // 125 is already stored, so the new x of 7 is dropped and the lookup below still finds the first
  // value, 25.
  EXPECT_FALSE(buffer.setTransform(link("odom", "base", 125.0, {7, 0, 0}), "again"));
  EXPECT_EQ(
    warnings.back().rfind(
      "TF_REPEATED_DATA ignoring data with redundant timestamp for "
      "frame base (parent odom) at time 125.000000 according to authority again",
      0),
    0u)
    << warnings.back();
  EXPECT_NEAR(
    buffer.lookupTransform("odom", "base", tf2::timeFromSec(125.0)).transform.translation.x, 25.0,
    1e-9);

  // With one second of storage, inserting 12 drops the sample at 10. A single sample is left, so
  // 11 cannot be interpolated.
  tf2::BufferCore short_buffer(tf2::durationFromSec(1.0));
  short_buffer.setLogSink([](bool, const std::string &) {});
  EXPECT_TRUE(short_buffer.setTransform(link("o", "b", 10.0, {0, 0, 0}), "t"));
  EXPECT_TRUE(short_buffer.setTransform(link("o", "b", 12.0, {0, 0, 0}), "t"));
  EXPECT_THROW(
    short_buffer.lookupTransform("o", "b", tf2::timeFromSec(11.0)), tf2::ExtrapolationException);
  EXPECT_EQ(short_buffer.getCacheLength(), tf2::durationFromSec(1.0));
}

TEST_F(BufferCoreTest, ClearDropsDynamicDataButKeepsStaticLinks)
{
  add(link("world", "map", 0.0, {1, 0, 0}), true);
  add(link("map", "odom", 5.0, {0, 1, 0}));
  buffer.clear();
  // The static link was stored before the clear and must still answer afterwards.
  EXPECT_NEAR(
    buffer.lookupTransform("world", "map", tf2::TimePointZero).transform.translation.x, 1.0, 1e-12);
  // An emptied link connects nothing until new data arrives.
  EXPECT_THROW(
    buffer.lookupTransform("map", "odom", tf2::TimePointZero), tf2::ConnectivityException);
  // The emptied link fails differently depending on the time asked: time zero finds no connection,
  // while a definite time gives an extrapolation error.
  EXPECT_THROW(
    buffer.lookupTransform("map", "odom", tf2::timeFromSec(5.0)), tf2::ExtrapolationException);
  // Older data is accepted again after a clear (a clock that went back).
  add(link("map", "odom", 1.0, {0, 2, 0}));
  // Had the sample at 5 survived the clear, it would be the newest one and y would be 1.
  EXPECT_NEAR(
    buffer.lookupTransform("map", "odom", tf2::TimePointZero).transform.translation.y, 2.0, 1e-12);
}

TEST_F(BufferCoreTest, ALinkChangesKindAndParentAsNewDataSays)
{
  add(link("a", "x", 1.0, {1, 0, 0}));
  add(link("a", "x", 2.0, {2, 0, 0}), true);  // now static: any time, latest value
  EXPECT_NEAR(
    buffer.lookupTransform("a", "x", tf2::timeFromSec(50.0)).transform.translation.x, 2.0, 1e-12);
  add(link("a", "x", 3.0, {3, 0, 0}));  // dynamic again, history starts anew
  // The new history holds only the sample at 3. Neither the static value nor the sample first sent
  // for 2 can answer any more.
  EXPECT_THROW(
    buffer.lookupTransform("a", "x", tf2::timeFromSec(2.0)), tf2::ExtrapolationException);

  // Re-parenting: y hangs under p1 up to t = 1 and under p2 from t = 2.
  add(link("root", "p1", 0.0, {10, 0, 0}), true);
  add(link("root", "p2", 0.0, {20, 0, 0}), true);
  add(link("p1", "y", 1.0, {1, 0, 0}));
  // The history of y now holds two samples with different parents. Both lookups fall on a stored
  // stamp and follow that sample's own parent, giving 10 + 1 = 11 and 20 + 1 = 21.
  add(link("p2", "y", 2.0, {1, 0, 0}));
  EXPECT_NEAR(
    buffer.lookupTransform("root", "y", tf2::timeFromSec(1.0)).transform.translation.x, 11.0,
    1e-12);
  EXPECT_NEAR(
    buffer.lookupTransform("root", "y", tf2::timeFromSec(2.0)).transform.translation.x, 21.0,
    1e-12);
  std::string parent;
  // The parent depends on the time asked, and at 2 it is that of the second sample.
  ASSERT_TRUE(buffer._getParent("y", tf2::timeFromSec(2.0), parent));
  EXPECT_EQ(parent, "p2");
}

TEST_F(BufferCoreTest, ALoopInTheTreeIsALookupError)
{
  add(link("a", "b", 1.0, {0, 0, 0}));
  // Closes the loop: a and b are now each other's parent, so a walk upwards from either never
  // reaches a root.
  add(link("b", "a", 1.0, {0, 0, 0}));
  // Kept apart from the loop, so that the walk from a cannot end early by meeting d or its parent.
  add(link("c", "d", 1.0, {0, 0, 0}));
  try {
    buffer.lookupTransform("d", "a", tf2::timeFromSec(1.0));
    ADD_FAILURE() << "no exception";
  } catch (const tf2::LookupException & e) {
    EXPECT_EQ(
      std::string(e.what()).rfind("The tf tree is invalid because it contains a loop.", 0), 0u);
  }
  // Finding the latest common time also walks up the tree, so it has to notice the loop as well.
  EXPECT_THROW(buffer.lookupTransform("d", "a", tf2::TimePointZero), tf2::LookupException);
}

TEST_F(BufferCoreTest, LookupsAndInsertsFromSeveralThreads)
{
  // Static, so the stamp of an answer depends on the base -> tool link alone.
  add(link("world", "base", 0.0, {0, 0, 0}), true);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The stamps run from 0.01 to 20 s, more than the ten seconds kept, so old samples are pruned
    // while the main thread is reading.
    for (int i = 1; i <= 2000; ++i) {
      buffer.setTransform(link("base", "tool", i * 0.01, {i * 0.01, 0, 0}), "writer");
    }
    // Set after the last insert; it ends the reading loop below.
    stop = true;
  });
  int ok = 0;
  while (!stop) {
    try {
      const auto m = buffer.lookupTransform("world", "tool", tf2::TimePointZero);
      // Every link carries x = its stamp, so the answer is consistent.
      EXPECT_NEAR(m.transform.translation.x, stampSec(m), 1e-6);
      ++ok;
    } catch (const tf2::LookupException &) {
      // the tool frame may not exist yet
    }
  }
  // After the join the last link, with x = 20 at stamp 20, is certain to be stored, so the checks
  // that follow have fixed answers.
  writer.join();
  EXPECT_NEAR(
    buffer.lookupTransform("world", "tool", tf2::TimePointZero).transform.translation.x, 20.0,
    1e-9);
  const auto names = buffer.getAllFrameNames();
  // world, base and tool, each counted once although tool was sent 2000 times.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_NE(
    buffer.allFramesAsString().find("Frame tool exists with parent base."), std::string::npos);
  // The broadcaster shown is the authority string that the thread passed to setTransform.
  EXPECT_NE(
    buffer.allFramesAsYAML().find("tool: \n  parent: 'base'\n  broadcaster: 'writer'"),
    std::string::npos);
  (void)ok;
}

}  // namespace

namespace
{
// The components a lookup returns: those of the rotation matrix's
// quaternion (tf2 hands its result through a tf2::Transform), so a sign the
// sender chose does not survive.
TEST_F(BufferCoreTest, LookedUpQuaternionsTakeTheSignOfTheRotationMatrix)
{
  // Sine and cosine of 45 degrees, the half angle of a quarter turn, so a yaw of 90 degrees has z
  // = w = s.
  const double s = std::sqrt(0.5);
  struct Case
  {
    const char * what;
    tf2::Quaternion sent;
    tf2::Quaternion forward;  // lookup(parent, child)
    tf2::Quaternion inverse;  // lookup(child, parent)
  };
  // The expected w is not negative: 270 degrees, sent as z = s and w = -s, comes back as z = -s
  // and w = s, which is the same turn written as -90 degrees. For the half turn w is 0, and x is
  // expected to be positive in both directions.
  const std::vector<Case> cases = {
    {"yaw +90 sent negated", {0, 0, -s, -s}, {0, 0, s, s}, {0, 0, -s, s}},
    {"yaw +90", {0, 0, s, s}, {0, 0, s, s}, {0, 0, -s, s}},
    {"yaw 270 (w < 0)", {0, 0, s, -s}, {0, 0, -s, s}, {0, 0, s, s}},
    {"roll 180 sent negated", {-1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}},
    {"identity sent negated", {0, 0, 0, -1}, {0, 0, 0, 1}, {0, 0, 0, 1}},
  };
  int n = 0;
  for (const auto & c : cases) {
    // A child of its own for each case keeps the links, all stamped 1.0, from being refused as
    // repeated.
    const std::string child = "child" + std::to_string(n++);
    add(link("parent", child, 1.0, tf2::Vector3(1, 2, 3), c.sent));
    for (const auto & [target, source, want] :
         {std::make_tuple(std::string("parent"), child, c.forward),
          std::make_tuple(child, std::string("parent"), c.inverse)}) {
      const auto r =
        buffer.lookupTransform(target, source, tf2::timeFromSec(1.0)).transform.rotation;
      // Compared by component, since expectSameTransform would accept either sign.
      EXPECT_NEAR(r.x, want.x(), 1e-12) << c.what << " " << target;
      EXPECT_NEAR(r.y, want.y(), 1e-12) << c.what << " " << target;
      EXPECT_NEAR(r.z, want.z(), 1e-12) << c.what << " " << target;
      EXPECT_NEAR(r.w, want.w(), 1e-12) << c.what << " " << target;
    }
  }
  // Through a fixed frame: the composed matrix decides as well.
  add(link("parent", "later", 2.0, tf2::Vector3(0, 0, 0), tf2::Quaternion(0, 0, -s, -s)));
  add(link("parent", "later", 3.0, tf2::Vector3(0, 0, 0), tf2::Quaternion(0, 0, -s, -s)));
  const auto r =
    buffer
      .lookupTransform("parent", tf2::timeFromSec(2.5), "child0", tf2::timeFromSec(1.0), "parent")
      .transform.rotation;
  // child0 was sent with z = w = -s, and both must come back positive.
  EXPECT_NEAR(r.z, s, 1e-12);
  EXPECT_NEAR(r.w, s, 1e-12);
}
}  // namespace
