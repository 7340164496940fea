#include "rclcpp/executor.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>

#include "context_impl.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp
{
namespace
{

int64_t steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// Timers of 1 ms need wake-ups closer than the default 50 us slack.
void tighten_timer_slack()
{
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

}  // namespace

Executor::Executor(const ExecutorOptions & options)
: context_(options.context ? options.context : contexts::get_global_default_context()),
  waker_(std::make_shared<detail::Waker>())
{
  context_->impl().register_waker(waker_);
}

Executor::~Executor()
{
  Held held;
  std::lock_guard<std::mutex> lock(waker_->mutex);
  for (auto & entry : groups_) {
    if (auto g = entry.group.lock()) {
      g->signal()->set_waker(nullptr);
      g->get_associated_with_executor_atomic().store(false);
      held.others.push_back(std::move(g));
    }
  }
  for (auto & weak : nodes_) {
    if (auto n = weak.lock()) {
      n->get_notify_signal()->set_waker(nullptr);
      n->get_associated_with_executor_atomic().store(false);
      held.others.push_back(std::move(n));
    }
  }
  detail::bump_group_epoch();
}

void Executor::add_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify)
{
  if (node_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error(
      std::string("Node '") + node_ptr->get_fully_qualified_name() +
      "' has already been added to an executor.");
  }
  Held held;
  {
    std::lock_guard<std::mutex> lock(waker_->mutex);
    nodes_.push_back(node_ptr);
    node_ptr->get_notify_signal()->set_waker(waker_);
    refresh_locked(held, true);
  }
  held.clear();
  if (notify) { waker_->notify(); }
}

void Executor::remove_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify)
{
  Held held;
  {
    std::lock_guard<std::mutex> lock(waker_->mutex);
    bool found = false;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      auto n = it->lock();
      if (!n || n == node_ptr) {
        found = found || n == node_ptr;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
      if (n) { held.others.push_back(std::move(n)); }
    }
    if (!found) { throw std::runtime_error("Node needs to be associated with this executor."); }
    for (auto it = groups_.begin(); it != groups_.end();) {
      auto n = it->node.lock();
      auto g = it->group.lock();
      if (g && n == node_ptr && g->automatically_add_to_executor_with_node()) {
        g->signal()->set_waker(nullptr);
        g->get_associated_with_executor_atomic().store(false);
        it = groups_.erase(it);
      } else {
        ++it;
      }
      if (n) { held.others.push_back(std::move(n)); }
      if (g) { held.others.push_back(std::move(g)); }
    }
    node_ptr->get_notify_signal()->set_waker(nullptr);
    node_ptr->get_associated_with_executor_atomic().store(false);
    detail::bump_group_epoch();
  }
  held.clear();
  if (notify) { waker_->notify(); }
}

void Executor::add_callback_group(
  CallbackGroup::SharedPtr group, node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
  bool notify)
{
  if (group->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error("Callback group has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(waker_->mutex);
    associate_locked(group, node_ptr);
  }
  if (notify) { waker_->notify(); }
}

void Executor::remove_callback_group(CallbackGroup::SharedPtr group, bool notify)
{
  {
    std::lock_guard<std::mutex> lock(waker_->mutex);
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
      if (it->group.lock() == group) {
        groups_.erase(it);
        group->signal()->set_waker(nullptr);
        group->get_associated_with_executor_atomic().store(false);
        detail::bump_group_epoch();
        break;
      }
    }
  }
  if (notify) { waker_->notify(); }
}

void Executor::associate_locked(
  const CallbackGroup::SharedPtr & group,
  const node_interfaces::NodeBaseInterface::SharedPtr & node)
{
  groups_.push_back(GroupEntry{group, node});
  group->signal()->set_waker(waker_);
}

void Executor::refresh_locked(Held & held, bool force)
{
  // Nothing to add unless a group was created or left an executor since.
  const uint64_t epoch = detail::group_epoch();
  if (!force && epoch == refreshed_epoch_) { return; }
  refreshed_epoch_ = epoch;
  nodes_.erase(
    std::remove_if(nodes_.begin(), nodes_.end(), [](const auto & w) { return w.expired(); }),
    nodes_.end());
  groups_.erase(
    std::remove_if(
      groups_.begin(), groups_.end(), [](const GroupEntry & e) { return e.group.expired(); }),
    groups_.end());
  for (const auto & weak : nodes_) {
    auto node = weak.lock();
    if (!node) { continue; }
    node->for_each_callback_group([&](const CallbackGroup::SharedPtr & g) {
      if (
        g->automatically_add_to_executor_with_node() &&
        !g->get_associated_with_executor_atomic().exchange(true)) {
        associate_locked(g, node);
      }
      held.others.push_back(g);
    });
    // The program may drop its last reference meanwhile: the node must not
    // be destroyed here, under the lock.
    held.others.push_back(std::move(node));
  }
}

bool Executor::find_work_locked(Work & work, int64_t & next_deadline, bool & more)
{
  const size_t n = groups_.size();
  if (n == 0) { return false; }
  const size_t start = rotate_++ % n;
  // The entities of every group that may run now, gathered once per look.
  scratch_.clear();
  scratch_groups_.clear();
  scratch_group_of_.clear();
  for (size_t k = 0; k < n; k++) {
    auto group = groups_[(start + k) % n].group.lock();
    if (!group) { continue; }
    if (group->type() == CallbackGroupType::MutuallyExclusive && group->busy) { continue; }
    const size_t before = scratch_.size();
    group->collect(scratch_);
    if (scratch_.size() == before) { continue; }
    scratch_group_of_.resize(scratch_.size(), scratch_groups_.size());
    scratch_groups_.push_back(std::move(group));
  }
  bool found = false;
  // Timers first, then messages, requests and replies, as rclcpp orders them.
  for (int pass = 0; pass < 2 && !found; pass++) {
    for (size_t i = 0; i < scratch_.size(); i++) {
      auto & e = scratch_[i];
      if (e->is_timer() != (pass == 0)) { continue; }
      if (pass == 1 && !e->ready.load()) { continue; }
      auto run = e->take_work();
      if (!run && pass == 1) {
        // Drained: the next arrival wakes us again. One that came between
        // the take and the clearing saw the mark still set, so take again.
        e->ready.store(false);
        run = e->take_work();
        if (run) { e->ready.store(true); }
      }
      if (!run) {
        if (pass == 0) { next_deadline = std::min(next_deadline, e->next_deadline_steady_ns()); }
        continue;
      }
      // There may be more: the mark stays set, so arrivals meanwhile wake
      // no one (nor wait for the lock), and every look after this one (each
      // thread looks again when a callback ends) takes the next.
      work = Work{e, std::move(run), scratch_groups_[scratch_group_of_[i]]};
      found = true;
      break;
    }
  }
  more = false;
  if (found) {
    const bool group_stays_free = work.group->type() != CallbackGroupType::MutuallyExclusive;
    const int64_t now = steady_now_ns();
    for (size_t i = 0; i < scratch_.size() && !more; i++) {
      if (!group_stays_free && scratch_groups_[scratch_group_of_[i]] == work.group) { continue; }
      const auto & e = scratch_[i];
      more = e->is_timer() ? e->next_deadline_steady_ns() <= now : e->ready.load();
    }
  }
  // scratch_ stays filled: run_one releases those references outside the lock.
  scratch_groups_.clear();
  scratch_group_of_.clear();
  return found;
}

bool Executor::run_one(std::chrono::nanoseconds timeout)
{
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  const int64_t deadline = timeout.count() < 0 ? kNever : steady_now_ns() + timeout.count();
  // What the look for work collected holds its entities, nodes and groups;
  // one the program dropped meanwhile goes when these go, outside the lock:
  // a reader's teardown waits for its listener, which may be waiting for it.
  Held held;
  std::unique_lock<std::mutex> lock(waker_->mutex);
  bool kept_watch = false;
  while (true) {
    // Read before the look: a notification after this makes the wait below return.
    const uint64_t seen = waker_->generation.load();
    if (!spinning_.load() || !context_->is_valid()) { return false; }
    refresh_locked(held);
    Work work;
    int64_t next = kNever;
    bool more = false;
    const bool found = find_work_locked(work, next, more);
    // scratch_ keeps its capacity for the next look.
    held.entities.insert(
      held.entities.end(), std::make_move_iterator(scratch_.begin()),
      std::make_move_iterator(scratch_.end()));
    scratch_.clear();
    if (found) {
      const bool exclusive = work.group->type() == CallbackGroupType::MutuallyExclusive;
      if (exclusive) { work.group->busy = true; }
      // Another waiting thread takes what this one leaves, and keeps the
      // timers' deadline if this one kept it.
      std::condition_variable * hand_over = nullptr;
      if (more || kept_watch) { hand_over = waker_->pick_locked(!more); }
      lock.unlock();
      if (hand_over) { hand_over->notify_one(); }
      held.clear();
      // The thread looks again when the callback ends (every way of
      // spinning does), so no other thread needs waking for the group.
      struct Release
      {
        Executor * self;
        Work & work;
        bool exclusive;
        ~Release()
        {
          if (!exclusive) { return; }
          std::lock_guard<std::mutex> l(self->waker_->mutex);
          work.group->busy = false;
        }
      } release{this, work, exclusive};
      work.run();
      return true;
    }
    const int64_t now = steady_now_ns();
    if (now >= deadline) {
      lock.unlock();
      return false;
    }
    if (!held.empty()) {
      lock.unlock();
      held.clear();
      lock.lock();
    }
    // One waiting thread wakes for the next timer; every thread of a
    // multi-threaded executor waking for it would be all but one for nothing.
    kept_watch = next != kNever && next < waker_->watch_ns;
    if (kept_watch) { waker_->watch_ns = next; }
    const int64_t wake = kept_watch ? std::min(deadline, next) : deadline;
    auto & count = kept_watch ? waker_->watching : waker_->idle;
    auto & cv = kept_watch ? waker_->watch_cv : waker_->cv;
    ++count;
    const auto woken = [&] { return waker_->generation.load() != seen; };
    if (wake == kNever) {
      cv.wait(lock, woken);
    } else {
      using Clock = std::chrono::steady_clock;
      cv.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(wake)), woken);
    }
    --count;
    if (kept_watch && waker_->watch_ns == next) { waker_->watch_ns = kNever; }
  }
}

Executor::SpinningGuard::SpinningGuard(Executor & executor, const char * what) : executor_(executor)
{
  if (executor_.spinning_.exchange(true)) {
    throw std::runtime_error(std::string(what) + " called while already spinning");
  }
}

Executor::SpinningGuard::~SpinningGuard()
{
  executor_.spinning_.store(false);
}

std::string to_string(const FutureReturnCode & future_return_code)
{
  const char * name = "Unknown enum value";
  switch (future_return_code) {
    case FutureReturnCode::SUCCESS:
      name = "SUCCESS";
      break;
    case FutureReturnCode::INTERRUPTED:
      name = "INTERRUPTED";
      break;
    case FutureReturnCode::TIMEOUT:
      name = "TIMEOUT";
      break;
  }
  return std::string(name) + " (" + std::to_string(static_cast<int>(future_return_code)) + ")";
}

std::ostream & operator<<(std::ostream & os, const FutureReturnCode & future_return_code)
{
  return os << to_string(future_return_code);
}

void Executor::cancel()
{
  spinning_.store(false);
  waker_->notify();
}

void Executor::spin_some(std::chrono::nanoseconds max_duration)
{
  spin_ready(max_duration, false);
}

void Executor::spin_ready(std::chrono::nanoseconds max_duration, bool exhaustive)
{
  SpinningGuard guard(*this, "spin_some()");
  const auto start = std::chrono::steady_clock::now();
  // Without exhausting, about one round of what is ready now: at most one
  // callback per entity that has work, so a timer slower than its period
  // cannot keep us here, however many idle entities the nodes have.
  size_t budget = std::numeric_limits<size_t>::max();
  Held held;  // released outside the lock
  if (!exhaustive) {
    std::lock_guard<std::mutex> lock(waker_->mutex);
    refresh_locked(held);
    budget = 0;
    const int64_t now = steady_now_ns();
    for (const auto & entry : groups_) {
      if (auto g = entry.group.lock()) {
        held.others.push_back(g);
        const size_t first = scratch_.size();
        g->collect(scratch_);
        for (size_t i = first; i < scratch_.size(); i++) {
          const auto & e = scratch_[i];
          // A timer on simulated time has no deadline of its own: it may be due.
          const int64_t deadline = e->next_deadline_steady_ns();
          const bool timer_may_be_due =
            e->is_timer() && (deadline <= now || deadline == std::numeric_limits<int64_t>::max());
          if (timer_may_be_due || (!e->is_timer() && e->ready.load())) { ++budget; }
        }
      }
    }
    held.entities.swap(scratch_);
  }
  held.clear();
  while (budget-- > 0 && run_one(std::chrono::nanoseconds(0))) {
    if (max_duration.count() > 0 && std::chrono::steady_clock::now() - start >= max_duration) {
      break;
    }
  }
}

void Executor::spin_all(std::chrono::nanoseconds max_duration)
{
  if (max_duration.count() <= 0) { throw std::invalid_argument("max_duration must be positive"); }
  spin_ready(max_duration, true);
}

void Executor::spin_once(std::chrono::nanoseconds timeout)
{
  SpinningGuard guard(*this, "spin_once()");
  run_one(timeout);
}

void Executor::spin_threads(size_t thread_count)
{
  SpinningGuard guard(*this, "spin()");
  auto body = [this] {
    tighten_timer_slack();
    while (spinning_.load() && context_->is_valid()) { run_one(std::chrono::nanoseconds(-1)); }
  };
  std::vector<std::thread> threads;
  std::exception_ptr failure;
  std::mutex failure_mutex;
  for (size_t i = 1; i < thread_count; i++) {
    threads.emplace_back([&] {
      try {
        body();
      } catch (...) {
        std::lock_guard<std::mutex> l(failure_mutex);
        if (!failure) { failure = std::current_exception(); }
        cancel();
      }
    });
  }
  try {
    body();
  } catch (...) {
    std::lock_guard<std::mutex> l(failure_mutex);
    if (!failure) { failure = std::current_exception(); }
    cancel();
  }
  for (auto & t : threads) { t.join(); }
  if (failure) { std::rethrow_exception(failure); }
}

namespace executors
{

void SingleThreadedExecutor::spin()
{
  spin_threads(1);
}

MultiThreadedExecutor::MultiThreadedExecutor(
  const ExecutorOptions & options, size_t number_of_threads, bool, std::chrono::nanoseconds)
: Executor(options),
  number_of_threads_(
    number_of_threads > 0 ? number_of_threads
                          : std::max<size_t>(std::thread::hardware_concurrency(), 2))
{}

void MultiThreadedExecutor::spin()
{
  spin_threads(number_of_threads_);
}

}  // namespace executors

void spin(node_interfaces::NodeBaseInterface::SharedPtr node_ptr)
{
  ExecutorOptions options;
  options.context = node_ptr->get_context();
  executors::SingleThreadedExecutor executor(options);
  executor.add_node(node_ptr);
  executor.spin();
  executor.remove_node(node_ptr);
}

void spin_some(node_interfaces::NodeBaseInterface::SharedPtr node_ptr)
{
  ExecutorOptions options;
  options.context = node_ptr->get_context();
  executors::SingleThreadedExecutor executor(options);
  executor.add_node(node_ptr);
  executor.spin_some();
  executor.remove_node(node_ptr);
}

}  // namespace rclcpp
