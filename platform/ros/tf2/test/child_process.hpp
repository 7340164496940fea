// A helper program run as a child process: inherits the environment (and so
// the test's ROS_DOMAIN_ID), hands its stdout back through a pipe, and is
// killed when the handle goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// Starts a program with its stdout tied to a pipe, then lets the caller wait for text in that
// output or for the exit. pid_ is the shared state: it is positive while there is a child to reap
// and -1 otherwise, so wait_exit and stop can follow each other in either order.
extern char ** environ;

namespace tf2_test
{

class ChildProcess
{
public:
  explicit ChildProcess(const std::vector<std::string> & argv)
  {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {return;}
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 1 stays open across exec, while O_CLOEXEC closes the original
    // pipe ends in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char *> args;
    for (const auto & a : argv) {args.push_back(const_cast<char *>(a.c_str()));}
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {pid_ = -1;}
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, read could not report end of file after the child
    // exits.
    close(fds[1]);
    out_ = fds[0];
  }
  ~ChildProcess()
  {
    stop();
    if (out_ >= 0) {close(out_);}
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess & operator=(const ChildProcess &) = delete;

  bool started() const {return pid_ > 0;}

  bool wait_for_output(const std::string & text, std::chrono::milliseconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Searches everything read so far, so text split across two reads is still found.
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()).count();
      if (left <= 0) {return false;}
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) {continue;}
      char buffer[512];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n <= 0) {return output_.find(text) != std::string::npos;}
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // Exit status, or -1 when still running at the timeout.
  int wait_exit(std::chrono::milliseconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A child killed by signal 9 gives 128 + 9 = 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

  void stop()
  {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the killed child so that no zombie is left.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace tf2_test
