// Hand datagrams to what may be published: clamped to the box, refused
// beyond the tracking volume, the all-zero rule, lenient typing, the thumb-stick keys and refused
// orientations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eef_feedback.hpp"
#include "hand_packet.hpp"
#include "json_fields.hpp"

namespace tobrin_teleop
{
namespace
{

using nlohmann::json;

HandSample decode(const std::string & text)
{
  return decode_hand_packet(json::parse(text));
}

struct PositionCase
{
  const char * packet;
  Point3 published;
};

// A hand that leaves the box is held on its boundary, on either side of
// every axis, up to the edge of the tracking volume; within the box a
// position passes unchanged, the bounds included.
TEST(HandPacket, PositionIsClampedToTheBoxUpToTheTrackingVolume)
{
  const std::vector<PositionCase> cases = {
    {R"({"px":0.5,"py":-0.4,"pz":1.0})", {0.5, -0.4, 1.0}},
    {R"({"px":-0.15,"py":-1.8,"pz":0.01})", {-0.15, -1.8, 0.01}},
    {R"({"px":1.8,"py":1.8,"pz":2.2})", {1.8, 1.8, 2.2}},
    {R"({"px":-1,"py":2.5,"pz":-0.3})", {-0.15, 1.8, 0.0}},
    {R"({"px":0.3,"py":0.2,"pz":3.0})", {0.3, 0.2, 2.2}},
    {R"({"px":0.3,"py":0.2,"pz":2.5,"grip":false})", {0.3, 0.2, 2.2}},
    {R"({"px":1.8001,"py":-1.81,"pz":1.0})", {1.8, -1.8, 1.0}},
    {R"({"px":10,"py":-10,"pz":-10})", {1.8, -1.8, 0.0}},
  };
  for (const auto & c : cases) {
    const HandSample s = decode(c.packet);
    EXPECT_FALSE(s.all_zero) << c.packet;
    EXPECT_EQ(s.refusal, nullptr) << c.packet;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(s.position[i], c.published[i]) << c.packet << " axis " << i;
    }
  }
}

// Beyond the tracking volume, or not finite, a position is no hand but a
// corrupt datagram: refused, so a huge value cannot lurch the target onto
// the boundary.  The grip is still read, so a release is not lost.
TEST(HandPacket, PositionBeyondTheTrackingVolumeIsRefusedButItsGripIsRead)
{
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<json> refused = {
    json::parse(R"({"px":1e9,"py":0.2,"pz":1.0,"grip":true})"),
    json::parse(R"({"px":0.3,"py":-10.01,"pz":1.0,"grip":true})"),
    json::parse(R"({"px":1e300,"py":-1e300,"pz":0.5,"grip":true})"),
    json{{"px", 0.3}, {"py", 0.2}, {"pz", inf}, {"grip", true}},
    json{{"px", std::nan("")}, {"py", 0.0}, {"pz", 0.0}, {"grip", true}},
  };
  for (json packet : refused) {
    EXPECT_NE(decode_hand_packet(packet).refusal, nullptr) << packet;
    EXPECT_TRUE(decode_hand_packet(packet).grip) << packet;
    packet["grip"] = false;
    const HandSample released = decode_hand_packet(packet);
    EXPECT_NE(released.refusal, nullptr) << packet;
    EXPECT_FALSE(released.grip) << packet;
  }
  EXPECT_STREQ(decode(R"({"px":1e9})").refusal, "position outside the tracking volume");
}

TEST(HandPacket, AllZeroRuleUsesRawValuesAtTheEpsilon)
{
  EXPECT_TRUE(decode(R"({"px":0,"py":0,"pz":0,"grip":true})").all_zero);
  EXPECT_TRUE(decode(R"({"px":1e-6,"py":0,"pz":0})").all_zero);
  EXPECT_FALSE(decode(R"({"px":1.1e-6,"py":0,"pz":0})").all_zero);
  EXPECT_TRUE(decode("[1,2,3]").all_zero);  // not an object: every field reads as its default
  EXPECT_TRUE(decode(R"({"px":"0.5","py":null,"pz":[1]})").all_zero);
}

TEST(HandPacket, FieldTypingAndRanges)
{
  struct Case
  {
    const char * packet;
    bool grip;
    float trigger;
  };
  const std::vector<Case> cases = {
    {R"({"px":0.3,"grip":1,"triggerValue":0.25})", true, 0.25F},
    {R"({"px":0.3,"grip":0.5})", true, 0.0F},
    {R"({"px":0.3,"grip":"true","triggerValue":"0.7"})", false, 0.0F},
    {R"({"px":0.3,"grip":false,"triggerValue":true})", false, 1.0F},
    {R"({"px":0.3,"triggerValue":7.5})", false, 1.0F},
    {R"({"px":0.3,"triggerValue":-2})", false, 0.0F},
  };
  for (const auto & c : cases) {
    const HandSample s = decode(c.packet);
    EXPECT_EQ(s.grip, c.grip) << c.packet;
    EXPECT_FLOAT_EQ(s.trigger, c.trigger) << c.packet;
  }
}

TEST(HandPacket, JoystickOnlyWhenAThumbStickKeyIsPresent)
{
  EXPECT_FALSE(decode(R"({"px":0.3})").has_joystick);
  const HandSample click = decode(R"({"px":0.3,"joystickClick":true})");
  EXPECT_TRUE(click.has_joystick);
  EXPECT_TRUE(click.joystick_click);
  EXPECT_FLOAT_EQ(click.joystick_x, 0.0F);
  const HandSample axes = decode(R"({"px":0.3,"joystickX":-0.5,"joystickY":4})");
  EXPECT_FLOAT_EQ(axes.joystick_x, -0.5F);
  EXPECT_FLOAT_EQ(axes.joystick_y, 1.0F);
  const HandSample low = decode(R"({"px":0.3,"joystickX":-4,"joystickY":-1e300})");
  EXPECT_FLOAT_EQ(low.joystick_x, -1.0F);
  EXPECT_FLOAT_EQ(low.joystick_y, -1.0F);
  const double inf = std::numeric_limits<double>::infinity();
  const HandSample odd = decode_hand_packet(json{{"px", 0.3}, {"joystickX", -inf}, {"joystickY", std::nan("")}});
  EXPECT_FLOAT_EQ(odd.joystick_x, 0.0F);
  EXPECT_FLOAT_EQ(odd.joystick_y, 0.0F);
}

TEST(HandPacket, OrientationMustBeAUnitQuaternion)
{
  EXPECT_DOUBLE_EQ(decode(R"({"px":0.3})").orientation[3], 1.0);  // no qw: identity
  const HandSample s = decode(R"({"px":0.3,"qx":0,"qy":0,"qz":0.7072,"qw":0.7072})");
  EXPECT_NEAR(std::hypot(s.orientation[2], s.orientation[3]), 1.0, 1e-12);
  for (const char * bad : {R"({"px":0.3,"qw":0})", R"({"px":0.3,"qx":1,"qw":1})"}) {
    EXPECT_STREQ(decode(bad).refusal, "orientation is not a unit quaternion") << bad;
  }
  // JSON text cannot carry these, but a decoder must not pass them on.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_STREQ(decode_hand_packet(json{{"px", inf}}).refusal, "position is not finite");
  EXPECT_NE(decode_hand_packet(json{{"px", 0.3}, {"qw", inf}}).refusal, nullptr);
  EXPECT_NE(decode_hand_packet(json{{"px", 0.3}, {"qw", std::nan("")}}).refusal, nullptr);
}

TEST(HandMapping, BodyRelativeWhenAReferenceKeypointExists)
{
  const KeypointMap human = {{"left_elbow", {0.2, 0.3, 1.0}}, {"torso", {0.0, 0.0, 1.2}}};
  const KeypointMap retargeted = {{"left_elbow", {0.25, 0.35, 1.1}}, {"torso", {0.0, 0.0, 1.3}}};
  EXPECT_EQ(hand_reference(true, human, retargeted), std::optional<std::string>("left_elbow"));
  EXPECT_EQ(hand_reference(false, human, retargeted), std::optional<std::string>("torso"));
  EXPECT_EQ(hand_reference(false, {}, {}), std::nullopt);

  const Point3 hand = {0.4, 0.5, 1.0};
  const auto ref = hand_reference(true, human, retargeted);
  const Point3 target = map_hand_position(hand, 2.0, ref, human, retargeted);
  EXPECT_NEAR(target[0], 0.25 + 2.0 * 0.2, 1e-12);
  EXPECT_NEAR(target[1], 0.35 + 2.0 * 0.2, 1e-12);
  EXPECT_NEAR(target[2], 1.1, 1e-12);
  // The feedback mapping is its exact inverse.
  const Point3 back = operator_space_position(target, 2.0, ref, human, retargeted);
  for (size_t i = 0; i < 3; ++i) { EXPECT_NEAR(back[i], hand[i], 1e-12); }
  const Point3 plain = map_hand_position(hand, 1.5, std::nullopt, {}, {});
  EXPECT_NEAR(plain[2], 1.5, 1e-12);
}

TEST(JsonFields, NumbersAndBooleans)
{
  const json j = json::parse(R"({"i":-3,"u":7,"f":0.5,"t":true,"s":"1","n":null,"a":[1]})");
  EXPECT_EQ(json_number(j, "i", 9.0), -3.0);
  EXPECT_EQ(json_number(j, "u", 9.0), 7.0);
  EXPECT_EQ(json_number(j, "t", 9.0), 1.0);
  for (const char * k : {"s", "n", "a", "missing"}) { EXPECT_EQ(json_number(j, k, 9.0), 9.0) << k; }
  EXPECT_EQ(json_number(json::array(), "i", 9.0), 9.0);
  EXPECT_TRUE(json_bool(j, "f"));
  EXPECT_FALSE(json_bool(j, "s"));
  EXPECT_FALSE(json_bool(j, "missing"));
}

}  // namespace
}  // namespace tobrin_teleop
