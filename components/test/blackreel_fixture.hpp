// A blackreel child process against publishers of the test, and readers of
// the segments it leaves: our bag reader and the format's reference readers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_recorder/blackbox_store.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "std_msgs/msg/string.hpp"
#include "tobrin_test/child_process.hpp"
#include "tobrin_test/eventually.hpp"
#include "validator_runner.hpp"

namespace blackreel_test
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tobrin_test::eventually;

// Runs recorder processes against a private temporary folder and reads back the segments they
// leave. The test's own node publishes from background threads, the recorder writes below root_,
// and segments() lists the result for the message counters and the reference readers. Streams
// share one flag, so they can only be stopped together. Child processes and threads belong to the
// fixture and end in TearDown, in a fixed order.
struct Segment
{
  fs::path path;
  bool completed = false;
};

class BlackreelTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // A second init on a running context throws, and several suites in one process may come
    // through here.
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }

  void SetUp() override
  {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/blackreel_testXXXXXX";
    dir_ = mkdtemp(pattern);
    log_dir_ = dir_ / "log";
    root_ = log_dir_ / log_recorder::kRootName;
    node_ = std::make_shared<rclcpp::Node>("blackreel_test");
    executor_.add_node(node_);
    spinner_ = std::thread([this] {
      while (spinning_) { executor_.spin_some(10ms); }
    });
  }

  void TearDown() override
  {
    // Streams are joined first because their threads publish through this node. The spinner has to
    // be joined before the node leaves the executor it is spinning, and a std::thread destroyed
    // while still joinable would terminate the test program.
    stop_streams();
    recorders_.clear();
    publishers_.clear();
    spinning_ = false;
    spinner_.join();
    executor_.remove_node(node_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // `shell_prefix`: commands that /bin/sh runs before it execs the recorder.
  tobrin_test::ChildProcess & start_recorder(
    const std::vector<std::string> & params, const std::string & shell_prefix = "")
  {
    std::vector<std::string> argv{BLACKREEL_PATH, "--ros-args",
                                  "-p",           "log_storage_dir:=" + log_dir_.string(),
                                  "-p",           "scan_interval_sec:=0.2"};
    for (const auto & p : params) { argv.insert(argv.end(), {"-p", p}); }
    if (!shell_prefix.empty()) {
      // exec lets the recorder replace the shell under the same process id, so a signal sent to
      // the child reaches the recorder itself. Limits and ignored signals set by the prefix
      // survive the exec. Arguments are wrapped in single quotes, so none may contain one.
      std::string command = shell_prefix + "; exec";
      for (const auto & a : argv) { command += " '" + a + "'"; }
      argv = {"/bin/sh", "-c", command};
    }
    recorders_.push_back(std::make_unique<tobrin_test::ChildProcess>(argv, true));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // after a failed start the caller still gets the process.
    EXPECT_TRUE(recorders_.back()->wait_for_output("Persistent bounded MCAP blackbox enabled", 10s))
      << recorders_.back()->output();
    return *recorders_.back();
  }

  // A std_msgs/String publisher; latched ones are reliable and transient local.
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr publisher(
    const std::string & topic, bool latched = false)
  {
    rclcpp::QoS qos(10);
    if (latched) { qos.reliable().transient_local(); }
    auto pub = node_->create_publisher<std_msgs::msg::String>(topic, qos);
    // Keeps the publisher alive until TearDown even if the caller drops its pointer.
    publishers_.push_back(pub);
    return pub;
  }

  // Publishes `payload_bytes` of text on `topic` every `period` until stop_streams().
  void stream(const std::string & topic, size_t payload_bytes, std::chrono::milliseconds period)
  {
    auto pub = publisher(topic);
    streaming_ = true;
    // Captures by value, as the thread outlives this call. The counter makes each message of a
    // stream different: with payload_bytes 2000 the first is "0:" plus 2000 letters, 2002
    // characters.
    streams_.emplace_back([this, pub, payload_bytes, period] {
      std_msgs::msg::String m;
      uint64_t n = 0;
      while (streaming_) {
        m.data = std::to_string(n++) + ":" + std::string(payload_bytes, 'p');
        pub->publish(m);
        std::this_thread::sleep_for(period);
      }
    });
  }

  // May be called again, as TearDown does after a test has stopped its streams: the list is then
  // empty. A later stream() sets the flag anew.
  void stop_streams()
  {
    streaming_ = false;
    for (auto & t : streams_) { t.join(); }
    streams_.clear();
  }

  // Segment folders under the root, oldest first.
  std::vector<Segment> segments(const fs::path & root = {}) const
  {
    std::vector<Segment> out;
    std::error_code ec;
    // With the error code, a root that does not exist yet gives an empty list instead of an
    // exception, so tests can poll before the first segment appears.
    for (const auto & e : fs::directory_iterator(root.empty() ? root_ : root, ec)) {
      if (e.path().filename().string().rfind("segment-", 0) != 0) { continue; }
      out.push_back({e.path(), fs::exists(e.path() / log_recorder::kCompletedMarker)});
    }
    std::sort(out.begin(), out.end(), [](const Segment & a, const Segment & b) {
      return a.path.filename() < b.path.filename();
    });
    return out;
  }

  // A snapshot, not a running total: it can fall when the recorder deletes old segments.
  size_t completed_count() const
  {
    size_t n = 0;
    for (const auto & s : segments()) { n += s.completed; }
    return n;
  }

  // Messages per topic, read by our bag reader.
  static std::map<std::string, int> count_messages(const fs::path & bag)
  {
    // A topic without messages has no entry, so callers check with count() before at().
    std::map<std::string, int> counts;
    rosbag2_cpp::Reader reader;
    reader.open(bag.string());
    while (reader.has_next()) { ++counts[reader.read_next()->topic_name]; }
    return counts;
  }
  static int total(const std::map<std::string, int> & counts)
  {
    int sum = 0;
    for (const auto & [topic, n] : counts) { sum += n; }
    return sum;
  }

  // Every MCAP file of a segment passes the reference readers, which see
  // `expected` messages in the stream and in the index together.
  static void expect_reference_readers_accept(const fs::path & segment, int expected)
  {
    const char * node_path = std::getenv("NODE_PATH");
    // ASSERT leaves only this function; the calling test goes on with the failure recorded.
    ASSERT_TRUE(node_path && fs::exists(node_path))
      << "the Node.js validators are missing; scripts/test installs them into <build>/node";
    int stream = 0;
    int indexed = 0;
    for (const auto & entry : fs::directory_iterator(segment)) {
      if (entry.path().extension() != ".mcap") { continue; }
      nlohmann::json report;
      std::string errors;
      // Its stderr goes outside the segment, which must hold only bag files.
      const fs::path err =
        fs::temp_directory_path() / ("blackreel_validator_" + std::to_string(getpid()) + ".err");
      const bool ok = bag_test::run_validator(entry.path().string(), err.string(), report, errors);
      // Removed before the check below, so a rejected file leaves no error log behind.
      fs::remove(err);
      ASSERT_TRUE(ok) << segment << ": " << errors;
      stream += report["streamMessages"].get<int>();
      indexed += report["indexedMessages"].get<int>();
    }
    // Sums over all files of the segment: two files with 3 and 2 messages match an expected 5.
    EXPECT_EQ(stream, expected) << segment;
    EXPECT_EQ(indexed, expected) << segment;
  }

  fs::path dir_;
  fs::path log_dir_;
  fs::path root_;
  rclcpp::Node::SharedPtr node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
  // Starts true because the spinner tests it as soon as it runs.
  std::atomic<bool> spinning_{true};
  std::atomic<bool> streaming_{false};
  std::vector<std::thread> streams_;
  // Held by base class, so generic publishers fit beside the String ones.
  std::vector<rclcpp::PublisherBase::SharedPtr> publishers_;
  // Pointers keep each process at a fixed address, so references from start_recorder() stay valid
  // when another recorder is added.
  std::vector<std::unique_ptr<tobrin_test::ChildProcess>> recorders_;
};

}  // namespace blackreel_test
