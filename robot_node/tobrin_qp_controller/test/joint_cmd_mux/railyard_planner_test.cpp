// Planner motions through railyard as a separate process: a test planner
// opens a motion under its selection session and streams the built-in joint
// profile, a robot that follows the output converges, and the motion ends
// "succeeded"; the refusals of the session service.
#include <memory>
#include <optional>

#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/msg/robot_info.hpp>

#include "planner_law.hpp"
#include "published_profile.hpp"
#include "railyard_probe.hpp"

namespace railyard_test
{
namespace
{

using Envelope = tobrin_msgs::msg::JointCommandEnvelope;
namespace law = tobrin_qp_controller::joint_mux;

// Start and cancel requests both go to this one service; the "operation" key in the JSON tells
// them apart.
const char * kPlanner = "control/planner/session";

// The installed robot's profile as the robot node publishes it, with the
// planner keys the robot node adds.
json robot_profile()
{
  // Built once, on the first call. Callers get a copy, so a test can alter its profile, as the
  // refuted one below does, without changing what later calls return.
  static const json profile = [] {
    json p = published_profile();
    json limits = json::array();
    // One pair per joint, the left arm's seven before the right arm's. The range of -2 to 2 rad is
    // kept wider than the limits in the robot description, so that a target can pass here and
    // still be refused there.
    for (int j = 0; j < 14; ++j) { limits.push_back({-2.0, 2.0}); }
    p["runtime_sdk_version"] = "4.7.1";
    p["control_verified"] = true;
    p["planner"] = {
      {"limits", limits},
      {"joint_names", {"left_1", "right_1"}},
      {"velocity", std::vector<double>(14, 1.0)},
      {"acceleration", std::vector<double>(14, 2.0)}};
    return p;
  }();
  return profile;
}

// Plays the joint planner and the robot node's profile and identity
// publishers next to the probe.
class TestPlanner
{
public:
  // All endpoints live on the probe's node, so the callbacks run only while the probe spins. They
  // capture this, so the object must stay where it was built and must not outlive the probe.
  explicit TestPlanner(Probe & probe)
  {
    rclcpp::Node & node = probe.node();
    // Transient local with depth one hands the last message to a subscriber that joins late, so
    // the profile sent at the end of this constructor still reaches a railyard that is discovered
    // afterwards.
    const auto state = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
    profile_pub_ = node.create_publisher<std_msgs::msg::String>("info/robot_profile", state);
    // This topic is volatile, unlike the profile: an identity sent before railyard's subscription
    // is matched is lost, which is why start() sends it again on each attempt.
    info_pub_ = node.create_publisher<tobrin_msgs::msg::RobotInfo>(
      "info/robot_info", rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
    batch_pub_ = node.create_publisher<Envelope>(
      "control/plan/joint_batch", rclcpp::QoS(rclcpp::KeepLast(1)).best_effort());
    authority_sub_ = node.create_subscription<std_msgs::msg::String>(
      "info/planner_authority", state,
      [this](const std_msgs::msg::String & m) { authority = json::parse(m.data); });
    feedback_sub_ = node.create_subscription<tobrin_msgs::msg::Jointfeedback>(
      "info/joint_feedback", rclcpp::QoS(rclcpp::KeepLast(1)).best_effort(),
      [this](const tobrin_msgs::msg::Jointfeedback & m) { feedback = m; });
    publish_profile(robot_profile());
  }

  // The profile topic as a hostile or broken peer writes it.
  void publish_profile_text(const std::string & text)
  {
    std_msgs::msg::String p;
    p.data = text;
    profile_pub_->publish(p);
  }

  // Replaces the document held for late subscribers. dump() can only write what a json value can
  // hold, so broken text has to go through publish_profile_text.
  void publish_profile(const json & profile)
  {
    std_msgs::msg::String p;
    p.data = profile.dump();
    profile_pub_->publish(p);
  }

  // Sends the same profile field that start_request quotes as "sdk_robot_identity", so the
  // announced robot and the requested one agree.
  void publish_identity()
  {
    tobrin_msgs::msg::RobotInfo info;
    info.robot_type = robot_profile().at("sdk_robot_identity").get<std::string>();
    info_pub_->publish(info);
  }

  // The keys shared by start and cancel; callers add the operation. Source 1 matches the session
  // acquired in SetUp, and epoch and revision must be those of the current selection, or the
  // request is answered with "SESSION_SUPERSEDED".
  json session_keys(const json & selection) const
  {
    return {
      {"epoch", selection.at("epoch")},
      {"revision", selection.at("revision")},
      {"source", 1},
      {"owner", "planner"}};
  }

  // A start from the newest feedback sample to every joint + `move`.
  json start_request(const json & selection, const std::string & id, double move)
  {
    json r = session_keys(selection);
    const json profile = robot_profile();
    r.update(
      {{"operation", "start"},
       {"request_id", id},
       {"profile_id", profile.at("profile_id")},
       {"model_digest", profile.at("model_digest")},
       {"sdk_robot_identity", profile.at("sdk_robot_identity")},
       {"units", "rad"},
       {"joint_names", profile.at("planner").at("joint_names")}});
    // Dereferences the optional, so a feedback sample must have arrived first; SetUp waits for
    // one. The target is relative to it: from -0.3 rad, a move of 0.08 gives -0.22 on all joints.
    std::vector<double> start(feedback->arm_positions.begin(), feedback->arm_positions.end());
    std::vector<double> target = start;
    for (double & v : target) { v += move; }
    r["start"] = start;
    r["target"] = target;
    // Names the sample that the start positions were taken from, as whole nanoseconds: 5 s and 20
    // ns become 5000000020.
    r["feedback_stamp_ns"] =
      static_cast<std::uint64_t>(feedback->header.stamp.sec) * 1000000000ULL +
      feedback->header.stamp.nanosec;
    return r;
  }

  // One batch of the motion's law at the present time.
  void stream(const json & state, const json & selection)
  {
    Envelope b;
    // Read once, so that the stamp and the positions below belong to the same instant.
    const std::int64_t now = system_now_ns();
    b.header.stamp.sec = static_cast<std::int32_t>(now / 1000000000);
    b.header.stamp.nanosec = static_cast<std::uint32_t>(now % 1000000000);
    b.header.frame_id = "base_link";
    // The envelope numbers sources differently from the selection: the session holds source 1, yet
    // its batches carry 2, and the first test expects 2 on the output as well.
    b.source = 2;
    b.owner_epoch = selection.at("epoch");
    b.selection_revision = selection.at("revision");
    // Counts from 1 and is not reset between motions, so a later motion's batches continue the
    // sequence.
    b.sequence = ++sequence_;
    b.valid_groups = 3;
    // The subtraction is done in integer nanoseconds and only the small difference becomes a
    // double, since a full epoch time in nanoseconds exceeds what a double holds exactly.
    // 400000000 ns after the start gives 0.4.
    const double t = static_cast<double>(now - state.at("start_ns").get<std::int64_t>()) / 1e9;
    const auto q = law::planner_expected_positions(state, t);
    std::copy(q.begin(), q.begin() + 7, b.left_positions.begin());
    std::copy(q.begin() + 7, q.end(), b.right_positions.begin());
    // Ties the batch to the motion it was computed for; the test finds the same number on
    // railyard's output.
    b.input_sequence = state.at("motion_id");
    batch_pub_->publish(b);
  }

  // Null until the first message arrives, and at() throws on null, so check is_object() before
  // reading a key unless an earlier wait has already done so.
  json authority;
  std::optional<tobrin_msgs::msg::Jointfeedback> feedback;

private:
  std::uint64_t sequence_ = 0;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr profile_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::RobotInfo>::SharedPtr info_pub_;
  rclcpp::Publisher<Envelope>::SharedPtr batch_pub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr authority_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_sub_;
};

// Brings up railyard, a robot that follows its output, and a planner that already holds the
// session for source 1, so each test begins with a valid selection_. No identity has been sent at
// that point, so a test that needs a motion goes through start(), which sends it.
class RailyardPlannerTest : public RailyardTest
{
protected:
  void SetUp() override
  {
    // Both blends are off, so streamed positions can be compared with the output to 1e-12.
    railyard_ = std::make_unique<ChildProcess>(railyard_with_file(
      "joint_cmd_mux_arms_only.yaml", {"smooth_initial_output:=false", "smooth_on_switch:=false"}));
    feedback_ = std::make_unique<ChildProcess>(
      peer_command({"feedback", "arm=-0.3", "state=1,1", "follow=1"}));
    probe_ = std::make_unique<Probe>("planner_probe");
    planner_ = std::make_unique<TestPlanner>(*probe_);
    Probe & probe = *probe_;
    // A fatal failure here keeps the test body from running, so the tests may rely on feedback
    // being present.
    ASSERT_TRUE(
      probe.spin_until([&] { return probe.has_selection() && planner_->feedback.has_value(); }));
    Probe::JsonCommand::Response r = probe.acquire("planner", 1);
    ASSERT_TRUE(r.success) << r.message;
    selection_ = json::parse(r.result_json);
    ASSERT_EQ(selection_.at("source"), 1);
  }

  // Starts a motion once railyard has heard the profile and the identity.
  json start(const std::string & id, double move)
  {
    Probe & probe = *probe_;
    Probe::JsonCommand::Response r;
    int attempt = 0;
    // Each attempt needs a new request id, because a refused id stays used and would be answered
    // with "REQUEST_REPLAY" from then on. The counter gives "motion-1", "motion-2" and so on.
    probe.spin_until([&] {
      planner_->publish_identity();
      probe.spin_for(50ms);
      r = probe.call_json(
        kPlanner, planner_->start_request(selection_, id + std::to_string(++attempt), move).dump());
      return r.success;
    });
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed start is recorded
    // here and returns null, so callers must check is_object() before reading the state.
    EXPECT_TRUE(r.success) << r.message;
    return r.success ? json::parse(r.result_json) : json();
  }

  // Members are destroyed in reverse order: the planner goes before the probe whose node it uses,
  // and the child processes go last.
  std::unique_ptr<ChildProcess> railyard_;
  std::unique_ptr<ChildProcess> feedback_;
  std::unique_ptr<Probe> probe_;
  std::unique_ptr<TestPlanner> planner_;
  json selection_;
  int ids_ = 0;
};

TEST_F(RailyardPlannerTest, StreamedMotionConvergesAndSucceeds)
{
  const json state = start("motion-", 0.08);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state.at("state"), "running");
  EXPECT_NEAR(state.at("duration_sec").get<double>(), 0.8, 1e-12);
  EXPECT_EQ(state.at("modes"), json({1, 1}));
  Probe & probe = *probe_;
  // Waits until the topic reports this motion, so that the loop below does not read the state of a
  // null or older document.
  ASSERT_TRUE(probe.spin_until([&] {
    return planner_->authority.is_object() &&
           planner_->authority.at("motion_id") == state.at("motion_id");
  }));

  // Each pass sends one batch and then spins for 10 ms. Streaming goes on after the 0.8 s profile
  // has ended, holding the target until the feedback has settled and railyard ends the motion.
  ASSERT_TRUE(probe.spin_until(
    [&] {
      planner_->stream(state, selection_);
      probe.spin_for(10ms);
      return planner_->authority.at("state") != "running";
    },
    10s));
  EXPECT_EQ(planner_->authority.at("state"), "succeeded") << planner_->authority.dump();
  EXPECT_EQ(planner_->authority.at("message"), "feedback reached and stable");
  EXPECT_TRUE(planner_->authority.at("trajectory_finished").get<bool>());
  EXPECT_TRUE(planner_->authority.at("feedback_reached").get<bool>());
  ASSERT_FALSE(probe.batches.empty()) << "planner batches reach the output unchanged";
  EXPECT_EQ(probe.batches.back().source, 2);
  EXPECT_EQ(probe.batches.back().input_sequence, state.at("motion_id").get<std::uint64_t>());
  // The robot starts at -0.3 rad and moves by 0.08, hence -0.22.
  EXPECT_NEAR(probe.batches.back().left_positions[0], -0.22, 1e-12)
    << "the last batch holds the target";

  // A silent planner loses its next motion.
  const json second = start("silent-", 0.05);
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(
    second.at("motion_id").get<std::uint64_t>(), state.at("motion_id").get<std::uint64_t>() + 1);
  // The id is compared first because the topic may still show the first motion as "succeeded",
  // which would satisfy the state check at once.
  ASSERT_TRUE(probe.spin_until(
    [&] {
      return planner_->authority.at("motion_id") == second.at("motion_id") &&
             planner_->authority.at("state") != "running";
    },
    5s));
  EXPECT_EQ(planner_->authority.at("state"), "failed");
  EXPECT_EQ(planner_->authority.at("message"), "readiness or producer sample expired");
}

// Documents no reader may take, on the profile topic and as session
// requests, are refused; railyard keeps running and answering, and plans
// again once the sound profile is back.
TEST_F(RailyardPlannerTest, HostileDocumentsLeaveRailyardAnswering)
{
  Probe & probe = *probe_;
  // The brackets balance, so the nesting depth alone makes this document unacceptable.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A result of -1 from wait_exit means that the process is still running after each document.
  for (int i = 0; i < 3; ++i) {
    planner_->publish_profile_text(deep);
    probe.spin_for(100ms);
    ASSERT_EQ(railyard_->wait_exit(0ms), -1) << railyard_->output();
  }
  for (const std::string & request :
       {deep, std::string("\xFF"), std::string(R"({"operation":"start","operation":"cancel"})")}) {
    const auto reply = probe.call_json(kPlanner, request);
    EXPECT_FALSE(reply.success);
    // dump() throws on a string that is not valid UTF-8, so a refusal that echoed the raw 0xFF
    // byte would be caught here.
    EXPECT_NO_THROW(json(reply.message).dump()) << "the refusal is valid UTF-8";
  }
  EXPECT_EQ(probe.call_json(kPlanner, planner_->start_request(selection_, "deep", 0.05).dump())
              .message,
            "NOT_READY")
    << "no profile is held";
  ASSERT_EQ(railyard_->wait_exit(0ms), -1) << railyard_->output();
  planner_->publish_profile(robot_profile());
  const json state = start("after-", 0.05);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state.at("state"), "running");
}

TEST_F(RailyardPlannerTest, SessionRefusals)
{
  Probe & probe = *probe_;
  const auto answer = [&](const json & r) { return probe.call_json(kPlanner, r.dump()).message; };
  json keys = planner_->session_keys(selection_);

  struct Case
  {
    const char * name;
    json request;
    const char * code;
  };
  // Takes the request by value, so the base stays intact; update() overwrites the keys it is given
  // and adds those not there yet.
  const auto with = [&](json r, const json & changes) {
    r.update(changes);
    return r;
  };
  // Well formed and in session, but no motion has run yet. Unaltered it gets as far as
  // "MOTION_SUPERSEDED", so a different code in a row below comes from the key that row changes.
  const json cancel = with(keys, {{"operation", "cancel"}, {"motion_id", 1}});
  // The start rows carry no profile or positions, so their codes also show that the request id is
  // judged before those fields.
  const Case cases[] = {
    {"revision as float", with(cancel, {{"revision", 1.0}}), "SESSION_SCHEMA"},
    {"negative revision", with(cancel, {{"revision", -1}}), "SESSION_SCHEMA"},
    {"source 2", with(cancel, {{"source", 2}}), "SESSION_SCHEMA"},
    {"another revision",
     with(cancel, {{"revision", selection_.at("revision").get<std::uint64_t>() + 1}}),
     "SESSION_SUPERSEDED"},
    {"another owner", with(cancel, {{"owner", "intruder"}}), "SESSION_SUPERSEDED"},
    {"owner as a number", with(cancel, {{"owner", 7}}), "SESSION_SUPERSEDED"},
    {"no owner: judged on the selection alone",
     [&] {
       json r = cancel;
       r.erase("owner");
       return r;
     }(),
     "MOTION_SUPERSEDED"},
    {"operation in other case", with(keys, {{"operation", "Start"}}), "OPERATION_INVALID"},
    {"cancel with no motion", cancel, "MOTION_SUPERSEDED"},
    {"empty request id", with(keys, {{"operation", "start"}, {"request_id", ""}}),
     "REQUEST_REPLAY"},
    {"request id too long",
     with(keys, {{"operation", "start"}, {"request_id", std::string(129, 'x')}}),
     "REQUEST_INVALID"},
  };
  for (const auto & c : cases) { EXPECT_EQ(answer(c.request), c.code) << c.name; }

  // Not ready before the SDK identity is known; the id stays used.
  const json early = planner_->start_request(selection_, "early", 0.05);
  // This test has sent no identity so far, and start() below is the first to do so; moving that
  // call up would change this answer.
  EXPECT_EQ(answer(early), "NOT_READY");
  EXPECT_EQ(answer(early), "REQUEST_REPLAY");

  // No batches are streamed for this motion, so the "busy" request and the cancel must follow
  // promptly, before it fails for want of samples as the silent motion does.
  const json state = start("cancel-me-", -0.5);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(answer(planner_->start_request(selection_, "busy", 0.05)), "BUSY");
  const json named = with(keys, {{"operation", "cancel"}, {"motion_id", state.at("motion_id")}});
  const auto reply = probe.call_json(kPlanner, named.dump());
  ASSERT_TRUE(reply.success) << reply.message;
  const json ended = json::parse(reply.result_json);
  EXPECT_EQ(ended.at("state"), "canceled");
  EXPECT_FALSE(ended.at("active").get<bool>());
  EXPECT_TRUE(ended.at("completed").get<bool>());
  EXPECT_FALSE(ended.at("success").get<bool>());
  EXPECT_EQ(answer(named), "MOTION_SUPERSEDED") << "a second cancel";
  // The service reply and the topic are separate paths, so the canceled state is awaited on the
  // topic too.
  ASSERT_TRUE(probe.spin_until([&] {
    return planner_->authority.is_object() && planner_->authority.at("state") == "canceled";
  }));

  // A planner that names no owner (as the joint planner does) starts and
  // cancels under the session of another.
  Probe::JsonCommand::Response ownerless;
  ASSERT_TRUE(probe.spin_until([&] {
    json r = planner_->start_request(selection_, "ownerless-" + std::to_string(++ids_), 0.05);
    r.erase("owner");
    ownerless = probe.call_json(kPlanner, r.dump());
    return ownerless.success;
  })) << ownerless.message;
  json stop = with(
    keys, {{"operation", "cancel"}, {"motion_id", json::parse(ownerless.result_json)["motion_id"]}});
  stop.erase("owner");
  EXPECT_TRUE(probe.call_json(kPlanner, stop.dump()).success);

  // Inside the planner limits, above left joint 2's upper limit (0.25) that
  // the description confirmed.
  json beyond = planner_->start_request(selection_, "beyond", 0.0);
  // Index 1 is left joint 2. With a move of 0.0 the other joints keep their measured positions, so
  // this one value, 1.0 against a limit of 0.25, decides the answer.
  beyond["target"][1] = 1.0;
  EXPECT_EQ(answer(beyond), "TARGET_INVALID");

  // A profile the installed description does not confirm never plans, even
  // when its own planner keys look ready.
  json refuted = robot_profile();
  refuted["capabilities"] = "made up";
  planner_->publish_profile(refuted);
  // Gives railyard time to take in the changed profile. The identity is sent again afterwards, so
  // that "NOT_READY" does not merely reflect an identity heard before the profile changed.
  probe.spin_for(1500ms);
  planner_->publish_identity();
  probe.spin_for(100ms);
  EXPECT_EQ(answer(planner_->start_request(selection_, "refuted", -0.05)), "NOT_READY");
}

}  // namespace
}  // namespace railyard_test
