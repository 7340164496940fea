// The newest robot profile: a change withdraws the held grant and drops the
// parked input, so that no grant made for another profile survives it.
#include "qp_controller_ros2_wrapper.hpp"

#include "tobrin_qp_controller/bounded_json.hpp"

namespace tobrin_qp_controller
{

void QPControllerNode::robot_profile_callback(const std_msgs::msg::String::SharedPtr msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t now = ros_now_ns();
  // Too large, too deep or not JSON: handled as a text that does not parse.
  const auto parsed = parse_bounded_json(msg->data);
  if (!parsed) {
    parked_absolute_input_.clear();
    vla_action_.revoke(now);
    robot_profile_ = nullptr;
    return;
  }
  if (*parsed == robot_profile_) { return; }
  parked_absolute_input_.clear();
  vla_action_.invalidate(now);
  robot_profile_ = *parsed;
}

}  // namespace tobrin_qp_controller
