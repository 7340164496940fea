// Body retargeting in both modes, the height scale, and the feedback
// datagram and pose transform.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "body_packet.hpp"
#include "eef_feedback.hpp"

namespace tobrin_teleop
{
namespace
{

using nlohmann::json;

// Compares with an absolute tolerance of 1e-12 and names the failing axis.
void expect_point(const Point3 & got, const Point3 & want, const std::string & what)
{
  for (size_t i = 0; i < 3; ++i) { EXPECT_NEAR(got[i], want[i], 1e-12) << what << " axis " << i; }
}

TEST(BodyPacket, HeightScaleIsBoundedAndKeptWithoutAValidHeight)
{
  EXPECT_DOUBLE_EQ(next_height_scale(1.0, 1.0, 1.5), 1.5);
  // The plain ratio 1.5 / 2.5 would be 0.6, but 0.8 is expected, which shows the lower bound. The
  // case above expects its ratio 1.5 / 1.0 unchanged.
  EXPECT_DOUBLE_EQ(next_height_scale(1.0, 2.5, 1.5), 0.8);
  const auto height = [](const char * text) {
    return decode_body_packet(json::parse(text)).user_height;
  };
  // A height that is too small, a string or a boolean counts as absent; the packet itself is not
  // refused.
  EXPECT_EQ(height(R"({"user_height":0.4})"), std::nullopt);
  EXPECT_EQ(height(R"({"user_height":"1.7"})"), std::nullopt);
  EXPECT_EQ(height(R"({"user_height":true})"), std::nullopt);
  EXPECT_EQ(height(R"({"user_height":1.7})"), std::optional<double>(1.7));
  // Without a height the previous scale, 1.3, is carried over.
  EXPECT_DOUBLE_EQ(next_height_scale(1.3, std::nullopt, 1.5), 1.3);
}

TEST(BodyPacket, KeypointsAreReadOnlyFromObjects)
{
  const BodySample s = decode_body_packet(
    json::parse(R"({"left_elbow":3,"head":{"px":0.1,"py":true,"qw":0.5},"unknown":{"px":1}})"));
  // Just head remains: left_elbow is a number and unknown is not a tracked name.
  EXPECT_EQ(s.raw.size(), 1U);
  // A boolean coordinate reads as 1.0, unlike a boolean height, and the missing pz reads as 0.
  expect_point(s.raw.at("head"), {0.1, 1.0, 0.0}, "head");
  EXPECT_DOUBLE_EQ(s.orientation[3][3], 0.5);
  // A keypoint that was not read keeps the identity rotation, with w = 1.
  EXPECT_DOUBLE_EQ(s.orientation[0][3], 1.0);  // left_elbow is not an object
  EXPECT_TRUE(decode_body_packet(json::array()).raw.empty());
  // Built in memory because JSON text cannot express infinity.
  EXPECT_THROW(
    decode_body_packet(json{{"head", {{"px", std::numeric_limits<double>::infinity()}}}}),
    std::invalid_argument);
}

// A keypoint beyond the tracking volume would overflow the retargeting and
// the hand mapping: the packet is refused whole; at the bound it passes.
TEST(BodyPacket, KeypointOutsideTheTrackingVolumeIsRefused)
{
  const double edge = BodyConstants::kMaxKeypointCoordinate;
  // Both signs at the bound pass, so the limit is inclusive.
  EXPECT_NO_THROW(decode_body_packet(json{{"pelvis", {{"px", edge}, {"py", -edge}}}}));
  // The first packet holds finite values whose difference, 2e308, exceeds the range of a double.
  // The other two lie 0.01 beyond the bound, on different axes and with different signs.
  for (const json & packet :
       {json{{"pelvis", {{"px", 1e308}}}, {"torso", {{"px", -1e308}}}},
        json{{"torso", {{"py", -edge - 0.01}}}}, json{{"left_foot", {{"pz", edge + 0.01}}}}}) {
    EXPECT_THROW(decode_body_packet(packet), std::invalid_argument) << packet;
  }
  EXPECT_TRUE(keypoints_within_tracking_volume({{"pelvis", {0.0, 0.0, 0.9}}}));
  // NaN compares false with everything, so a check written as "greater than the bound" would let
  // it through.
  EXPECT_FALSE(keypoints_within_tracking_volume({{"pelvis", {0.0, std::nan(""), 0.9}}}));
}

TEST(BodyRetarget, UniformScalesAboutThePelvis)
{
  const KeypointMap human = {{"pelvis", {0, 1, 0}}, {"head", {0, 1.6, 0}}};
  const KeypointMap out = retarget_uniform(human, 1.5);
  // The offset from the pelvis is scaled: 1 + 1.5 * (1.6 - 1) = 1.9. Without a pelvis the origin
  // takes its place, giving 1.5 * 1.6 = 2.4.
  expect_point(out.at("head"), {0, 1.9, 0}, "head");
  expect_point(out.at("pelvis"), {0, 1, 0}, "pelvis");
  expect_point(retarget_uniform({{"head", {0, 1.6, 0}}}, 1.5).at("head"), {0, 2.4, 0}, "no pelvis");
}

TEST(BodyRetarget, PerSegmentChains)
{
  std::map<std::string, double> table;
  for (const char * k : kTrackedKeypoints) { table[k] = 1.0; }
  const KeypointMap human = {
    {"pelvis", {0, 1, 0}},
    {"torso", {0, 1.3, 0}},
    {"head", {0, 1.6, 0}},
    {"left_foot", {0.1, 0, 0}},
    {"left_hand", {0.4, 1.2, 0.3}}};
  // With every factor at 1 the result must equal the input exactly, with no tolerance.
  EXPECT_EQ(retarget_per_segment(human, table), human);

  table["torso"] = 2.0;
  const KeypointMap out = retarget_per_segment(human, table);
  // Torso: 1 + 2 * (1.3 - 1) = 1.6. The head keeps its own factor of 1 and its offset of 0.3 from
  // the torso, so it moves to 1.6 + 0.3 = 1.9.
  expect_point(out.at("torso"), {0, 1.6, 0}, "torso");
  expect_point(out.at("head"), {0, 1.9, 0}, "head hangs from the scaled torso");
  // Reset so that the next case shows the foot and hand factors alone.
  table["torso"] = 1.0;

  table["left_foot"] = 2.0;
  table["left_hand"] = 0.5;
  const KeypointMap loose = retarget_per_segment(human, table);
  // The foot gives 2 * 0.1 = 0.2 and the hand is halved on all three axes, although a pelvis and a
  // torso are present.
  expect_point(loose.at("left_foot"), {0.2, 0, 0}, "foot without knee about the origin");
  expect_point(loose.at("left_hand"), {0.2, 0.6, 0.15}, "hands always about the origin");

  table["pelvis"] = 2.0;
  const KeypointMap no_torso = retarget_per_segment(
    {{"pelvis", {0, 1, 0}}, {"head", {0, 1.6, 0}}, {"left_shoulder", {0.2, 1.4, 0}}}, table);
  // The pelvis itself moves to 2 * 1 = 2; the head adds its offset of 0.6 and the shoulder adds
  // 0.4.
  expect_point(no_torso.at("head"), {0, 2.6, 0}, "head hangs from the pelvis");
  expect_point(no_torso.at("left_shoulder"), {0.2, 2.4, 0}, "shoulder hangs from the pelvis");
  table["pelvis"] = 1.0;
  table["torso"] = 3.0;
  const KeypointMap no_pelvis =
    retarget_per_segment({{"torso", {0, 1, 0}}, {"head", {0, 1.5, 0}}}, table);
  // With no pelvis the torso is scaled from the origin, 3 * 1 = 3, and the head adds its unscaled
  // offset of 0.5.
  expect_point(no_pelvis.at("torso"), {0, 3, 0}, "torso about the origin");
  expect_point(no_pelvis.at("head"), {0, 3.5, 0}, "chain continues from the torso");
}

TEST(EefFeedback, DatagramTextInKeyOrder)
{
  // Comparing the whole text fixes the key order and the number format, such as 0.0 rather than 0.
  EXPECT_EQ(
    feedback_datagram({0.5, 0.2, 1.0}, {0, 0, 0, 1}, 0.0, 0.0, 0.0),
    R"({"px":0.5,"py":0.2,"pz":1.0,"qx":0.0,"qy":0.0,"qz":0.0,"qw":1.0,"vibration":0.0,)"
    R"("base_x":0.0,"base_y":0.0,"base_yaw":0.0})");
  const std::string with_nan =
    feedback_datagram({std::nan(""), 0, 0}, {0, 0, 0, 1}, 1.25, -2.0, 0.5);
  // NaN has no JSON form and is written as null, while the other fields keep their values.
  EXPECT_NE(with_nan.find(R"("px":null)"), std::string::npos);
  EXPECT_NE(with_nan.find(R"("base_x":1.25,"base_y":-2.0,"base_yaw":0.5})"), std::string::npos);
}

TEST(EefFeedback, PoseTransformAndScaleInverse)
{
  // 90 degrees about z, then a shift: (1, 0, 0) -> (0, 1, 0) + (0.5, 0, 1).
  const double h = std::sqrt(0.5);
  const PoseXyzQuat out =
    transform_pose({0.5, 0, 1}, {0, 0, h, h}, PoseXyzQuat{{1, 0, 0}, {0, 0, 0, 1}});
  expect_point(out.position, {0.5, 1, 1}, "position");
  // Absolute values, because a quaternion and its negative describe the same rotation.
  EXPECT_NEAR(std::fabs(out.orientation[2]), h, 1e-12);
  EXPECT_NEAR(std::fabs(out.orientation[3]), h, 1e-12);

  expect_point(
    operator_space_position({1.1, 0.0, 2.2}, 1.1, std::nullopt, {}, {}), {1.0, 0.0, 2.0},
    "position_scale 1.1");
  // Dividing by 1e-7 would put the first coordinate at 11,000,000, so the position is expected
  // back undivided. The case above does divide: 2.2 / 1.1 = 2.
  expect_point(
    operator_space_position({1.1, 0.0, 2.2}, 1e-7, std::nullopt, {}, {}), {1.1, 0.0, 2.2},
    "a vanishing scale sends the tracking position");
}

}  // namespace
}  // namespace tobrin_teleop
