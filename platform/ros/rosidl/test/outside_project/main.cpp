// Round-trips a user type that nests installed ones; prints its schema name.
#include <cstdio>

#include "user_interfaces/action/follow.hpp"
#include "user_interfaces/msg/waypoint.hpp"
#include "user_interfaces/srv/plan.hpp"

// Fills a request with two waypoints, one holding a nested string, serialises it and reads it back
// into a second request. The exit status is 0 only if the copy and the checked defaults match.
int main()
{
  user_interfaces::srv::Plan::Request request;
  request.waypoints.resize(2);
  request.waypoints[1].fault.component = "arm";
  const auto bytes = rosidl_runtime_cpp::to_cdr(request);
  user_interfaces::srv::Plan::Request back;
  rosidl_runtime_cpp::from_cdr(bytes.data(), bytes.size(), back);
  user_interfaces::action::Follow::Impl::FeedbackMessage feedback;
  // Waypoint 0 and the feedback are never assigned, so these values must come from construction.
  const bool ok = back == request && request.waypoints[0].speed == 0.5 &&
                  request.waypoints[0].pose.pose.orientation.w == 1.0 &&
                  feedback.feedback.remaining == 0.0;
  std::printf(
    "%s %s\n", rosidl_generator_traits::name<user_interfaces::msg::Waypoint>(),
    ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
