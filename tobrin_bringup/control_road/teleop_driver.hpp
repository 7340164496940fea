// The operator of a running control road on the dual-arm robot, for the
// end-to-end tests and the benchmark: makes the robot ready, holds the VR
// link up, releases and grips the enables, and streams IK requests on the
// teleop source as the VR arm node does, with the hands where the measured
// joints put them (by the robot description's kinematics).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qp_controller_peers/peers.hpp>
#include <tobrin_qp_controller/final_command_fk.hpp>
#include <vr_arm_producer/vr_arm_producer.hpp>

#include "road_observer.hpp"

namespace control_road
{

const std::vector<std::string> kZunLeftJoints = {"Joint1_L", "Joint2_L", "Joint3_L", "Joint4_L",
                                                 "Joint5_L", "Joint6_L", "Joint7_L"};
const std::vector<std::string> kZunRightJoints = {"Joint1_R", "Joint2_R", "Joint3_R", "Joint4_R",
                                                  "Joint5_R", "Joint6_R", "Joint7_R"};

class TeleopDriver
{
public:
  // period: how often the current request goes out (the VR arm node: 2 ms).
  explicit TeleopDriver(std::chrono::microseconds period = std::chrono::milliseconds(5))
  : period_(period)
  {
    producer = std::make_shared<vr_arm_producer::VrArmProducer>();
    spinner_ = std::make_unique<qp_controller_peers::PeerSpinner>(
      std::vector<std::shared_ptr<rclcpp::Node>>{producer});
    streamer_ = std::thread([this] { stream(); });
  }

  ~TeleopDriver()
  {
    streaming_ = false;
    streamer_.join();
    spinner_.reset();
  }

  TeleopDriver(const TeleopDriver &) = delete;
  TeleopDriver & operator=(const TeleopDriver &) = delete;

  // From a launched road to an engaged operator whose hands hold still;
  // empty on success, else what did not happen.
  std::string bring_up()
  {
    if (!RoadObserver::wait(
          [&] {
            const auto ik = observer.ik_selection();
            const auto joint = observer.joint_selection();
            return producer->selection_known() && ik.is_object() && joint.is_object() &&
                   ik.value("ready", false) &&
                   joint.value("upstream_ik_epoch", "") == ik.value("epoch", "?");
          },
          std::chrono::seconds(60))) {
      return "the multiplexers' selections never met";
    }
    const std::string not_ready = observer.ready_in_mode(1, 1);
    if (!not_ready.empty()) { return not_ready; }
    if (!RoadObserver::wait([&] { return observer.robot_profile().is_object(); })) {
      return "no robot profile";
    }
    try {
      fk = tobrin_qp_controller::FinalCommandFk::load(observer.robot_profile());
    } catch (const std::exception & e) {
      return std::string("the robot profile's kinematics: ") + e.what();
    }
    if (!RoadObserver::wait([&] { return measured_hands().has_value(); })) {
      return "no kinematics of the measured joints";
    }
    const auto hands = *measured_hands();
    left_hand = hands[0];
    right_hand = hands[1];
    // a fresh release of both enables, then the grip with the hands in place
    set_request(vr_arm_producer::idle_request());
    set_enabled(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    set_request(vr_arm_producer::hands_request(left_hand, right_hand));
    set_enabled(true);
    const std::uint64_t results = observer.upper_body_count();
    if (!RoadObserver::wait([&] {
          return observer.upper_body_count() > results + 3 && observer.mux_output().count > 10;
        })) {
      return "the QP controller never followed the operator";
    }
    return "";
  }

  // Where the measured joints put the hands (left, right).
  std::optional<std::array<geometry_msgs::msg::Pose, 2>> measured_hands() const
  {
    const auto left = observer.positions(kZunLeftJoints);
    const auto right = observer.positions(kZunRightJoints);
    if (!fk || !left || !right) { return std::nullopt; }
    tobrin_msgs::msg::JointCommandEnvelope command;
    command.valid_groups = 3;  // both arms
    std::copy(left->begin(), left->end(), command.left_positions.begin());
    std::copy(right->begin(), right->end(), command.right_positions.begin());
    std::array<geometry_msgs::msg::Pose, 2> poses;
    if (!fk->positions(command, poses)) { return std::nullopt; }
    return poses;
  }

  // The left hand `dx` forward of where it was engaged, the right in place.
  geometry_msgs::msg::Pose left_target(double dx) const
  {
    auto target = left_hand;
    target.position.x += dx;
    return target;
  }

  void stream_left(double dx)
  {
    set_request(vr_arm_producer::hands_request(left_target(dx), right_hand));
  }

  void set_request(const std::optional<tobrin_msgs::msg::IKRequest> & r)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request_ = r;
    first_stamp_ns_ = 0;
    first_sequence_ = 0;
  }

  // ROS stamp of the first request sent since the last set_request (0: none yet).
  std::int64_t first_stamp_ns() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_stamp_ns_;
  }

  // Envelope sequence of that request (0: none yet).
  std::uint64_t first_sequence() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_sequence_;
  }

  void set_enabled(bool on) { set_enabled(on, on); }

  void set_enabled(bool left, bool right)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = {left, right};
  }

  RoadObserver observer;
  std::shared_ptr<vr_arm_producer::VrArmProducer> producer;
  std::shared_ptr<tobrin_qp_controller::FinalCommandFk> fk;
  geometry_msgs::msg::Pose left_hand, right_hand;

private:
  // The current request every period, the enables every 20 ms, the VR link
  // every 500 ms.
  void stream()
  {
    auto next = std::chrono::steady_clock::now();
    auto next_enable = next;
    auto next_link = next;
    while (streaming_) {
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (request_) {
          const auto stamp = producer->send(*request_);
          if (stamp && first_stamp_ns_ == 0) {
            first_stamp_ns_ = *stamp;
            first_sequence_ = producer->sequence();
          }
        }
        if (now >= next_enable) {
          observer.publish_enable(enabled_[0], enabled_[1]);
          next_enable = now + std::chrono::milliseconds(20);
        }
        if (now >= next_link) {
          observer.publish_vr_connected(true);
          next_link = now + std::chrono::milliseconds(500);
        }
      }
      next += period_;
      std::this_thread::sleep_until(next);
      if (std::chrono::steady_clock::now() > next + period_) { next = std::chrono::steady_clock::now(); }
    }
  }

  std::chrono::microseconds period_;
  mutable std::mutex mutex_;
  std::optional<tobrin_msgs::msg::IKRequest> request_;
  std::int64_t first_stamp_ns_ = 0;
  std::uint64_t first_sequence_ = 0;
  std::array<bool, 2> enabled_{false, false};  // left, right
  std::atomic<bool> streaming_{true};
  std::unique_ptr<qp_controller_peers::PeerSpinner> spinner_;
  std::thread streamer_;
};

}  // namespace control_road
