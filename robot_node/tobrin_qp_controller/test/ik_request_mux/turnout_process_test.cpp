// turnout as a process with the real railyard: switches answered after the
// fence, the accepted IK selection flowing back, re-fencing after a railyard
// restart, forwarding of the active source only, and the session table; with
// a stand-in railyard: ready following the joint selection, and switches
// whose fence is refused or never answered.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>
#include <tobrin_test/child_process.hpp>
#include <tobrin_test/parameters_match_help.hpp>

namespace
{

using namespace std::chrono_literals;
using nlohmann::json;
using tobrin_test::ChildProcess;
using Int = tobrin_msgs::srv::Int;
using JsonCommand = tobrin_msgs::srv::JsonCommand;

// Uses the system clock because the deadlines built from it are judged by another process; a
// steady clock counts from an origin of its own.
std::int64_t system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

std::unique_ptr<ChildProcess> start(const std::vector<std::string> & argv)
{
  auto child = std::make_unique<ChildProcess>(argv);
  // EXPECT, since ASSERT contains a plain return and does not compile in a function that returns a
  // value.
  EXPECT_TRUE(child->started()) << argv[0];
  return child;
}

// The subscription callbacks run inside spin_until(), on the test's own thread. The received data
// therefore needs no lock, and it changes only while a test waits or makes a call.
class TurnoutProbe
{
public:
  TurnoutProbe() : node_(std::make_shared<rclcpp::Node>("turnout_probe"))
  {
    executor_.add_node(node_);
    // Transient local hands a late subscriber the last selection, so a test may start the
    // processes and the probe in any order.
    const auto state = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
    ik_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "info/ik_request_mux/selection", state,
      [this](const std_msgs::msg::String & m) { ik = json::parse(m.data); });
    joint_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "info/joint_cmd_mux/selection", state,
      [this](const std_msgs::msg::String & m) { joint = json::parse(m.data); });
    out_sub_ = node_->create_subscription<tobrin_msgs::msg::IKInputEnvelope>(
      "control/ik_request/envelope", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [this](const tobrin_msgs::msg::IKInputEnvelope & e) { forwarded.push_back(e); });
    select_ = node_->create_client<Int>("control/ik_request_mux/select");
    session_ = node_->create_client<JsonCommand>("control/ik_request_mux/select/session");
  }

  bool spin_until(const std::function<bool()> & condition, std::chrono::milliseconds timeout = 15s)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the first spin, so one that already holds returns at once
    // without taking in pending messages. A wait for a change must name something the old data
    // does not satisfy.
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) { return false; }
      executor_.spin_some(10ms);
      if (neighbour_) { neighbour_->spin_some(5ms); }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // A test-side node spun along with the probe, in every wait and call.
  void spin_along(rclcpp::Node::SharedPtr node)
  {
    neighbour_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    neighbour_->add_node(node);
  }

  void spin_for(std::chrono::milliseconds d)
  {
    // The condition never holds, so this spins for the full time and the false result means
    // nothing.
    spin_until([] { return false; }, d);
  }

  template <typename ServiceT>
  typename ServiceT::Response call(
    typename rclcpp::Client<ServiceT>::SharedPtr & client,
    std::shared_ptr<typename ServiceT::Request> request)
  {
    EXPECT_TRUE(client->wait_for_service(15s));
    // Shared, so that the lambda can poll it and the result can still be read afterwards.
    auto future = client->async_send_request(request).share();
    // Polls with a zero wait: blocking on the future would stop the spinning that delivers the
    // reply.
    if (!spin_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s)) {
      ADD_FAILURE() << "no reply";
      // The failure is already recorded; the empty response just lets the calling test carry on.
      return {};
    }
    return *future.get();
  }

  Int::Response switch_to(std::int64_t source)
  {
    auto rq = std::make_shared<Int::Request>();
    rq->data = source;
    return call<Int>(select_, rq);
  }

  JsonCommand::Response session(const json & request)
  {
    auto rq = std::make_shared<JsonCommand::Request>();
    rq->command_json = request.dump();
    return call<JsonCommand>(session_, rq);
  }

  // railyard holds exactly turnout's current selection as the accepted one.
  bool fenced() const
  {
    return ik.is_object() && joint.is_object() && ik.at("ready") == true &&
           joint.at("upstream_ik_epoch") == ik.at("epoch") &&
           joint.at("upstream_ik_revision") == ik.at("revision");
  }

  json ik;
  json joint;
  // Grows until a test clears it, which is done after a switch has settled so that the rest
  // belongs to one revision.
  std::deque<tobrin_msgs::msg::IKInputEnvelope> forwarded;

private:
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr ik_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr joint_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr out_sub_;
  rclcpp::Client<Int>::SharedPtr select_;
  rclcpp::Client<JsonCommand>::SharedPtr session_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> neighbour_;
};

// This test standing in for railyard: its selection and its fence service,
// which accepts what it is asked, refuses it, never answers, or is not
// offered at all.
class FakeRailyard
{
public:
  enum class Fence
  {
    accept,
    refuse,
    silent,
    absent,
  };

  FakeRailyard() : node_(std::make_shared<rclcpp::Node>("fake_railyard"))
  {
    joint_pub_ = node_->create_publisher<std_msgs::msg::String>(
      "info/joint_cmd_mux/selection", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
    answer(Fence::accept);
  }

  rclcpp::Node::SharedPtr node() const { return node_; }

  void answer(Fence how)
  {
    // The service reads this value on each request, so going from refuse to accept needs no new
    // service. absent takes the service away, which a client can notice, unlike a service that
    // stays silent.
    how_ = how;
    if (how == Fence::absent) {
      fence_.reset();
      return;
    }
    if (fence_) { return; }
    // With this callback form the reply is sent by hand through the service and the request
    // header, so returning early leaves the caller without an answer.
    fence_ = node_->create_service<JsonCommand>(
      "control/joint_mux/fence_ik", [this](
                                      std::shared_ptr<rclcpp::Service<JsonCommand>> service,
                                      const std::shared_ptr<rmw_request_id_t> header,
                                      const std::shared_ptr<JsonCommand::Request> rq) {
        // Counted before the mode is looked at, so refused and unanswered fences count as well.
        ++fences;
        if (how_ == Fence::silent) { return; }
        const json request = json::parse(rq->command_json);
        const bool accept = how_ == Fence::accept;
        JsonCommand::Response rs;
        rs.success = accept;
        rs.message = accept ? "FENCE_ACK" : "FENCE_REJECTED";
        // A refusal also echoes the requested epoch and revision; success and error_code are what
        // set it apart from an acceptance.
        rs.result_json = json{
          {"version", 1},
          {"success", accept},
          {"error_code", accept ? "OK" : "FENCE_REJECTED"},
          {"operation_id", request.at("operation_id")},
          {"accepted_ik_epoch", request.at("new_ik_epoch")},
          {"accepted_ik_revision", request.at("new_ik_revision")},
          {"source", request.at("source")}}.dump();
        service->send_response(*header, rs);
      });
  }

  void publish_joint(const json & selection)
  {
    std_msgs::msg::String m;
    m.data = selection.dump();
    joint_pub_->publish(m);
  }

  int fences = 0;

private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr joint_pub_;
  rclcpp::Service<JsonCommand>::SharedPtr fence_;
  Fence how_ = Fence::accept;
};

class TurnoutTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Initializing an already initialized context throws, hence the check. No signal handlers are
    // installed, so an interrupt still ends the test program in the usual way.
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    }
  }
};

TEST_F(TurnoutTest, SwitchIsAnsweredAfterTheFenceAndRailyardRestartsReFence)
{
  auto turnout = start({TURNOUT_PATH});
  TurnoutProbe probe;
  ASSERT_TRUE(probe.spin_until([&] { return probe.ik.is_object(); }));
  EXPECT_EQ(probe.ik.at("ready"), false);
  EXPECT_EQ(probe.ik.at("revision"), 0);

  // Without railyard the fence is impossible: answered at once as a
  // failure, the switch made, the output reported blocked.
  auto reply = probe.switch_to(2);
  EXPECT_FALSE(reply.success) << "the output stays blocked";
  EXPECT_EQ(reply.message, "FENCE_TIMEOUT_OR_REJECTED; output blocked for source 2 (vla)");
  EXPECT_EQ(reply.error_code, 2);
  // The reply and the selection message travel separately, so the new revision may arrive after
  // the reply and has to be waited for.
  ASSERT_TRUE(probe.spin_until([&] { return probe.ik.at("revision") == 1; }));
  EXPECT_EQ(probe.ik.at("source"), 2) << "the switch stands";
  EXPECT_EQ(probe.ik.at("ready"), false);
  // One past the last valid source. The attempt must not count as a switch: the fence made further
  // down still carries revision 1.
  reply = probe.switch_to(4);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.message, "Invalid source. Valid range is 0..3. Active source remains 2 (vla)");

  auto railyard = start({RAILYARD_PATH});
  ASSERT_TRUE(probe.spin_until([&] { return probe.fenced(); }))
    << "the retry fence opens the output";
  EXPECT_EQ(probe.ik.at("source"), 2);
  EXPECT_EQ(probe.joint.at("upstream_ik_revision"), 1);

  reply = probe.switch_to(1);
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.message, "Active IK request source set to 1 (teleop)");
  // The reply came after railyard accepted the fence: its selection names
  // the new IK revision by now or in flight, and the IK selection is ready.
  ASSERT_TRUE(probe.spin_until([&] { return probe.fenced() && probe.ik.at("revision") == 2; }));

  // Kept because probe.joint goes on holding the old message after the process is gone, and
  // fenced() alone would accept it at once.
  const std::string old_joint_epoch = probe.joint.at("epoch");
  // Stopped first, because a plain assignment would start the new process before destroying the
  // old one and both would run for a moment.
  railyard.reset();
  railyard = start({RAILYARD_PATH});
  ASSERT_TRUE(
    probe.spin_until([&] { return probe.joint.at("epoch") != old_joint_epoch && probe.fenced(); }))
    << "a restarted railyard is fenced again";
  EXPECT_EQ(probe.ik.at("revision"), 2) << "re-fencing does not switch";
}

TEST_F(TurnoutTest, OnlyTheActiveSourceIsForwarded)
{
  auto railyard = start({RAILYARD_PATH});
  auto turnout = start({TURNOUT_PATH});
  auto vr =
    start({RAILYARD_PEER_PATH, "ik", "source=1", "topic=control/ik_request/vr", "marker=1"});
  auto vla =
    start({RAILYARD_PEER_PATH, "ik", "source=2", "topic=control/ik_request/vla", "marker=2"});
  auto replay =
    start({RAILYARD_PEER_PATH, "ik", "source=3", "topic=control/ik_request/replay", "marker=3"});
  // Shares source and topic with the valid producer but is one off in the revision. Its marker 9
  // would show up as position.x if one of its envelopes were forwarded.
  auto stale = start(
    {RAILYARD_PEER_PATH, "ik", "source=2", "topic=control/ik_request/vla", "marker=9",
     "revision_offset=1"});
  TurnoutProbe probe;
  ASSERT_TRUE(probe.spin_until([&] { return probe.fenced(); }));
  for (const std::int64_t source : {1, 2, 3}) {
    ASSERT_TRUE(probe.switch_to(source).success);
    ASSERT_TRUE(probe.spin_until([&] { return probe.fenced(); }));
    // Drops what arrived under the previous selection; its source and revision would fail the
    // checks below.
    probe.forwarded.clear();
    probe.spin_for(600ms);
    // An empty queue would let the loop below pass without checking anything.
    ASSERT_FALSE(probe.forwarded.empty()) << "source " << source;
    for (const auto & e : probe.forwarded) {
      EXPECT_EQ(e.source, source);
      EXPECT_EQ(e.request.left_hand_pose.position.x, static_cast<double>(source))
        << "only the active producer";
      EXPECT_TRUE(e.provenance_verified);
      EXPECT_EQ(e.selection_revision, probe.ik.at("revision").get<std::uint64_t>());
    }
  }
  ASSERT_TRUE(probe.switch_to(0).success);
  ASSERT_TRUE(probe.spin_until([&] { return probe.fenced(); }));
  probe.forwarded.clear();
  // The producers are still running, so the silence is due to source 0 being selected.
  probe.spin_for(300ms);
  EXPECT_TRUE(probe.forwarded.empty()) << "idle forwards nothing";
}

TEST_F(TurnoutTest, DeclaresExactlyWhatItsHelpLists)
{
  auto turnout = start({TURNOUT_PATH});
  auto node = std::make_shared<rclcpp::Node>("turnout_help_probe");
  const auto comparison = tobrin_test::compare_parameters_with_help(TURNOUT_PATH, node, "/ik_request_mux");
  // Compared in both directions: a parameter missing from the help text and a help entry without a
  // parameter both fail.
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

TEST_F(TurnoutTest, SessionTable)
{
  auto railyard = start({RAILYARD_PATH});
  auto turnout = start({TURNOUT_PATH});
  TurnoutProbe probe;
  ASSERT_TRUE(probe.spin_until([&] { return probe.fenced(); }));
  const auto acquire = [&](const char * owner, int source, std::int64_t deadline) {
    return json{{"op", "acquire"}, {"owner", owner}, {"source", source}, {"deadline_ns", deadline}};
  };
  auto r = probe.session(acquire("player", 3, system_now_ns() - 1));
  EXPECT_EQ(r.message, "Expired request or input source session already owned")
    << "deadline passed";
  // A refusal still returns the current selection, and revision 0 shows that the request changed
  // nothing.
  EXPECT_EQ(json::parse(r.result_json).at("revision"), 0);

  // 500 ms ahead is within the one second allowed for an acquire and leaves the request time to
  // arrive.
  r = probe.session(acquire("player", 3, system_now_ns() + 500000000));
  ASSERT_TRUE(r.success) << r.message;
  json held = json::parse(r.result_json);
  EXPECT_EQ(held.at("ready"), true) << "answered after the fence";
  EXPECT_EQ(held.at("source"), 3);

  EXPECT_EQ(
    probe.session(acquire("other", 2, system_now_ns() + 500000000)).message,
    "Expired request or input source session already owned");
  json update{
    {"op", "update"},
    {"owner", "player"},
    {"source", 2},
    {"epoch", held.at("epoch")},
    {"revision", held.at("revision").get<std::uint64_t>() - 1}};
  // The two causes are tried separately: here the right owner with a revision one behind, then the
  // current revision with another owner. Both get the same text.
  EXPECT_EQ(probe.session(update).message, "Session superseded; current selection preserved");
  update["owner"] = "other";
  update["revision"] = held.at("revision");
  EXPECT_EQ(probe.session(update).message, "Session superseded; current selection preserved");
  // The session is already owned at this point, yet the answer is about the source, so the source
  // is checked before the ownership.
  EXPECT_EQ(
    probe.session(acquire("player", 7, system_now_ns() + 500000000)).message,
    "Invalid session owner or source");

  // The epoch and revision from the acquire are still current, because the refused requests in
  // between did not move them.
  json release{
    {"op", "release"},
    {"owner", "player"},
    {"source", 0},
    {"epoch", held.at("epoch")},
    {"revision", held.at("revision")}};
  r = probe.session(release);
  ASSERT_TRUE(r.success) << r.message;
  const json released = json::parse(r.result_json);
  EXPECT_EQ(released.at("source"), 0);
  EXPECT_EQ(released.at("revision"), held.at("revision").get<std::uint64_t>() + 1);
  // The release has cleared the owner and raised the revision, so an identical second request
  // matches neither.
  EXPECT_EQ(probe.session(release).message, "Session superseded; current selection preserved")
    << "the session is free again";
}

// With this test standing in for railyard, the ready flag on turnout's kept
// selection follows every change: a malformed joint selection and a joint
// selection that no longer names turnout's own IK selection both close the
// output, visibly.
TEST_F(TurnoutTest, ReadyFollowsTheJointSelection)
{
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1 and select teleop, where the whole
  // value is out of range and gives 0.
  auto turnout = start({TURNOUT_PATH, "--ros-args", "-p", "active_source:=4294967297"});
  FakeRailyard railyard;
  TurnoutProbe probe;
  probe.spin_along(railyard.node());
  ASSERT_TRUE(probe.spin_until([&] { return probe.ik.is_object(); }, 15s));
  EXPECT_EQ(probe.ik.at("source"), 0)
    << "an out-of-range initial source, taken whole, falls back to idle";

  // Without upstream keys the joint side names no IK selection yet, so the output opens by way of
  // a fence.
  railyard.publish_joint({{"epoch", "joint-1"}, {"body_joint_count", 0}, {"head_joint_count", 0}});
  ASSERT_TRUE(probe.spin_until([&] { return probe.ik.at("ready") == true; }, 15s))
    << "fenced by the stand-in";
  const std::string ik_epoch = probe.ik.at("epoch");
  const std::uint64_t ik_revision = probe.ik.at("revision");
  const json names_turnout{
    {"epoch", "joint-1"},
    {"body_joint_count", 0},
    {"head_joint_count", 0},
    {"upstream_ik_epoch", ik_epoch},
    {"upstream_ik_revision", ik_revision}};

  railyard.publish_joint(names_turnout);
  // No change is expected, so there is no condition to wait for; the time gives a wrong closing
  // the chance to show.
  probe.spin_for(300ms);
  EXPECT_EQ(probe.ik.at("ready"), true) << "the joint side names this selection: stays open";

  // Without a fence service no retry republishes the selection, so only the
  // change itself can tell the late joiners.
  railyard.answer(FakeRailyard::Fence::absent);
  // The removal of a service reaches other processes with a delay. The pause lets that, and a
  // fence already under way, settle before the selection changes.
  probe.spin_for(700ms);
  // Malformed because head_joint_count, a required key, is left out.
  railyard.publish_joint({{"epoch", "joint-1"}, {"body_joint_count", 0}});
  ASSERT_TRUE(probe.spin_until([&] { return probe.ik.at("ready") == false; }, 3s))
    << "a malformed joint selection";

  railyard.answer(FakeRailyard::Fence::accept);
  railyard.publish_joint(names_turnout);
  ASSERT_TRUE(probe.spin_until([&] { return probe.ik.at("ready") == true; }, 5s))
    << "retried and fenced again";
  railyard.answer(FakeRailyard::Fence::absent);
  probe.spin_for(700ms);
  // Just the upstream identity is changed, so the message is well formed and the closing cannot
  // come from a reading error.
  json another = names_turnout;
  another["upstream_ik_epoch"] = "another-ik-mux";
  another["upstream_ik_revision"] = 1;
  railyard.publish_joint(another);
  ASSERT_TRUE(probe.spin_until([&] { return probe.ik.at("ready") == false; }, 3s))
    << "the joint side accepted another IK selection";
  // One fence for the first opening and one for the reopening; retries may add more, so there is
  // no exact count.
  EXPECT_GE(railyard.fences, 2);
}

// A fence that railyard refuses or never answers leaves the output blocked:
// the switch and the session acquire that asked for it are answered as
// failures naming the blocked source, while the switch stands (the session
// is held) until a later fence opens the output.
TEST_F(TurnoutTest, ASwitchWhoseFenceFailsIsAnsweredAsAFailure)
{
  const struct
  {
    const char * name;
    FakeRailyard::Fence fence;
  } cases[] = {
    {"refused", FakeRailyard::Fence::refuse},
    {"never answered", FakeRailyard::Fence::silent},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    // A new turnout for each case starts at revision 0 again, on which the revisions 1 and 2
    // expected below depend.
    auto turnout = start({TURNOUT_PATH});
    FakeRailyard railyard;
    railyard.answer(c.fence);
    TurnoutProbe probe;
    probe.spin_along(railyard.node());
    railyard.publish_joint(
      {{"epoch", "joint-1"}, {"body_joint_count", 0}, {"head_joint_count", 0}});
    // A counted fence shows that turnout has found the service, so the failures below come from
    // how it answers and not from its absence.
    ASSERT_TRUE(probe.spin_until([&] { return probe.ik.is_object() && railyard.fences > 0; }))
      << "turnout fences with the stand-in";

    const Int::Response plain = probe.switch_to(2);
    EXPECT_FALSE(plain.success);
    EXPECT_EQ(plain.message, "FENCE_TIMEOUT_OR_REJECTED; output blocked for source 2 (vla)");
    EXPECT_EQ(plain.error_code, 2);
    ASSERT_TRUE(probe.spin_until([&] { return probe.ik.at("revision") == 1; }));
    EXPECT_EQ(probe.ik.at("source"), 2);
    EXPECT_EQ(probe.ik.at("ready"), false);

    // The acquire makes a switch of its own, from revision 1 to 2, and keeps both the switch and
    // the session although success is false. The selection in result_json is where the caller sees
    // this.
    const JsonCommand::Response acquired = probe.session(
      {{"op", "acquire"},
       {"owner", "player"},
       {"source", 3},
       {"deadline_ns", system_now_ns() + 500000000}});
    EXPECT_FALSE(acquired.success);
    EXPECT_EQ(acquired.message, "FENCE_TIMEOUT_OR_REJECTED; output blocked for source 3 (replay)");
    const json held = json::parse(acquired.result_json);
    EXPECT_EQ(held.at("ready"), false);
    EXPECT_EQ(held.at("source"), 3);
    EXPECT_EQ(held.at("revision"), 2);
    EXPECT_EQ(
      probe
        .session(
          {{"op", "acquire"},
           {"owner", "other"},
           {"source", 2},
           {"deadline_ns", system_now_ns() + 500000000}})
        .message,
      "Expired request or input source session already owned")
      << "the blocked acquire holds the session";

    // A railyard that accepts again opens the output; the next switch is a
    // success.
    railyard.answer(FakeRailyard::Fence::accept);
    // No new request is made here: turnout's own retry gets the acceptance and opens the output
    // for source 3.
    ASSERT_TRUE(probe.spin_until([&] { return probe.ik.at("ready") == true; }));
    EXPECT_EQ(probe.ik.at("source"), 3);
    // The session is still held by player, yet this plain switch succeeds, so holding a session
    // keeps out other acquires but not the select service.
    const Int::Response opened = probe.switch_to(1);
    EXPECT_TRUE(opened.success) << opened.message;
    EXPECT_EQ(opened.message, "Active IK request source set to 1 (teleop)");
  }
}

}  // namespace
