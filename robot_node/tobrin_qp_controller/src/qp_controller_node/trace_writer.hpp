// Writes QP trace lines on a thread of its own, so that a slow disk never
// holds up the control step: the step only queues the finished line. The
// queue is bounded; lines that find it full are dropped and counted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tobrin_qp_controller
{

class TraceWriter
{
public:
  static constexpr std::size_t kMaxQueuedLines = 64;

  TraceWriter() = default;
  ~TraceWriter();
  // Owns a file descriptor and a thread.
  TraceWriter(const TraceWriter &) = delete;
  TraceWriter & operator=(const TraceWriter &) = delete;

  // Opens the file for appending (created 0644, never through a symbolic
  // link) and starts the writer thread. False, with the reason in *error,
  // when the file cannot be opened.
  bool start(const std::string & path, std::string * error);
  // Queues one line; never blocks on the file.
  void push(std::string && line);
  // Writes what is queued, then stops the thread.
  void stop();

  std::uint64_t dropped() const;
  std::uint64_t written() const;

private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t written_ = 0;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace tobrin_qp_controller
