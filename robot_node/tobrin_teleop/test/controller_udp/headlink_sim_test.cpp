// headlink against the simulated headset, both as processes: discovery, the
// session, the scripted operator's hands, body and buttons reach the ROS
// topics, and the feedback reaches the headset.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "headlink_test_peer.hpp"

namespace headlink_test
{
namespace
{

using tobrin_test::ChildProcess;

// Runs the session in the order it depends on: headlink is up and matched before the simulator
// starts, the connection is confirmed before hands, body and buttons are checked, and the
// simulator is stopped before headlink. Steps that later ones build on use ASSERT, which leaves
// the test at once; the others use EXPECT and let it go on.
TEST(HeadlinkWithSimulatedHeadset, OperatorSessionEndToEnd)
{
  // The inner block closes before rclcpp::shutdown, so the simulator, headlink and the peer node
  // are destroyed, in that order, while the ROS context is still valid.
  rclcpp::init(0, nullptr);
  {
    const int net = 81;
    RosPeer peer;
    // The source number 1 set here is the one the peer later publishes as active with
    // set_active_source(1); the two have to agree.
    ChildProcess headlink(headlink_command(net, {"teleop_mux_source:=1"}), true);
    ASSERT_TRUE(headlink.wait_for_output("EEF feedback topics", 10000ms)) << headlink.output();
    ASSERT_TRUE(peer.wait_for_headlink());
    peer.set_active_source(1);
    peer.publish_tracking_transform(0.1, 0.0, 0.0);

    ChildProcess sim(
      {HEADSET_SIM_PATH, "--robot", robot_address(net), "--address", headset_address(net),
       "--print-feedback"},
      true);
    ASSERT_TRUE(sim.wait_for_output("tcp connected", 5000ms)) << sim.output();
    ASSERT_TRUE(headlink.wait_for_output("[TCP] Connect command received: headset_sim", 5000ms));
    ASSERT_TRUE(eventually(
      [&] {
        auto m = peer.vr_connected.last();
        return m && m->data;
      },
      5000ms));
    EXPECT_TRUE(sim.wait_for_output("heartbeat reply 23 bytes", 5000ms));
    // The address is spelled out and must follow net: headset_address(81) is 127.0.81.2.
    ASSERT_TRUE(
      headlink.wait_for_output("127.0.81.2  HeskHeadset  SimHeadset  sim-1  connected", 5000ms))
      << headlink.output();

    // The default script presses both grips after 1 s and X and B after 3 s.
    ASSERT_TRUE(eventually([&] { return peer.pose_left.size() > 0; }, 5000ms));
    EXPECT_TRUE(eventually(
      [&] {
        auto m = peer.enable_left.last();
        return m && m->data;
      },
      5000ms));
    ASSERT_TRUE(eventually([&] { return peer.vr_body.size() > 0; }, 5000ms));
    // Dereferencing is valid because the assertion above saw at least one message and nothing
    // clears the recorder.
    const auto body = *peer.vr_body.last();
    for (bool a : body.available) { EXPECT_TRUE(a); }
    ASSERT_TRUE(sim.wait_for_output("link APLYLINK", 5000ms));
    // The timeout is longer than the 3 s after which the script presses X.
    EXPECT_TRUE(eventually(
      [&] {
        auto x = peer.button_x.last();
        return x && x->data;
      },
      8000ms));

    // Each round looks for the feedback line for up to 20 ms, then publishes the pose again. The
    // pose topic is best effort and keeps nothing for late subscribers, so a single publish could
    // be missed.
    ASSERT_TRUE(eventually(
      [&] { return sim.wait_for_output("feedback left {\"px\":", 20ms); }, 5000ms,
      [&] { peer.publish_eef_left(0.4, 0.2, 1.0); }));

    // The headset goes away: the session ends and vr_connected follows.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(5000ms), 0);
    // Looks at the latest message only, since the true from the connected phase is still in the
    // recorder.
    EXPECT_TRUE(eventually(
      [&] {
        auto m = peer.vr_connected.last();
        return m && !m->data;
      },
      8000ms));
    headlink.signal(SIGINT);
    EXPECT_EQ(headlink.wait_exit(10000ms), 0) << headlink.output();
  }
  rclcpp::shutdown();
}

// A script given as JSON drives the hands: the first keyframe holds until
// the second, positions are interpolated in between.
TEST(HeadlinkWithSimulatedHeadset, ScriptFileDrivesTheHands)
{
  rclcpp::init(0, nullptr);
  {
    const int net = 82;
    // mkdtemp overwrites the six X characters with the chosen name, so this must be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/headset-script-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/script.json";
    {
      std::FILE * f = std::fopen(script.c_str(), "w");
      ASSERT_NE(f, nullptr);
      // Both keyframes hold the same position, so interpolation gives 0.42 for x at whatever
      // moment the first pose is read. The second lies at 60 s, past the 30 s run, so the grip of
      // the first stays in force.
      std::fputs(
        R"({"keyframes":[{"t":0,"left":{"px":0.42,"py":0.1,"pz":1.0,"grip":true}},)"
        R"({"t":60,"left":{"px":0.42,"py":0.1,"pz":1.0}}]})",
        f);
      // Closing flushes the buffered text, which has to be on disk before the simulator opens the
      // script.
      std::fclose(f);
    }
    RosPeer peer;
    // TCP is off on both sides here, matching --no-tcp below, so this test waits for no connect
    // message. A position scale of 1.0 lets the scripted x be compared directly.
    ChildProcess headlink(
      headlink_command(net, {"enable_tcp:=false", "zun_arm_hooks:=true", "position_scale:=1.0"}),
      true);
    ASSERT_TRUE(headlink.wait_for_output("EEF feedback topics", 10000ms)) << headlink.output();
    ASSERT_TRUE(peer.wait_for_headlink());
    ChildProcess sim(
      {HEADSET_SIM_PATH, "--robot", robot_address(net), "--address", headset_address(net),
       "--script", script, "--no-tcp", "--no-body", "--duration", "30"},
      true);
    ASSERT_TRUE(eventually([&] { return peer.pose_left.size() > 0; }, 8000ms)) << sim.output();
    EXPECT_DOUBLE_EQ(peer.pose_left.last()->pose.position.x, 0.42);
    EXPECT_TRUE(eventually(
      [&] {
        auto m = peer.enable_left.last();
        return m && m->data;
      },
      5000ms));
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(5000ms), 0);
    headlink.signal(SIGINT);
    EXPECT_EQ(headlink.wait_exit(10000ms), 0);
    // The file goes first because rmdir removes only an empty directory.
    std::remove(script.c_str());
    ::rmdir(dir);
  }
  rclcpp::shutdown();
}

// Neither run needs a ROS context or a headlink process: both end by themselves, with exit code 0
// for the help text and 1 for a script that cannot be read.
TEST(SimulatedHeadset, AnswersHelpAndRefusesABadScript)
{
  ChildProcess help({HEADSET_SIM_PATH, "--help"});
  EXPECT_EQ(help.wait_exit(5000ms), 0);
  EXPECT_NE(help.output().find("Usage: headset_sim"), std::string::npos);
  ChildProcess bad({HEADSET_SIM_PATH, "--script", "/nonexistent/script.yaml"}, true);
  EXPECT_EQ(bad.wait_exit(5000ms), 1);
  EXPECT_NE(bad.output().find("cannot read /nonexistent/script.yaml"), std::string::npos)
    << bad.output();
}

}  // namespace
}  // namespace headlink_test
