// Executors: run the callbacks of the callback groups they own, honouring
// mutually exclusive groups, until cancelled or their context shuts down.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/executor_options.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"

namespace rclcpp
{

class Executor
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(Executor)

  explicit Executor(const ExecutorOptions & options = ExecutorOptions());
  virtual ~Executor();
  Executor(const Executor &) = delete;
  Executor & operator=(const Executor &) = delete;

  virtual void spin() = 0;

  // Throws std::runtime_error when the node already belongs to an executor.
  void add_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify = true);
  template <typename NodeT>
  void add_node(const std::shared_ptr<NodeT> & node, bool notify = true)
  {
    add_node(node->get_node_base_interface(), notify);
  }
  void remove_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify = true);
  template <typename NodeT>
  void remove_node(const std::shared_ptr<NodeT> & node, bool notify = true)
  {
    remove_node(node->get_node_base_interface(), notify);
  }

  void add_callback_group(
    CallbackGroup::SharedPtr group, node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
    bool notify = true);
  void remove_callback_group(CallbackGroup::SharedPtr group, bool notify = true);

  // Runs what is ready now (up to max_duration when it is not zero).
  void spin_some(std::chrono::nanoseconds max_duration = std::chrono::nanoseconds(0));
  // Runs until nothing is ready or max_duration passed.
  void spin_all(std::chrono::nanoseconds max_duration);
  // Waits up to timeout (negative: forever) for one callback and runs it.
  void spin_once(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

  template <typename NodeT>
  void spin_node_some(const std::shared_ptr<NodeT> & node)
  {
    add_node(node, false);
    spin_some();
    remove_node(node, false);
  }

  template <typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
  FutureReturnCode spin_until_future_complete(
    const FutureT & future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1))
  {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto limit = duration_cast<nanoseconds>(timeout);
    if (future.wait_for(nanoseconds(0)) == std::future_status::ready) {
      return FutureReturnCode::SUCCESS;
    }
    SpinningGuard guard(*this, "spin_until_future_complete()");
    while (context_->is_valid() && spinning_.load()) {
      nanoseconds slice(10000000);
      if (limit >= nanoseconds(0)) {
        const auto left = limit - duration_cast<nanoseconds>(steady_clock::now() - start);
        if (left <= nanoseconds(0)) { return FutureReturnCode::TIMEOUT; }
        slice = std::min(slice, left);
      }
      run_one(slice);
      if (future.wait_for(nanoseconds(0)) == std::future_status::ready) {
        return FutureReturnCode::SUCCESS;
      }
    }
    return FutureReturnCode::INTERRUPTED;
  }

  // Makes spin() and friends return soon; from any thread.
  void cancel();
  bool is_spinning() const { return spinning_.load(); }

protected:
  // Waits up to timeout (negative: forever) for one piece of work and runs it.
  bool run_one(std::chrono::nanoseconds timeout);
  void spin_ready(std::chrono::nanoseconds max_duration, bool exhaustive);
  // Marks the executor as spinning for one scope; a second spin call from
  // another thread throws std::runtime_error ("<what> called while already
  // spinning") instead of running alongside.
  class SpinningGuard
  {
  public:
    SpinningGuard(Executor & executor, const char * what);
    ~SpinningGuard();
    SpinningGuard(const SpinningGuard &) = delete;
    SpinningGuard & operator=(const SpinningGuard &) = delete;

  private:
    Executor & executor_;
  };
  void spin_threads(size_t thread_count);

  Context::SharedPtr context_;
  std::shared_ptr<detail::Waker> waker_;
  std::atomic<bool> spinning_{false};
  std::atomic<int> spinners_{0};

private:
  struct Work
  {
    std::shared_ptr<detail::Executable> owner;
    std::function<void()> run;
    CallbackGroup::SharedPtr group;
  };
  struct GroupEntry
  {
    std::weak_ptr<CallbackGroup> group;
    std::weak_ptr<node_interfaces::NodeBaseInterface> node;
  };

  // References taken under the lock, released after it.
  struct Held
  {
    std::vector<std::shared_ptr<detail::Executable>> entities;
    std::vector<std::shared_ptr<void>> others;  // nodes and groups
    bool empty() const { return entities.empty() && others.empty(); }
    void clear()
    {
      entities.clear();
      others.clear();
    }
  };

  // Adds the nodes' groups that join with their node; `force`: even if no
  // group was created or left an executor since the last time.
  void refresh_locked(Held & held, bool force = false);
  // `more`: besides the work taken, the look saw other work another thread
  // could start now.
  bool find_work_locked(Work & work, int64_t & next_deadline, bool & more);
  void associate_locked(
    const CallbackGroup::SharedPtr & group,
    const node_interfaces::NodeBaseInterface::SharedPtr & node);

  // Guarded by waker_->mutex.
  std::vector<std::weak_ptr<node_interfaces::NodeBaseInterface>> nodes_;
  std::vector<GroupEntry> groups_;
  std::vector<std::shared_ptr<detail::Executable>> scratch_;
  // For one look: the groups whose entities are in scratch_, and the index
  // in scratch_groups_ of each entity's group.
  std::vector<CallbackGroup::SharedPtr> scratch_groups_;
  std::vector<size_t> scratch_group_of_;
  size_t rotate_ = 0;
  uint64_t refreshed_epoch_ = 0;
};

namespace executors
{

class SingleThreadedExecutor : public Executor
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(SingleThreadedExecutor)
  explicit SingleThreadedExecutor(const ExecutorOptions & options = ExecutorOptions())
  : Executor(options)
  {}
  void spin() override;
};

class MultiThreadedExecutor : public Executor
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(MultiThreadedExecutor)
  // number_of_threads 0: one per core (at least 2).
  explicit MultiThreadedExecutor(
    const ExecutorOptions & options = ExecutorOptions(), size_t number_of_threads = 0,
    bool yield_before_execute = false,
    std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));
  void spin() override;
  size_t get_number_of_threads() const { return number_of_threads_; }

private:
  size_t number_of_threads_;
};

}  // namespace executors

// spin/spin_some on the global default context's executor of one node.
void spin(node_interfaces::NodeBaseInterface::SharedPtr node_ptr);
template <typename NodeT>
void spin(const std::shared_ptr<NodeT> & node)
{
  spin(node->get_node_base_interface());
}
void spin_some(node_interfaces::NodeBaseInterface::SharedPtr node_ptr);
template <typename NodeT>
void spin_some(const std::shared_ptr<NodeT> & node)
{
  spin_some(node->get_node_base_interface());
}

template <
  typename NodeT, typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
FutureReturnCode spin_until_future_complete(
  const std::shared_ptr<NodeT> & node, const FutureT & future,
  std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1))
{
  ExecutorOptions options;
  options.context = node->get_node_base_interface()->get_context();
  executors::SingleThreadedExecutor executor(options);
  executor.add_node(node->get_node_base_interface());
  const auto rc = executor.spin_until_future_complete(future, timeout);
  executor.remove_node(node->get_node_base_interface());
  return rc;
}

}  // namespace rclcpp
