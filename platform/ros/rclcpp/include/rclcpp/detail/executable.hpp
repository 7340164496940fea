// What executors run: entities that announce pending work through their
// callback group's signal, and hand it out one piece at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace rclcpp::detail
{

// Counts the creations of callback groups and their leaving an executor,
// so executors look for groups to add only when there may be one.
uint64_t group_epoch();
void bump_group_epoch();

// The wait point of one executor. The thread that keeps the timers' next
// deadline waits on a condition variable of its own, so that an arrival
// wakes an idle thread, not that one (which would then hand its watch over
// and wake a second thread for the one event).
//
// Notifiers do not take the mutex while no thread waits: a transport thread
// delivering a burst must not queue behind an executor that is looking for
// work. A waiter reads `generation` before it looks and counts itself in
// before it sleeps; a notifier bumps `generation` before it reads the
// counts, so one of the two always sees the other.
class Waker
{
public:
  // Something every thread must see (cancel, shutdown, entities added).
  void notify()
  {
    generation.fetch_add(1);
    if (idle.load() == 0 && watching.load() == 0) { return; }
    { std::lock_guard<std::mutex> lock(mutex); }
    cv.notify_all();
    watch_cv.notify_all();
  }

  // New work that one thread can take: the thread that takes it wakes
  // another when its look saw more, so one arrival costs one wake-up.
  void notify_one()
  {
    generation.fetch_add(1);
    if (idle.load() == 0 && watching.load() == 0) { return; }
    bool to_idle = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      to_idle = idle.load() > 0;
    }
    (to_idle ? cv : watch_cv).notify_one();
  }

  // The same choice, for a thread that holds `mutex` and saw work left.
  // Returns the condition variable to notify once the mutex is released,
  // or null when no thread waits.
  std::condition_variable * pick_locked(bool idle_only)
  {
    generation.fetch_add(1);
    if (idle.load() > 0) { return &cv; }
    if (!idle_only && watching.load() > 0) { return &watch_cv; }
    return nullptr;
  }

  std::mutex mutex;
  std::condition_variable cv;        // idle threads
  std::condition_variable watch_cv;  // the thread that keeps the timers' deadline
  std::atomic<uint64_t> generation{0};
  std::atomic<size_t> idle{0};      // threads waiting on cv; changed under mutex
  std::atomic<size_t> watching{0};  // threads waiting on watch_cv; changed under mutex
  // The wake-up time of the thread that keeps the timers' next deadline;
  // the others wait for a notification only. max(): no one keeps it.
  int64_t watch_ns = std::numeric_limits<int64_t>::max();  // guarded by mutex
};

// Shared by the entities of one callback group; points at the executor the
// group currently belongs to (none before it is added to one).
class ReadySignal
{
public:
  void notify()
  {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waker = waker_;
    }
    if (waker) { waker->notify(); }
  }

  void notify_one()
  {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waker = waker_;
    }
    if (waker) { waker->notify_one(); }
  }

  void set_waker(std::shared_ptr<Waker> waker)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waker_ = std::move(waker);
  }

private:
  std::mutex mutex_;
  std::shared_ptr<Waker> waker_;
};

class Executable
{
public:
  virtual ~Executable() = default;

  // Takes one pending piece of work (a sample, a request, an expired period)
  // and returns what runs it; an empty function when nothing was pending.
  // Called with the executor's scheduling lock held: must not block.
  virtual std::function<void()> take_work() = 0;

  // Steady-clock time at which take_work will next have work without any
  // notification (timers); max() when only notifications bring work.
  virtual int64_t next_deadline_steady_ns() const { return std::numeric_limits<int64_t>::max(); }

  virtual bool is_timer() const { return false; }

  // Called by the transport when work arrives. Only the first arrival after
  // the executor found the entity idle wakes it: while `ready` is set, the
  // executor comes back for more by itself, and the transport's thread does
  // not queue on the executor's lock for every sample of a burst.
  void mark_ready()
  {
    if (!ready.exchange(true) && signal) { signal->notify_one(); }
  }

  std::atomic<bool> ready{false};
  std::shared_ptr<ReadySignal> signal;  // set before the entity starts receiving
};

}  // namespace rclcpp::detail
