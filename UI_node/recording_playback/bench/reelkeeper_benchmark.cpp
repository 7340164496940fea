// Highest loss-free rate of the bag recorder: a separate publisher process
// sends messages of a given size on 1 or 20 topics at a rising rate for a
// fixed time; reelkeeper records them, and a trial is loss-free when the bag
// holds every message sent, nothing was dropped and no publisher's numbers
// have a gap (the recorder's "dropped_messages" counts such gaps as well, the
// bag is read to check it). Beside it, the bag
// storage layer writing the same messages without ROS, in the same run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rclcpp/rclcpp.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "std_msgs/msg/u_int8_multi_array.hpp"
#include "tobrin_msgs/srv/json_command.hpp"
#include "tobrin_test/child_process.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{

constexpr const char * kUsage =
  "usage: reelkeeper_benchmark [--seconds S (30)] [--sizes 100,1024,65536] [--topics 1,20]\n"
  "                            [--start-rate R (1000)] [--recorder PATH]\n"
  "For each message size and topic count, doubles the total message rate from R until\n"
  "reelkeeper loses a message or the publisher cannot keep up, then narrows the step\n"
  "twice (to a factor of 2^(1/4)), each trial S seconds, and prints the highest\n"
  "loss-free rate with the recorder's CPU share and peak RSS,\n"
  "beside the bag writer's own rate for the same messages without ROS and the\n"
  "recorder's share of it.\n";

std::vector<int> int_list(const std::string & text)
{
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) { out.push_back(std::stoi(item)); }
  return out;
}

std::string topic_name(int i)
{
  return "/bench/t" + std::to_string(i);
}

// The publisher role: prints how many messages it sent.
int publish(int topics, int size, double rate, double seconds)
{
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("reelkeeper_bench_publisher");
  std::vector<rclcpp::Publisher<std_msgs::msg::UInt8MultiArray>::SharedPtr> pubs;
  for (int i = 0; i < topics; ++i) {
    pubs.push_back(node->create_publisher<std_msgs::msg::UInt8MultiArray>(
      topic_name(i), rclcpp::QoS(1000).reliable()));
  }
  // Wait until the recorder has subscribed to every topic.
  const auto ready_deadline = std::chrono::steady_clock::now() + 20s;
  for (const auto & p : pubs) {
    while (p->get_subscription_count() == 0 && std::chrono::steady_clock::now() < ready_deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(500ms);
  std_msgs::msg::UInt8MultiArray m;
  m.data.assign(static_cast<size_t>(std::max(8, size - 40)), 0x5a);
  std::vector<uint64_t> numbers(pubs.size(), 0);  // per topic, in the first 8 bytes
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  const auto period = std::chrono::duration<double>(1.0 / rate);
  uint64_t sent = 0;
  auto next = start;
  while (std::chrono::steady_clock::now() < end) {
    const size_t topic = sent % pubs.size();
    std::memcpy(m.data.data(), &numbers[topic], sizeof(uint64_t));
    ++numbers[topic];
    pubs[topic]->publish(m);
    ++sent;
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    const auto now = std::chrono::steady_clock::now();
    if (next > now) { std::this_thread::sleep_until(next); }
  }
  const double elapsed =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(1s);  // let the reliable writers deliver the tail
  std::printf("sent %llu %.3f\n", static_cast<unsigned long long>(sent), elapsed);
  std::fflush(stdout);
  rclcpp::shutdown();
  return 0;
}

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
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) { utime = std::stol(field); }
      if (i == 15) { stime = std::stol(field); }
    }
    use.cpu_seconds =
      static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) { use.peak_rss_kb = std::stol(line.substr(6)); }
  }
  return use;
}

struct Trial
{
  bool loss_free = false;
  double achieved_rate = 0;
  double cpu_share = 0;
  long peak_rss_kb = 0;
  uint64_t sent = 0, written = 0, dropped = 0;
  uint64_t gaps = 0;  // numbers missing between the first and last recorded of each topic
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
    // the data length and the bytes.
    if (size < 24) { continue; }
    uint64_t n = 0;
    std::memcpy(&n, data + 16, sizeof(n));
    numbers[message->topic_name].push_back(n);
  }
  uint64_t gaps = 0;
  for (auto & [topic, list] : numbers) {
    std::sort(list.begin(), list.end());
    gaps += (list.back() - list.front() + 1) - list.size();
  }
  return gaps;
}

class Bench
{
public:
  Bench(std::string recorder, std::string self)
  : recorder_(std::move(recorder)), self_(std::move(self))
  {
    rclcpp::init(0, nullptr);
    node_ = std::make_shared<rclcpp::Node>("reelkeeper_bench");
    client_ = node_->create_client<tobrin_msgs::srv::JsonCommand>("/recorder/control");
  }
  ~Bench() { rclcpp::shutdown(); }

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
    std::string allowed = "allowed_topics:=[";
    for (int i = 0; i < topics; ++i) { allowed += (i ? "," : "") + topic_name(i); }
    allowed += "]";
    tobrin_test::ChildProcess recorder(
      {recorder_, "--ros-args", "-p", allowed, "-p", "record_camera:=false", "-p",
       "record_bags_storage_dir:=" + root.string()});
    if (!client_->wait_for_service(10s)) { throw std::runtime_error("recorder did not start"); }
    tobrin_test::ChildProcess publisher(
      {self_, "--publish", std::to_string(topics), std::to_string(size), std::to_string(rate),
       std::to_string(seconds)});
    // Subscriptions follow the graph once a second.
    const auto start_reply = command("start");
    if (!start_reply["_success"].get<bool>()) {
      throw std::runtime_error("start refused: " + start_reply["_message"].get<std::string>());
    }
    if (!publisher.wait_for_output("ready", 30s)) {
      throw std::runtime_error("publisher not ready");
    }
    const ProcessUse before = process_use(recorder.pid());
    const auto t0 = std::chrono::steady_clock::now();
    publisher.wait_for_output(
      "sent ", std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000) + 30000));
    publisher.wait_exit(10s);
    const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const ProcessUse after = process_use(recorder.pid());
    Trial trial;
    double elapsed = seconds;
    std::sscanf(
      publisher.output().substr(publisher.output().find("sent ")).c_str(), "sent %lu %lf",
      &trial.sent, &elapsed);
    const auto stop = command("stop");
    const auto status = command("status");
    trial.written = status["written_messages"].get<uint64_t>();
    trial.dropped = status["dropped_messages"].get<uint64_t>();
    trial.gaps = sequence_gaps(status["bag_path"].get<std::string>());
    trial.achieved_rate = static_cast<double>(trial.sent) / elapsed;
    trial.cpu_share = (after.cpu_seconds - before.cpu_seconds) / wall;
    trial.peak_rss_kb = after.peak_rss_kb;
    trial.loss_free =
      stop["_success"].get<bool>() && trial.written == trial.sent && trial.dropped == 0 &&
      trial.gaps == 0;
    recorder.signal(SIGINT);
    recorder.wait_exit(20s);
    return trial;
  }

private:
  std::string recorder_, self_;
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
  const int count = std::max(2000, 50'000'000 / std::max(size, 1));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    writer.write(m, topic_name(i % topics), rclcpp::Time(static_cast<int64_t>(i) * 1000));
  }
  writer.close();
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string option(int argc, char ** argv, const std::string & name, const std::string & fallback)
{
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) { return argv[i + 1]; }
  }
  return fallback;
}

}  // namespace

int main(int argc, char ** argv)
{
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (argc == 6 && std::string(argv[1]) == "--publish") {
    return publish(std::stoi(argv[2]), std::stoi(argv[3]), std::stod(argv[4]), std::stod(argv[5]));
  }
  try {
    const double seconds = std::stod(option(argc, argv, "--seconds", "30"));
    const auto sizes = int_list(option(argc, argv, "--sizes", "100,1024,65536"));
    const auto topic_counts = int_list(option(argc, argv, "--topics", "1,20"));
    const double start_rate = std::stod(option(argc, argv, "--start-rate", "1000"));
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string recorder =
      option(argc, argv, "--recorder", (fs::path(self).parent_path() / "reelkeeper").string());
    char pattern[] = "/tmp/reelkeeper_benchXXXXXX";
    const fs::path root = mkdtemp(pattern);
    Bench bench(recorder, self);
    std::printf(
      "%-8s %-6s %14s %12s %10s %10s %16s %8s\n", "size", "topics", "loss-free msg/s", "MB/s",
      "cpu", "rss MiB", "writer msg/s", "share");
    for (int size : sizes) {
      for (int topics : topic_counts) {
        double best = 0, best_cpu = 0;
        long best_rss = 0;
        enum class Outcome { LossFree, Loss, PublisherShort };
        auto trial = [&](double rate) {
          const Trial t = bench.run(topics, size, rate, seconds, root / "bags");
          fs::remove_all(root / "bags");
          std::fprintf(
            stderr,
            "  size %d topics %d rate %.0f: sent %lu (%.0f/s) written %lu dropped %lu "
            "sequence gaps %lu%s\n",
            size, topics, rate, t.sent, t.achieved_rate, t.written, t.dropped, t.gaps,
            t.loss_free ? "" : "  LOSS");
          if (!t.loss_free) { return Outcome::Loss; }
          if (t.achieved_rate > best) {
            best = t.achieved_rate;
            best_cpu = t.cpu_share;
            best_rss = t.peak_rss_kb;
          }
          return t.achieved_rate < 0.9 * rate ? Outcome::PublisherShort : Outcome::LossFree;
        };
        // Doubling to the first loss, then two halvings of the step on a
        // log scale: the rate is known within a factor of 2^(1/4).
        double good = 0;
        double bad = 0;
        for (double rate = start_rate; rate <= 2e6; rate *= 2) {
          const Outcome o = trial(rate);
          if (o == Outcome::Loss) { bad = rate; }
          if (o != Outcome::LossFree) { break; }
          good = rate;
        }
        for (int step = 0; step < 2 && good > 0 && bad > 0; ++step) {
          const double rate = std::sqrt(good * bad);
          const Outcome o = trial(rate);
          if (o == Outcome::PublisherShort) { break; }
          (o == Outcome::LossFree ? good : bad) = rate;
        }
        fs::remove_all(root / "bags");
        const double direct = writer_rate(topics, size, root / "direct");
        fs::remove_all(root / "direct");
        std::printf(
          "%-8d %-6d %14.0f %12.2f %9.0f%% %10.1f %16.0f %7.1f%%\n", size, topics, best,
          best * size / 1e6, best_cpu * 100, best_rss / 1024.0, direct, 100.0 * best / direct);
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
