#include "parameter_service.hpp"

#include <exception>
#include <string>

#include "rcl_interfaces/srv/describe_parameters.hpp"
#include "rcl_interfaces/srv/get_parameter_types.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters_atomically.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp::detail
{

namespace
{

rcl_interfaces::msg::SetParametersResult refused(const std::exception & e)
{
  rcl_interfaces::msg::SetParametersResult r;
  r.successful = false;
  r.reason = e.what();
  return r;
}

// A request that names an unknown parameter gets an empty answer, as a
// remote caller cannot be handed the exception.
template <typename F>
void answer_or_leave_empty(const char * what, F && f)
{
  try {
    f();
  } catch (const std::exception & e) {
    RCLCPP_DEBUG(rclcpp::get_logger("rclcpp"), "Failed to %s: %s", what, e.what());
  }
}

}  // namespace

ParameterService::ParameterService(Node & node, bool serve, bool publish_events)
: parameters_(node.get_node_parameters_interface())
{
  if (publish_events) {
    events_ = node.create_publisher<rcl_interfaces::msg::ParameterEvent>(
      "/parameter_events", ParameterEventsQoS());
    auto clock = node.get_clock();
    parameters_->set_event_sink(
      [events = events_, clock, fqn = std::string(node.get_fully_qualified_name())](
        rcl_interfaces::msg::ParameterEvent & event) {
        event.node = fqn;
        event.stamp = clock->now();
        events->publish(event);
      });
  }
  if (!serve) { return; }

  namespace srv = rcl_interfaces::srv;
  const std::string prefix = std::string(node.get_fully_qualified_name()) + "/";
  const rmw_qos_profile_t & qos = rmw_qos_profile_parameters;
  auto params = parameters_;

  services_.push_back(node.create_service<srv::GetParameters>(
    prefix + "get_parameters",
    [params](
      const std::shared_ptr<srv::GetParameters::Request> rq,
      std::shared_ptr<srv::GetParameters::Response> rs) {
      answer_or_leave_empty("get parameters", [&] {
        std::vector<rcl_interfaces::msg::ParameterValue> values;
        for (const auto & p : params->get_parameters(rq->names)) {
          values.push_back(p.get_value_message());
        }
        rs->values = std::move(values);
      });
    },
    qos));

  services_.push_back(node.create_service<srv::GetParameterTypes>(
    prefix + "get_parameter_types",
    [params](
      const std::shared_ptr<srv::GetParameterTypes::Request> rq,
      std::shared_ptr<srv::GetParameterTypes::Response> rs) {
      answer_or_leave_empty(
        "get parameter types", [&] { rs->types = params->get_parameter_types(rq->names); });
    },
    qos));

  services_.push_back(node.create_service<srv::SetParameters>(
    prefix + "set_parameters",
    [params](
      const std::shared_ptr<srv::SetParameters::Request> rq,
      std::shared_ptr<srv::SetParameters::Response> rs) {
      // Each one on its own, as the in-process set_parameters.
      for (const auto & p : rq->parameters) {
        try {
          rs->results.push_back(
            params->set_parameters_atomically({Parameter::from_parameter_msg(p)}));
        } catch (const std::exception & e) {
          rs->results.push_back(refused(e));
        }
      }
    },
    qos));

  services_.push_back(node.create_service<srv::SetParametersAtomically>(
    prefix + "set_parameters_atomically",
    [params](
      const std::shared_ptr<srv::SetParametersAtomically::Request> rq,
      std::shared_ptr<srv::SetParametersAtomically::Response> rs) {
      std::vector<Parameter> all;
      for (const auto & p : rq->parameters) { all.push_back(Parameter::from_parameter_msg(p)); }
      try {
        rs->result = params->set_parameters_atomically(all);
      } catch (const std::exception & e) {
        rs->result = refused(e);
      }
    },
    qos));

  services_.push_back(node.create_service<srv::DescribeParameters>(
    prefix + "describe_parameters",
    [params](
      const std::shared_ptr<srv::DescribeParameters::Request> rq,
      std::shared_ptr<srv::DescribeParameters::Response> rs) {
      answer_or_leave_empty(
        "describe parameters", [&] { rs->descriptors = params->describe_parameters(rq->names); });
    },
    qos));

  services_.push_back(node.create_service<srv::ListParameters>(
    prefix + "list_parameters",
    [params](
      const std::shared_ptr<srv::ListParameters::Request> rq,
      std::shared_ptr<srv::ListParameters::Response> rs) {
      rs->result = params->list_parameters(rq->prefixes, rq->depth);
    },
    qos));
}

ParameterService::~ParameterService()
{
  if (events_) { parameters_->set_event_sink(nullptr); }
}

}  // namespace rclcpp::detail
