// Callback groups: which callbacks of a node may run at the same time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp
{

enum class CallbackGroupType
{
  MutuallyExclusive,  // one callback of the group at a time
  Reentrant,          // any number at a time, even the same one twice
};

class CallbackGroup
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(CallbackGroup)

  explicit CallbackGroup(
    CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);

  CallbackGroupType type() const { return type_; }
  bool automatically_add_to_executor_with_node() const { return auto_add_; }
  std::atomic_bool & get_associated_with_executor_atomic() { return associated_; }

  // Internal: membership and scheduling.
  void add_executable(const std::shared_ptr<detail::Executable> & executable);
  void collect(std::vector<std::shared_ptr<detail::Executable>> & out);
  const std::shared_ptr<detail::ReadySignal> & signal() const { return signal_; }
  bool busy = false;  // guarded by the owning executor's lock

private:
  CallbackGroupType type_;
  bool auto_add_;
  std::atomic_bool associated_{false};
  std::shared_ptr<detail::ReadySignal> signal_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::Executable>> executables_;
};

}  // namespace rclcpp
