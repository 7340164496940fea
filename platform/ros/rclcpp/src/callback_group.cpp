/*
 * Keeps weak references to the executables of one group and hands out the live ones on request.
 * Members share the group's ready signal, and an atomic epoch counter is available to detect
 * changes across groups.
 */
#include "rclcpp/callback_group.hpp"

#include <algorithm>
#include <atomic>

namespace rclcpp
{

namespace detail
{
namespace
{
std::atomic<uint64_t> epoch{1};
}
uint64_t group_epoch()
{
  return epoch.load();
}
void bump_group_epoch()
{
  epoch.fetch_add(1);
}
}  // namespace detail

CallbackGroup::CallbackGroup(
  CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
: type_(group_type),
  auto_add_(automatically_add_to_executor_with_node),
  signal_(std::make_shared<detail::ReadySignal>())
{}

void CallbackGroup::add_executable(const std::shared_ptr<detail::Executable> & executable)
{
  // Set before the executable is listed, so collect never returns one without its signal.
  executable->signal = signal_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    executables_.erase(
      std::remove_if(
        executables_.begin(), executables_.end(),
        [](const std::weak_ptr<detail::Executable> & w) { return w.expired(); }),
      executables_.end());
    executables_.push_back(executable);
  }
  // Sent after the lock is released, so a woken thread can call collect at once.
  signal_->notify();
}

void CallbackGroup::collect(std::vector<std::shared_ptr<detail::Executable>> & out)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto & w : executables_) {
    if (auto e = w.lock()) { out.push_back(std::move(e)); }
  }
}

}  // namespace rclcpp
