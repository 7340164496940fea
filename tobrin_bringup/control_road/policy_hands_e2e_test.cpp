// A policy producer on the control road started by the launcher on the
// simulated dual-arm robot: streamed grants on "info/vla_action" and absolute
// hand targets through turnout's policy source. A hand the inputs do not
// offer stays where it is, whatever the grant covers, and a grant drives no
// hand it does not cover. Asserts on the robot's measured hands (joint_states
// through the robot profile's kinematics) and the simulated controller's SDK
// call log.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <qp_controller_peers/peers.hpp>
#include <qp_controller_peers/policy_producer.hpp>
#include <tobrin_qp_controller/final_command_fk.hpp>

#include "control_road_launch.hpp"
#include "road_observer.hpp"
#include "sdk_commands.hpp"
#include "teleop_driver.hpp"

namespace
{

using namespace std::chrono_literals;
using control_road::ControlRoadLaunch;
using control_road::RoadObserver;
using control_road::SdkCommands;
using qp_controller_peers::PolicyProducer;
using Pose = geometry_msgs::msg::Pose;

double distance(const Pose & a, const Pose & b)
{
  const double dx = a.position.x - b.position.x;
  const double dy = a.position.y - b.position.y;
  const double dz = a.position.z - b.position.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Pose moved(Pose p, double dx)
{
  p.position.x += dx;
  return p;
}

// Streams as a policy does: a new streamed grant every 150 ms (each lives
// 500 ms) and an input every 20 ms inside the current grant's range, with
// the hands and targets set by the test.
class PolicyStream
{
public:
  PolicyStream(
    std::shared_ptr<PolicyProducer> producer, PolicyProducer::Selections selections,
    nlohmann::json profile)
  : producer_(std::move(producer)), selections_(std::move(selections)), profile_(std::move(profile))
  {
    thread_ = std::thread([this] { run(); });
  }
  ~PolicyStream()
  {
    running_ = false;
    thread_.join();
  }
  PolicyStream(const PolicyStream &) = delete;
  PolicyStream & operator=(const PolicyStream &) = delete;

  // arms: what the grants cover; offered: the hands the inputs offer (bit 1
  // left, 2 right), the others left at the message default (all zeros).
  void set(std::uint32_t arms, std::uint32_t offered, const Pose & left, const Pose & right)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    arms_ = arms;
    offered_ = offered;
    left_ = left;
    right_ = right;
  }

private:
  void run()
  {
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    auto next_grant = std::chrono::steady_clock::now();
    while (running_) {
      std::uint32_t arms = 0, offered = 0;
      Pose left, right;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        arms = arms_;
        offered = offered_;
        left = left_;
        right = right_;
      }
      if (arms == 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      if (std::chrono::steady_clock::now() >= next_grant) {
        ++generation;
        sequence = 1 + 1048576 * (generation - 1);
        producer_->publish_grant(
          producer_->stream_grant(selections_, generation, sequence, profile_, arms));
        next_grant = std::chrono::steady_clock::now() + 150ms;
        std::this_thread::sleep_for(5ms);
      }
      auto input = producer_->input(
        selections_, sequence++, producer_->now_ns(), (offered & 1U) ? left : Pose{},
        (offered & 2U) ? right : Pose{}, std::vector<double>(14, 0.0));
      input.request.available[0] = (offered & 1U) != 0;
      input.request.available[1] = (offered & 2U) != 0;
      producer_->send(input);
      std::this_thread::sleep_for(20ms);
    }
  }

  std::shared_ptr<PolicyProducer> producer_;
  PolicyProducer::Selections selections_;
  nlohmann::json profile_;
  std::mutex mutex_;
  std::uint32_t arms_ = 0, offered_ = 0;
  Pose left_, right_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class ControlRoadPolicy : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }

  void SetUp() override
  {
    road = std::make_unique<ControlRoadLaunch>("zun");
    observer = std::make_unique<RoadObserver>();
    producer = std::make_shared<PolicyProducer>("policy_e2e", "control/ik_request/vla/envelope");
    spinner = std::make_unique<qp_controller_peers::PeerSpinner>(
      std::vector<std::shared_ptr<rclcpp::Node>>{producer});
  }

  void TearDown() override
  {
    stream.reset();
    spinner.reset();
    observer.reset();
    road->stop();
  }

  // The robot ready, the policy source selected by turnout and railyard's
  // selection naming it, and the policy stream running (granting nothing
  // yet); empty on success, else what did not happen.
  std::string bring_up()
  {
    if (!RoadObserver::wait(
          [&] {
            const auto ik = observer->ik_selection();
            const auto joint = observer->joint_selection();
            return ik.is_object() && joint.is_object() && ik.value("ready", false) &&
                   joint.value("upstream_ik_epoch", "") == ik.value("epoch", "?");
          },
          60s)) {
      return "the multiplexers' selections never met";
    }
    const std::string not_ready = observer->ready_in_mode(1, 1);
    if (!not_ready.empty()) { return not_ready; }
    if (!RoadObserver::wait([&] { return observer->robot_profile().is_object(); })) {
      return "no robot profile";
    }
    const nlohmann::json profile = observer->robot_profile();
    try {
      fk = tobrin_qp_controller::FinalCommandFk::load(profile);
    } catch (const std::exception & e) {
      return std::string("the robot profile's kinematics: ") + e.what();
    }
    const auto switched = observer->call_int("control/ik_request_mux/select", 2);
    if (!switched || !switched->success) {
      return "turnout refused the policy source: " + (switched ? switched->message : "no reply");
    }
    nlohmann::json ik, joint;
    if (!RoadObserver::wait([&] {
          ik = observer->ik_selection();
          joint = observer->joint_selection();
          return ik.is_object() && joint.is_object() && ik.value("source", -1) == 2 &&
                 ik.value("ready", false) && joint.value("source", -1) == 0 &&
                 joint.value("upstream_ik_epoch", "") == ik.value("epoch", "?") &&
                 joint.value("upstream_ik_revision", 0u) == ik.value("revision", 1u);
        })) {
      return "the policy source was never selected on both multiplexers";
    }
    if (!RoadObserver::wait([&] { return measured_hands().has_value(); })) {
      return "no kinematics of the measured joints";
    }
    const PolicyProducer::Selections selections{
      joint.value("epoch", ""), joint.value("revision", 0u), ik.value("epoch", ""),
      ik.value("revision", 0u)};
    nlohmann::json grant_profile = profile;
    stream = std::make_unique<PolicyStream>(producer, selections, grant_profile);
    return "";
  }

  std::optional<std::array<Pose, 2>> measured_hands() const
  {
    const auto left = observer->positions(control_road::kZunLeftJoints);
    const auto right = observer->positions(control_road::kZunRightJoints);
    if (!fk || !left || !right) { return std::nullopt; }
    tobrin_msgs::msg::JointCommandEnvelope command;
    command.valid_groups = 3;
    std::copy(left->begin(), left->end(), command.left_positions.begin());
    std::copy(right->begin(), right->end(), command.right_positions.begin());
    std::array<Pose, 2> poses;
    if (!fk->positions(command, poses)) { return std::nullopt; }
    return poses;
  }

  // Samples the measured hands every 20 ms for `span`; the furthest each got
  // from `from`.
  std::array<double, 2> furthest_during(
    std::chrono::milliseconds span, const std::array<Pose, 2> & from)
  {
    std::array<double, 2> far{0.0, 0.0};
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      if (const auto hands = measured_hands()) {
        for (std::size_t i = 0; i < 2; ++i) {
          far[i] = std::max(far[i], distance((*hands)[i], from[i]));
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return far;
  }

  std::unique_ptr<ControlRoadLaunch> road;
  std::unique_ptr<RoadObserver> observer;
  std::shared_ptr<PolicyProducer> producer;
  std::unique_ptr<qp_controller_peers::PeerSpinner> spinner;
  std::shared_ptr<tobrin_qp_controller::FinalCommandFk> fk;
  std::unique_ptr<PolicyStream> stream;
};

// Both arms granted, inputs offering the right hand only for 2 s, then both
// hands with the left target where the left hand is: the left hand does not
// move (< 1 mm) while the right one follows its input.
TEST_F(ControlRoadPolicy, HandTheInputDoesNotOfferHolds)
{
  ASSERT_EQ(bring_up(), "") << road->output();
  const auto start = *measured_hands();
  const Pose right_target = moved(start[1], 0.03);
  stream->set(3, 2, start[0], right_target);
  const auto right_only = furthest_during(2s, start);
  stream->set(3, 3, start[0], right_target);
  const auto both = furthest_during(2s, start);
  stream->set(0, 0, {}, {});
  EXPECT_LT(right_only[0], 1e-3) << "the left hand, not offered";
  EXPECT_LT(both[0], 1e-3) << "the left hand, offered where it is";
  const auto end = *measured_hands();
  EXPECT_LT(distance(end[1], right_target), 0.01)
    << "the right hand follows its input (it got " << distance(end[1], start[1]) << " m)\n"
    << road->output();
}

// A left-only grant with inputs offering the right hand only: no hand moves,
// and the simulated controller is given no position for the right arm that
// differs from where it stands.
TEST_F(ControlRoadPolicy, GrantWithoutTheOfferedHandDrivesNothing)
{
  ASSERT_EQ(bring_up(), "") << road->output();
  const auto start = *measured_hands();
  SdkCommands sdk(road->call_log_path());
  sdk.update();
  const std::size_t before = sdk.of(1).size();
  stream->set(1, 2, start[0], moved(start[1], 0.05));
  const auto far = furthest_during(3s, start);
  stream->set(0, 0, {}, {});
  EXPECT_LT(far[0], 1e-3) << "the left hand: granted, not offered";
  EXPECT_LT(far[1], 1e-3) << "the right hand: offered, not granted";
  sdk.update();
  const auto right_commands = sdk.of(1);
  const auto measured = *observer->positions(control_road::kZunRightJoints);
  for (std::size_t i = before; i < right_commands.size(); ++i) {
    for (std::size_t k = 0; k < 7 && k < right_commands[i].size(); ++k) {
      EXPECT_NEAR(right_commands[i][k], measured[k] * 180.0 / M_PI, 0.06)
        << "right arm command " << i << " joint " << k;
    }
    if (HasFailure()) { break; }
  }
}

}  // namespace
