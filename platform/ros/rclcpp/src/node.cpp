/*
 * Builds a node out of its interface objects and resolves the names it uses. NodeBaseInterface
 * settles the final name and namespace from the arguments and remap rules, registers the node with
 * the context and owns the callback group list. Node then creates the other interfaces around that
 * base, gathers parameter overrides and finally starts the parameter service and time source,
 * which work on the node itself. Construction order matters because several parts receive raw
 * pointers or references to earlier ones.
 */
#include "rclcpp/node.hpp"

#include <algorithm>
#include <stdexcept>

#include "arguments.hpp"
#include "context_impl.hpp"
#include "names.hpp"
#include "parameter_service.hpp"
#include "time_source.hpp"

namespace rclcpp
{

// ---- NodeOptions --------------------------------------------------------------

NodeOptions::NodeOptions() : context_(contexts::get_global_default_context()) {}

// The setters return the object itself so that calls can be chained.
NodeOptions & NodeOptions::context(Context::SharedPtr context)
{
  context_ = std::move(context);
  return *this;
}

NodeOptions & NodeOptions::arguments(const std::vector<std::string> & arguments)
{
  arguments_ = arguments;
  return *this;
}

NodeOptions & NodeOptions::parameter_overrides(const std::vector<Parameter> & parameter_overrides)
{
  parameter_overrides_ = parameter_overrides;
  return *this;
}

namespace node_interfaces
{

// The mutex guards the groups list. The names, arguments and context are filled in by the
// NodeBaseInterface constructor and read without the lock, so they must not change afterwards.
struct NodeBaseState
{
  Context::SharedPtr context;
  std::string name;
  std::string ns;
  std::string fqn;
  detail::RosArguments local_arguments;
  bool use_global_arguments = true;
  uint64_t registry_id = 0;
  std::mutex mutex;
  std::vector<CallbackGroup::SharedPtr> groups;
  CallbackGroup::SharedPtr default_group;
  std::atomic_bool associated{false};
  std::shared_ptr<detail::ReadySignal> signal = std::make_shared<detail::ReadySignal>();

  // Local arguments come first, which gives them priority wherever the first match wins. The
  // pointers are borrowed from this state and its context and must not outlive them.
  std::vector<const detail::RosArguments *> rule_sets() const
  {
    std::vector<const detail::RosArguments *> sets{&local_arguments};
    if (use_global_arguments) { sets.push_back(&context->impl().arguments()); }
    return sets;
  }
};

NodeBaseInterface::NodeBaseInterface(
  const std::string & node_name, const std::string & namespace_, const NodeOptions & options)
: state_(std::make_unique<NodeBaseState>())
{
  auto & s = *state_;
  s.context = options.context() ? options.context() : contexts::get_global_default_context();
  if (!s.context->is_valid()) {
    throw std::runtime_error("context is not valid: call rclcpp::init first");
  }
  // Both settings must be stored before rule_sets() is used below, as it reads them.
  s.local_arguments = detail::parse_ros_arguments(options.arguments());
  s.use_global_arguments = options.use_global_arguments();
  std::string name = node_name;
  std::string ns = namespace_;
  // Node-name and namespace remappings; local arguments before global ones.
  bool name_done = false, ns_done = false;
  // The first matching rule of each kind wins. Rules are filtered by the name passed in, not by
  // the remapped one: if a local rule renames the node to "a" and a global one to "b", it becomes
  // "a".
  for (const auto * args : s.rule_sets()) {
    for (const auto & rule : args->remaps) {
      if (!rule.node.empty() && rule.node != node_name) { continue; }
      if (rule.kind == detail::RemapRule::Kind::NodeName && !name_done) {
        name = rule.to;
        name_done = true;
      } else if (rule.kind == detail::RemapRule::Kind::Namespace && !ns_done) {
        ns = rule.to;
        ns_done = true;
      }
    }
  }
  // Checked after remapping, because a rule may have supplied the name. The namespace is
  // normalised before its check, so "" and "ns" are accepted.
  detail::validate_node_name(name);
  ns = detail::normalize_namespace(ns);
  detail::validate_namespace(ns);
  s.name = name;
  s.ns = ns;
  s.fqn = ns == "/" ? "/" + name : ns + "/" + name;
  s.default_group = std::make_shared<CallbackGroup>(CallbackGroupType::MutuallyExclusive);
  s.groups.push_back(s.default_group);
  // Registration is the last step. If anything above throws, the destructor does not run, and no
  // entry is left behind in the context.
  s.registry_id = s.context->impl().add_node(s.ns, s.name);
}

NodeBaseInterface::~NodeBaseInterface()
{
  // The state's shared pointer keeps the context alive until this call is done.
  state_->context->impl().remove_node(state_->registry_id);
}

const char * NodeBaseInterface::get_name() const
{
  return state_->name.c_str();
}
const char * NodeBaseInterface::get_namespace() const
{
  return state_->ns.c_str();
}
const char * NodeBaseInterface::get_fully_qualified_name() const
{
  return state_->fqn.c_str();
}
Context::SharedPtr NodeBaseInterface::get_context()
{
  return state_->context;
}
uint64_t NodeBaseInterface::registry_id() const
{
  return state_->registry_id;
}

CallbackGroup::SharedPtr NodeBaseInterface::create_callback_group(
  CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
{
  auto group = std::make_shared<CallbackGroup>(group_type, automatically_add_to_executor_with_node);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->groups.push_back(group);
  }
  // The group is in the list before the epoch bump and the notification, so a thread that reacts
  // to them can find it. The lock is already released, so that thread does not block on it.
  detail::bump_group_epoch();
  state_->signal->notify();
  return group;
}

CallbackGroup::SharedPtr NodeBaseInterface::get_default_callback_group()
{
  return state_->default_group;
}

// Compares pointers, so only the very same group object counts as a member.
bool NodeBaseInterface::callback_group_in_node(CallbackGroup::SharedPtr group)
{
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto & g : state_->groups) {
    if (g == group) { return true; }
  }
  return false;
}

void NodeBaseInterface::remove_callback_group(const CallbackGroup::SharedPtr & group)
{
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto & groups = state_->groups;
  // Removing a group that is not listed changes nothing. The default group object survives removal
  // because default_group holds its own reference.
  groups.erase(std::remove(groups.begin(), groups.end(), group), groups.end());
}

void NodeBaseInterface::for_each_callback_group(
  const std::function<void(const CallbackGroup::SharedPtr &)> & fn)
{
  // Works on a copy so that fn runs without the lock and may itself create or remove groups
  // without deadlock. The copied pointers keep the groups alive meanwhile; changes made during the
  // loop are not seen by it.
  std::vector<CallbackGroup::SharedPtr> groups;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    groups = state_->groups;
  }
  for (const auto & g : groups) { fn(g); }
}

std::atomic_bool & NodeBaseInterface::get_associated_with_executor_atomic()
{
  // The reference points into this object's state and is valid only as long as the object lives.
  return state_->associated;
}

std::shared_ptr<detail::ReadySignal> NodeBaseInterface::get_notify_signal() const
{
  return state_->signal;
}

std::string NodeBaseInterface::resolve_topic_or_service_name(
  const std::string & name, bool is_service, bool only_expand) const
{
  const auto & s = *state_;
  // Expansion comes first because remap_name() compares full names.
  const std::string expanded = detail::expand_topic_name(name, s.name, s.ns, is_service);
  if (only_expand) { return expanded; }
  return detail::remap_name(expanded, s.name, s.ns, s.rule_sets(), is_service);
}

// A null group means the node's default group. A group belonging to another node is refused.
void NodeTimersInterface::add_timer(TimerBase::SharedPtr timer, CallbackGroup::SharedPtr group)
{
  if (!group) {
    group = node_base_->get_default_callback_group();
  } else if (!node_base_->callback_group_in_node(group)) {
    throw std::runtime_error("Cannot create timer, group not in node.");
  }
  group->add_executable(timer);
}

}  // namespace node_interfaces

// ---- Node -------------------------------------------------------------------

namespace
{

// Drops the leading slash and turns the others into dots, so "/a/b" logs as "a.b" and inherits a
// level set on "a".
std::string logger_name_of(const std::string & fqn)
{
  std::string out = fqn.substr(1);
  for (auto & c : out) {
    if (c == '/') { c = '.'; }
  }
  return out;
}

// Parameters from the node's own and the global command line (global first,
// so the node's own arguments win), then those of the node options.
std::vector<Parameter> collect_overrides(
  const node_interfaces::NodeBaseInterface & base, const NodeOptions & options)
{
  std::vector<Parameter> out;
  const std::string fqn = base.get_fully_qualified_name();
  const auto sets = base.state().rule_sets();  // local first
  // Walking the local-first list backwards puts global parameters in front of local ones. Order is
  // what expresses priority here, so duplicates are kept and not filtered.
  for (auto args = sets.rbegin(); args != sets.rend(); ++args) {
    // A file's entries come in runs under one node key: match each run once.
    const std::string * last_pattern = nullptr;
    bool matches = false;
    for (const auto & p : (*args)->parameters) {
      // last_pattern points into the parameter list, which must not change during the loop. Equal
      // neighbouring patterns reuse the previous result.
      if (!last_pattern || *last_pattern != p.node_pattern) {
        last_pattern = &p.node_pattern;
        matches = detail::node_pattern_matches(p.node_pattern, fqn);
      }
      if (matches) { out.emplace_back(p.name, p.value); }
    }
  }
  for (const auto & p : options.parameter_overrides()) { out.push_back(p); }
  return out;
}

}  // namespace

Node::Node(const std::string & node_name, const NodeOptions & options)
: Node(node_name, "", options)
{}

Node::Node(
  const std::string & node_name, const std::string & namespace_, const NodeOptions & options)
: options_(options)
{
  // Comes first because the timers and graph interfaces keep a raw pointer to it, and the logger
  // and overrides below use its final, remapped name.
  node_base_ = std::make_shared<node_interfaces::NodeBaseInterface>(node_name, namespace_, options);
  node_timers_ = std::make_shared<node_interfaces::NodeTimersInterface>(node_base_.get());
  node_logging_ = std::make_shared<node_interfaces::NodeLoggingInterface>(
    rclcpp::get_logger(logger_name_of(node_base_->get_fully_qualified_name())));
  node_clock_ =
    std::make_shared<node_interfaces::NodeClockInterface>(std::make_shared<Clock>(RCL_ROS_TIME));
  node_graph_ = std::make_shared<node_interfaces::NodeGraphInterface>(node_base_.get());
  node_parameters_ = std::make_shared<node_interfaces::NodeParametersInterface>(
    collect_overrides(*node_base_, options), options.allow_undeclared_parameters(),
    options.automatically_declare_parameters_from_overrides());
  // One object serves both features, so it is needed if either is enabled; the flags tell it
  // which. It takes the node itself and is therefore created after the interfaces above.
  if (options.start_parameter_services() || options.start_parameter_event_publisher()) {
    parameter_service_ = std::make_unique<detail::ParameterService>(
      *this, options.start_parameter_services(), options.start_parameter_event_publisher());
  }
  time_source_ = std::make_unique<detail::TimeSource>(*this);
  effective_namespace_ = node_base_->get_namespace();
}

Node::~Node()
{
  // Both helpers were given a reference to this node, so they go while its members still exist, in
  // the reverse order of their creation.
  time_source_.reset();
  parameter_service_.reset();
}

std::shared_ptr<GenericPublisher> Node::create_generic_publisher(
  const std::string & topic_name, const std::string & topic_type, const QoS & qos,
  const PublisherOptions &)
{
  return std::make_shared<GenericPublisher>(
    node_base_.get(), node_base_->resolve_topic_or_service_name(topic_name, false), topic_type,
    qos);
}

const ParameterValue & Node::declare_parameter(
  const std::string & name, const ParameterValue & default_value,
  const rcl_interfaces::msg::ParameterDescriptor & descriptor, bool ignore_override)
{
  return node_parameters_->declare_parameter(name, default_value, descriptor, ignore_override);
}

const ParameterValue & Node::declare_parameter(
  const std::string & name, ParameterType type,
  const rcl_interfaces::msg::ParameterDescriptor & descriptor, bool ignore_override)
{
  // This overload declares a parameter by type with no default value. An unset type or dynamic
  // typing would contradict a fixed type, so both are refused before anything is declared.
  if (type == PARAMETER_NOT_SET) {
    throw std::invalid_argument(
      "declare_parameter(): the provided parameter type cannot be rclcpp::PARAMETER_NOT_SET");
  }
  if (descriptor.dynamic_typing) {
    throw std::invalid_argument(
      "declare_parameter(): cannot declare parameter of specific type and pass descriptor"
      "with `dynamic_typing=true`");
  }
  return node_parameters_->declare_parameter(
    name, ParameterValue(), descriptor, ignore_override, type);
}

}  // namespace rclcpp
