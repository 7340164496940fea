// waypace as a child process with its neighbours in the test process: the
// robot node's profile, identity and (optionally) feedback, a stand-in for
// the multiplexer's selection, planner session service and authority topic
// where the test plays the multiplexer itself, and recorders of what waypace
// and railyard publish. A background executor spins the neighbour; the test
// thread waits with bounded polls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/msg/robot_info.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>
#include <tobrin_msgs/srv/move_j.hpp>
#include <tobrin_test/child_process.hpp>
#include <tobrin_test/eventually.hpp>

namespace waypace_test
{

using namespace std::chrono_literals;
using nlohmann::json;
using tobrin_test::ChildProcess;
using tobrin_test::eventually;
using Envelope = tobrin_msgs::msg::JointCommandEnvelope;
using JsonCommand = tobrin_msgs::srv::JsonCommand;
using Trigger = std_srvs::srv::Trigger;

inline constexpr const char * kProfileId = "zun_kv9s_696_legacy";

// The go-home target the robot node publishes for this robot.
inline const std::vector<double> & home_pose()
{
  // Seven left-arm joints, then seven right-arm joints, the order positions_of() produces, so the
  // two can be compared index by index. The static lives until the program ends, which keeps the
  // returned reference valid.
  static const std::vector<double> home{1.7,  -1.1, -1.1, -2.0, -0.37, 0.13, 0.55,
                                        -1.7, -1.1, 1.1,  -2.0, 0.37,  0.13, -0.55};
  return home;
}

// Each entry must already have the form name:=value. One entry "a:=1" gives the arguments path,
// --ros-args, -p, a:=1.
inline std::vector<std::string> waypace_command(const std::vector<std::string> & parameters)
{
  std::vector<std::string> argv{WAYPACE_PATH, "--ros-args"};
  for (const auto & p : parameters) {
    argv.push_back("-p");
    argv.push_back(p);
  }
  return argv;
}

#ifdef RAILYARD_PATH
// railyard in the arms-only layout, switching without blends.
inline std::vector<std::string> railyard_arms_only_command()
{
  return {
    RAILYARD_PATH,
    "--ros-args",
    "-p",
    "smooth_initial_output:=false",
    "-p",
    "smooth_on_switch:=false",
    "--params-file",
    std::string(RAILYARD_CONFIG_DIR) + "/joint_cmd_mux_arms_only.yaml"};
}
#endif

inline std::int64_t stamp_ns(const builtin_interfaces::msg::Time & t)
{
  // The cast comes before the multiplication because sec is 32 bits wide: 3 * 1,000,000,000 would
  // already overflow an int.
  return static_cast<std::int64_t>(t.sec) * 1'000'000'000 + t.nanosec;
}

// Wall-clock time since the Unix epoch, so it can be compared with stamp_ns() of messages stamped
// from system time. The steady clock used for the waits below has a different origin.
inline std::int64_t system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

// Joins both arms into one array: left at indices 0 to 6, right at 7 to 13, so q[7] is the first
// right joint. Relies on each side holding seven values.
inline std::array<double, 14> positions_of(const Envelope & b)
{
  std::array<double, 14> q{};
  std::copy(b.left_positions.begin(), b.left_positions.end(), q.begin());
  std::copy(b.right_positions.begin(), b.right_positions.end(), q.begin() + 7);
  return q;
}

// A session request as the test's multiplexer answers it: the grant to
// reply with (or a refusal), and how long to hold the reply back.
struct SessionAnswer
{
  // The defaults accept the request but leave result_json empty, so a test that wants to hand out
  // a grant has to fill it in.
  bool success = true;
  std::string message = "OK";
  std::string result_json;
  // Zero replies from within the service callback. Any other delay queues the reply for
  // release_delayed().
  std::chrono::milliseconds delay{0};
  // Takes precedence over delay; the request is still recorded in session_requests().
  bool never = false;  // no reply at all
};

// Callbacks run on executor threads and append to the records under mutex_; the test thread reads
// copies. The blocking calls belong on the test thread: the node's default callback group is
// mutually exclusive, so a callback that waited for a reply would block the very callback that
// delivers it.
class Neighbour
{
public:
  Neighbour() : node_(std::make_shared<rclcpp::Node>("waypace_neighbour"))
  {
    // Transient local with depth 1 keeps the latest message for late subscribers, so a profile
    // published before waypace starts still reaches it.
    const auto state = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
    profile_pub_ = node_->create_publisher<std_msgs::msg::String>("info/robot_profile", state);
    info_pub_ = node_->create_publisher<tobrin_msgs::msg::RobotInfo>(
      "info/robot_info", rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
    status_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "info/go_home_status", state, [this](const std_msgs::msg::String & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.push_back(json::parse(m.data));
      });
    authority_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "info/planner_authority", state, [this](const std_msgs::msg::String & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        authorities_.push_back(json::parse(m.data));
      });
    selection_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "info/joint_cmd_mux/selection", state, [this](const std_msgs::msg::String & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps the latest selection only, whereas statuses and authorities are kept as a history.
        selection_ = json::parse(m.data);
      });
    // Best effort may drop batches, so the recorded count is a lower bound on what was published.
    plan_sub_ = node_->create_subscription<Envelope>(
      "control/plan/joint_batch", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [this](const Envelope & b) {
        std::lock_guard<std::mutex> lock(mutex_);
        plan_batches_.push_back(b);
      });
    output_sub_ = node_->create_subscription<Envelope>(
      "control/joint_batch", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [this](const Envelope & b) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_batches_.push_back(b);
      });
    movej_ = node_->create_client<tobrin_msgs::srv::MoveJ>("control/movej");
    go_home_ = node_->create_client<Trigger>("control/go_home");
    cancel_ = node_->create_client<Trigger>("control/planner/cancel");
    select_ = node_->create_client<tobrin_msgs::srv::Int>("control/joint_cmd_mux/select");
    executor_.add_node(node_);
    // Started last, when every subscription and client above exists, so no callback meets a
    // half-built object.
    spinner_ = std::thread([this] { executor_.spin(); });
  }

  ~Neighbour()
  {
    // cancel() makes spin() return and join() waits for callbacks still running. Both must happen
    // before the members go, since callbacks use the mutex and the records, and destroying a
    // joinable thread terminates the process.
    executor_.cancel();
    if (spinner_.joinable()) { spinner_.join(); }
  }

  rclcpp::Node & node() { return *node_; }

  void publish_profile(const json & profile)
  {
    std_msgs::msg::String m;
    m.data = profile.dump();
    profile_pub_->publish(m);
  }

  // The robot node's identity, repeated as the robot node republishes it.
  void keep_publishing_identity(const std::string & identity)
  {
    // The identity is captured by value because the argument is gone when the timer fires. The
    // first message comes 200 ms after this call; calling again replaces the timer and thereby the
    // identity.
    identity_timer_ = node_->create_wall_timer(200ms, [this, identity] {
      tobrin_msgs::msg::RobotInfo info;
      info.robot_type = identity;
      info_pub_->publish(info);
    });
  }

  // Robot feedback at 100 Hz with all arm joints at `arm`, stamped now.
  void keep_publishing_feedback(double arm)
  {
    // Created on demand, so a test whose feedback comes from another process has no second
    // publisher on the topic.
    feedback_pub_ = node_->create_publisher<tobrin_msgs::msg::Jointfeedback>(
      "info/joint_feedback", rclcpp::QoS(rclcpp::KeepLast(5)).best_effort());
    feedback_timer_ = node_->create_wall_timer(10ms, [this, arm] {
      tobrin_msgs::msg::Jointfeedback fb;
      fb.header.stamp = node_->now();
      fb.arm_positions.fill(arm);
      feedback_pub_->publish(fb);
    });
  }
  // Drops the timer but keeps the publisher: the feedback just ages, as with a robot that falls
  // silent.
  void stop_feedback() { feedback_timer_.reset(); }

  // ---- the test playing the multiplexer ----
  void publish_selection(const json & selection)
  {
    // Created on first use, so that this node does not publish beside a real railyard. The
    // neighbour subscribes to the same topic, so selection() also returns what the test publishes
    // here.
    if (!fake_selection_pub_) {
      fake_selection_pub_ = node_->create_publisher<std_msgs::msg::String>(
        "info/joint_cmd_mux/selection",
        rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
    }
    std_msgs::msg::String m;
    m.data = selection.dump();
    fake_selection_pub_->publish(m);
  }

  void publish_authority(const json & grant)
  {
    if (!fake_authority_pub_) {
      fake_authority_pub_ = node_->create_publisher<std_msgs::msg::String>(
        "info/planner_authority", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
    }
    std_msgs::msg::String m;
    m.data = grant.dump();
    fake_authority_pub_->publish(m);
  }

  // Any text on a latched topic, as a hostile or broken peer sends it.
  void publish_text(const std::string & topic, const std::string & text)
  {
    // A new topic starts with a null entry, filled below. The map keeps the publisher alive
    // because the latched text is lost with it. The text is sent as given, without passing through
    // JSON.
    auto & pub = raw_pubs_[topic];
    if (!pub) {
      pub = node_->create_publisher<std_msgs::msg::String>(
        topic, rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
    }
    std_msgs::msg::String m;
    m.data = text;
    pub->publish(m);
  }

  // Serves control/planner/session: `answer` decides each reply.
  void serve_sessions(std::function<SessionAnswer(const json &)> answer)
  {
    {
      // The service callback reads answer_ on an executor thread, hence the lock. Later calls swap
      // only the function and keep the service, so a test can change its replies midway.
      std::lock_guard<std::mutex> lock(mutex_);
      answer_ = std::move(answer);
    }
    if (session_srv_) { return; }
    // A callback that takes the request header and no response defers the reply: nothing is sent
    // until send_response() is called. That is what makes late and absent replies possible.
    session_srv_ = node_->create_service<JsonCommand>(
      "control/planner/session", [this](
                                   const std::shared_ptr<rmw_request_id_t> header,
                                   const std::shared_ptr<JsonCommand::Request> request) {
        const json r = json::parse(request->command_json);
        SessionAnswer a;
        {
          // answer_ runs while mutex_ is held, so it must not call a Neighbour method that locks
          // it, such as statuses() or clear_records(); the mutex is not recursive and the call
          // would deadlock.
          std::lock_guard<std::mutex> lock(mutex_);
          session_requests_.push_back(r);
          a = answer_(r);
        }
        if (a.never) { return; }
        JsonCommand::Response reply;
        reply.success = a.success;
        reply.message = a.message;
        reply.result_json = a.result_json;
        if (a.delay.count() == 0) {
          session_srv_->send_response(*header, reply);
          return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // The header identifies the request and has to be kept with its reply. A delay of 300 ms
        // is sent at the first 10 ms tick at or after that time.
        delayed_.push_back({std::chrono::steady_clock::now() + a.delay, *header, reply});
        if (!delay_timer_) {
          delay_timer_ = node_->create_wall_timer(10ms, [this] { release_delayed(); });
        }
      });
  }

  // ---- calls into waypace, bounded ----
  std::optional<bool> movej(const std::vector<double> & q, std::chrono::seconds wait = 10s)
  {
    // No value means the service or its reply did not come in time; false means waypace answered
    // and refused. With the default wait the call can take up to 25 s. The copy below does no
    // bounds check, so q must fit joint_values.
    auto rq = std::make_shared<tobrin_msgs::srv::MoveJ::Request>();
    std::copy(q.begin(), q.end(), rq->joint_values.begin());
    if (!movej_->wait_for_service(15s)) { return std::nullopt; }
    auto f = movej_->async_send_request(rq);
    if (f.wait_for(wait) != std::future_status::ready) { return std::nullopt; }
    return f.get()->success;
  }

  // Go-home answers come late: the caller holds the future.
  std::shared_future<Trigger::Response::SharedPtr> go_home()
  {
    EXPECT_TRUE(go_home_->wait_for_service(15s));
    // A shared future can be read repeatedly, which accepted_go_home() relies on: it reads the
    // reply for success, for the refusal text and for the message.
    return go_home_->async_send_request(std::make_shared<Trigger::Request>()).future.share();
  }

  // Go-home, retried while the multiplexer still refuses (its inputs are
  // still being discovered); the running status of the granted motion, or
  // null with the last refusal in `refusal`.
  json accepted_go_home(std::chrono::seconds wait, std::string * refusal = nullptr)
  {
    std::shared_future<Trigger::Response::SharedPtr> home;
    const bool accepted = eventually(
      [&] {
        // Cleared before each try, so that the "running" status looked for at the end cannot come
        // from an earlier motion.
        clear_records();
        home = go_home();
        // A reply that does not arrive counts as a failed try and leaves `refusal` with the text
        // of the try before.
        if (home.wait_for(15s) != std::future_status::ready) { return false; }
        if (home.get()->success) { return true; }
        if (refusal) { *refusal = home.get()->message; }
        std::this_thread::sleep_for(200ms);
        return false;
      },
      wait);
    if (!accepted) { return nullptr; }
    EXPECT_EQ(home.get()->message, "Accepted; reaching requires stable fresh feedback.");
    // This wait has its own limit of 10 s, so null can also mean that go-home was accepted but no
    // running status was seen.
    return status_where([](const json & s) { return s.value("state", "") == "running"; });
  }

  // As in movej(), no value means no reply in time. A refusal is a reply with success false and
  // its reason in message.
  std::optional<Trigger::Response> cancel(std::chrono::seconds wait = 10s)
  {
    if (!cancel_->wait_for_service(15s)) { return std::nullopt; }
    auto f = cancel_->async_send_request(std::make_shared<Trigger::Request>());
    if (f.wait_for(wait) != std::future_status::ready) { return std::nullopt; }
    return *f.get();
  }

  // Switches railyard's selection, retrying while it still waits for inputs.
  bool select_source(std::int64_t source)
  {
    if (!select_->wait_for_service(15s)) { return false; }
    // A refusal and a reply missing for 5 s are both retried, each time with a new request.
    return eventually(
      [&] {
        auto rq = std::make_shared<tobrin_msgs::srv::Int::Request>();
        rq->data = source;
        auto f = select_->async_send_request(rq);
        if (f.wait_for(5s) != std::future_status::ready) { return false; }
        if (f.get()->success) { return true; }
        std::this_thread::sleep_for(100ms);
        return false;
      },
      20s);
  }

  // ---- what the neighbour saw ----
  std::vector<json> statuses()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  json last_status()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_.empty() ? json() : statuses_.back();
  }
  std::vector<json> authorities()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return authorities_;
  }
  json selection()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return selection_;
  }
  std::vector<Envelope> plan_batches()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return plan_batches_;
  }
  std::vector<Envelope> output_batches()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_batches_;
  }
  std::vector<json> session_requests()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_requests_;
  }
  // Authorities and the selection are kept. A latched message is not sent again to an existing
  // subscription, so a cleared selection would stay null until the next change.
  void clear_records()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.clear();
    plan_batches_.clear();
    output_batches_.clear();
    session_requests_.clear();
  }

  // waypace's batches have stopped: none came for `quiet`, within `wait`.
  bool plan_batches_stop(std::chrono::milliseconds quiet = 300ms, std::chrono::seconds wait = 10s)
  {
    // Each change in the count restarts the quiet period. If no batch ever came, the result is
    // true after `quiet`, so a test should first see batches flowing for this to mean anything.
    std::size_t seen = plan_batches().size();
    auto since = std::chrono::steady_clock::now();
    return eventually(
      [&] {
        const std::size_t now_seen = plan_batches().size();
        if (now_seen != seen) {
          seen = now_seen;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= quiet;
      },
      wait);
  }

  // The newest status that satisfies `match`, waited for.
  json status_where(
    const std::function<bool(const json &)> & match, std::chrono::seconds wait = 10s)
  {
    json found;
    eventually(
      [&] {
        // Runs through the whole history without stopping, so the last match, the newest, wins.
        // Statuses received before the call count too; use clear_records() first when only new
        // ones should. Null is returned on timeout.
        for (const json & s : statuses()) {
          if (match(s)) { found = s; }
        }
        return !found.is_null();
      },
      wait);
    return found;
  }

private:
  struct Delayed
  {
    std::chrono::steady_clock::time_point due;
    rmw_request_id_t header;
    JsonCommand::Response reply;
  };

  // Due replies are moved out under the lock and sent after it is released. erase() returns the
  // next element, so the iterator advances only when nothing was removed.
  void release_delayed()
  {
    std::vector<Delayed> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->due <= now) {
          due.push_back(*it);
          it = delayed_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto & d : due) { session_srv_->send_response(d.header, d.reply); }
  }

  std::shared_ptr<rclcpp::Node> node_;
  // The callbacks created here share the node's default group and do not overlap one another even
  // with two threads.
  rclcpp::executors::MultiThreadedExecutor executor_{rclcpp::ExecutorOptions(), 2};
  std::thread spinner_;
  // Guards the records, selection_, answer_ and delayed_, which the test thread and the callbacks
  // share.
  std::mutex mutex_;
  std::vector<json> statuses_;
  std::vector<json> authorities_;
  json selection_;
  std::vector<Envelope> plan_batches_;
  std::vector<Envelope> output_batches_;
  std::vector<json> session_requests_;
  std::function<SessionAnswer(const json &)> answer_;
  std::vector<Delayed> delayed_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr profile_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::RobotInfo>::SharedPtr info_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr fake_selection_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr fake_authority_pub_;
  std::map<std::string, rclcpp::Publisher<std_msgs::msg::String>::SharedPtr> raw_pubs_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr authority_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr selection_sub_;
  rclcpp::Subscription<Envelope>::SharedPtr plan_sub_;
  rclcpp::Subscription<Envelope>::SharedPtr output_sub_;
  rclcpp::Client<tobrin_msgs::srv::MoveJ>::SharedPtr movej_;
  rclcpp::Client<Trigger>::SharedPtr go_home_;
  rclcpp::Client<Trigger>::SharedPtr cancel_;
  rclcpp::Client<tobrin_msgs::srv::Int>::SharedPtr select_;
  rclcpp::Service<JsonCommand>::SharedPtr session_srv_;
  rclcpp::TimerBase::SharedPtr identity_timer_;
  rclcpp::TimerBase::SharedPtr feedback_timer_;
  rclcpp::TimerBase::SharedPtr delay_timer_;
};

class WaypaceTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Runs once per suite, before any fixture object exists, so a fixture can hold a Neighbour as
    // a member: its node needs an initialised context. The check is needed because a second init()
    // in the same process would throw.
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    }
  }
};

}  // namespace waypace_test
