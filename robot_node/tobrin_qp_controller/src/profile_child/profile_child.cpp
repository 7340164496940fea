// posix_spawn of the interpreter, the bounded read of its output, and the
// kill-and-reap of its process group.
#include "profile_child/profile_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ament_index_cpp/get_package_prefix.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace profile_child
{
namespace
{

// Runs a script in a separate process group and collects its standard output under one deadline
// and a size cap. The run first reads until the pipe reports end of output, then waits for the
// exit status, and each way out after a successful start kills the group and reaps the child, so
// no zombie stays. The command line is built here too, while the two helpers at the end produce
// NAME=value strings of the form the child's environment takes.
constexpr int kPollTimeoutMs = 50;
constexpr std::size_t kReadSize = 4096;
constexpr long kWaitPollNs = 10 * 1000 * 1000;

// Sole owner of a descriptor, with -1 for none; copying is deleted so that no number is closed
// twice.
class Fd
{
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd & operator=(const Fd &) = delete;
  int get() const { return fd_; }
  // May be called repeatedly: run closes its ends early and the destructor then finds -1.
  void reset()
  {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  int fd_;
};

void sleep_wait_poll()
{
  timespec left{0, kWaitPollNs};
  // nanosleep writes the unslept rest into left, so an interrupted sleep goes on instead of
  // starting over at 10 ms.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// The child leads its own group: one signal reaches whatever it started too.
void kill_and_reap(pid_t pid, Result & result)
{
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  result.exited_normally = false;
  result.exit_status = -1;
}

}  // namespace

std::vector<std::string> command_line(const Options & options)
{
  // The interpreter's own options must come before -c, and whatever follows the script text
  // reaches the script as its arguments.
  std::vector<std::string> argv{kInterpreter, "-I", "-B", "-c", options.script};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  return argv;
}

Result run(const Options & options)
{
  Result result;
  const std::vector<std::string> args = command_line(options);
  std::vector<char *> argv;
  // The pointers refer into args, and those below into options.environment, so neither may change
  // before the spawn.
  for (const std::string & a : args) { argv.push_back(const_cast<char *>(a.c_str())); }
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (const std::string & e : options.environment) {
    envp.push_back(const_cast<char *>(e.c_str()));
  }
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps these descriptors out of the child; the dup2 actions below make copies on
  // 0, 1 and 2 without that flag, and those are what it inherits.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.outcome = Outcome::pipe_failed;
    return result;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  Fd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_device.get() < 0) {
    result.outcome = Outcome::null_device_failed;
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, null_device.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, null_device.get(), 0);
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child leader of a new group whose id equals its pid, which is what lets
  // kill(-pid) work.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned =
    ::posix_spawn(&pid, kInterpreter, &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  null_device.reset();
  // The parent's write end has to be closed before reading, otherwise the pipe would never report
  // end of output.
  write_end.reset();
  if (spawned != 0) {
    result.outcome = Outcome::spawn_failed;
    return result;
  }

  // One deadline covers both reading and waiting for the exit, so slow output leaves less time for
  // the second loop.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  bool end_of_output = false;
  // Stands when the loop ends because time ran out; the break paths replace it.
  Outcome failure = Outcome::timed_out;
  char buffer[kReadSize];
  while (!end_of_output && std::chrono::steady_clock::now() < deadline) {
    pollfd p{read_end.get(), POLLIN, 0};
    // Waiting at most 50 ms per poll limits how far a silent child can push the loop past the
    // deadline.
    const int ready = ::poll(&p, 1, kPollTimeoutMs);
    if (ready < 0) {
      if (errno == EINTR) { continue; }
      failure = Outcome::read_failed;
      break;
    }
    if (ready == 0) { continue; }
    const ssize_t n = ::read(read_end.get(), buffer, sizeof(buffer));
    // End of output needs all copies of the write end closed, so a process started by the child
    // that keeps its stdout open holds this loop until the deadline.
    if (n == 0) {
      end_of_output = true;
    } else if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
      // Checked after appending, so output can pass the cap by up to one read: with a cap of
      // 10000, 8192 + 4096 = 12288 is an overrun. Exactly the cap is accepted.
      if (result.output.size() > options.output_cap) {
        failure = Outcome::output_overrun;
        break;
      }
    } else if (errno != EINTR && errno != EAGAIN) {
      failure = Outcome::read_failed;
      break;
    }
  }
  read_end.reset();
  if (!end_of_output) {
    kill_and_reap(pid, result);
    result.outcome = failure;
    return result;
  }

  while (std::chrono::steady_clock::now() < deadline) {
    // Look without reaping: while the child is a zombie its id cannot be
    // reused, so the group kill below cannot hit a stranger.
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // With WNOHANG waitid also returns 0 when nothing has ended; the zeroed si_pid tells that case
    // apart.
    if (waited == 0 && info.si_pid == pid) {
      ::kill(-pid, SIGKILL);  // whatever the child left running in its group goes with it
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
      result.outcome = Outcome::exited;
      result.exited_normally = WIFEXITED(status);
      // A child ended by a signal has no exit code and reports -1.
      result.exit_status = result.exited_normally ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (waited < 0 && errno != EINTR) {
      kill_and_reap(pid, result);
      result.outcome = Outcome::wait_failed;
      return result;
    }
    sleep_wait_poll();
  }
  kill_and_reap(pid, result);
  result.outcome = Outcome::timed_out;
  return result;
}

std::vector<std::string> pass_through(const std::vector<std::string> & names)
{
  std::vector<std::string> out;
  for (const std::string & name : names) {
    // An unset variable is left out, while one set to an empty value is passed on as NAME=.
    if (const char * value = std::getenv(name.c_str())) { out.push_back(name + "=" + value); }
  }
  return out;
}

std::string package_prefix_path(const std::vector<std::string> & packages)
{
  std::vector<std::string> prefixes;
  for (const std::string & package : packages) {
    std::string prefix;
    try {
      prefix = ament_index_cpp::get_package_prefix(package);
    } catch (const std::exception &) {
      throw std::runtime_error("package not installed: " + package);
    }
    // Repeated prefixes are kept once at their first position: /a, /b, /a gives
    // AMENT_PREFIX_PATH=/a:/b. An empty package list leaves nothing after the equals sign.
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) {
      prefixes.push_back(prefix);
    }
  }
  std::string path = "AMENT_PREFIX_PATH=";
  for (std::size_t i = 0; i < prefixes.size(); ++i) { path += (i ? ":" : "") + prefixes[i]; }
  return path;
}

}  // namespace profile_child
