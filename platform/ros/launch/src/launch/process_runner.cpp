/*
 * Starts the processes of a LaunchPlan, relays their output line by line and stops them in stages,
 * all in one poll loop. Signal handlers only write the signal's number to a pipe; the loop reads
 * it there, next to the children's output pipes, and does the real work outside the handler. The
 * first SIGINT or SIGTERM makes the launcher send SIGINT to the running children, after which a
 * grace time running out or a repeated request moves on to SIGTERM and then SIGKILL. The loop ends
 * when no child is running, and the result is 0 or 1.
 */
#include "launch/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

extern char ** environ;

namespace ros2launch
{

namespace
{

using Clock = std::chrono::steady_clock;

// Read end, then write end. Global because a signal handler receives nothing but the signal
// number.
int g_signal_pipe[2] = {-1, -1};

// Runs between any two instructions of the launcher, so it keeps to write, which is
// async-signal-safe, and restores errno for the code it interrupted. The pipe is non-blocking, so
// a full one drops the byte instead of hanging the handler.
void on_signal(int signo)
{
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

void say(const std::string & level, const std::string & who, const std::string & text)
{
  std::cout << "[" << level << "] [" << who << "]: " << text << std::endl;
}

// One output pipe of a child. `fd` goes back to -1 once drain closes it, and `partial` holds the
// text after the last newline until the rest of the line arrives.
struct Stream
{
  int fd = -1;
  bool is_stderr = false;
  std::string partial;
};

struct Child
{
  std::string name;     // "talker-1"
  std::string command;  // for the death report
  pid_t pid = -1;
  bool running = false;
  int exit_code = 0;  // negative: the signal that ended it
  Stream out, err;
  Output output = Output::Log;
  int log_fd = -1;  // output file; close-on-exec so no later child holds it
};

// For display only: the words are joined with single blanks and no quotes are added.
std::string quoted_command(const std::vector<std::string> & argv)
{
  std::string out;
  for (const auto & a : argv) { out += (out.empty() ? "" : " ") + a; }
  return out;
}

// "log" keeps stdout in the file and shows stderr too, so errors stay visible.
void emit_line(Child & c, const Stream & s, const std::string & line)
{
  // Output::Screen opens no log file, so its lines go to the console alone; Both passes this test
  // and the next. The child's name is put before the line on the console but not in the file.
  if (c.output != Output::Log || s.is_stderr) {
    std::cout << "[" << c.name << "] " << line << "\n";
  }
  if (c.log_fd >= 0) {
    const std::string text = line + "\n";
    [[maybe_unused]] auto n = ::write(c.log_fd, text.data(), text.size());
  }
}

// Reads what is there; false at end of stream.
bool drain(Child & c, Stream & s)
{
  // One read per call. With "ab" in `partial`, reading "c\nde" emits "abc" and keeps "de".
  char buf[4096];
  const ssize_t n = ::read(s.fd, buf, sizeof(buf));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) { return true; }
  if (n <= 0) {
    // A last line without a newline would be lost here if it were not emitted before the stream
    // closes.
    if (!s.partial.empty()) {
      emit_line(c, s, s.partial);
      s.partial.clear();
    }
    ::close(s.fd);
    s.fd = -1;
    std::cout.flush();
    return false;
  }
  s.partial.append(buf, static_cast<size_t>(n));
  size_t start = 0;
  for (size_t nl; (nl = s.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
    emit_line(c, s, s.partial.substr(start, nl - start));
  }
  s.partial.erase(0, start);
  std::cout.flush();
  return true;
}

// `index` must not repeat within a launch, since the same name would overwrite the file of another
// process.
std::string write_parameter_file(const std::string & dir, size_t index, const std::string & yaml)
{
  const std::string path = dir + "/launch_params_" + std::to_string(index) + ".yaml";
  std::ofstream out(path);
  out << yaml << "\n";
  if (!out) { throw LaunchError("cannot write parameter file '" + path + "'"); }
  return path;
}

// fork and exec with the output on two pipes; the child leads a process group
// of its own so that only the launcher decides which signals it gets.
void start(Child & c, const ProcessSpec & spec, std::vector<std::string> argv)
{
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw LaunchError(std::string("cannot make pipes: ") + std::strerror(errno));
  }
  std::vector<std::string> env_storage;
  for (char ** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    // Inherited variables that the spec sets are left out, so that each of those names occurs
    // once, with the spec's value.
    if (!spec.environment.count(key)) { env_storage.push_back(entry); }
  }
  for (const auto & [k, v] : spec.environment) { env_storage.push_back(k + "=" + v); }
  std::vector<char *> envp;
  // These pointers refer into env_storage, which must not grow from here on; the same holds for
  // `argv` and `args`.
  for (auto & e : env_storage) { envp.push_back(e.data()); }
  envp.push_back(nullptr);
  std::vector<char *> args;
  for (auto & a : argv) { args.push_back(a.data()); }
  args.push_back(nullptr);
  // Taken before the fork, so that the child can tell whether its parent is still the launcher.
  const pid_t parent = ::getpid();

  // Both sides call setpgid, because either may run first; once start returns, the group exists
  // and can be signalled as -pid.
  const pid_t pid = ::fork();
  if (pid < 0) { throw LaunchError(std::string("cannot fork: ") + std::strerror(errno)); }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the launcher died without stopping us
    // The launcher may have died before prctl took effect, and then no death signal would ever
    // come.
    if (::getppid() != parent) { ::_exit(127); }
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // A blocked signal stays blocked across execve, so the mask is emptied here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // No terminal input: a child outside the foreground group would stop on reading it.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    // The copies made by dup2 do not have close-on-exec, so descriptors 0, 1 and 2 survive execve
    // while the original pipe ends close.
    if (null_fd >= 0) { ::dup2(null_fd, STDIN_FILENO); }
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve failed. The text goes into the child's stderr pipe and appears as
    // its output; the launcher then sees exit code 127, not an exception from start.
    const std::string msg =
      std::string("cannot execute ") + args[0] + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, msg.data(), msg.size());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  // The parent has closed its write ends above; if it kept them, the pipes would never report end
  // of stream.
  c.pid = pid;
  c.running = true;
  c.out.fd = out[0];
  c.err.fd = err[0];
  c.err.is_stderr = true;
  c.command = quoted_command(argv);
}

}  // namespace

int run_processes(const LaunchPlan & plan, const RunOptions & options)
{
  // Must exist before the handlers are installed, since they write to it.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw LaunchError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  struct sigaction sa
  {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // Interrupted reads and waits are resumed, but poll still returns early, which lets the loop
  // react at once.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGCHLD, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Parameter files of name/value pairs live as long as the launch.
  char scratch_template[] = "/tmp/launch_params_XXXXXX";
  const char * scratch = ::mkdtemp(scratch_template);
  if (scratch == nullptr) { throw LaunchError("cannot make a folder for parameter files"); }
  struct RemoveScratch
  {
    std::string dir;
    // Runs on return and on an exception alike; the error_code form keeps the destructor from
    // throwing.
    ~RemoveScratch()
    {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_scratch{scratch};

  std::vector<std::unique_ptr<Child>> children;
  size_t file_index = 0;
  bool failed = false;
  for (size_t i = 0; i < plan.processes.size(); ++i) {
    const ProcessSpec & spec = plan.processes[i];
    auto c = std::make_unique<Child>();
    // The number is the position in the plan counted from 1, so two nodes with the same executable
    // still get different names and log files.
    c->name = spec.label + "-" + std::to_string(i + 1);
    c->output = spec.output;
    std::vector<std::string> argv = spec.argv;
    for (const auto & [index, yaml] : spec.inline_parameters) {
      argv[index] = write_parameter_file(scratch, ++file_index, yaml);
    }
    if (spec.output != Output::Screen) {
      std::error_code ec;
      std::filesystem::create_directories(options.log_directory, ec);
      const std::string log = options.log_directory + "/" + c->name + ".log";
      c->log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
      // Not fatal: the process still runs, and emit_line skips the file while log_fd is negative.
      if (c->log_fd < 0) {
        say("WARNING", c->name, "cannot write " + log + ": " + std::strerror(errno));
      }
    }
    try {
      start(*c, spec, argv);
    } catch (const LaunchError & e) {
      say("ERROR", c->name, e.what());
      failed = true;
      // The remaining processes are not started, and those already running are stopped below.
      break;
    }
    say("INFO", c->name, "process started with pid [" + std::to_string(c->pid) + "]");
    children.push_back(std::move(c));
  }

  // Stopping: 0 none, 1 SIGINT sent, 2 SIGTERM sent, 3 SIGKILL sent.
  int stage = failed ? -1 : 0;
  Clock::time_point stage_time = Clock::now();
  // Moves to stage `to`, signals the children still running and restarts the grace time.
  // `asked_again` only changes the message.
  auto escalate = [&](int to, bool asked_again) {
    static const int kSignals[] = {0, SIGINT, SIGTERM, SIGKILL};
    static const char * kNames[] = {"", "SIGINT", "SIGTERM", "SIGKILL"};
    for (auto & c : children) {
      // A reaped child's pid may already belong to another process, so it must not be signalled.
      if (!c->running) { continue; }
      if (asked_again) {
        say("WARNING", c->name, std::string("sending '") + kNames[to] + "' on a repeated request");
      } else if (to == 2) {
        char secs[32];
        std::snprintf(secs, sizeof(secs), "%g", options.sigterm_timeout);
        say(
          "ERROR", c->name,
          "process[" + c->name + "] failed to terminate '" + secs +
            "' seconds after receiving 'SIGINT', escalating to 'SIGTERM'");
      } else if (to == 3) {
        char secs[32];
        std::snprintf(secs, sizeof(secs), "%g", options.sigkill_timeout);
        say(
          "ERROR", c->name,
          "process[" + c->name + "] failed to terminate '" + secs +
            "' seconds after receiving 'SIGTERM', escalating to 'SIGKILL'");
      }
      // SIGKILL takes the whole group, so no grandchild outlives the launch.
      ::kill(to == 3 ? -c->pid : c->pid, kSignals[to]);
    }
    stage = to;
    stage_time = Clock::now();
  };
  if (failed) { escalate(1, false); }
  bool any_failure = failed;
  // Set when stopping went beyond the first SIGINT; the launch then returns 1 even if the children
  // ended without an error.
  bool forced = false;

  while (true) {
    // Done when every child has exited; a grandchild that keeps a pipe open
    // does not hold the launch.
    bool alive = false;
    for (auto & c : children) { alive = alive || c->running; }
    if (!alive) { break; }

    std::vector<pollfd> fds;
    // Runs parallel to `fds`, so owners[i] belongs to fds[i]; entry 0 is the signal pipe and has
    // no owner. Both are rebuilt on each pass, which drops closed streams.
    std::vector<std::pair<Child *, Stream *>> owners;
    fds.push_back({g_signal_pipe[0], POLLIN, 0});
    owners.emplace_back(nullptr, nullptr);
    for (auto & c : children) {
      for (Stream * s : {&c->out, &c->err}) {
        if (s->fd >= 0) {
          fds.push_back({s->fd, POLLIN, 0});
          owners.emplace_back(c.get(), s);
        }
      }
    }
    // The upper limit of one wait, so children are checked at least this often even if a SIGCHLD
    // byte was dropped.
    int timeout_ms = 200;
    if (stage >= 1 && stage < 3) {
      const double grace = stage == 1 ? options.sigterm_timeout : options.sigkill_timeout;
      const auto due = stage_time + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(grace));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
      // Kept at 0 or above, since poll takes a negative timeout as endless. With a grace of 5 s
      // and 4.9 s gone, about 100 ms are left.
      timeout_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 200)));
    }
    ::poll(fds.data(), fds.size(), timeout_ms);

    if (fds[0].revents & POLLIN) {
      unsigned char signo = 0;
      while (::read(g_signal_pipe[0], &signo, 1) == 1) {
        // SIGCHLD only has to wake poll; the reaping below runs on every pass.
        if (signo == SIGCHLD) { continue; }
        const char * name = signo == SIGINT ? "SIGINT" : "SIGTERM";
        if (stage <= 0) {
          say(
            "WARNING", "launch",
            signo == SIGINT
              ? "user interrupted with ctrl-c (SIGINT)"
              : std::string("signal_handler(signum=") + std::to_string(signo) + ") (" + name + ")");
          escalate(1, false);
        } else if (stage < 3) {
          // Asked again: do not wait out the grace time.
          say("WARNING", "launch", std::string("received ") + name + " again, escalating");
          forced = true;
          // Goes one stage further per request, so SIGINT pressed three times reaches SIGKILL.
          // After that, more requests change nothing.
          escalate(stage + 1, true);
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        // After a hang-up no new data comes, so the stream is read to its end in one go; otherwise
        // one read per pass keeps a noisy child from holding up the others.
        while (drain(*owners[i].first, *owners[i].second) && (fds[i].revents & POLLHUP)) {}
      }
    }
    // Reap: a child is reported once its exit status is known.
    for (auto & c : children) {
      if (!c->running) { continue; }
      int status = 0;
      const pid_t r = ::waitpid(c->pid, &status, WNOHANG);
      if (r != c->pid) { continue; }
      c->running = false;
      // Output still in the pipes comes before the report.
      for (Stream * s : {&c->out, &c->err}) {
        while (s->fd >= 0) {
          pollfd p{s->fd, POLLIN, 0};
          // A pipe held open by a silent grandchild never reaches its end, so the wait for more
          // output stops after 50 ms.
          if (::poll(&p, 1, 50) <= 0) { break; }
          drain(*c, *s);
        }
      }
      // A signal is stored as its negative number: killed by SIGKILL gives -9, a plain exit(3)
      // gives 3.
      c->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      const std::string pid = std::to_string(c->pid);
      const bool asked = stage >= 1 && (c->exit_code == -SIGINT || c->exit_code == -SIGTERM ||
                                        c->exit_code == -SIGKILL);
      if (c->exit_code == 0) {
        say("INFO", c->name, "process has finished cleanly [pid " + pid + "]");
      } else {
        say(
          "ERROR", c->name,
          "process has died [pid " + pid + ", exit code " + std::to_string(c->exit_code) +
            ", cmd '" + c->command + "'].");
        // Death by SIGINT or SIGTERM after stopping began is the expected end and no failure.
        // SIGKILL counts as one, and so does a non-zero exit code, even during the stop.
        if (!asked || c->exit_code == -SIGKILL) { any_failure = true; }
      }
    }
    if (stage >= 1 && stage < 3) {
      const double grace = stage == 1 ? options.sigterm_timeout : options.sigkill_timeout;
      // With both times at 5 s, a child that ignores signals gets SIGINT at 0 s, SIGTERM at about
      // 5 s and SIGKILL at about 10 s.
      if (Clock::now() - stage_time >= std::chrono::duration<double>(grace)) {
        bool alive_now = false;
        for (auto & c : children) { alive_now = alive_now || c->running; }
        // The last child may have been reaped just above; without this test, a stop that ended in
        // time would count as forced.
        if (alive_now) {
          forced = true;
          escalate(stage + 1, false);
        }
      }
    }
  }
  for (auto & c : children) {
    for (Stream * s : {&c->out, &c->err}) {
      // Still open only where something else, such as a grandchild, kept the other end.
      if (s->fd >= 0) { ::close(s->fd); }
    }
    if (c->log_fd >= 0) { ::close(c->log_fd); }
  }
  return any_failure || forced ? 1 : 0;
}

}  // namespace ros2launch
