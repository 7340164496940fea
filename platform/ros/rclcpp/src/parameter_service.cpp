/*
 * Gives a node its parameter services and the publisher of its parameter events, either of which
 * can be left out. A request passes two checks: BoundedParameterService::handle_request compares
 * its undecoded size with a limit, then the callback handed to the base class runs answer, which
 * checks the decoded contents. Both report to one RefusalLog shared by the node's services.
 * Changes travel the other way, through a sink that the constructor installs in the parameter
 * interface and the destructor removes.
 */
#include "parameter_service.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include "parameter_requests.hpp"
#include "rclcpp/detail/parameter_request_limits.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp::detail
{

namespace
{

// One warning a second per node for refused requests, however many come.
class RefusalLog
{
public:
  explicit RefusalLog(std::string node) : node_(std::move(node)) {}

  void note(const char * service, const std::string & reason)
  {
    // answer returns an empty string for a request it served, so the callback can call this every
    // time.
    if (reason.empty()) { return; }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the time test, so that silent refusals show up in the next warning: after
    // five within one second, of which only the first is logged, the next one logged says 6.
    ++refused_;
    if (now - last_ < std::chrono::seconds(1)) { return; }
    last_ = now;
    RCLCPP_WARN(
      rclcpp::get_logger("rclcpp"), "%s/%s: %s (%llu refused so far)", node_.c_str(), service,
      reason.c_str(), static_cast<unsigned long long>(refused_));
  }

private:
  const std::string node_;
  std::mutex mutex_;
  // Starts at the clock's epoch, normally long past, so the first refusal is logged at once.
  std::chrono::steady_clock::time_point last_{};
  unsigned long long refused_ = 0;
};

// A parameter service that refuses a request too large before reading it, so
// that neither decoding nor answering it holds up the executor.
template <typename ServiceT>
class BoundedParameterService : public Service<ServiceT>
{
public:
  using Base = Service<ServiceT>;

  // The base class is constructed before the members, so the callback has its own copy of `log` by
  // the time the pointer is moved into log_.
  BoundedParameterService(
    node_interfaces::NodeBaseInterface * base, const std::string & name,
    std::shared_ptr<node_interfaces::NodeParametersInterface> parameters,
    std::shared_ptr<RefusalLog> log, const char * service)
  : Base(
      base, base->get_default_callback_group(), name,
      [parameters, log, service](
        const typename Base::SharedRequest request, typename Base::SharedResponse response) {
        log->note(service, answer(*parameters, *request, *response));
      },
      QoS(QoSInitialization::from_rmw(rmw_qos_profile_parameters), rmw_qos_profile_parameters)),
    log_(std::move(log)),
    service_(service)
  {}

protected:
  void handle_request(typename Base::Header header, rosidl_runtime_cpp::CdrReader & reader) override
  {
    // The size is known from the reader without decoding anything. A request of exactly the limit
    // is still handled.
    if (reader.remaining() <= kMaxParameterRequestBytes) {
      Base::handle_request(std::move(header), reader);
      return;
    }
    const std::string reason =
      "request refused: larger than " + std::to_string(kMaxParameterRequestBytes) + " bytes";
    typename Base::Response response;
    refuse(response, reason);
    log_->note(service_, reason);
    // The base handler is skipped on this path, so the reply has to be sent from here, or the
    // client would wait for an answer in vain.
    this->send_response(*header, response);
  }

private:
  std::shared_ptr<RefusalLog> log_;
  // Not a copy: the text must outlive the service. The names passed in below are string literals.
  const char * service_;
};

template <typename ServiceT>
ServiceBase::SharedPtr bounded_service(
  Node & node, const char * service,
  const std::shared_ptr<node_interfaces::NodeParametersInterface> & parameters,
  const std::shared_ptr<RefusalLog> & log)
{
  auto base = node.get_node_base_interface();
  // The services live under the node's own name: for a node "/ns/cam" this is
  // "/ns/cam/get_parameters".
  const std::string name = base->resolve_topic_or_service_name(
    std::string(node.get_fully_qualified_name()) + "/" + service, true);
  auto s =
    std::make_shared<BoundedParameterService<ServiceT>>(base.get(), name, parameters, log, service);
  // The same group that the constructor names to the base class; the two must agree.
  base->get_default_callback_group()->add_executable(s);
  return s;
}

}  // namespace

ParameterService::ParameterService(Node & node, bool serve, bool publish_events)
: parameters_(node.get_node_parameters_interface())
{
  if (publish_events) {
    events_ = node.create_publisher<rcl_interfaces::msg::ParameterEvent>(
      "/parameter_events", ParameterEventsQoS());
    auto clock = node.get_clock();
    // The sink captures the publisher, the clock and the name by value and nothing of this object,
    // so it does not depend on where the object lives.
    parameters_->set_event_sink(
      [events = events_, clock, fqn = std::string(node.get_fully_qualified_name())](
        rcl_interfaces::msg::ParameterEvent & event) {
        event.node = fqn;
        event.stamp = clock->now();
        events->publish(event);
      });
  }
  // Comes after the event part, so a node that offers no services can still publish its changes.
  if (!serve) { return; }

  namespace srv = rcl_interfaces::srv;
  auto log = std::make_shared<RefusalLog>(node.get_fully_qualified_name());
  services_.push_back(
    bounded_service<srv::GetParameters>(node, "get_parameters", parameters_, log));
  services_.push_back(
    bounded_service<srv::GetParameterTypes>(node, "get_parameter_types", parameters_, log));
  services_.push_back(
    bounded_service<srv::SetParameters>(node, "set_parameters", parameters_, log));
  services_.push_back(bounded_service<srv::SetParametersAtomically>(
    node, "set_parameters_atomically", parameters_, log));
  services_.push_back(
    bounded_service<srv::DescribeParameters>(node, "describe_parameters", parameters_, log));
  services_.push_back(
    bounded_service<srv::ListParameters>(node, "list_parameters", parameters_, log));
}

ParameterService::~ParameterService()
{
  // The parameter interface is shared and may live on. events_ is set only if this object
  // installed a sink, so one built without events leaves the interface's sink alone.
  if (events_) { parameters_->set_event_sink(nullptr); }
}

}  // namespace rclcpp::detail
