// waypace against a multiplexer played by the test: its refusals with their
// status texts, malformed and late grants, and the batches it streams.
#include <algorithm>
#include <cmath>
#include <limits>

#include "waypace_harness.hpp"

#include <tobrin_test/parameters_match_help.hpp>

namespace waypace_test
{
namespace
{

const json kSelection{{"epoch", "mux-epoch-1"}, {"revision", 4}, {"source", 1}};

json test_profile(bool with_home = true)
{
  json planner{{"joint_names", {"left_1", "right_1"}}};
  if (with_home) { planner["home"] = home_pose(); }
  return {
    {"profile_id", kProfileId},
    {"robot_platform", "zun"},
    {"active_dof", 14},
    {"model_digest", std::string(64, 'a')},
    {"sdk_robot_identity", "zun-sdk"},
    {"planner", planner}};
}

// The grant the multiplexer gives for a start request, as motion `motion`.
json grant_for(const json & request, std::uint64_t motion)
{
  json g{
    {"version", 1},
    {"motion_id", motion},
    {"request_id", request.at("request_id")},
    {"active", true},
    {"completed", false},
    {"success", false},
    {"modes", {1, 1}},
    {"state", "running"},
    {"start", request.at("start")},
    {"target", request.at("target")},
    {"feedback_stamp_ns", request.at("feedback_stamp_ns")},
    {"start_ns", system_now_ns()},
    {"duration_sec", 5.4},
    {"trajectory_finished", false},
    {"feedback_reached", false},
    {"epoch", request.at("epoch")},
    {"revision", request.at("revision")},
    {"source", request.at("source")}};
  if (request.contains("trajectory_type")) {
    g["trajectory"] = {
      {"type", "zun1172_sync"},
      {"start", request.at("start")},
      {"target", request.at("target")},
      {"velocity", std::vector<double>(14, 1.0)},
      {"acceleration", std::vector<double>(14, 2.0)},
      {"duration_sec", 2.5}};
    g["duration_sec"] = 2.5;
  }
  return g;
}

// The built-in law written out once more: 0.5 rad/s^2, at most 0.2 rad/s.
double law(double start, double target, double t)
{
  const double d = std::abs(target - start);
  double ta = std::sqrt(2.0 * d);
  double v = 0.5 * ta, a = 0.25 * ta * ta;
  if (ta >= 0.4) {
    ta = 0.4;
    v = 0.2;
    a = 0.04;
  }
  const double tc = v > 0.0 ? std::max(0.0, (d - 2.0 * a) / v) : 0.0;
  double y = d;
  if (t <= 0.0) {
    y = 0.0;
  } else if (t < ta) {
    y = 0.25 * t * t;
  } else if (t < ta + tc) {
    y = a + v * (t - ta);
  } else if (t < 2.0 * ta + tc) {
    const double u = t - ta - tc;
    y = a + v * tc + v * u - 0.25 * u * u;
  }
  return target >= start ? start + y : start - y;
}

class WaypaceSessionTest : public WaypaceTest
{
protected:
  void start_waypace()
  {
    waypace_ = std::make_unique<ChildProcess>(
      waypace_command({std::string("robot_profile:=") + kProfileId}), true);
  }

  // Profile, selection and fresh feedback at 0.1 rad, and waypace idle and ready.
  void start_ready(std::function<SessionAnswer(const json &)> answer)
  {
    n_.serve_sessions(std::move(answer));
    n_.publish_profile(test_profile());
    n_.publish_selection(kSelection);
    n_.keep_publishing_feedback(0.1);
    start_waypace();
    ASSERT_FALSE(
      n_.status_where(
          [](const json & s) { return s.value("state", "") == "idle" && s.value("ready", false); },
          20s)
        .is_null())
      << waypace_->output();
  }

  // Waits for the rejection status of `code` and checks its keys.
  void expect_rejection_status(const std::string & code)
  {
    const json s =
      n_.status_where([&](const json & x) { return x.value("request_error", "") == code; });
    ASSERT_FALSE(s.is_null()) << code;
    EXPECT_EQ(s.value("state", ""), "failed") << code;
    EXPECT_EQ(s.at("message"), code);
    EXPECT_TRUE(s.at("request_rejected").get<bool>());
    EXPECT_FALSE(s.at("active").get<bool>());
    EXPECT_TRUE(s.at("completed").get<bool>());
    EXPECT_EQ(s.at("motion_id"), 0);
    EXPECT_TRUE(s.at("max_joint_error_rad").is_null());
  }

  bool still_running() { return waypace_ && waypace_->wait_exit(0ms) == -1; }

  std::vector<json> cancels()
  {
    std::vector<json> out;
    for (const json & r : n_.session_requests()) {
      if (r.value("operation", "") == "cancel") { out.push_back(r); }
    }
    return out;
  }

  Neighbour n_;
  std::unique_ptr<ChildProcess> waypace_;
};

// Launching without robot_profile fails construction with the parameter's name.
TEST_F(WaypaceSessionTest, StartWithoutRobotProfileFails)
{
  ChildProcess bare(waypace_command({}), true);
  const int status = bare.wait_exit(20s);
  EXPECT_NE(status, -1) << "still running";
  EXPECT_NE(status, 0);
  EXPECT_NE(bare.output().find("robot_profile is required"), std::string::npos) << bare.output();
}

TEST_F(WaypaceSessionTest, DeclaresExactlyWhatItsHelpLists)
{
  start_waypace();
  auto probe = std::make_shared<rclcpp::Node>("waypace_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(WAYPACE_PATH, probe, "/planner_joint_node");
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{}) << waypace_->output();
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{}) << waypace_->output();
}

// Every refusal made before or without the multiplexer, with its answer and status.
TEST_F(WaypaceSessionTest, RefusalsOfThePlannerItself)
{
  start_waypace();
  ASSERT_FALSE(
    n_.status_where([](const json & s) { return s.value("state", "") == "idle"; }, 20s).is_null());
  EXPECT_FALSE(n_.last_status().at("ready").get<bool>());
  EXPECT_TRUE(n_.last_status().at("feedback_age_sec").is_null());

  auto cancel = n_.cancel();
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(cancel->success);
  EXPECT_EQ(cancel->message, "NO_MOTION");

  auto home = n_.go_home();
  ASSERT_EQ(home.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(home.get()->success);
  EXPECT_EQ(home.get()->message, "SESSION_SUPERSEDED") << "no selection known yet";
  expect_rejection_status("SESSION_SUPERSEDED");

  EXPECT_EQ(n_.movej(std::vector<double>(14, 0.2)), false);
  expect_rejection_status("PROFILE_OR_SOURCE_NOT_READY");

  // Everything known but no session service: refused at once.
  n_.publish_profile(test_profile());
  n_.publish_selection(kSelection);
  n_.keep_publishing_feedback(0.1);
  ASSERT_TRUE(eventually([&] { return n_.last_status().value("feedback_fresh", false); }, 10s));
  // (retried until waypace has heard the selection and the profile)
  std::chrono::steady_clock::duration took{};
  EXPECT_TRUE(eventually(
    [&] {
      n_.clear_records();
      const auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(n_.movej(std::vector<double>(14, 0.2)), false);
      took = std::chrono::steady_clock::now() - before;
      const json s = n_.status_where([](const json & x) { return x.contains("request_error"); });
      return s.value("request_error", "") == "MUX_RESPONSE_TIMEOUT";
    },
    20s));
  EXPECT_LT(took, 900ms) << "no wait without a service";
  expect_rejection_status("MUX_RESPONSE_TIMEOUT");

  std::vector<double> bad(14, 0.2);
  bad[3] = std::numeric_limits<double>::quiet_NaN();
  n_.clear_records();
  EXPECT_EQ(n_.movej(bad), false);
  expect_rejection_status("TARGET_INVALID");

  // A go-home waiting for fresh feedback is withdrawn by cancel.
  n_.stop_feedback();
  std::this_thread::sleep_for(100ms);
  home = n_.go_home();
  // (within the second the go-home waits)
  EXPECT_EQ(home.wait_for(0ms), std::future_status::timeout) << "the answer is deferred";
  auto busy = n_.go_home();
  ASSERT_EQ(busy.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(busy.get()->message, "BUSY") << "one go-home at a time";
  cancel = n_.cancel();
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->success);
  EXPECT_EQ(cancel->message, "Pending Home canceled");
  ASSERT_EQ(home.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(home.get()->success);
  EXPECT_EQ(home.get()->message, "CANCELED");

  // Only stale feedback: refused about a second later.
  n_.clear_records();
  home = n_.go_home();
  ASSERT_EQ(home.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(home.get()->message, "FRESH_FEEDBACK_TIMEOUT");
  expect_rejection_status("FRESH_FEEDBACK_TIMEOUT");

  // Fresh feedback but a profile without a home pose.
  // (retried until waypace has heard the new profile)
  n_.publish_profile(test_profile(false));
  n_.keep_publishing_feedback(0.1);
  EXPECT_TRUE(eventually(
    [&] {
      n_.clear_records();
      home = n_.go_home();
      return home.wait_for(10s) == std::future_status::ready &&
             home.get()->message == "PROFILE_HOME_UNAVAILABLE";
    },
    20s));
  expect_rejection_status("PROFILE_HOME_UNAVAILABLE");
  EXPECT_TRUE(still_running());
}

// A grant that lacks what streaming reads is refused and canceled, never
// streamed, and waypace goes on serving.
TEST_F(WaypaceSessionTest, MalformedGrantsLeaveWaypaceRunning)
{
  std::function<json(json)> mutate;
  std::uint64_t motion = 0;
  std::mutex m;
  start_ready([&](const json & r) {
    SessionAnswer a;
    if (r.at("operation") == "start") {
      std::lock_guard<std::mutex> lock(m);
      const json g = grant_for(r, ++motion);
      a.result_json = mutate ? mutate(g).dump() : g.dump();
    } else {
      a.result_json = "{}";
    }
    return a;
  });

  struct Case
  {
    const char * name;
    std::function<json(json)> mutate;
    std::string problem;
    bool cancelable;
  };
  const auto without = [](const char * key) {
    return [key](json g) {
      g.erase(key);
      return g;
    };
  };
  const Case cases[] = {
    {"no start_ns", without("start_ns"), "GRANT_INVALID: \"start_ns\" is not an integer", true},
    {"no duration_sec", without("duration_sec"),
     "GRANT_INVALID: \"duration_sec\" is not a finite number >= 0", true},
    {"no start", without("start"), "GRANT_INVALID: \"start\" is not 14 finite numbers", true},
    {"13 targets",
     [](json g) {
       g["target"].erase(13);
       return g;
     },
     "GRANT_INVALID: \"target\" is not 14 finite numbers", true},
    {"trajectory of texts",
     [](json g) {
       g["trajectory"] = "zun1172_sync";
       return g;
     },
     "GRANT_INVALID: \"trajectory\" is not an object", true},
    {"no motion id", without("motion_id"),
     "GRANT_INVALID: \"motion_id\" is not an unsigned integer", false},
    {"not an object",
     [](json) {
       return json::array({1, 2, 3});
     },
     "GRANT_INVALID: not an object", false},
  };
  for (const auto & c : cases) {
    {
      std::lock_guard<std::mutex> lock(m);
      mutate = c.mutate;
    }
    n_.clear_records();
    EXPECT_EQ(n_.movej(std::vector<double>(14, 0.15)), false) << c.name;
    const json s = n_.status_where([&](const json & x) { return x.contains("request_error"); });
    ASSERT_FALSE(s.is_null()) << c.name;
    EXPECT_EQ(s.at("request_error"), c.problem) << c.name;
    EXPECT_EQ(s.value("state", ""), "failed") << c.name;
    if (c.cancelable) {
      EXPECT_TRUE(eventually([&] { return !cancels().empty(); }, 5s)) << c.name;
      if (!cancels().empty()) { EXPECT_EQ(cancels().front().at("motion_id"), motion) << c.name; }
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(n_.plan_batches().empty()) << c.name << ": nothing streamed";
    ASSERT_TRUE(still_running()) << c.name << "\n" << waypace_->output();
  }

  // A reply whose grant is not JSON at all.
  {
    std::lock_guard<std::mutex> lock(m);
    mutate = nullptr;
  }
  n_.serve_sessions([](const json &) {
    SessionAnswer a;
    a.result_json = "{granted";
    return a;
  });
  n_.clear_records();
  EXPECT_EQ(n_.movej(std::vector<double>(14, 0.15)), false);
  const json not_json = n_.status_where([](const json & x) { return x.contains("request_error"); });
  ASSERT_FALSE(not_json.is_null());
  EXPECT_NE(not_json.at("request_error").get<std::string>().find("parse"), std::string::npos);
  ASSERT_TRUE(still_running());

  // Replies no reader may take: a byte that is not UTF-8 (its parse error
  // goes into the status, which must still print), a document nested
  // 100,000 deep, a grant naming its motion twice.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string & text :
       {std::string("\xFF"), deep, std::string(R"({"motion_id":1,"motion_id":2})")}) {
    n_.serve_sessions([text](const json &) {
      SessionAnswer a;
      a.result_json = text;
      return a;
    });
    n_.clear_records();
    EXPECT_EQ(n_.movej(std::vector<double>(14, 0.15)), false) << text.substr(0, 20);
    const json refused = n_.status_where([](const json & x) { return x.contains("request_error"); });
    ASSERT_FALSE(refused.is_null()) << text.substr(0, 20);
    EXPECT_EQ(refused.value("state", ""), "failed");
    ASSERT_TRUE(still_running()) << waypace_->output();
  }

  // A sound grant streams; an update of it without "start_ns" stops the stream.
  n_.serve_sessions([&](const json & r) {
    SessionAnswer a;
    std::lock_guard<std::mutex> lock(m);
    a.result_json = r.at("operation") == "start" ? grant_for(r, ++motion).dump() : "{}";
    return a;
  });
  n_.clear_records();
  ASSERT_EQ(n_.movej(std::vector<double>(14, 0.15)), true);
  const std::uint64_t streamed = motion;
  ASSERT_TRUE(eventually([&] { return n_.plan_batches().size() > 5; }, 10s));
  json update = n_.status_where([](const json & x) { return x.value("state", "") == "running"; });
  ASSERT_FALSE(update.is_null());
  EXPECT_EQ(update.at("motion_id"), streamed);
  for (const char * key :
       {"elapsed_sec", "planned_duration_sec", "progress", "position_tolerance_rad",
        "stable_duration_sec", "feedback_fresh", "feedback_age_sec", "max_joint_error_rad",
        "message", "stamp_ns"}) {
    EXPECT_TRUE(update.contains(key)) << key;
  }
  update.erase("start_ns");
  update["trajectory_finished"] = true;
  n_.clear_records();
  n_.publish_authority(update);
  const json stopped = n_.status_where([](const json & x) { return x.contains("request_error"); });
  ASSERT_FALSE(stopped.is_null());
  EXPECT_EQ(stopped.at("request_error"), "GRANT_INVALID: \"start_ns\" is not an integer");
  ASSERT_TRUE(eventually([&] { return !cancels().empty(); }, 5s));
  EXPECT_EQ(cancels().front().at("motion_id"), streamed);
  EXPECT_TRUE(n_.plan_batches_stop()) << "streaming stopped";
  EXPECT_TRUE(still_running()) << waypace_->output();
}

// Selections whose integers are not integers of their range are refused
// (no motion starts under them); hostile documents on the selection and
// authority topics leave waypace answering.
TEST_F(WaypaceSessionTest, HostileSelectionsAndAuthorityAreRefused)
{
  std::uint64_t motion = 0;
  std::mutex m;
  bool granting = false;  // no motion may start before a refused selection arrives
  start_ready([&](const json & r) {
    SessionAnswer a;
    std::lock_guard<std::mutex> lock(m);
    if (r.at("operation") == "start" && !granting) {
      a.success = false;
      a.message = "NOT_GRANTED";
      return a;
    }
    a.result_json = r.at("operation") == "start" ? grant_for(r, ++motion).dump() : "{}";
    return a;
  });
  // Every start is refused, and by whom: waypace itself ("not ready") or
  // the multiplexer played here.
  const auto refused_with = [&](const std::string & code) {
    return eventually(
      [&] {
        n_.clear_records();
        if (n_.movej(std::vector<double>(14, 0.15)) != std::optional<bool>(false)) { return false; }
        return !n_.status_where([](const json & x) { return x.contains("request_error"); }, 2s)
                  .is_null() &&
               n_.last_status().value("request_error", "") == code;
      },
      15s);
  };
  // Each topic is written by one publisher, so that its samples arrive in order.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  n_.publish_text("info/planner_authority", deep);
  n_.publish_text("info/robot_profile", deep);
  EXPECT_TRUE(refused_with("PROFILE_OR_SOURCE_NOT_READY")) << "the deep profile is no profile";
  n_.publish_text("info/robot_profile", test_profile().dump());
  EXPECT_TRUE(refused_with("NOT_GRANTED")) << "the sound profile is back";
  ASSERT_TRUE(still_running()) << waypace_->output();

  const std::string selections[] = {
    R"({"epoch":"mux-epoch-1","revision":4,"source":1e67})",
    R"({"epoch":"mux-epoch-1","revision":1e300,"source":1})",
    R"({"epoch":"mux-epoch-1","revision":4,"source":true})",
    R"({"epoch":"mux-epoch-1","revision":-1,"source":1})",
    R"({"epoch":"mux-epoch-1","revision":4,"source":4294967297})",
    R"({"epoch":"mux-epoch-1","revision":"4","source":1})",
    R"({"epoch":"mux-epoch-1","revision":4,"source":1,"source":2})",
    deep,
  };
  for (const auto & text : selections) {
    n_.publish_text("info/joint_cmd_mux/selection", kSelection.dump());
    EXPECT_TRUE(refused_with("NOT_GRANTED")) << "a sound selection reaches the multiplexer";
    // The refused selection clears waypace's copy: a start is refused before
    // it reaches the multiplexer.
    n_.publish_text("info/joint_cmd_mux/selection", text);
    EXPECT_TRUE(refused_with("PROFILE_OR_SOURCE_NOT_READY")) << text.substr(0, 40);
    ASSERT_TRUE(still_running()) << waypace_->output();
  }
  n_.publish_text("info/joint_cmd_mux/selection", kSelection.dump());
  {
    std::lock_guard<std::mutex> lock(m);
    granting = true;
  }
  n_.clear_records();
  EXPECT_TRUE(eventually(
    [&] { return n_.movej(std::vector<double>(14, 0.15)) == std::optional<bool>(true); }, 10s))
    << "a sound selection starts again: " << n_.last_status().dump();
  EXPECT_TRUE(still_running()) << waypace_->output();
}

// A grant that comes after the reply time-out is canceled, not left open.
TEST_F(WaypaceSessionTest, LateGrantIsCanceled)
{
  std::atomic<bool> answer_never{false};
  start_ready([&](const json & r) {
    SessionAnswer a;
    if (r.at("operation") == "start") {
      a.result_json = grant_for(r, 7).dump();
      a.delay = 1500ms;
      a.never = answer_never.load();
    } else {
      a.message = "OK";
    }
    return a;
  });
  n_.clear_records();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(n_.movej(std::vector<double>(14, 0.15)), false);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms) << "waited for the reply";
  expect_rejection_status("MUX_RESPONSE_TIMEOUT");
  ASSERT_TRUE(eventually([&] { return !cancels().empty(); }, 10s)) << waypace_->output();
  const json cancel = cancels().front();
  EXPECT_EQ(cancel.at("motion_id"), 7);
  EXPECT_EQ(cancel.at("epoch"), kSelection.at("epoch"));
  EXPECT_EQ(cancel.at("revision"), kSelection.at("revision"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(n_.plan_batches().empty()) << "a late grant is never streamed";

  // A service that never answers: the same refusal, and nothing to cancel.
  answer_never = true;
  n_.clear_records();
  EXPECT_EQ(n_.movej(std::vector<double>(14, 0.15)), false);
  expect_rejection_status("MUX_RESPONSE_TIMEOUT");
  EXPECT_TRUE(cancels().empty());
  EXPECT_TRUE(still_running());
}

// Batches follow the built-in law at their own stamps, in order, under the
// selection; a new selection revision stops them; a synchronised grant
// streams at most every 10 ms.
TEST_F(WaypaceSessionTest, StreamedBatchesFollowTheLaw)
{
  std::uint64_t motion = 20;
  std::mutex m;
  start_ready([&](const json & r) {
    SessionAnswer a;
    std::lock_guard<std::mutex> lock(m);
    a.result_json = r.at("operation") == "start" ? grant_for(r, ++motion).dump() : "{}";
    return a;
  });
  std::vector<double> target(14, 0.1);
  target[0] = 1.1;   // +1.0 rad: trapezoid
  target[8] = 0.08;  // -0.02 rad: triangle
  n_.clear_records();
  ASSERT_EQ(n_.movej(target), true);
  const json grant =
    n_.status_where([](const json & s) { return s.value("state", "") == "running"; });
  ASSERT_FALSE(grant.is_null());
  ASSERT_TRUE(eventually([&] { return n_.plan_batches().size() >= 60; }, 20s));

  // BUSY while streaming: the running motion's status with the refusal, and it goes on.
  EXPECT_EQ(n_.movej(std::vector<double>(14, 0.3)), false);
  const json busy =
    n_.status_where([](const json & s) { return s.value("request_error", "") == "BUSY"; });
  ASSERT_FALSE(busy.is_null());
  EXPECT_EQ(busy.at("state"), "running");
  EXPECT_EQ(busy.at("motion_id"), motion);
  EXPECT_EQ(busy.at("message"), "Joint trajectory running.");
  auto home = n_.go_home();
  ASSERT_EQ(home.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(home.get()->message, "BUSY");

  const std::vector<Envelope> batches = n_.plan_batches();
  const std::int64_t start_ns = grant.at("start_ns").get<std::int64_t>();
  std::uint64_t last_sequence = 0;
  std::int64_t last_stamp = 0;
  for (const Envelope & b : batches) {
    EXPECT_GT(b.sequence, last_sequence);
    EXPECT_GT(stamp_ns(b.header.stamp), last_stamp);
    last_sequence = b.sequence;
    last_stamp = stamp_ns(b.header.stamp);
    EXPECT_EQ(b.header.frame_id, "base_link");
    EXPECT_EQ(b.source, 2);
    EXPECT_EQ(b.owner_epoch, kSelection.at("epoch"));
    EXPECT_EQ(b.selection_revision, 4U);
    EXPECT_EQ(b.valid_groups, 3);
    EXPECT_EQ(b.input_sequence, motion);
    EXPECT_EQ(b.authorized_arms, 0);
    EXPECT_TRUE(b.upstream_ik_epoch.empty());
    const double t = static_cast<double>(stamp_ns(b.header.stamp) - start_ns) / 1e9;
    const auto q = positions_of(b);
    EXPECT_NEAR(q[0], law(0.1, 1.1, t), 1e-10) << t;
    EXPECT_NEAR(q[8], law(0.1, 0.08, t), 1e-10) << t;
    EXPECT_EQ(q[3], 0.1) << "a joint at its target stays exactly there";
  }
  EXPECT_LE(batches.front().sequence, 5U) << "sequences start again at 1";

  // The selection moves on: no batch carries the new revision.
  json moved = kSelection;
  moved["revision"] = 5;
  n_.publish_selection(moved);
  EXPECT_TRUE(n_.plan_batches_stop());
  for (const Envelope & b : n_.plan_batches()) { EXPECT_EQ(b.selection_revision, 4U); }

  // A synchronised (go-home) grant: batches at least 10 ms apart.
  n_.clear_records();
  home = n_.go_home();
  ASSERT_EQ(home.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(home.get()->success) << home.get()->message;
  EXPECT_EQ(home.get()->message, "Accepted; reaching requires stable fresh feedback.");
  ASSERT_TRUE(eventually([&] { return n_.plan_batches().size() >= 20; }, 20s));
  const auto sync = n_.plan_batches();
  EXPECT_EQ(sync.front().sequence, 1U);
  for (std::size_t i = 1; i < sync.size(); ++i) {
    EXPECT_GE(stamp_ns(sync[i].header.stamp) - stamp_ns(sync[i - 1].header.stamp), 10'000'000);
  }
  const json request = n_.session_requests().back();
  EXPECT_EQ(request.at("trajectory_type"), "zun1172_sync");
  EXPECT_EQ(request.at("target"), json(home_pose()));
  EXPECT_EQ(request.at("units"), "rad");
  EXPECT_EQ(request.at("profile_id"), kProfileId);

  // Cancel: stops streaming and sends the grant back with "operation" "cancel".
  const auto cancel = n_.cancel();
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->success) << cancel->message;
  const json sent = n_.session_requests().back();
  EXPECT_EQ(sent.at("operation"), "cancel");
  EXPECT_EQ(sent.at("motion_id"), motion);
  EXPECT_TRUE(sent.contains("trajectory"));
  EXPECT_TRUE(n_.plan_batches_stop());
}

}  // namespace
}  // namespace waypace_test
