// Highest loss-free rate of the bag recorder: a separate publisher process
// sends messages of a given size on 1 or 20 topics at an even, rising rate
// for a fixed time; reelkeeper records them, and a trial is loss-free when
// the bag holds every message sent, nothing was dropped and no publisher's
// numbers have a gap (the recorder's "dropped_messages" counts such gaps as
// well, the bag is read to check it). Beside it, in the same run: a plain DDS
// subscriber with the recorder's QoS fed by the same publisher, and the bag
// storage layer writing the same messages without ROS.
#include <dds/dds.h>
#include <sys/prctl.h>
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
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rclcpp/detail/loopback_domain.h"
#include "rclcpp/rclcpp.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "std_msgs/msg/u_int8_multi_array.hpp"
#include "tobrin_msgs/srv/json_command.hpp"
#include "tobrin_test/child_process.hpp"
#include "uint8_multi_array.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{

// One binary plays three roles chosen from its arguments: the measuring parent, and the publisher
// and plain subscriber processes the parent starts by running its own executable again. The
// children get their parameters as arguments and report back through printed lines ("ready", "sent
// ...", "received ..."), so those formats have to match on both sides. For each size and topic
// count the parent drives a rate search twice, once with the recorder and once with the plain
// subscriber, and then times the bag writer alone. A trial starts its subscriber first, waits
// until the publishers are matched, and samples the subscriber's /proc entries before telling it
// to stop. Numbers and publisher ids inside the payload let the receiving side tell which messages
// are missing.
constexpr const char * kUsage =
  "usage: reelkeeper_benchmark [--seconds S (30)] [--sizes 100,1024,65536] [--topics 1,20]\n"
  "                            [--start-rate R (1000)] [--publishers N (2)] [--recorder PATH]\n"
  "For each message size and topic count, doubles the total message rate from R until\n"
  "reelkeeper loses a message or the publisher cannot keep up, then narrows the step\n"
  "twice (to a factor of 2^(1/4)), each trial S seconds, and prints the highest\n"
  "loss-free rate with the recorder's CPU share and peak RSS; the same search for a\n"
  "plain DDS subscriber with the recorder's QoS; the bag writer's own rate for the same\n"
  "messages without ROS; and the recorder's rate as a share of both.\n"
  "N publisher processes share the rate, each at an even pace (a stall of over 1 ms is\n"
  "not made up in a burst), so that one publisher's cost does not cap the figure;\n"
  "each trial line on stderr tells the lost messages apart: datagrams the kernel dropped\n"
  "at the subscriber's sockets, and numbers missing in what it got.\n";

// Both subscribers keep the last this many samples per topic, best effort,
// as the recorder does by default.
constexpr int kDepth = 1000;

// Empty text gives an empty list and a trailing comma is ignored, but an empty item in the middle
// ("100,,5") or a word makes std::stoi throw, which main reports as a failure.
std::vector<int> int_list(const std::string & text)
{
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) { out.push_back(std::stoi(item)); }
  return out;
}

// The publishers, the plain subscriber, the recorder's list of allowed topics and the writer all
// build names here, so a change reaches them together; if they differed, nothing would match.
std::string topic_name(int i)
{
  return "/bench/t" + std::to_string(i);
}

// The publisher role: prints how many messages it sent, in how long, and
// how often it fell more than 1 ms behind its pace. Each message carries its
// number on its topic and the publisher's `id`.
int publish(int topics, int size, double rate, double seconds, uint64_t id)
{
  // Sets the timer slack to 1 ns. The Linux default of 50 us would let each sleep below end that
  // much late, as long as a whole period at 20000 messages per second.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("reelkeeper_bench_publisher");
  std::vector<rclcpp::Publisher<std_msgs::msg::UInt8MultiArray>::SharedPtr> pubs;
  for (int i = 0; i < topics; ++i) {
    pubs.push_back(node->create_publisher<std_msgs::msg::UInt8MultiArray>(
      topic_name(i), rclcpp::QoS(1000).reliable()));
  }
  // Wait until the subscriber has subscribed to every topic.
  const auto ready_deadline = std::chrono::steady_clock::now() + 20s;
  // The deadline is shared by all topics, not renewed for each, so this loop ends after about 20 s
  // at the latest, within the 30 s the parent allows for the "ready" line.
  for (const auto & p : pubs) {
    while (p->get_subscription_count() == 0 && std::chrono::steady_clock::now() < ready_deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Publishers::wait_ready looks for this word. The flush matters because stdout is fully buffered
  // when it is not a terminal, and the line would otherwise stay in the buffer.
  std::printf("ready\n");
  std::fflush(stdout);
  // Leaves the parent time to see "ready" and take its CPU baseline before messages flow.
  std::this_thread::sleep_for(500ms);
  std_msgs::msg::UInt8MultiArray m;
  // The first 16 bytes are needed for the number and the id, hence the floor: size 100 gives 60
  // data bytes, while any size up to 56 gives 16.
  m.data.assign(static_cast<size_t>(std::max(16, size - 40)), 0x5a);
  // The id is written once because the same message object is reused; the send loop rewrites just
  // the 8 bytes before it.
  std::memcpy(m.data.data() + 8, &id, sizeof(id));
  std::vector<uint64_t> numbers(pubs.size(), 0);  // per topic, in the first 8 bytes
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  // `rate` is this process's share of the total: 1000 messages per second split over two
  // publishers arrives here as 500, a period of 2 ms.
  const auto period =
    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  uint64_t sent = 0, stalls = 0;
  auto next = start;
  for (auto now = start; now < end; now = Clock::now()) {
    // Three cases. Early: sleep until the slot. Up to 1 ms late: send at once and keep the
    // schedule, so with a 0.1 ms period and 0.4 ms of lateness a few messages follow closely until
    // the pace is regained. Later than that: the schedule restarts from now, and at 2 ms late the
    // 20 missed messages are never sent, which lowers the achieved rate instead of causing a
    // burst.
    if (next > now) {
      std::this_thread::sleep_until(next);
    } else if (now - next > 1ms) {
      // Behind after a stall: carry on at the pace from here instead of
      // sending the missed messages back to back.
      next = now;
      ++stalls;
    }
    // Round robin, so the topics share the rate evenly. Each topic counts from 0 on its own; a
    // single counter over all topics would look like gaps within every topic.
    const size_t topic = sent % pubs.size();
    std::memcpy(m.data.data(), &numbers[topic], sizeof(uint64_t));
    ++numbers[topic];
    pubs[topic]->publish(m);
    ++sent;
    // Advances from the planned time, not from the current one; otherwise the small delay of each
    // send would add up and the rate would fall below the one asked for.
    next += period;
  }
  // Taken before the sleep below, so that the extra second does not lower the reported rate.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(1s);  // let the writers deliver the tail
  // Publishers::finish parses this line with sscanf: the count, the seconds and the stalls, in
  // that order.
  std::printf(
    "sent %llu %.3f %llu\n", static_cast<unsigned long long>(sent), elapsed,
    static_cast<unsigned long long>(stalls));
  std::fflush(stdout);
  rclcpp::shutdown();
  return 0;
}

// Written by the signal handler and polled by the receive loop; an atomic flag is used because a
// handler may do very little else without risk of undefined behaviour.
std::atomic<bool> g_stop{false};

// The plain subscriber role: one best-effort reader per topic, woken through
// a waitset, taking everything waiting; on SIGINT prints what it got and the
// numbers missing in it.
int plain_subscribe(int topics)
{
  std::signal(SIGINT, [](int) { g_stop = true; });
  // The same variable and default of 0 as ROS 2 uses, so that this reader meets the publishers in
  // their domain.
  const char * env = std::getenv("ROS_DOMAIN_ID");
  const auto domain = static_cast<dds_domainid_t>(env ? std::atoi(env) : 0);
  // Has to come before the participant: creating a participant first would set up the domain
  // implicitly with the default configuration instead of this one.
  dds_create_domain(domain, RCLCPP_LOOPBACK_DOMAIN_CONFIG);
  const dds_entity_t participant = dds_create_participant(domain, nullptr, nullptr);
  if (participant < 0) { return 1; }
  dds_qos_t * qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, kDepth);
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  const dds_entity_t waitset = dds_create_waitset(participant);
  std::vector<dds_entity_t> readers;
  for (int i = 0; i < topics; ++i) {
    // ROS 2 puts "rt" before a topic's name on the DDS side, so "/bench/t0" is read here as
    // "rt/bench/t0"; without the prefix the reader would match no ROS publisher.
    const dds_entity_t topic = dds_create_topic(
      participant, &std_msgs_msg_dds__UInt8MultiArray__desc, ("rt" + topic_name(i)).c_str(),
      nullptr, nullptr);
    readers.push_back(dds_create_reader(participant, topic, qos, nullptr));
    // With any state accepted, the condition stays triggered as long as the reader holds a sample.
    // That works because the loop takes samples out instead of reading them in place. The attached
    // value 0 is unused, since every reader is polled after a wake-up.
    dds_waitset_attach(waitset, dds_create_readcondition(readers.back(), DDS_ANY_STATE), 0);
  }
  // The readers hold their own copy of the settings by now.
  dds_delete_qos(qos);
  // Printed after all readers exist, because the parent starts the publishers on seeing this line.
  std::printf("ready\n");
  std::fflush(stdout);
  // Three numbers are enough to count gaps without keeping every number received. `lowest` starts
  // at the maximum so that the first message sets it.
  struct Seen
  {
    uint64_t count = 0, lowest = UINT64_MAX, highest = 0;
  };
  std::map<std::pair<size_t, uint64_t>, Seen> seen;  // by topic and publisher
  constexpr int kTake = 64;
  while (!g_stop) {
    // The timeout bounds how long a stop request can go unnoticed when no data comes: the flag is
    // checked again after at most about 100 ms.
    dds_waitset_wait(waitset, nullptr, 0, DDS_MSECS(100));
    for (size_t r = 0; r < readers.size(); ++r) {
      for (;;) {
        // Null pointers make dds_take lend its own sample buffers instead of copying into ours, so
        // the array is cleared for each call and every successful take is paired with
        // dds_return_loan below.
        void * samples[kTake] = {nullptr};
        dds_sample_info_t infos[kTake];
        const dds_return_t n = dds_take(readers[r], samples, infos, kTake, kTake);
        // Zero means the reader is drained and a negative value is an error; either way the next
        // reader gets its turn.
        if (n <= 0) { break; }
        for (dds_return_t k = 0; k < n; ++k) {
          const auto * m = static_cast<const std_msgs_msg_dds__UInt8MultiArray_ *>(samples[k]);
          // A sample without valid data only reports a state change, such as a writer going away,
          // and has no payload to read. The length check covers the 16 bytes copied next.
          if (!infos[k].valid_data || m->data._length < 2 * sizeof(uint64_t)) { continue; }
          uint64_t number = 0, id = 0;
          std::memcpy(&number, m->data._buffer, sizeof(number));
          std::memcpy(&id, m->data._buffer + sizeof(number), sizeof(id));
          // Each publisher numbers every topic from 0, so without the id in the key two
          // publishers' equal numbers would fall into one series and hide gaps.
          Seen & s = seen[{r, id}];
          ++s.count;
          s.lowest = std::min(s.lowest, number);
          s.highest = std::max(s.highest, number);
        }
        dds_return_loan(readers[r], samples, n);
      }
    }
  }
  uint64_t received = 0, gaps = 0;
  for (const auto & [key, s] : seen) {
    received += s.count;
    // With lowest 0, highest 9 and 8 messages counted, 10 - 8 gives 2 missing. Losses before the
    // first or after the last received number do not show here; comparing the received and sent
    // totals finds those.
    gaps += (s.highest - s.lowest + 1) - s.count;
  }
  std::printf(
    "received %llu %llu\n", static_cast<unsigned long long>(received),
    static_cast<unsigned long long>(gaps));
  std::fflush(stdout);
  // Deleting the participant also deletes the topics, readers, conditions and waitset made under
  // it.
  dds_delete(participant);
  return 0;
}

// Datagrams the kernel dropped at a process's UDP sockets because their
// receive buffers were full; read in the process's network namespace.
uint64_t socket_drops(pid_t pid)
{
  // The socket's inode links a process to the kernel's UDP tables: a descriptor links to text like
  // "socket:[12345]", from which the 5 characters after the first 8 are kept.
  std::vector<std::string> inodes;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  // With the error code passed in, a process whose descriptors cannot be listed gives an empty
  // loop and so a count of 0, not an exception.
  for (const auto & entry : fs::directory_iterator(fds, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) { inodes.push_back(target.substr(8, target.size() - 9)); }
  }
  uint64_t drops = 0;
  // These tables cover the benchmark's own network namespace, which a child inherits unless it
  // moves to another.
  for (const char * table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) { f.push_back(x); }
      // A full row has 13 columns: the inode is the tenth (index 9) and the drop counter the last.
      if (f.size() < 13) { continue; }
      if (std::find(inodes.begin(), inodes.end(), f[9]) != inodes.end()) {
        // The counter runs from the socket's creation. Each trial starts a new subscriber process,
        // so the value belongs to that trial alone.
        drops += std::stoull(f.back());
      }
    }
  }
  return drops;
}

// A snapshot, not a rate: the CPU time runs from the start of the process, so a trial takes the
// difference of two snapshots, while the peak memory is used from the later one as it is.
struct ProcessUse
{
  double cpu_seconds = 0;
  long peak_rss_kb = 0;
};

ProcessUse process_use(pid_t pid)
{
  ProcessUse use;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or brackets, so fields
  // are counted from the last ')'. Two characters on begins field 3, the process state.
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks: 250 + 50 ticks at 100 per second
    // make 3.0 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) { utime = std::stol(field); }
      if (i == 15) { stime = std::stol(field); }
    }
    use.cpu_seconds =
      static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is the highest resident size so far, in kB; std::stol skips the blanks before the
    // number and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) { use.peak_rss_kb = std::stol(line.substr(6)); }
  }
  return use;
}

// Publishers::finish fills in what was sent, the achieved rate and the stalls; Bench::run or
// Bench::run_plain adds what arrived and gives the verdict.
struct Trial
{
  bool loss_free = false;
  double achieved_rate = 0;
  double cpu_share = 0;
  long peak_rss_kb = 0;
  // `written` is the recorder's message count or, for the plain subscriber, the number received;
  // `dropped` stays 0 for the latter, which reports no such figure.
  uint64_t sent = 0, written = 0, dropped = 0;
  uint64_t gaps = 0;  // numbers missing between the first and last received of each topic
  uint64_t socket_drops = 0;     // datagrams dropped at the subscriber's sockets
  uint64_t publisher_stalls = 0;  // times the publisher fell over 1 ms behind its pace
};

// The publishers of one trial, started together, sharing its rate.
class Publishers
{
public:
  // The processes start here, but each holds back until its topics are matched or its own deadline
  // passes. Every publisher serves all topics at rate / count, and its index becomes the id in its
  // messages.
  Publishers(const std::string & self, int count, int topics, int size, double rate, double seconds)
  : seconds_(seconds)
  {
    for (int i = 0; i < count; ++i) {
      children_.push_back(std::make_unique<tobrin_test::ChildProcess>(std::vector<std::string>{
        self, "--publish", std::to_string(topics), std::to_string(size),
        std::to_string(rate / count), std::to_string(seconds), std::to_string(i)}));
    }
  }

  // Returns false as soon as one child fails to report. The 30 s apply to each child in turn, not
  // to the whole group.
  bool wait_ready()
  {
    for (auto & c : children_) {
      if (!c->wait_for_output("ready", 30s)) { return false; }
    }
    return true;
  }

  // Waits for every publisher to finish and adds up what they sent.
  void finish(Trial & trial)
  {
    double longest = 0;
    for (auto & c : children_) {
      // Allows 30 s beyond the planned time, 60 s in all for a 30 s trial, to cover the pause
      // before sending and the second spent delivering the tail.
      c->wait_for_output(
        "sent ", std::chrono::milliseconds(static_cast<int64_t>(seconds_ * 1000) + 30000));
      c->wait_exit(10s);
      // A child that printed no result adds nothing to the sums and counts as having run for the
      // planned time.
      double elapsed = seconds_;
      unsigned long long sent = 0, stalls = 0;
      const auto at = c->output().find("sent ");
      if (at != std::string::npos) {
        std::sscanf(c->output().c_str() + at, "sent %llu %lf %llu", &sent, &elapsed, &stalls);
      }
      trial.sent += sent;
      trial.publisher_stalls += stalls;
      longest = std::max(longest, elapsed);
    }
    // The sum of all messages over the longest run: 15000 in 30.0 s and 14900 in 30.1 s give 29900
    // / 30.1, about 993 per second.
    trial.achieved_rate = longest > 0 ? static_cast<double>(trial.sent) / longest : 0;
  }

private:
  double seconds_;
  std::vector<std::unique_ptr<tobrin_test::ChildProcess>> children_;
};

// Gaps in the publisher's per-topic numbers as the bag holds them: what the
// transport lost, whether or not the recorder noticed.
uint64_t sequence_gaps(const std::string & bag)
{
  rosbag2_cpp::Reader reader;
  reader.open(bag);
  std::map<std::string, std::vector<uint64_t>> numbers;
  while (reader.has_next()) {
    const auto message = reader.read_next();
    const auto * data = message->serialized_data->buffer;
    const size_t size = message->serialized_data->buffer_length;
    // CDR: 4-byte header, layout (dim sequence length 0, data_offset), then
    // the data length and the bytes: the number, then the publisher's id.
    if (size < 32) { continue; }
    // The header, the two layout fields and the data length take 4 bytes each, so the data starts
    // at 16: the number fills bytes 16 to 23 and the id 24 to 31, hence the minimum of 32 above.
    uint64_t n = 0, id = 0;
    std::memcpy(&n, data + 16, sizeof(n));
    std::memcpy(&id, data + 24, sizeof(id));
    numbers[message->topic_name + "#" + std::to_string(id)].push_back(n);
  }
  uint64_t gaps = 0;
  for (auto & [topic, list] : numbers) {
    // Sorting puts the lowest number first and the highest last whatever order the bag has them
    // in. Numbers 3, 4 and 6 span 4 values for 3 messages, so one is missing. A list is created
    // only when a number is added, so front() and back() always exist.
    std::sort(list.begin(), list.end());
    gaps += (list.back() - list.front() + 1) - list.size();
  }
  return gaps;
}

// Keeps one node and one service client for the whole benchmark, while the process under test is
// new for each trial, so that CPU time, peak memory and socket counters start afresh.
class Bench
{
public:
  Bench(std::string recorder, std::string self, int publishers)
  : recorder_(std::move(recorder)), self_(std::move(self)), publishers_(publishers)
  {
    rclcpp::init(0, nullptr);
    node_ = std::make_shared<rclcpp::Node>("reelkeeper_bench");
    client_ = node_->create_client<tobrin_msgs::srv::JsonCommand>("/recorder/control");
  }
  ~Bench() { rclcpp::shutdown(); }

  // Spins the node itself until the reply comes, so it must not run while another executor is
  // spinning that node. A refusal comes back as "_success" false next to the reply's own keys; a
  // missing reply throws after 30 s.
  nlohmann::json command(const std::string & action)
  {
    auto request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
    request->command_json = nlohmann::json{{"action", action}}.dump();
    auto pending = client_->async_send_request(request);
    if (
      rclcpp::spin_until_future_complete(node_, pending.future, 30s) !=
      rclcpp::FutureReturnCode::SUCCESS) {
      throw std::runtime_error("no reply to " + action);
    }
    const auto response = pending.future.get();
    auto reply = nlohmann::json::parse(response->result_json, nullptr, false);
    reply["_success"] = response->success;
    reply["_message"] = response->message;
    return reply;
  }

  Trial run(int topics, int size, double rate, double seconds, const fs::path & root)
  {
    // Two topics give "allowed_topics:=[/bench/t0,/bench/t1]".
    std::string allowed = "allowed_topics:=[";
    for (int i = 0; i < topics; ++i) { allowed += (i ? "," : "") + topic_name(i); }
    allowed += "]";
    tobrin_test::ChildProcess recorder(
      {recorder_, "--ros-args", "-p", allowed, "-p", "record_camera:=false", "-p",
       "record_bags_storage_dir:=" + root.string(), "-p",
       "subscription_qos_depth:=" + std::to_string(kDepth)});
    if (!client_->wait_for_service(10s)) { throw std::runtime_error("recorder did not start"); }
    // Started before recording is requested, so that the topics are already in the graph while the
    // recorder looks for them.
    Publishers publishers(self_, publishers_, topics, size, rate, seconds);
    // Subscriptions follow the graph once a second.
    const auto start_reply = command("start");
    if (!start_reply["_success"].get<bool>()) {
      throw std::runtime_error("start refused: " + start_reply["_message"].get<std::string>());
    }
    if (!publishers.wait_ready()) { throw std::runtime_error("publisher not ready"); }
    // The baseline is taken after startup and matching, which keeps their CPU time out of the
    // trial's share.
    const ProcessUse before = process_use(recorder.pid());
    const auto t0 = std::chrono::steady_clock::now();
    Trial trial;
    publishers.finish(trial);
    const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Read before "stop", so that finishing the bag is not charged to the recording, and while the
    // process still has its /proc entries.
    const ProcessUse after = process_use(recorder.pid());
    trial.socket_drops = socket_drops(recorder.pid());
    const auto stop = command("stop");
    // Asked for after "stop", so the counts and the bag path belong to a recording that has ended;
    // sequence_gaps then opens that bag.
    const auto status = command("status");
    trial.written = status["written_messages"].get<uint64_t>();
    trial.dropped = status["dropped_messages"].get<uint64_t>();
    trial.gaps = sequence_gaps(status["bag_path"].get<std::string>());
    // In units of one core: 6.3 s of CPU over 31.5 s of wall time is 0.2, and several busy threads
    // can exceed 1. The wall time includes the publishers' pauses before and after sending, so the
    // share is slightly below that of the sending phase.
    trial.cpu_share = (after.cpu_seconds - before.cpu_seconds) / wall;
    trial.peak_rss_kb = after.peak_rss_kb;
    // The checks complement each other: if the last 5 of 1000 messages are lost, the numbers
    // received have no gap, but 995 differs from 1000.
    trial.loss_free =
      stop["_success"].get<bool>() && trial.written == trial.sent && trial.dropped == 0 &&
      trial.gaps == 0;
    recorder.signal(SIGINT);
    // Waits for the exit because the next trial starts another recorder behind the same service
    // name.
    recorder.wait_exit(20s);
    return trial;
  }

  // The same trial with the plain subscriber in the recorder's place.
  Trial run_plain(int topics, int size, double rate, double seconds)
  {
    tobrin_test::ChildProcess subscriber({self_, "--plain-subscribe", std::to_string(topics)});
    if (!subscriber.wait_for_output("ready", 10s)) {
      throw std::runtime_error("plain subscriber did not start");
    }
    Publishers publishers(self_, publishers_, topics, size, rate, seconds);
    if (!publishers.wait_ready()) { throw std::runtime_error("publisher not ready"); }
    const ProcessUse before = process_use(subscriber.pid());
    const auto t0 = std::chrono::steady_clock::now();
    Trial trial;
    publishers.finish(trial);
    const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const ProcessUse after = process_use(subscriber.pid());
    // As with the recorder, the drops have to be read while the process still holds its sockets,
    // so before the interrupt.
    trial.socket_drops = socket_drops(subscriber.pid());
    // The interrupt ends the receive loop and makes the child print its totals, which are parsed
    // below.
    subscriber.signal(SIGINT);
    if (!subscriber.wait_for_output("received ", 10s)) {
      throw std::runtime_error("plain subscriber did not report");
    }
    unsigned long long received = 0, gaps = 0;
    std::sscanf(
      subscriber.output().c_str() + subscriber.output().find("received "), "received %llu %llu",
      &received, &gaps);
    subscriber.wait_exit(10s);
    trial.written = received;
    trial.gaps = gaps;
    trial.cpu_share = (after.cpu_seconds - before.cpu_seconds) / wall;
    trial.peak_rss_kb = after.peak_rss_kb;
    trial.loss_free = trial.written == trial.sent && trial.gaps == 0;
    return trial;
  }

private:
  std::string recorder_, self_;
  int publishers_;
  rclcpp::Node::SharedPtr node_;
  rclcpp::Client<tobrin_msgs::srv::JsonCommand>::SharedPtr client_;
};

// The same messages through the bag writer alone, as fast as it takes them.
double writer_rate(int topics, int size, const fs::path & dir)
{
  rosbag2_cpp::Writer writer;
  rosbag2_storage::StorageOptions storage;
  storage.uri = dir.string();
  storage.storage_id = "mcap";
  writer.open(storage, rosbag2_cpp::ConverterOptions{});
  std_msgs::msg::UInt8MultiArray m;
  m.data.assign(static_cast<size_t>(std::max(0, size - 40)), 0x5a);
  // Writes about 50 MB but never fewer than 2000 messages: size 100 gives 500000, while 65536
  // would give 762 and is raised to 2000. The inner maximum prevents a division by zero.
  const int count = std::max(2000, 50'000'000 / std::max(size, 1));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    writer.write(m, topic_name(i % topics), rclcpp::Time(static_cast<int64_t>(i) * 1000));
  }
  // Closing belongs to the timed part, so data still buffered by the writer is paid for in the
  // rate.
  writer.close();
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first occurrence wins; a name in the last position has no value after it and yields the
// fallback.
std::string option(int argc, char ** argv, const std::string & name, const std::string & fallback)
{
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) { return argv[i + 1]; }
  }
  return fallback;
}

// The highest loss-free rate one kind of subscriber reached, and whether the
// search ended at a loss or because the publisher could not go faster.
struct Found
{
  // The figures come from one trial, the loss-free one with the highest achieved rate, and stay 0
  // if even the starting rate lost messages.
  double rate = 0, cpu = 0;
  long rss_kb = 0;
  bool publisher_limited = false;
};

// `run_trial` takes the rate to ask for and returns a Trial. The steps follow the requested rate,
// while the result keeps the achieved one, so a trial in which the publishers fell short can still
// raise the result.
template <typename RunTrial>
Found search(const char * who, int size, int topics, double start_rate, RunTrial && run_trial)
{
  Found found;
  enum class Outcome { LossFree, Loss, PublisherShort };
  auto trial = [&](double rate) {
    const Trial t = run_trial(rate);
    std::fprintf(
      stderr,
      "  %s size %d topics %d rate %.0f: sent %lu (%.0f/s, %lu stalls) got %lu dropped %lu "
      "sequence gaps %lu socket drops %lu%s\n",
      who, size, topics, rate, t.sent, t.achieved_rate, t.publisher_stalls, t.written, t.dropped,
      t.gaps, t.socket_drops, t.loss_free ? "" : "  LOSS");
    // A loss is decided first, so a trial that both lost messages and ran slow counts as a loss
    // and gives an upper bound for the narrowing.
    if (!t.loss_free) { return Outcome::Loss; }
    if (t.achieved_rate > found.rate) {
      found.rate = t.achieved_rate;
      found.cpu = t.cpu_share;
      found.rss_kb = t.peak_rss_kb;
    }
    // Short means below 90 % of the request: asked for 64000, anything under 57600 ends the
    // search, because higher requests would no longer load the subscriber more.
    return t.achieved_rate < 0.9 * rate ? Outcome::PublisherShort : Outcome::LossFree;
  };
  // Doubling to the first loss, then two halvings of the step on a log
  // scale: the rate is known within a factor of 2^(1/4).
  double good = 0;
  double bad = 0;
  // From 1000 this tries at most 11 rates, the last being 1024000. If none fails, `bad` stays 0
  // and the narrowing is skipped.
  for (double rate = start_rate; rate <= 2e6; rate *= 2) {
    const Outcome o = trial(rate);
    if (o == Outcome::Loss) { bad = rate; }
    if (o == Outcome::PublisherShort) { found.publisher_limited = true; }
    if (o != Outcome::LossFree) { break; }
    good = rate;
  }
  // Needs a bound on both sides. With 8000 good and 16000 lost the first try is 11314; if that is
  // loss-free the second is 13454, and 16000 / 13454 is about 1.19.
  for (int step = 0; step < 2 && good > 0 && bad > 0; ++step) {
    const double rate = std::sqrt(good * bad);
    const Outcome o = trial(rate);
    if (o == Outcome::PublisherShort) {
      found.publisher_limited = true;
      break;
    }
    (o == Outcome::LossFree ? good : bad) = rate;
  }
  return found;
}

}  // namespace

int main(int argc, char ** argv)
{
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("%s", kUsage);
    return 0;
  }
  // The child roles are recognised by their exact argument count and handled before any directory
  // or node is made; the order of the values has to match what Bench and Publishers pass.
  if (argc == 3 && std::string(argv[1]) == "--plain-subscribe") {
    return plain_subscribe(std::stoi(argv[2]));
  }
  if (argc == 7 && std::string(argv[1]) == "--publish") {
    return publish(
      std::stoi(argv[2]), std::stoi(argv[3]), std::stod(argv[4]), std::stod(argv[5]),
      std::stoull(argv[6]));
  }
  try {
    const double seconds = std::stod(option(argc, argv, "--seconds", "30"));
    const auto sizes = int_list(option(argc, argv, "--sizes", "100,1024,65536"));
    const auto topic_counts = int_list(option(argc, argv, "--topics", "1,20"));
    const double start_rate = std::stod(option(argc, argv, "--start-rate", "1000"));
    const int publishers = std::max(1, std::stoi(option(argc, argv, "--publishers", "2")));
    // The real path of the running binary, so the children can be started from any working
    // directory; the recorder is looked for beside it unless given.
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string recorder =
      option(argc, argv, "--recorder", (fs::path(self).parent_path() / "reelkeeper").string());
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/reelkeeper_benchXXXXXX";
    const fs::path root = mkdtemp(pattern);
    Bench bench(recorder, self, publishers);
    std::printf(
      "Both subscribers: best effort, keep-last %d per topic (the recorder's default); %d\n"
      "publisher processes: reliable, keep-last 1000, each at an even pace. '>' marks a rate\n"
      "the publishers could not exceed without a loss.\n",
      kDepth, publishers);
    std::printf(
      "%-8s %-6s %15s %9s %6s %8s %15s %6s %14s %9s %9s\n", "size", "topics", "recorder msg/s",
      "MB/s", "cpu", "rss MiB", "plain msg/s", "cpu", "writer msg/s", "rec/plain", "rec/writer");
    const auto shown = [](const Found & f) {
      char text[32];
      std::snprintf(text, sizeof(text), "%s%.0f", f.publisher_limited ? ">" : "", f.rate);
      return std::string(text);
    };
    for (int size : sizes) {
      for (int topics : topic_counts) {
        const Found recorded = search("recorder", size, topics, start_rate, [&](double rate) {
          const Trial t = bench.run(topics, size, rate, seconds, root / "bags");
          // Each trial's bag goes as soon as it has been counted: 65536 bytes at 16000 per second
          // for 30 s already come to about 31 GB.
          fs::remove_all(root / "bags");
          return t;
        });
        fs::remove_all(root / "bags");
        const Found plain = search("plain", size, topics, start_rate, [&](double rate) {
          return bench.run_plain(topics, size, rate, seconds);
        });
        const double direct = writer_rate(topics, size, root / "direct");
        // Cleared so that the writer's next run starts with a new folder.
        fs::remove_all(root / "direct");
        // MB/s uses the nominal size, so 10000 messages of 1024 bytes show as 10.24. The ratio to
        // the plain subscriber is printed as 0 when that one had no loss-free trial.
        std::printf(
          "%-8d %-6d %15s %9.2f %5.0f%% %8.1f %15s %5.0f%% %14.0f %9.2f %8.1f%%\n", size, topics,
          shown(recorded).c_str(), recorded.rate * size / 1e6, recorded.cpu * 100,
          recorded.rss_kb / 1024.0, shown(plain).c_str(), plain.cpu * 100, direct,
          plain.rate > 0 ? recorded.rate / plain.rate : 0.0, 100.0 * recorded.rate / direct);
        std::fflush(stdout);
      }
    }
    fs::remove_all(root);
    return 0;
  } catch (const std::exception & e) {
    std::fprintf(stderr, "reelkeeper_benchmark failed: %s\n", e.what());
    return 1;
  }
}
