// Runs helper programs as child processes for the cross-process tests: the
// child inherits the environment (so the test's ROS_DOMAIN_ID), its stdout
// comes back through a pipe, every wait is bounded, and a child still
// running when its handle goes is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char ** environ;

namespace tobrin_test
{

class ChildProcess
{
public:
  // With merge_stderr the child's stderr (where ROS logs go) comes back
  // through the same pipe.
  explicit ChildProcess(const std::vector<std::string> & argv, bool merge_stderr = false)
  {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) { return; }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (merge_stderr) { posix_spawn_file_actions_adddup2(&actions, fds[1], 2); }
    std::vector<char *> args;
    for (const auto & a : argv) { args.push_back(const_cast<char *>(a.c_str())); }
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) { pid_ = -1; }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }

  ~ChildProcess()
  {
    stop();
    if (out_ >= 0) { close(out_); }
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess & operator=(const ChildProcess &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads stdout until `text` appears or the timeout passes.
  bool wait_for_output(const std::string & text, std::chrono::milliseconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
      if (left <= 0 || !read_some(static_cast<int>(left))) {
        return output_.find(text) != std::string::npos;
      }
    }
    return true;
  }

  // Exit status, or -1 when the child is still running at the timeout.
  int wait_exit(std::chrono::milliseconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !reaped_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        while (read_some(0)) {}
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      read_some(20);
    }
    return -1;
  }

  void signal(int sig)
  {
    if (pid_ > 0 && !reaped_) { kill(pid_, sig); }
  }

  // Kills and reaps the child if it still runs.
  void stop()
  {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }
  const std::string & output() const { return output_; }

private:
  bool read_some(int timeout_ms)
  {
    if (out_ < 0) { return false; }
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) { return false; }
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) { return false; }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

}  // namespace tobrin_test
