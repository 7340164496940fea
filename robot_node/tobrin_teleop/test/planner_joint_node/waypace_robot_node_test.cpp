// waypace, railyard (arms-only layout) and ironhull on the simulated Zun
// controller: go-home is planned from ironhull's own profile, home pose and
// feedback, granted by railyard and streamed through railyard's output to
// the robot node; a cancel ends the motion on railyard.
#include "robot_node_harness.hpp"
#include "waypace_harness.hpp"

namespace waypace_test
{
namespace
{

using robot_node_harness::RobotNodeProcess;
using robot_node_harness::sim_config;

template <typename ServiceT>
typename ServiceT::Response::SharedPtr call_robot(
  rclcpp::Node & node, const std::string & name, typename ServiceT::Request::SharedPtr request)
{
  auto client = node.create_client<ServiceT>(name);
  typename ServiceT::Response::SharedPtr reply;
  eventually(
    [&] {
      if (!client->wait_for_service(5s)) { return false; }
      auto f = client->async_send_request(request);
      if (f.wait_for(5s) != std::future_status::ready) {
        client->remove_pending_request(f);
        return false;
      }
      reply = f.get();
      return true;
    },
    30s);
  return reply;
}

class WaypaceRobotNodeTest : public WaypaceTest
{
protected:
  void SetUp() override
  {
    robot_ = std::make_unique<RobotNodeProcess>(sim_config("zun_dual_arm.conf"));
    robot_->start(
      "zun_robot_node.yaml", {"mode3_targets:=[1,1,1,1]", "arm_supported_control_modes:=[1,2,3]"});
    const auto ready =
      call_robot<Trigger>(n_.node(), "control/set_ready", std::make_shared<Trigger::Request>());
    ASSERT_TRUE(ready && ready->success) << robot_->child().output();
    auto mode = std::make_shared<tobrin_msgs::srv::Int::Request>();
    mode->data = 1;
    const auto moded = call_robot<tobrin_msgs::srv::Int>(n_.node(), "control/set_mode", mode);
    ASSERT_TRUE(moded && moded->success) << robot_->child().output();

    railyard_ = std::make_unique<ChildProcess>(railyard_arms_only_command(), true);
    ASSERT_TRUE(n_.select_source(1)) << railyard_->output();
    waypace_ = std::make_unique<ChildProcess>(
      waypace_command({std::string("robot_profile:=") + kProfileId}), true);
  }

  Neighbour n_;
  std::unique_ptr<RobotNodeProcess> robot_;
  std::unique_ptr<ChildProcess> railyard_;
  std::unique_ptr<ChildProcess> waypace_;
};

TEST_F(WaypaceRobotNodeTest, GoHomeIsGrantedAndStreamedToTheRobotNode)
{
  // (retried while railyard still confirms ironhull's profile)
  std::string refusal;
  const json running = n_.accepted_go_home(40s, &refusal);
  ASSERT_FALSE(running.is_null()) << refusal << "\n"
                                  << waypace_->output() << "\n"
                                  << railyard_->output();
  EXPECT_EQ(running.at("target"), json(home_pose())) << "ironhull's home pose";
  EXPECT_TRUE(running.contains("trajectory"));
  EXPECT_EQ(running.at("profile_id"), kProfileId);

  // railyard admits waypace's batches and forwards them to the robot node.
  const std::uint64_t motion = running.at("motion_id").get<std::uint64_t>();
  ASSERT_TRUE(eventually(
    [&] {
      std::size_t n = 0;
      for (const Envelope & b : n_.output_batches()) { n += b.input_sequence == motion; }
      return n >= 5;
    },
    10s));
  const auto out = n_.output_batches();
  EXPECT_EQ(out.back().source, 2);

  const auto cancel = n_.cancel();
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->success) << cancel->message;
  const json done = n_.status_where(
    [&](const json & s) { return s.value("completed", false) && s.at("motion_id") == motion; });
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done.at("state"), "canceled");
}

}  // namespace
}  // namespace waypace_test
