// The QP trace writer thread.
#include "trace_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tobrin_qp_controller
{

// Destroying a std::thread that is still joinable terminates the program, so the writer is stopped
// first.
TraceWriter::~TraceWriter()
{
  stop();
}

bool TraceWriter::start(const std::string & path, std::string * error)
{
  // Appends to an existing file and refuses a path whose last component is a symbolic link.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    if (error != nullptr) { *error = std::strerror(errno); }
    return false;
  }
  thread_ = std::thread([this]() { run(); });
  return true;
}

// The caller never waits for the disk: when the queue is full, or the writer is stopping or not
// open, the line is dropped and counted.
void TraceWriter::push(std::string && line)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || fd_ < 0 || queue_.size() >= kMaxQueuedLines) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

// Lines already queued are still written before the join returns. The descriptor is closed only
// after that, because run() uses it without the lock.
void TraceWriter::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) { thread_.join(); }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::uint64_t TraceWriter::dropped() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::uint64_t TraceWriter::written() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

void TraceWriter::run()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this]() { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) { return; }  // stopping, everything written
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    // Released during the write so that push() is not held up by slow storage.
    lock.unlock();
    std::size_t off = 0;
    // write() may take only part of a line, so the loop continues from the offset.
    while (off < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) { continue; }
      if (n <= 0) { break; }
      off += static_cast<std::size_t>(n);
    }
    lock.lock();
    // A line cut short by an error counts as dropped, even if part of it reached the file.
    if (off == line.size()) {
      ++written_;
    } else {
      ++dropped_;
    }
  }
}

}  // namespace tobrin_qp_controller
