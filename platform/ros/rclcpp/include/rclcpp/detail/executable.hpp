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

// The wait point of one executor; every thread of that executor waits on it.
class Waker
{
public:
  // Something every thread must see (cancel, shutdown, entities added).
  void notify()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++generation;
    }
    cv.notify_all();
  }

  // New work that one thread can take: the thread that takes it wakes
  // another when its look saw more, so one arrival costs one wake-up.
  void notify_one()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++generation;
    }
    cv.notify_one();
  }

  std::mutex mutex;
  std::condition_variable cv;
  uint64_t generation = 0;  // guarded by mutex
  size_t waiting = 0;       // threads waiting on cv; guarded by mutex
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
