// Hand datagrams to what may be published: refused outside the bounds, the
// all-zero rule, lenient typing, the thumb-stick keys and refused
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

// Within the bounds a position passes unchanged, the bounds included; a
// position outside them on any axis, or on both sides, is a corrupt
// datagram and refused whole.
TEST(HandPacket, PositionOutsideTheBoundsIsRefused)
{
  const std::vector<Point3> inside = {
    {0.5, -0.4, 1.0},
    {HandBounds::kMinX, HandBounds::kMinY, HandBounds::kMinZ + 0.01},
    {HandBounds::kMaxX, HandBounds::kMaxY, HandBounds::kMaxZ},
  };
  for (const auto & p : inside) {
    const json packet = {{"px", p[0]}, {"py", p[1]}, {"pz", p[2]}};
    const HandSample s = decode_hand_packet(packet);
    EXPECT_FALSE(s.all_zero) << packet;
    for (size_t i = 0; i < 3; ++i) { EXPECT_DOUBLE_EQ(s.position[i], p[i]) << packet; }
  }
  const std::vector<const char *> outside = {
    R"({"px":-0.1501,"py":0.2,"pz":1.0})", R"({"px":1.8001,"py":0.2,"pz":1.0})",
    R"({"px":0.3,"py":-1.81,"pz":1.0})",   R"({"px":0.3,"py":1.81,"pz":1.0})",
    R"({"px":0.3,"py":0.2,"pz":-0.01})",   R"({"px":0.3,"py":0.2,"pz":2.21})",
    R"({"px":1e9,"py":0.2,"pz":1.0})",     R"({"px":1e300,"py":-1e300,"pz":0.5})",
  };
  for (const char * text : outside) {
    EXPECT_THROW(decode(text), std::invalid_argument) << text;
  }
  EXPECT_TRUE(within_hand_bounds({0.3, 0.2, 1.0}));
  EXPECT_FALSE(within_hand_bounds({std::nan(""), 0.2, 1.0}));
  EXPECT_FALSE(within_hand_bounds({0.3, 0.2, std::numeric_limits<double>::infinity()}));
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
    EXPECT_THROW(decode(bad), std::invalid_argument) << bad;
  }
  // JSON text cannot carry these, but a decoder must not pass them on.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(decode_hand_packet(json{{"px", inf}}), std::invalid_argument);
  EXPECT_THROW(decode_hand_packet(json{{"px", 0.3}, {"qw", inf}}), std::invalid_argument);
  EXPECT_THROW(decode_hand_packet(json{{"px", 0.3}, {"qw", std::nan("")}}), std::invalid_argument);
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
