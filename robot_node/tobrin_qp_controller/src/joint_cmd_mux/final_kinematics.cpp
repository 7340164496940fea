// Final-command kinematics of the robot profile in use: one load per
// distinct profile on a task of its own, harvested by a 5 ms timer without
// ever waiting; a failed load is retried with growing pauses.
#include <algorithm>
#include <chrono>
#include <future>

#include "joint_cmd_mux_node.hpp"

namespace tobrin_qp_controller
{

namespace
{

// With these two bounds the pauses after successive failures run 1, 2, 4, 8, 16, 32 and then 60 s,
// since doubling 32 gives 64 and is capped.
constexpr std::int64_t kFirstRetryNs = 1'000'000'000;
constexpr std::int64_t kLongestRetryNs = 60'000'000'000;

// Null stands both for no profile yet and for an unreadable one, so neither ever starts a load.
bool empty_profile(const nlohmann::json & profile)
{
  return profile.is_null() || ((profile.is_object() || profile.is_array()) && profile.empty());
}

}  // namespace

void JointCmdMuxNode::setup_final_kinematics()
{
  kinematics_profile_sub_ = create_subscription<std_msgs::msg::String>(
    "info/robot_profile", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
    [this](const std_msgs::msg::String & m) { kinematics_profile_callback(m); });
  // The load is harvested before the heartbeat, so a heartbeat runs with kinematics that became
  // ready in the same tick.
  kinematics_timer_ = create_wall_timer(std::chrono::milliseconds(5), [this] {
    loading_step();
    eef_heartbeat();
  });
}

const nlohmann::json * JointCmdMuxNode::final_kinematics_profile() const
{
  return final_fk_ ? &final_fk_->profile() : nullptr;
}

void JointCmdMuxNode::kinematics_profile_callback(const std_msgs::msg::String & message)
{
  nlohmann::json value;
  try {
    value = parse_network_json(message.data);
  } catch (const std::exception &) {
    value = nullptr;
  }
  // A repeated profile must change nothing: it would otherwise drop loaded kinematics, end the
  // grant and restart the retry pauses. An unreadable message compares as null, so a second one in
  // a row also stops here.
  if (value == kinematics_profile_) { return; }
  grant_.invalidate(ros_now_ns());
  parked_input_.clear();
  kinematics_profile_ = std::move(value);
  // A load still running for the previous profile cannot be stopped; the new generation makes
  // loading_step discard its result.
  ++profile_generation_;
  final_fk_.reset();
  retry_delay_ns_ = kFirstRetryNs;
  retry_at_steady_ns_ = 0;
  revoke_eef(true);
}

void JointCmdMuxNode::loading_step()
{
  // valid() has to come first, because waiting on a future without shared state is undefined. The
  // zero wait only polls, so the executor thread is not held up.
  if (
    pending_load_.valid() &&
    pending_load_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      // get() rethrows what the loader threw and releases the future in either case, which frees
      // the slot for the next load.
      auto loaded = pending_load_.get();
      if (loading_generation_ == profile_generation_) {
        final_fk_ = std::move(loaded);
        RCLCPP_INFO(
          get_logger(), "[eef_profile] ready revision=%lu profile=%s",
          static_cast<unsigned long>(profile_generation_),
          final_fk_->profile().value("profile_id", std::string()).c_str());
      }
    } catch (const std::exception & e) {
      RCLCPP_WARN(get_logger(), "EEF invalid: %s", e.what());
      if (loading_generation_ == profile_generation_) {
        // A transient failure (a busy machine, a missed deadline) must not
        // leave the whole run without kinematics: try again, less often.
        retry_at_steady_ns_ = steady_now_ns() + retry_delay_ns_;
        RCLCPP_WARN(
          get_logger(), "EEF load of revision %lu retried in %.0f s",
          static_cast<unsigned long>(profile_generation_),
          static_cast<double>(retry_delay_ns_) / 1e9);
        retry_delay_ns_ = std::min(retry_delay_ns_ * 2, kLongestRetryNs);
        // The generation is at least 1 once a distinct profile has arrived, so 0 never matches it
        // and the start condition below opens again when the pause is over.
        started_generation_ = 0;
      }
    }
  }
  // One load runs at a time: a profile that arrives meanwhile waits until the older load has been
  // harvested, then starts in that same call.
  if (
    pending_load_.valid() || empty_profile(kinematics_profile_) || final_fk_ ||
    started_generation_ == profile_generation_ || steady_now_ns() < retry_at_steady_ns_) {
    return;
  }
  loading_generation_ = started_generation_ = profile_generation_;
  // The task gets its own copy because a callback may replace the member while it runs. The future
  // must be kept, since destroying one from std::async blocks until the task ends.
  pending_load_ = std::async(
    std::launch::async, [profile = kinematics_profile_] { return FinalCommandFk::load(profile); });
}

}  // namespace tobrin_qp_controller
