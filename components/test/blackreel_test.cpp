// blackreel as its own process: which topics it takes, how segments roll
// over by size, time and quota, what a SIGKILL leaves, and a second recorder
// on the same root.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include <fstream>

#include "blackreel_fixture.hpp"
#include "rclcpp/serialization.hpp"
#include "tobrin_test/parameters_match_help.hpp"
#include "tobrin_test/stall.hpp"
#include "log_recorder/all_topic_log_recorder.hpp"

namespace blackreel_test
{
namespace
{

std::string random_text(size_t n, std::mt19937 & rng)
{
  static const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, ' ');
  for (auto & c : s) { c = kAlphabet[rng() % 64]; }
  return s;
}

bool has_line(const tobrin_test::ChildProcess & p, const std::string & text)
{
  return p.output().find(text) != std::string::npos;
}

// Only allowed names are taken (core topics bare and under the namespace,
// tool topics bare), latched state published before the start is recorded,
// and a stop writes everything still queued.
TEST_F(BlackreelTest, TakesAllowedTopicsAndLatchedStateAndDrainsOnStop)
{
  auto latched = publisher("/robot1/info/robot_state", true);
  std_msgs::msg::String state;
  state.data = "published before the blackbox started";
  latched->publish(state);

  const std::vector<std::string> allowed{
    "/joint_states", "/robot1/joint_states", "/hand_left/joint_states",
    "/robot1/control/joint_cmd_A"};
  const std::vector<std::string> refused{
    "/robot1/hand_left/joint_states", "/secret", "/other/joint_states",
    "/robot1/joint_states/extra"};
  std::map<std::string, rclcpp::Publisher<std_msgs::msg::String>::SharedPtr> pubs;
  for (const auto & t : allowed) { pubs[t] = publisher(t, true); }
  for (const auto & t : refused) { pubs[t] = publisher(t, true); }

  auto & rec = start_recorder({"ros_namespace:=/robot1/"});
  for (const auto & t : allowed) {
    ASSERT_TRUE(rec.wait_for_output("Logging topic: " + t + " (std_msgs/msg/String)", 10s))
      << rec.output();
  }
  ASSERT_TRUE(
    eventually([&] { return pubs.at(allowed.back())->get_subscription_count() > 0; }, 5s));
  constexpr int kPerTopic = 5;
  for (int i = 0; i < kPerTopic; ++i) {
    for (auto & [topic, pub] : pubs) {
      std_msgs::msg::String m;
      m.data = topic + " " + std::to_string(i);
      pub->publish(m);
    }
  }
  // The first write opens a segment; the rest stays queued or in flight.
  ASSERT_TRUE(eventually([&] { return !segments().empty(); }, 10s));
  std::this_thread::sleep_for(1s);
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait_exit(20s), 0) << rec.output();
  EXPECT_TRUE(has_line(rec, "Blackbox writer finished; dropped=0")) << rec.output();

  const auto segs = segments();
  ASSERT_EQ(segs.size(), 1u);
  ASSERT_TRUE(segs[0].completed);
  EXPECT_TRUE(log_recorder::managed_segment(segs[0].path));
  const auto counts = count_messages(segs[0].path);
  for (const auto & t : allowed) { EXPECT_EQ(counts.count(t) ? counts.at(t) : 0, kPerTopic) << t; }
  for (const auto & t : refused) { EXPECT_EQ(counts.count(t), 0u) << t; }
  EXPECT_EQ(counts.at("/robot1/info/robot_state"), 1);
  expect_reference_readers_accept(segs[0].path, total(counts));
}

TEST_F(BlackreelTest, DeclaresExactlyWhatItsHelpLists)
{
  start_recorder({});
  auto probe = std::make_shared<rclcpp::Node>("blackreel_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(BLACKREEL_PATH, probe, "/all_topic_log_recorder");
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

// The accounted size rotates segments: with 1 MiB segments, messages of cost
// 400000 go two to a segment, and one too large for an empty segment is
// dropped and counted.
TEST_F(BlackreelTest, LargeMessagesGoTwoToASegment)
{
  const std::string topic = "/joint_states";  // cost = 13 + CDR (8 + text + 1) + 128
  auto pub = publisher(topic, true);
  auto & rec = start_recorder(
    {"segment_max_bytes:=1048576", "max_disk_bytes:=67108864", "min_free_disk_bytes:=0"});
  ASSERT_TRUE(rec.wait_for_output("Logging topic: /joint_states", 10s)) << rec.output();
  ASSERT_TRUE(eventually([&] { return pub->get_subscription_count() > 0; }, 5s));
  std_msgs::msg::String m;
  m.data = std::string(1048576 - 65664, 'x');  // with its framing one segment is too small
  pub->publish(m);
  for (int i = 0; i < 5; ++i) {
    m.data = std::to_string(i) + std::string(400000 - 13 - 9 - 128 - 1, 'a' + i);
    pub->publish(m);
  }
  ASSERT_TRUE(eventually([&] { return segments().size() == 3; }, 20s));
  std::this_thread::sleep_for(500ms);
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait_exit(20s), 0) << rec.output();
  EXPECT_TRUE(has_line(rec, "dropped=1")) << rec.output();
  std::vector<int> per_segment;
  for (const auto & s : segments()) {
    EXPECT_TRUE(s.completed) << s.path;
    per_segment.push_back(total(count_messages(s.path)));
  }
  EXPECT_EQ(per_segment, (std::vector<int>{2, 2, 1}));
}

// Each topic's schema and channel go into a file twice, so a segment's
// budget counts them: messages that alone fit one segment take two when each
// is on its own topic with a large definition.
TEST_F(BlackreelTest, SchemasCountAgainstTheSegmentBudget)
{
  std::vector<std::string> topics;
  for (const std::string & t : log_recorder::default_core_allowed_topics()) {
    topics.push_back("/" + t);
  }
  // One message of 18000 bytes on each of 41 topics: about 810 KB with the
  // empty segment's 64 KiB, under 1 MiB; with the 41 definitions of about
  // 3.2 KB, twice each, about 1090 KB, over it.
  const std::string type = "visualization_msgs/msg/MarkerArray";
  rclcpp::SerializedMessage payload(18000);
  payload.get_rcl_serialized_message().buffer_length = 18000;
  std::memset(payload.get_rcl_serialized_message().buffer, 0, 18000);
  for (const auto & t : topics) {
    auto pub =
      node_->create_generic_publisher(t, type, rclcpp::QoS(1).reliable().transient_local());
    pub->publish(payload);
    publishers_.push_back(pub);
  }
  auto & rec = start_recorder(
    {"segment_max_bytes:=1048576", "max_disk_bytes:=67108864", "min_free_disk_bytes:=0"});
  ASSERT_TRUE(eventually(
    [&] {
      rec.wait_for_output("\x01", 20ms);
      size_t n = 0;
      for (const auto & t : topics) { n += has_line(rec, "Logging topic: " + t + " ("); }
      return n == topics.size();
    },
    20s))
    << rec.output();
  ASSERT_TRUE(eventually([&] { return segments().size() >= 2; }, 20s)) << rec.output();
  std::this_thread::sleep_for(1s);
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait_exit(20s), 0) << rec.output();
  const auto segs = segments();
  EXPECT_EQ(segs.size(), 2u);
  int recorded = 0;
  for (const auto & s : segs) {
    EXPECT_TRUE(s.completed);
    recorded += total(count_messages(s.path));
  }
  EXPECT_EQ(recorded, static_cast<int>(topics.size()));
}

// Under steady load the root stays within a small quota all the time, the
// oldest segments are deleted first, and what is left is readable.
TEST_F(BlackreelTest, RollingSegmentsStayWithinTheQuota)
{
  constexpr uint64_t kQuota = 4 * 1048576;
  auto pub = publisher("/info/joint_feedback");
  auto & rec = start_recorder(
    {"segment_max_bytes:=1048576", "max_disk_bytes:=" + std::to_string(kQuota),
     "segment_duration_sec:=1", "min_free_disk_bytes:=0"});
  ASSERT_TRUE(rec.wait_for_output("Logging topic: /info/joint_feedback", 10s)) << rec.output();
  streaming_ = true;
  streams_.emplace_back([this, pub] {
    std::mt19937 rng(7);
    std_msgs::msg::String m;
    while (streaming_) {
      m.data = random_text(20000, rng);  // compresses little, as sensor data would
      pub->publish(m);
      std::this_thread::sleep_for(5ms);
    }
  });

  std::vector<std::string> seen;  // every segment name ever seen, in order of appearance
  const auto look = [&] {
    for (const auto & s : segments()) {
      const auto name = s.path.filename().string();
      if (std::find(seen.begin(), seen.end(), name) == seen.end()) { seen.push_back(name); }
    }
  };
  uint64_t peak = 0;
  const auto end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < end) {
    try {
      peak = std::max(peak, log_recorder::root_usage(root_));
    } catch (const fs::filesystem_error &) {
      // a file deleted while we walked: take the next sample
    }
    look();
    std::this_thread::sleep_for(20ms);
  }
  stop_streams();
  rec.signal(SIGINT);
  ASSERT_EQ(rec.wait_exit(20s), 0) << rec.output();
  look();  // the last one, written while the stop drained the queue

  EXPECT_LE(peak, kQuota);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "names sort by opening time";
  const auto left = segments();
  ASSERT_GE(seen.size(), left.size() + 3) << "segments were deleted to keep the quota";
  // What is left is the newest run of segments: the oldest went first.
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].path.filename().string(), seen[seen.size() - left.size() + i]);
  }
  for (const auto & s : left) {
    ASSERT_TRUE(s.completed) << s.path;
    const int n = total(count_messages(s.path));
    EXPECT_GT(n, 0) << s.path;
    expect_reference_readers_accept(s.path, n);
  }
}

// A write that fails inside a segment (here: the file-size limit, as a full
// disk would) leaves that segment without "completed"; writing resumes with
// the next segment, and every segment marked completed is whole.
TEST_F(BlackreelTest, FailedWritesNeverMarkASegmentCompleted)
{
  auto pub = publisher("/info/joint_feedback");
  // 500 blocks: 250 KiB under dash, 500 KiB under bash; one full 1 MiB
  // segment of random text needs more, a second of the slow stream less.
  auto & rec = start_recorder(
    {"segment_max_bytes:=1048576", "max_disk_bytes:=67108864", "segment_duration_sec:=1",
     "min_free_disk_bytes:=0", "retry_interval_sec:=0.3"},
    "trap '' XFSZ; ulimit -f 500");
  ASSERT_TRUE(rec.wait_for_output("Logging topic: /info/joint_feedback", 10s)) << rec.output();
  std::atomic<int> phase{0};  // 0 slow, 1 burst, 2 slow
  streaming_ = true;
  streams_.emplace_back([this, pub, &phase] {
    std::mt19937 rng(5);
    std_msgs::msg::String m;
    while (streaming_) {
      const bool burst = phase == 1;
      m.data = random_text(burst ? 20000 : 3000, rng);
      pub->publish(m);
      std::this_thread::sleep_for(burst ? 2ms : 20ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return completed_count() >= 1; }, 20s)) << rec.output();
  phase = 1;
  ASSERT_TRUE(rec.wait_for_output("Active blackbox segment incomplete", 20s)) << rec.output();
  ASSERT_TRUE(rec.wait_for_output("Blackbox writes suspended", 5s)) << rec.output();
  phase = 2;
  ASSERT_TRUE(rec.wait_for_output("Blackbox writes resumed", 10s)) << rec.output();
  const size_t before = completed_count();
  EXPECT_TRUE(eventually([&] { return completed_count() >= before + 2; }, 20s)) << rec.output();
  stop_streams();
  rec.signal(SIGINT);
  EXPECT_EQ(rec.wait_exit(20s), 0) << "recovered before the stop\n" << rec.output();

  int incomplete = 0;
  for (const auto & s : segments()) {
    if (!s.completed) {
      ++incomplete;
      EXPECT_TRUE(log_recorder::managed_segment(s.path)) << "deleted by the quota in its turn";
      continue;
    }
    const int n = total(count_messages(s.path));
    EXPECT_GT(n, 0) << s.path;
    expect_reference_readers_accept(s.path, n);
  }
  EXPECT_GE(incomplete, 1);
}

// A SIGKILL loses at most the open segment: every completed one reads back
// in full by our reader and the reference readers, and the next recorder
// takes the root over at once.
TEST_F(BlackreelTest, SigkillLeavesCompletedSegmentsReadable)
{
  auto & rec = start_recorder({"segment_duration_sec:=1"});
  stream("/joint_states", 2000, 5ms);
  stream("/control/joint_cmd_A", 300, 10ms);
  ASSERT_TRUE(eventually(
    [&] {
      const auto s = segments();
      return completed_count() >= 2 && !s.empty() && !s.back().completed;
    },
    20s))
    << rec.output();
  rec.signal(SIGKILL);
  rec.wait_exit(5s);
  stop_streams();

  const auto segs = segments();
  for (const auto & s : segs) {
    if (!s.completed) { continue; }
    rosbag2_cpp::Reader reader;
    reader.open(s.path.string());
    const auto recorded = reader.get_metadata().message_count;
    reader.close();
    const int n = total(count_messages(s.path));
    EXPECT_EQ(static_cast<uint64_t>(n), recorded) << s.path;
    EXPECT_GT(n, 0);
    expect_reference_readers_accept(s.path, n);
  }
  // The cut segment lacks its completion marker but is still ours, so the
  // quota deletes it in its turn. The kill may also land between closing one
  // segment and opening the next (no cut segment at all), or inside the
  // bag's opening, before the segment marker is written: then only the
  // newest folder may lack it.
  size_t cut = 0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].completed) { continue; }
    ++cut;
    EXPECT_TRUE(log_recorder::managed_segment(segs[i].path) || i + 1 == segs.size())
      << segs[i].path;
  }
  EXPECT_LE(cut, 1u);

  auto & next = start_recorder({"segment_duration_sec:=1"});
  stream("/joint_states", 2000, 5ms);
  const size_t before = completed_count();
  EXPECT_TRUE(eventually([&] { return completed_count() > before; }, 20s)) << next.output();
  stop_streams();
  next.signal(SIGINT);
  EXPECT_EQ(next.wait_exit(20s), 0) << next.output();
}

// A second blackbox on the same root is refused without touching the files
// of the first, reports it and exits 1 by itself; the first records on.
TEST_F(BlackreelTest, SecondRecorderOnTheSameRootIsRefused)
{
  auto & first = start_recorder({"segment_duration_sec:=1"});
  stream("/joint_states", 500, 10ms);
  ASSERT_TRUE(eventually([&] { return completed_count() >= 1; }, 20s)) << first.output();

  auto & second = start_recorder({"segment_duration_sec:=1"});
  ASSERT_TRUE(second.wait_for_output(
    "Blackbox writes stopped safely: BLACKBOX_ALREADY_RUNNING; completed segments retained", 10s))
    << second.output();
  const size_t before = completed_count();
  EXPECT_TRUE(eventually([&] { return completed_count() >= before + 2; }, 20s));

  EXPECT_EQ(second.wait_exit(20s), 1) << "ends by itself\n" << second.output();
  stop_streams();
  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(20s), 0) << first.output();
  EXPECT_TRUE(log_recorder::owned_marker(root_ / ".owner"));
  for (const auto & s : segments()) { EXPECT_TRUE(s.completed) << s.path; }
}

// Frozen for 4 s while a 500 Hz publisher goes on: the messages that never
// reached the blackbox count in the dropped figure it reports at the end,
// and with the segments they account for every message.
TEST_F(BlackreelTest, AStalledBlackboxCountsWhatItNeverReceived)
{
  auto & rec = start_recorder({"segment_duration_sec:=1"});
  tobrin_test::ChildProcess publisher(
    {COUNTER_PUBLISHER_PATH, "/info/eef_cmd", "string", "500", "5000", "--bytes", "1000"});
  ASSERT_TRUE(publisher.wait_for_output("matched", 20s)) << publisher.output();
  std::this_thread::sleep_for(2s);
  {
    tobrin_test::Stalled stalled(rec.pid());
    std::this_thread::sleep_for(4s);
  }
  ASSERT_TRUE(publisher.wait_for_output("published 5000", 40s)) << publisher.output();
  rec.signal(SIGINT);
  EXPECT_EQ(rec.wait_exit(20s), 0) << rec.output();
  const auto at = rec.output().find("Blackbox writer finished; dropped=");
  ASSERT_NE(at, std::string::npos) << rec.output();
  const long dropped = std::stol(rec.output().substr(at + 34));
  std::vector<long> numbers;
  rclcpp::Serialization<std_msgs::msg::String> serialization;
  for (const auto & s : segments()) {
    rosbag2_cpp::Reader reader;
    reader.open(s.path.string());
    while (reader.has_next()) {
      const auto message = reader.read_next();
      if (message->topic_name != "/info/eef_cmd") { continue; }
      const rclcpp::SerializedMessage serialized(*message->serialized_data);
      std_msgs::msg::String text;
      serialization.deserialize_message(&serialized, &text);
      numbers.push_back(std::stol(text.data));
    }
  }
  std::printf("stalled 4 s at 500 Hz: %zu messages recorded, %ld dropped\n", numbers.size(), dropped);
  ASSERT_GT(numbers.size(), 1000u);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_GT(dropped, 500);
  EXPECT_EQ(static_cast<long>(numbers.size()) + dropped, numbers.back() - numbers.front() + 1);
}

// A quota that unmanaged files already exceed, with no segment of ours to
// delete: writing is suspended with one line (not one per retry or per
// message), nothing is written, and the stop exits 1.
TEST_F(BlackreelTest, AnUnreachableQuotaSuspendsOnceAndExitsOne)
{
  ::close(log_recorder::prepare_root(root_));
  {
    std::ofstream unmanaged(root_ / "unmanaged.bin", std::ios::binary);
    unmanaged << std::string(3 * 1048576, 'u');
  }
  auto & rec = start_recorder(
    {"segment_max_bytes:=1048576", "max_disk_bytes:=4194304", "min_free_disk_bytes:=0",
     "retry_interval_sec:=0.2"});
  stream("/joint_states", 200, 5ms);
  ASSERT_TRUE(rec.wait_for_output("BLACKBOX_QUOTA_UNAVAILABLE", 10s)) << rec.output();
  std::this_thread::sleep_for(3s);  // some fifteen retries
  stop_streams();
  rec.signal(SIGINT);
  EXPECT_EQ(rec.wait_exit(20s), 1) << rec.output();
  const auto count = [&](const std::string & text) {
    size_t n = 0;
    for (auto at = rec.output().find(text); at != std::string::npos;
         at = rec.output().find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("Blackbox writes suspended: BLACKBOX_QUOTA_UNAVAILABLE"), 1u) << rec.output();
  EXPECT_EQ(count("Blackbox writes resumed"), 0u) << rec.output();
  EXPECT_EQ(count("still suspended"), 0u) << rec.output();
  EXPECT_TRUE(segments().empty());
  EXPECT_TRUE(fs::exists(root_ / "unmanaged.bin"));
}

// Settings that cannot work are refused at start with their reason.
TEST_F(BlackreelTest, StartRefusesUnworkableSettings)
{
  struct Row
  {
    std::vector<std::string> args;
    std::string text;
  };
  const std::string mib = "segment_max_bytes:=";
  const std::vector<Row> rows{
    {{"-p", mib + "1048575"}, "segment>=1MiB"},
    {{"-p", "max_disk_bytes:=2097153", "-p", mib + "1048577"}, "quota>=2segments"},
    {{"-p", "min_free_disk_bytes:=-1"}, "nonnegative disk reserve"},
    {{"-p", "segment_duration_sec:=0"}, "positive duration"},
    {{"-p", "storage_id:=sqlite3"}, "rolling recorder requires storage_id=mcap"},
    {{"-p", "buffer_duration_sec:=0.0"}, "buffer_duration_sec must be greater than zero"},
    {{"-p", "max_buffer_bytes:=0"}, "max_buffer_bytes must be greater than zero"},
    {{"-p", "scan_interval_sec:=-1.0"}, "scan_interval_sec must be greater than zero"},
    {{"-p", "max_log_bags:=4294967296"}, "max_log_bags must fit a 32-bit signed count"},
    {{"-p", "max_log_bags:=two"}, "max_log_bags"},
  };
  for (const auto & row : rows) {
    std::vector<std::string> argv{
      BLACKREEL_PATH, "--ros-args", "-p", "log_storage_dir:=" + log_dir_.string()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    tobrin_test::ChildProcess p(argv, true);
    EXPECT_EQ(p.wait_exit(10s), 1) << row.text << "\n" << p.output();
    EXPECT_NE(p.output().find(row.text), std::string::npos) << p.output();
  }
  // "~/x" without HOME would become "/x": refused instead.
  tobrin_test::ChildProcess no_home(
    {"/usr/bin/env", "-u", "HOME", BLACKREEL_PATH, "--ros-args", "-p", "log_storage_dir:=~/x"},
    true);
  EXPECT_EQ(no_home.wait_exit(10s), 1) << no_home.output();
  EXPECT_NE(no_home.output().find("HOME is not set"), std::string::npos) << no_home.output();
  EXPECT_FALSE(fs::exists(root_)) << "nothing written on a refused start";
}

}  // namespace
}  // namespace blackreel_test
