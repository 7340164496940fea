// This layer against plain Cyclone DDS calls, the same work and QoS on both
// sides, rounds interleaved: round trips between two processes, the rate and
// loss of a publisher sending flat out to a subscriber in another process, and
// the jitter of a 1 kHz wall timer. Prints figures; not a test.
//   rclcpp_latency_bench [iterations] [--rounds N] [--flood-ms N]
#include <dds/dds.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dds_string.h"
#include "rclcpp/detail/loopback_domain.h"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"

// Handed to posix_spawn so that the children get the same environment, ROS_DOMAIN_ID included, and
// so join the same domain.
extern char ** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{

// Both sides use this history depth; the round trips are reliable, the
// flood runs once reliable and once best effort.
constexpr int kDepth = 10;

// Both figures are in microseconds, and NAN when there was nothing to measure.
struct Stats
{
  double p50_us;
  double p99_us;
};

// Takes a copy because it sorts. The percentiles are values from the list, not interpolated: of
// 2000 values, p50 is the one at index 1000 and p99 the one at index 1980.
Stats stats_of(std::vector<double> v)
{
  // Without this the index arithmetic below would reach into an empty vector; NAN shows up in the
  // printed table instead.
  if (v.empty()) { return {NAN, NAN}; }
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double seconds_since(Clock::time_point t0)
{
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Without the variable the domain is 0; text that is not a number gives 0 as well, as atoi does.
dds_domainid_t domain_id()
{
  const char * env = std::getenv("ROS_DOMAIN_ID");
  return env ? static_cast<dds_domainid_t>(std::atoi(env)) : 0;
}

rclcpp::QoS layer_qos(bool reliable)
{
  rclcpp::QoS q(kDepth);
  if (reliable) {
    q.reliable();
  } else {
    q.best_effort();
  }
  return q;
}

// The QoS the layer gives its endpoints, set through plain calls.
dds_qos_t * plain_qos(bool reliable)
{
  // The caller owns the result and has to free it with dds_delete_qos.
  dds_qos_t * q = dds_create_qos();
  if (reliable) {
    // With an infinite blocking time a reliable write waits for room instead of giving up, so a
    // slow reader holds the publisher back.
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  } else {
    dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
  }
  dds_qset_history(q, DDS_HISTORY_KEEP_LAST, kDepth);
  dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
  // Stops the writer from disposing its instances when it goes away, which would reach the reader
  // as extra samples without data.
  dds_qset_writer_data_lifecycle(q, false);
  return q;
}

std::string describe(const dds_qos_t * q)
{
  dds_reliability_kind_t rk = DDS_RELIABILITY_BEST_EFFORT;
  dds_duration_t block = 0;
  dds_history_kind_t hk = DDS_HISTORY_KEEP_LAST;
  int32_t depth = 0;
  dds_durability_kind_t dk = DDS_DURABILITY_VOLATILE;
  int32_t samples = 0, instances = 0, per_instance = 0;
  dds_qget_reliability(q, &rk, &block);
  dds_qget_history(q, &hk, &depth);
  dds_qget_durability(q, &dk);
  dds_qget_resource_limits(q, &samples, &instances, &per_instance);
  const auto limit = [](int32_t n) {
    return n == DDS_LENGTH_UNLIMITED ? std::string("unlimited") : std::to_string(n);
  };
  // Every durability other than volatile is shown as "durable".
  return std::string(rk == DDS_RELIABILITY_RELIABLE ? "reliable" : "best-effort") + ", " +
         (hk == DDS_HISTORY_KEEP_ALL ? "keep-all" : "keep-last " + std::to_string(depth)) + ", " +
         (dk == DDS_DURABILITY_VOLATILE ? "volatile" : "durable") + ", resource limits " +
         limit(samples) + "/" + limit(instances) + "/" + limit(per_instance);
}

// The QoS of this process's DDS reader on `dds_topic`, as DDS holds it (the
// layer's reader included, found among the participant's entities).
std::string describe_reader_on(const std::string & dds_topic)
{
  // Walks from participant to subscriber to reader, so the reader has to exist before this is
  // called. A reader created straight on a participant is found too, since DDS puts a subscriber
  // between them.
  dds_entity_t participants[16];
  const dds_return_t np = dds_lookup_participant(domain_id(), participants, 16);
  // The lookup returns how many there are, which can be more than the array holds, so the loop is
  // capped at the array's size. An error is negative and gives no rounds. The two inner loops work
  // the same way.
  for (dds_return_t i = 0; i < std::min<dds_return_t>(np, 16); i++) {
    dds_entity_t subscribers[256];
    const dds_return_t ns = dds_get_children(participants[i], subscribers, 256);
    for (dds_return_t j = 0; j < std::min<dds_return_t>(ns, 256); j++) {
      dds_entity_t readers[256];
      const dds_return_t nr = dds_get_children(subscribers[j], readers, 256);
      for (dds_return_t k = 0; k < std::min<dds_return_t>(nr, 256); k++) {
        char name[256];
        const dds_entity_t topic = dds_get_topic(readers[k]);
        // The children of a participant are not all subscribers, so this drops what is not a
        // reader. The name is compared last, once dds_get_name has filled the buffer.
        if (dds_get_subscriber(readers[k]) <= 0 || topic <= 0 ||
            dds_get_name(topic, name, sizeof name) < 0 || dds_topic != name) {
          continue;
        }
        dds_qos_t * q = dds_create_qos();
        dds_get_qos(readers[k], q);
        std::string out = describe(q);
        dds_delete_qos(q);
        return out;
      }
    }
  }
  return "(reader not found)";
}

// Child processes talk to the parent through their stdin and stdout.
struct Child
{
  // Stays -1 when a pipe cannot be made. stop() tests for that, because kill() with -1 would
  // signal every process it is allowed to reach.
  pid_t pid = -1;
  int to_child = -1;    // the child's stdin
  int from_child = -1;  // the child's stdout
};

// Starts this same program again with `role` as its arguments; main picks the role from the first
// of them. `self` is used as a path, with no search through PATH.
Child spawn_self(const char * self, const std::vector<std::string> & role)
{
  Child c;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) { return c; }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not keep the parent's ends: with a copy of the writing end of its own stdin, it
  // would never see the end of input when the parent closes the pipe.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char *> args{const_cast<char *>(self)};
  // The pointers lead into the strings of `role`, which outlive the call. The casts are there
  // because posix_spawn takes non-const pointers.
  for (const auto & a : role) { args.push_back(const_cast<char *>(a.c_str())); }
  args.push_back(nullptr);
  posix_spawn(&c.pid, self, &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. If it kept the writing end of the child's stdout, a read
  // would block for good after the child had died.
  close(in[0]);
  close(out[1]);
  c.to_child = in[1];
  c.from_child = out[0];
  return c;
}

// Closing the pipes wakes a child that sits in wait_for_parent; the signal ends one that is still
// echoing. waitpid then collects it, so no zombie is left and the next run starts without this
// child competing for the CPU.
void stop(Child & c)
{
  if (c.to_child >= 0) { close(c.to_child); }
  if (c.from_child >= 0) { close(c.from_child); }
  if (c.pid <= 0) { return; }
  kill(c.pid, SIGTERM);
  int status;
  waitpid(c.pid, &status, 0);
}

// Blocks until the parent writes a byte or closes the pipe.
void wait_for_parent()
{
  char b;
  // Repeats only when a signal interrupted the read. A byte, the end of input and any other error
  // all end the wait.
  while (read(0, &b, 1) < 0 && errno == EINTR) {}
}

// ---- round trips through the layer ----------------------------------------------

int echo_layer()
{
  auto node = std::make_shared<rclcpp::Node>("bench_echo");
  auto pub = node->create_publisher<std_msgs::msg::String>("bench_pong", layer_qos(true));
  // Sends each ping back as it came, so the payload crosses between the processes twice per round
  // trip.
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "bench_ping", layer_qos(true), [&](const std_msgs::msg::String & m) { pub->publish(m); });
  // Runs until the parent's stop() ends the process.
  rclcpp::spin(node);
  return 0;
}

std::vector<double> rtt_layer(size_t payload, int iterations, std::string & qos)
{
  auto node = std::make_shared<rclcpp::Node>("bench_pinger");
  auto pub = node->create_publisher<std_msgs::msg::String>("bench_ping", layer_qos(true));
  std::atomic<int> pongs{0};
  // The callback runs inside spin_once below, on the measuring thread, so the time includes the
  // executor's work.
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "bench_pong", layer_qos(true), [&](std_msgs::msg::String::ConstSharedPtr) { pongs++; });
  // ROS 2 puts "rt/" in front of topic names on the DDS side, hence the prefix here and not in
  // create_subscription.
  qos = describe_reader_on("rt/bench_pong");
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  const auto end = Clock::now() + 20s;
  // Both directions have to be matched before the first ping, or it could go out with nobody to
  // hear or answer it. After 20 seconds the measurement starts regardless.
  while ((pub->get_subscription_count() == 0 || sub->get_publisher_count() == 0) &&
         Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  std_msgs::msg::String m;
  m.data.assign(payload, 'x');
  std::vector<double> out;
  for (int i = 0; i < iterations + 20; i++) {
    // The count that the next pong will bring; a round trip is over when pongs reaches it.
    const int want = pongs + 1;
    const auto t0 = Clock::now();
    pub->publish(m);
    // A ping sent before the echo saw our reader gets no pong: send again.
    while (pongs < want && Clock::now() - t0 < 1s) { exec.spin_once(100ms); }
    if (pongs < want) {
      // Repeats the same index, so the result still holds `iterations` values. The new attempt
      // takes a new start time, which keeps the second lost in waiting out of the figures.
      i--;
      continue;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (i >= 20) { out.push_back(us); }  // the first round trips warm up the path
  }
  return out;
}

// ---- round trips through plain Cyclone DDS ----------------------------------------

struct Plain
{
  // Zero stands for "not created"; matched() relies on that for an object with just a writer or
  // just a reader.
  dds_entity_t participant = 0, writer = 0, reader = 0, waitset = 0;
  // A writer on `write_topic` and a reader, woken through a waitset, on `read_topic`.
  Plain(const char * write_topic, const char * read_topic, bool reliable)
  {
    // Has to come before the participant, which would otherwise create the domain itself from the
    // default configuration.
    dds_create_domain(domain_id(), RCLCPP_LOOPBACK_DOMAIN_CONFIG);
    participant = dds_create_participant(domain_id(), nullptr, nullptr);
    dds_qos_t * q = plain_qos(reliable);
    if (write_topic) {
      const dds_entity_t t = dds_create_topic(
        participant, &std_msgs_msg_dds__String__desc, write_topic, nullptr, nullptr);
      writer = dds_create_writer(participant, t, q, nullptr);
    }
    if (read_topic) {
      const dds_entity_t t = dds_create_topic(
        participant, &std_msgs_msg_dds__String__desc, read_topic, nullptr, nullptr);
      reader = dds_create_reader(participant, t, q, nullptr);
      waitset = dds_create_waitset(participant);
      // The condition holds while the reader has samples in any state, so a wait returns at once
      // when something is already there.
      dds_waitset_attach(waitset, dds_create_readcondition(reader, DDS_ANY_STATE), 0);
    }
    // The endpoints keep their own copy of the settings, so q can go once they are made.
    dds_delete_qos(q);
  }
  // Deleting the participant also deletes the topics, endpoints and waitset under it. A copy of
  // this object would delete them a second time, so copying is ruled out.
  ~Plain() { dds_delete(participant); }
  Plain(const Plain &) = delete;
  Plain & operator=(const Plain &) = delete;

  bool matched(Clock::duration timeout) const
  {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      dds_publication_matched_status_t pm{};
      dds_subscription_matched_status_t sm{};
      if (writer) { dds_get_publication_matched_status(writer, &pm); }
      if (reader) { dds_get_subscription_matched_status(reader, &sm); }
      // An endpoint that does not exist counts as matched. Polls every 10 ms and gives false when
      // the timeout passes first.
      if ((!writer || pm.current_count > 0) && (!reader || sm.current_count > 0)) { return true; }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Takes every waiting sample, one call each, as the layer's executor
  // hands them out; `use` sees each valid one. Waits up to `timeout` for
  // the first. Returns the number of valid samples taken.
  template <typename Use>
  int take_all(dds_duration_t timeout, Use && use)
  {
    int n = 0;
    while (true) {
      // A null pointer asks Cyclone DDS to lend its own sample instead of filling one of ours. The
      // loan goes back right after `use`, so `use` must not keep the reference.
      void * sample[1] = {nullptr};
      dds_sample_info_t info;
      if (dds_take(reader, sample, &info, 1, 1) > 0) {
        // Samples without valid data report a change in an instance's state and carry no payload;
        // they are returned but not counted.
        if (info.valid_data) {
          use(*static_cast<std_msgs_msg_dds__String_ *>(sample[0]));
          n++;
        }
        dds_return_loan(reader, sample, 1);
        continue;
      }
      // Waits only while nothing has been taken yet. With three samples queued, three takes
      // succeed, the fourth finds nothing and the result is 3. With none, a wait that times out or
      // fails gives 0, and a wake-up goes back to taking.
      if (n > 0 || dds_waitset_wait(waitset, nullptr, 0, timeout) <= 0) { return n; }
    }
  }
};

int echo_plain()
{
  Plain p("rt/plain_pong", "rt/plain_ping", true);
  // A limit on the process's life in case nobody stops it; the one-second wait below lets the loop
  // come back to check it.
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end) {
    // Writes the borrowed sample straight back, while the loan still lasts, so the echo makes no
    // copy of its own.
    p.take_all(DDS_SECS(1), [&](const std_msgs_msg_dds__String_ & m) { dds_write(p.writer, &m); });
  }
  return 0;
}

std::vector<double> rtt_plain(size_t payload, int iterations, std::string & qos)
{
  Plain p("rt/plain_ping", "rt/plain_pong", true);
  qos = describe_reader_on("rt/plain_pong");
  // Waits up to 20 seconds for both directions, as the layer's side does, and then starts either
  // way.
  p.matched(20s);
  std::string data(payload, 'x');
  std_msgs_msg_dds__String_ m;
  // Points into the string's buffer, which ends in a zero byte as the C type needs. `data` has to
  // outlive the writes.
  m.data = &data[0];
  std::vector<double> out;
  for (int i = 0; i < iterations + 20; i++) {
    const auto t0 = Clock::now();
    dds_write(p.writer, &m);
    // Zero means that no pong came within a second: the ping is sent again under the same index
    // and with a new start time.
    if (p.take_all(DDS_SECS(1), [](const std_msgs_msg_dds__String_ &) {}) == 0) {
      i--;
      continue;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    // Leaves out the first 20 round trips, as the layer's side does.
    if (i >= 20) { out.push_back(us); }
  }
  return out;
}

// ---- flat out: one publisher process, one subscriber process ---------------------------

// Puts the number of a sample in front of its payload (digits: the plain
// side's string ends at a zero byte).
void stamp(char * data, uint64_t i)
{
  // The largest 64-bit number has 20 digits, so the width is fixed: 7 becomes
  // 00000000000000000007.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(i));
  // Copies the digits without the zero byte, which would cut the payload short. `data` must have
  // room for 20 bytes.
  std::memcpy(data, digits, 20);
}

// The publisher's side: after the parent's go, writes numbered samples for
// `ms` milliseconds as fast as the writer takes them, prints "<sent>
// <seconds>", then keeps its writer until the parent closes the pipe (a
// reliable writer may still be repairing).
template <typename Write>
int flood(int ms, Write && write)
{
  wait_for_parent();
  uint64_t sent = 0;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::milliseconds(ms);
  // The clock is read before every write, so the loop runs past the end by one write at most,
  // though a reliable write may block for a while.
  while (Clock::now() < end) { write(sent++); }
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(sent), seconds_since(t0));
  // Stdout is a pipe here and therefore fully buffered. Unflushed, the line would stay in this
  // process while it waits for a parent that is itself waiting for the line.
  std::fflush(stdout);
  wait_for_parent();
  return 0;
}

int flood_layer(const std::string & topic, size_t size, bool reliable, int ms)
{
  auto node = std::make_shared<rclcpp::Node>("bench_flood_source");
  auto pub = node->create_publisher<std_msgs::msg::String>(topic, layer_qos(reliable));
  const auto end = Clock::now() + 20s;
  // Starts after at most 20 seconds even without a subscriber, so that the parent's go does not
  // wait for ever.
  while (pub->get_subscription_count() == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  std_msgs::msg::String m;
  // At least 20 bytes, the room that stamp() writes into.
  m.data.assign(std::max<size_t>(size, 20), 'x');
  return flood(ms, [&](uint64_t i) {
    stamp(&m.data[0], i);
    pub->publish(m);
  });
}

int flood_plain(const std::string & topic, size_t size, bool reliable, int ms)
{
  // Has just a writer. The "rt/" prefix makes it the same DDS topic that a layer subscription to
  // `topic` uses, so this publisher can feed either side's subscriber.
  Plain p(("rt/" + topic).c_str(), nullptr, reliable);
  p.matched(20s);
  std::string data(std::max<size_t>(size, 20), 'x');
  std_msgs_msg_dds__String_ m;
  m.data = &data[0];
  return flood(ms, [&](uint64_t i) {
    // m.data points at the same buffer, so the new number goes out with the next write.
    stamp(&data[0], i);
    dds_write(p.writer, &m);
  });
}

struct FloodResult
{
  // Counts are kept as doubles, so the results of several rounds can be added up and divided
  // without casts.
  double sent = 0;       // samples the publisher wrote
  double received = 0;   // valid samples the subscriber's callback saw
  double seconds = 0;    // first to last received
  std::string qos;       // the subscriber's QoS as its endpoint reports it
  // The subscriber's process: CPU seconds (every thread, the transport's
  // included) and the times the thread running the callbacks went to sleep.
  double cpu_seconds = 0;
  double sleeps = 0;

  // Gives NAN instead of dividing by zero when nothing arrived; the other ratios do the same for
  // their own divisor.
  double cpu_us_per_sample() const { return received > 0 ? 1e6 * cpu_seconds / received : NAN; }
  double sleeps_per_sample() const { return received > 0 ? sleeps / received : NAN; }

  double rate() const { return seconds > 0 ? received / seconds : NAN; }
  // With 1000 sent and 950 received this gives 5.
  double loss_percent() const { return sent > 0 ? 100.0 * (1.0 - received / sent) : NAN; }
};

// User and system time together. RUSAGE_SELF covers all threads of this process but not its
// children, so the publisher's CPU time stays out.
double cpu_seconds_of(int who)
{
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Voluntary context switches of the calling thread.
double own_sleeps()
{
  rusage u{};
  // RUSAGE_THREAD is particular to Linux and counts for the thread that calls, so the thread to be
  // measured has to make the call itself.
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_nvcsw);
}

// What the subscriber counts, from any thread.
struct Tally
{
  std::atomic<uint64_t> received{0};
  std::atomic<int64_t> first_ns{0}, last_ns{0};
  void saw()
  {
    const int64_t now = Clock::now().time_since_epoch().count();
    // fetch_add returns the count before adding, so just the first sample sets first_ns.
    if (received.fetch_add(1) == 0) { first_ns = now; }
    last_ns = now;
  }
};

// Lets the child publish, reads what it sent, waits until nothing more
// arrives, then lets it go.
void run_flood(Child & child, Tally & tally, FloodResult & r)
{
  const char go = 'g';
  // This byte releases the first wait_for_parent in flood(). If the child is gone the write fails
  // and the result keeps its zeros.
  if (write(child.to_child, &go, 1) != 1) { return; }
  char line[128] = {0};
  size_t have = 0;
  // A pipe may deliver the line in pieces, so reading goes on until the newline, the end of input
  // or a full buffer. The buffer starts as zeros and its last byte is never filled, so sscanf
  // finds an end.
  while (have + 1 < sizeof line) {
    const ssize_t n = read(child.from_child, line + have, sizeof line - 1 - have);
    if (n <= 0) { break; }
    have += static_cast<size_t>(n);
    if (std::memchr(line, '\n', have)) { break; }
  }
  double child_seconds = 0;
  if (std::sscanf(line, "%lf %lf", &r.sent, &child_seconds) != 2) { return; }
  uint64_t last = tally.received.load();
  auto quiet_since = Clock::now();
  const auto give_up = Clock::now() + 10s;
  // Reliable samples can still be on their way after the child's report, so the count has to stand
  // still for 300 ms; 10 seconds is the limit. The child keeps its writer meanwhile, until the
  // caller's stop().
  while (Clock::now() - quiet_since < 300ms && Clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    const uint64_t now = tally.received.load();
    if (now != last) {
      last = now;
      quiet_since = Clock::now();
    }
  }
  r.received = static_cast<double>(tally.received.load());
  // Runs from first to last sample, so the quiet wait above does not lower the rate.
  r.seconds = static_cast<double>(tally.last_ns - tally.first_ns) / 1e9;
}

std::vector<std::string> flood_role(
  const char * role, const std::string & topic, size_t size, bool reliable, int ms)
{
  // The order has to match what main reads from argv[1] to argv[5].
  return {role, topic, std::to_string(size), reliable ? "1" : "0", std::to_string(ms)};
}

FloodResult flood_through_layer(
  const char * self, const char * source, const std::string & topic, size_t size, bool reliable,
  int ms)
{
  FloodResult r;
  Tally tally;
  auto node = std::make_shared<rclcpp::Node>("bench_flood_sink");
  auto sub = node->create_subscription<std_msgs::msg::String>(
    topic, layer_qos(reliable), [&](const std_msgs::msg::String &) { tally.saw(); });
  r.qos = describe_reader_on("rt/" + topic);
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread spinner([&] {
    // Counted inside the thread, as own_sleeps covers its caller. r.sleeps is written here and
    // read by others after the join.
    const double before = own_sleeps();
    exec.spin();
    r.sleeps = own_sleeps() - before;
  });
  // The CPU window takes in starting the child, the matching and the quiet wait; the plain side
  // measures over the same steps.
  const double cpu_before = cpu_seconds_of(RUSAGE_SELF);
  // With no `source` the layer's own publisher is used; otherwise the caller picks the role, so
  // both sides can be given the same load.
  Child child = spawn_self(self, flood_role(source ? source : "flood-layer", topic, size, reliable, ms));
  const auto end = Clock::now() + 20s;
  while (sub->get_publisher_count() == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  run_flood(child, tally, r);
  r.cpu_seconds = cpu_seconds_of(RUSAGE_SELF) - cpu_before;
  stop(child);
  // Makes spin() return. The join has to come before r is returned, since the thread still writes
  // to it.
  exec.cancel();
  spinner.join();
  return r;
}

FloodResult flood_through_plain(
  const char * self, const char * source, const std::string & topic, size_t size, bool reliable,
  int ms)
{
  FloodResult r;
  Tally tally;
  // Has just a reader; the writer is in the child process.
  Plain p(nullptr, ("rt/" + topic).c_str(), reliable);
  r.qos = describe_reader_on("rt/" + topic);
  std::atomic<bool> done{false};
  std::thread taker([&] {
    const double before = own_sleeps();
    while (!done) {
      // The 50 ms limit is how long the thread can take to notice `done`. Each wait also counts as
      // a sleep when the thread blocks in it.
      p.take_all(DDS_MSECS(50), [&](const std_msgs_msg_dds__String_ &) { tally.saw(); });
    }
    r.sleeps = own_sleeps() - before;
  });
  const double cpu_before = cpu_seconds_of(RUSAGE_SELF);
  Child child = spawn_self(self, flood_role(source ? source : "flood-plain", topic, size, reliable, ms));
  p.matched(20s);
  run_flood(child, tally, r);
  r.cpu_seconds = cpu_seconds_of(RUSAGE_SELF) - cpu_before;
  stop(child);
  // Set after the CPU time has been read and the child stopped; the join then makes r.sleeps
  // final.
  done = true;
  taker.join();
  return r;
}

// ---- timers ---------------------------------------------------------------------

// Deviation of each interval from 1 ms; an interval of about k periods
// means k - 1 periods were missed entirely.
Stats interval_jitter(const std::vector<int64_t> & stamps, int & skipped)
{
  std::vector<double> late;
  skipped = 0;
  for (size_t i = 1; i < stamps.size(); i++) {
    const int64_t dt = stamps[i] - stamps[i - 1];
    // Rounds to the nearest whole number of periods, and at least one. An interval of 2.7 ms gives
    // k = 3: two periods skipped and a deviation of 300 us from 3 ms. One of 0.2 ms gives k = 1
    // and a deviation of 800 us.
    const int64_t k = std::max<int64_t>(1, (dt + 500000) / 1000000);
    skipped += static_cast<int>(k - 1);
    late.push_back(std::abs(static_cast<double>(dt - k * 1000000)) / 1e3);
  }
  return stats_of(late);
}

Stats timer_jitter(int ticks, int & skipped)
{
  auto node = std::make_shared<rclcpp::Node>("bench_timer");
  std::vector<int64_t> stamps;
  // Room for all stamps up front, so that no callback is held up by the vector growing.
  stamps.reserve(ticks);
  rclcpp::executors::SingleThreadedExecutor exec;
  auto timer = node->create_wall_timer(1ms, [&] {
    stamps.push_back(Clock::now().time_since_epoch().count());
    // Ends spin() from within the callback. N stamps make N - 1 intervals.
    if (static_cast<int>(stamps.size()) >= ticks) { exec.cancel(); }
  });
  exec.add_node(node);
  exec.spin();
  return interval_jitter(stamps, skipped);
}

// The same figures for a bare sleep_until loop: what the machine allows.
Stats sleep_jitter(int ticks, int & skipped)
{
  // Linux may delay a thread's wake-ups by its timer slack, 50 us by default; this cuts it to 1
  // ns. The setting stays with the calling thread, which is why main measures the wall timer
  // first.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::vector<int64_t> stamps;
  auto next = Clock::now();
  for (int i = 0; i < ticks; i++) {
    // Moves an absolute deadline forward, so a late wake-up does not push back the ones after it.
    next += 1ms;
    std::this_thread::sleep_until(next);
    stamps.push_back(Clock::now().time_since_epoch().count());
  }
  return interval_jitter(stamps, skipped);
}

// Takes a whole number and nothing else: "12x" and an empty string are refused, as is a value
// below `lo`. `out` is written even when the result is false.
bool parse_int(const char * s, long lo, long & out)
{
  char * end = nullptr;
  out = std::strtol(s, &end, 10);
  return end != s && *end == '\0' && out >= lo;
}

const char * kUsage =
  "usage: rclcpp_latency_bench [iterations (2000, at least 100)] [--rounds N (3)]\n"
  "                            [--flood-ms N (1000)]\n"
  "This layer against plain Cyclone DDS calls, the same QoS and work on both sides, each\n"
  "round running one side then the other (the order alternating):\n"
  "  round trips of 16 B, 64 KiB and 1 MiB between two processes (reliable);\n"
  "  a publisher in another process writing flat out for --flood-ms, reliable and best\n"
  "  effort, at 100 B, 4 KiB, 64 KiB and 1 MiB: samples delivered per second (first to\n"
  "  last received), and the share the subscriber never got;\n"
  "then 1 kHz wall-timer jitter against a bare sleep_until loop.\n"
  "Ratios are layer / plain. BENCH_ONLY=layer|plain runs one side, BENCH_LARGE_ONLY=1\n"
  "only the 64 KiB and larger payloads, BENCH_SMALL_ONLY=1 only the smallest,\n"
  "BENCH_SKIP=rtt|flood leaves one part out.\n";

}  // namespace

int main(int argc, char ** argv)
{
  // Child processes come in through here too, with their role as first argument, so roles are
  // settled before any option is parsed.
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "echo-layer") {
    rclcpp::init(argc, argv);
    const int rc = echo_layer();
    rclcpp::shutdown();
    return rc;
  }
  if (role == "echo-plain") { return echo_plain(); }
  if ((role == "flood-layer" || role == "flood-plain") && argc == 6) {
    const std::string topic = argv[2];
    const size_t size = std::strtoul(argv[3], nullptr, 10);
    const bool reliable = std::string(argv[4]) == "1";
    const int ms = std::atoi(argv[5]);
    if (role == "flood-plain") { return flood_plain(topic, size, reliable, ms); }
    // Passes on the program name alone, which keeps the role's arguments away from rclcpp.
    rclcpp::init(1, argv);
    const int rc = flood_layer(topic, size, reliable, ms);
    rclcpp::shutdown();
    return rc;
  }
  if (role == "--help" || role == "-h") {
    std::printf("%s", kUsage);
    return 0;
  }
  long iterations = 2000, rounds = 3, flood_ms = 1000;
  bool ok = true;
  for (int i = 1; i < argc && ok; i++) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      ok = parse_int(argv[++i], 1, rounds);
    } else if (a == "--flood-ms" && i + 1 < argc) {
      ok = parse_int(argv[++i], 10, flood_ms);
    } else if (i == 1) {
      ok = parse_int(argv[i], 1, iterations);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  // Buffers by line, so finished lines appear during a long run even when the output goes to a
  // file or pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Writing the go byte to a child that has died would otherwise kill this process; now write()
  // fails and run_flood returns.
  signal(SIGPIPE, SIG_IGN);
  // The lower bound leaves 100 / 8 = 12 round trips for the largest payload; the upper one keeps
  // the later cast to int within range.
  iterations = std::min(100000000L, std::max(100L, iterations));
  const char * only = std::getenv("BENCH_ONLY");
  const bool run_layer = !only || std::string(only) == "layer";
  const bool run_plain = !only || std::string(only) == "plain";
  const bool large_only = std::getenv("BENCH_LARGE_ONLY") != nullptr;
  const bool small_only = std::getenv("BENCH_SMALL_ONLY") != nullptr;
  const char * skip = std::getenv("BENCH_SKIP");
  const bool skip_rtt = skip && std::string(skip) == "rtt";
  const bool skip_flood = skip && std::string(skip) == "flood";
  rclcpp::init(1, argv);

  if (!skip_rtt) {
    std::vector<size_t> sizes;
    for (size_t s : {size_t{16}, size_t{65536}, size_t{1} << 20}) {
      if ((!large_only || s >= 65536) && (!small_only || s == 16)) { sizes.push_back(s); }
    }
    std::vector<std::vector<double>> layer_us(sizes.size()), plain_us(sizes.size());
    std::string layer_qos_text, plain_qos_text;
    for (long r = 0; r < rounds; r++) {
      for (size_t k = 0; k < sizes.size(); k++) {
        // Larger payloads take longer, so they get fewer round trips: 2000 iterations mean 2000 at
        // 16 B, 500 at 64 KiB and 250 at 1 MiB.
        const int n = static_cast<int>(
          sizes[k] >= (1u << 20) ? iterations / 8 : sizes[k] > 1024 ? iterations / 4 : iterations);
        const auto one_side = [&](bool layer) {
          // A new echo process for each side and round, stopped before the other side starts, so
          // the two do not run at the same time.
          Child echo = spawn_self(argv[0], {layer ? "echo-layer" : "echo-plain"});
          auto v = layer ? rtt_layer(sizes[k], n, layer_qos_text)
                         : rtt_plain(sizes[k], n, plain_qos_text);
          auto & all = layer ? layer_us[k] : plain_us[k];
          // Pools the round trips of all rounds; the percentiles are taken once over the whole,
          // not averaged per round.
          all.insert(all.end(), v.begin(), v.end());
          stop(echo);
        };
        // Swaps the order with each round and each size, so that a slow drift of the machine does
        // not favour one side. Round 0 starts with the layer for size 0 and with plain for size 1;
        // round 1 the other way round.
        const bool layer_first = (r + k) % 2 == 0;
        if (layer_first ? run_layer : run_plain) { one_side(layer_first); }
        if (layer_first ? run_plain : run_layer) { one_side(!layer_first); }
      }
    }
    std::printf(
      "round trip between two processes, %ld rounds of %ld iterations (1 MiB: %ld), "
      "microseconds\n",
      rounds, iterations, iterations / 8);
    std::printf("  QoS layer: %s\n  QoS plain: %s\n", layer_qos_text.c_str(),
      plain_qos_text.c_str());
    std::printf(
      "%-10s %12s %12s %12s %12s %8s %8s\n", "payload", "layer p50", "layer p99", "plain p50",
      "plain p99", "p50 x", "p99 x");
    for (size_t k = 0; k < sizes.size(); k++) {
      // A side that BENCH_ONLY left out has no samples, so its figures and the ratios print as
      // nan.
      const Stats layer = stats_of(layer_us[k]);
      const Stats plain = stats_of(plain_us[k]);
      std::printf(
        "%-10zu %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f\n", sizes[k], layer.p50_us, layer.p99_us,
        plain.p50_us, plain.p99_us, layer.p50_us / plain.p50_us, layer.p99_us / plain.p99_us);
    }
  }

  if (!skip_flood) {
    // Each side's own publisher (end to end), then the same plain publisher
    // into each side's subscriber (the same offered load).
    struct Row
    {
      // False means that the plain publisher feeds both subscribers.
      bool own_source;
      bool reliable;
      size_t size;
      FloodResult layer, plain;  // summed over the rounds
    };
    std::vector<Row> rows;
    std::string qos_text[2][2];  // [reliable][layer]
    for (bool own : {true, false}) {
      for (bool reliable : {true, false}) {
        for (size_t s : {size_t{100}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
          if ((!large_only || s >= 65536) && (!small_only || s == 100)) {
            rows.push_back(Row{own, reliable, s, {}, {}});
          }
        }
      }
    }
    // Counts the runs over all rows and rounds. Together with the process id it gives each run a
    // topic of its own, so samples left from an earlier run are not counted in a later one.
    int run = 0;
    for (long r = 0; r < rounds; r++) {
      for (size_t k = 0; k < rows.size(); k++) {
        Row & row = rows[k];
        const auto one_side = [&](bool layer) {
          const std::string topic =
            "bench_flood_" + std::to_string(getpid()) + "_" + std::to_string(run++);
          const char * source = row.own_source ? nullptr : "flood-plain";
          const FloodResult f =
            layer ? flood_through_layer(
                      argv[0], source, topic, row.size, row.reliable, int(flood_ms))
                  : flood_through_plain(
                      argv[0], source, topic, row.size, row.reliable, int(flood_ms));
          FloodResult & sum = layer ? row.layer : row.plain;
          // Adds up the raw figures and leaves the ratios for the end, so each round weighs by its
          // samples and time instead of equally.
          sum.sent += f.sent;
          sum.received += f.received;
          sum.seconds += f.seconds;
          sum.cpu_seconds += f.cpu_seconds;
          sum.sleeps += f.sleeps;
          // Overwritten by each run, so the text printed is that of the last run with this
          // reliability.
          qos_text[row.reliable][layer] = f.qos;
        };
        const bool layer_first = (r + k) % 2 == 0;
        if (layer_first ? run_layer : run_plain) { one_side(layer_first); }
        if (layer_first ? run_plain : run_layer) { one_side(!layer_first); }
      }
    }
    std::printf(
      "flat out, one publisher process to one subscriber process, %ld rounds of %ld ms; "
      "got/s: delivered per second, first to last received; lost: never delivered;\n"
      "cpu/got: CPU of the subscriber's process (all its threads) per delivered sample, us;\n"
      "sleeps/got: times the thread running the callbacks went to sleep, per delivered sample\n",
      rounds, flood_ms);
    for (int reliable : {1, 0}) {
      std::printf(
        "  QoS layer: %s\n  QoS plain: %s\n", qos_text[reliable][1].c_str(),
        qos_text[reliable][0].c_str());
    }
    std::printf(
      "%-9s %-8s %-11s %12s %11s %7s %12s %11s %7s %7s %17s %19s\n", "publisher", "payload",
      "reliability", "layer sent/s", "layer got/s", "lost %", "plain sent/s", "plain got/s",
      "lost %", "got x", "cpu/got layer/pl", "sleeps/got layer/pl");
    // The sent rate is taken over the nominal time: 3 rounds of 1000 ms make 3 seconds. The
    // received rate uses the measured time from first to last sample, so the two columns do not
    // share a divisor.
    const double span = flood_ms / 1e3 * static_cast<double>(rounds);
    for (const Row & row : rows) {
      std::printf(
        "%-9s %-8zu %-11s %12.0f %11.0f %7.2f %12.0f %11.0f %7.2f %7.2f %8.2f %8.2f %9.3f %9.3f\n",
        row.own_source ? "own" : "plain", row.size, row.reliable ? "reliable" : "best-effort",
        row.layer.sent / span, row.layer.rate(), row.layer.loss_percent(), row.plain.sent / span,
        row.plain.rate(), row.plain.loss_percent(), row.layer.rate() / row.plain.rate(),
        row.layer.cpu_us_per_sample(), row.plain.cpu_us_per_sample(),
        row.layer.sleeps_per_sample(), row.plain.sleeps_per_sample());
    }
  }

  int skipped = 0;
  // About five seconds of ticks. This part runs whatever BENCH_ONLY and BENCH_SKIP say.
  const Stats jitter = timer_jitter(5000, skipped);
  std::printf(
    "1 kHz wall timer, 5000 calls: interval jitter p50 %.1f us, p99 %.1f us, %d periods skipped\n",
    jitter.p50_us, jitter.p99_us, skipped);
  // Reuses `skipped`, which interval_jitter resets to zero, so the timer's count has to be printed
  // before this call.
  const Stats bare = sleep_jitter(5000, skipped);
  std::printf(
    "bare sleep_until loop, 5000 periods: interval jitter p50 %.1f us, p99 %.1f us, %d periods "
    "skipped\n",
    bare.p50_us, bare.p99_us, skipped);
  rclcpp::shutdown();
  return 0;
}
