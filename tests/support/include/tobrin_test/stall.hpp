// A child process frozen for the life of the object (SIGSTOP), then let run
// on (SIGCONT): a recorder that stalls while its publishers go on.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace tobrin_test
{

class Stalled
{
public:
  explicit Stalled(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stalled() { ::kill(pid_, SIGCONT); }
  Stalled(const Stalled &) = delete;
  Stalled & operator=(const Stalled &) = delete;

private:
  pid_t pid_;
};

}  // namespace tobrin_test
