// waypace, railyard (arms-only layout) and ironhull on the simulated Zun
// controller: go-home is planned from ironhull's own profile, home pose and
// feedback, granted by railyard and streamed through railyard's output to
// the robot node, which drives the controller there; a cancel ends the
// motion on railyard.
#include <cmath>
#include <mutex>
#include <sstream>

#include "robot_node_harness.hpp"
#include "waypace_harness.hpp"

namespace waypace_test
{
namespace
{

using robot_node_harness::RobotNodeProcess;
using robot_node_harness::sim_config;

constexpr double kPi = 3.14159265358979323846;
// The call log prints six significant digits of degrees.
constexpr double kCommandToleranceRad = 1e-4;
// railyard's own convergence band for "succeeded"
constexpr double kArrivalBandRad = 0.02;

// The arm positions (rad) of the last position command the simulated
// controller logged for arm `object` (0 left, 1 right); empty if none.
std::vector<double> last_arm_command(const std::string & log, int object)
{
  std::size_t last = std::string::npos;
  std::size_t length = 0;
  for (const std::string kind : {"SetJointPosCmd", "SetJointPosPDCmd"}) {
    const std::string head = "QZ_L1_Runtime_" + kind + "(1," + std::to_string(object) + ",[";
    const std::size_t at = log.rfind(head);
    if (at != std::string::npos && (last == std::string::npos || at > last)) {
      last = at;
      length = head.size();
    }
  }
  std::vector<double> q;
  if (last == std::string::npos) { return q; }
  const std::size_t begin = last + length;
  std::istringstream in(log.substr(begin, log.find(']', begin) - begin));
  std::string degrees;
  while (std::getline(in, degrees, ',')) { q.push_back(std::stod(degrees) * kPi / 180.0); }
  return q;
}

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

  // What ironhull reported on its planner grants (for failure messages) and
  // the newest arm positions it read back from the controller. The record is
  // shared with the callbacks, which may still run while the fixture goes.
  struct RobotRecord
  {
    std::mutex mutex;
    std::string rejections;
    std::vector<double> measured;
  };

  void record_robot()
  {
    const std::shared_ptr<RobotRecord> record = record_;
    feedback_sub_ = n_.node().create_subscription<tobrin_msgs::msg::Jointfeedback>(
      "info/joint_feedback", rclcpp::QoS(rclcpp::KeepLast(5)).best_effort(),
      [record](const tobrin_msgs::msg::Jointfeedback & m) {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->measured.assign(m.arm_positions.begin(), m.arm_positions.end());
      });
    rejection_sub_ = n_.node().create_subscription<std_msgs::msg::String>(
      "info/planner_rejection", rclcpp::QoS(rclcpp::KeepLast(10)).reliable().transient_local(),
      [record](const std_msgs::msg::String & m) {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->rejections += m.data + "\n";
      });
  }
  std::string rejections()
  {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->rejections;
  }
  std::vector<double> measured()
  {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->measured;
  }

  // The completed status of `motion`, waited for while it runs.
  json completed_status(const json & motion, std::chrono::seconds wait)
  {
    return n_.status_where(
      [&](const json & s) { return s.value("completed", false) && s.at("motion_id") == motion; },
      wait);
  }

  // The controller's last commanded arm positions equal `target`, and the
  // positions it reports have arrived there.
  void expect_controller_at(const std::vector<double> & target)
  {
    ASSERT_TRUE(eventually(
      [&] {
        const std::vector<double> q = measured();
        if (q.size() != target.size()) { return false; }
        for (std::size_t j = 0; j < q.size(); ++j) {
          if (!(std::abs(q[j] - target[j]) <= kArrivalBandRad)) { return false; }
        }
        return true;
      },
      10s))
      << json(measured()).dump();
    const std::string log = robot_->call_log();
    const std::vector<double> left = last_arm_command(log, 0);
    const std::vector<double> right = last_arm_command(log, 1);
    ASSERT_EQ(left.size(), 7u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    ASSERT_EQ(right.size(), 7u);
    for (std::size_t j = 0; j < 7; ++j) {
      EXPECT_NEAR(left[j], target[j], kCommandToleranceRad) << "left " << j;
      EXPECT_NEAR(right[j], target[j + 7], kCommandToleranceRad) << "right " << j;
    }
  }

  Neighbour n_;
  std::shared_ptr<RobotRecord> record_ = std::make_shared<RobotRecord>();
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr rejection_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_sub_;
  std::unique_ptr<RobotNodeProcess> robot_;
  std::unique_ptr<ChildProcess> railyard_;
  std::unique_ptr<ChildProcess> waypace_;
};

// A go-home canceled mid-motion: railyard forwarded the batches, the cancel
// ends the motion and the controller stays where it stopped, short of home.
TEST_F(WaypaceRobotNodeTest, GoHomeCanceledMidMotionStopsTheController)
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

  // The controller stops short of home: no command moves it on after the
  // cancel (the last batches in flight may still land first).
  std::vector<double> stopped;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
    [&] {
      const std::vector<double> now = last_arm_command(robot_->call_log(), 0);
      if (now != stopped) {
        stopped = now;
        since = std::chrono::steady_clock::now();
      }
      return !stopped.empty() && std::chrono::steady_clock::now() - since >= 1s;
    },
    15s));
  double from_home = 0.0;
  for (std::size_t j = 0; j < 7; ++j) {
    from_home = std::max(from_home, std::abs(stopped[j] - home_pose()[j]));
  }
  EXPECT_GT(from_home, 0.1);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(last_arm_command(robot_->call_log(), 0), stopped);
}

// Go-home runs to "succeeded": ironhull admits the granted motion's batches
// and the simulated controller is commanded to ironhull's home pose. A MoveJ
// from there is driven to its target the same way.
TEST_F(WaypaceRobotNodeTest, GoHomeAndMoveJDriveTheControllerAndSucceed)
{
  record_robot();
  std::string refusal;
  const json running = n_.accepted_go_home(40s, &refusal);
  ASSERT_FALSE(running.is_null()) << refusal << "\n"
                                  << waypace_->output() << "\n"
                                  << railyard_->output();
  ASSERT_EQ(running.at("target"), json(home_pose()));
  // the motion's own time plus a wide margin for a loaded machine
  const auto wait = std::chrono::seconds(
    static_cast<int>(std::ceil(running.at("duration_sec").get<double>())) + 40);

  const json home = completed_status(running.at("motion_id"), wait);
  ASSERT_FALSE(home.is_null()) << n_.last_status().dump() << "\n" << rejections();
  EXPECT_EQ(home.at("state"), "succeeded") << home.dump() << "\n" << rejections();
  EXPECT_EQ(home.at("message"), "feedback reached and stable");
  EXPECT_TRUE(home.at("feedback_reached").get<bool>());
  expect_controller_at(home_pose());

  // MoveJ from the home pose to a nearby target.
  std::vector<double> target = home_pose();
  target[1] -= 0.2;
  target[10] += 0.1;
  json granted;
  ASSERT_TRUE(eventually(
    [&] {
      n_.clear_records();
      if (n_.movej(target) != true) {
        std::this_thread::sleep_for(200ms);
        return false;
      }
      granted = n_.status_where([](const json & s) { return s.value("state", "") == "running"; });
      return !granted.is_null();
    },
    20s))
    << n_.last_status().dump();
  EXPECT_EQ(granted.at("target"), json(target));
  const json moved = completed_status(granted.at("motion_id"), 40s);
  ASSERT_FALSE(moved.is_null()) << n_.last_status().dump() << "\n" << rejections();
  EXPECT_EQ(moved.at("state"), "succeeded") << moved.dump() << "\n" << rejections();
  expect_controller_at(target);
}

}  // namespace
}  // namespace waypace_test
