// The part of a node that executors and entity factories need: its names,
// context, callback groups and name resolution.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/detail/raw_endpoint.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_options.hpp"

namespace rclcpp::node_interfaces
{

struct NodeBaseState;

// Concrete here; rclcpp has an abstract interface and an implementation.
class NodeBaseInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeBaseInterface)

  // Applies the node's name and namespace remappings and validates both.
  NodeBaseInterface(
    const std::string & node_name, const std::string & namespace_, const NodeOptions & options);
  ~NodeBaseInterface();

  const char * get_name() const;
  const char * get_namespace() const;
  const char * get_fully_qualified_name() const;
  Context::SharedPtr get_context();

  CallbackGroup::SharedPtr create_callback_group(
    CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);
  CallbackGroup::SharedPtr get_default_callback_group();
  bool callback_group_in_node(CallbackGroup::SharedPtr group);
  // Not in rclcpp: lets a helper that made a group for a while (as
  // wait_for_message does) leave nothing behind in the node.
  void remove_callback_group(const CallbackGroup::SharedPtr & group);
  void for_each_callback_group(const std::function<void(const CallbackGroup::SharedPtr &)> & fn);
  std::atomic_bool & get_associated_with_executor_atomic();
  bool get_use_intra_process_default() const { return false; }

  // Full ROS name of a topic or service after expansion ("~", relative
  // names) and remapping; throws InvalidTopicNameError/InvalidServiceNameError.
  std::string resolve_topic_or_service_name(
    const std::string & name, bool is_service, bool only_expand = false) const;

  // Internal: the id under which the context announces this node's endpoints,
  // and the signal that tells its executor about new callback groups.
  uint64_t registry_id() const;
  std::shared_ptr<detail::ReadySignal> get_notify_signal() const;
  const NodeBaseState & state() const { return *state_; }

private:
  std::unique_ptr<NodeBaseState> state_;
};

}  // namespace rclcpp::node_interfaces
