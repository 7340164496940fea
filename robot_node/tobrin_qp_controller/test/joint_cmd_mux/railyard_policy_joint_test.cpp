// A policy's joint batches through railyard (source 2, "control/user"): the
// session owner asks for a "vla_joint" source action, and only batches that
// are exactly what the grant names reach the robot.
#include <algorithm>
#include <memory>
#include <optional>

#include <tobrin_msgs/msg/jointfeedback.hpp>

#include "hesk/clock_domain.hpp"
#include "published_profile.hpp"
#include "railyard_probe.hpp"

namespace railyard_test
{
namespace
{

using Envelope = tobrin_msgs::msg::JointCommandEnvelope;

const char * kSourceAction = "control/source_action/session";

TEST_F(RailyardTest, VlaJointActionPassesOnlyTheBatchItNames)
{
  ChildProcess railyard(railyard_with_file(
    "joint_cmd_mux_arms_only.yaml", {"smooth_initial_output:=false", "smooth_on_switch:=false"}));
  ChildProcess feedback(peer_command({"feedback", "arm=-0.3", "state=1,1"}));
  // A producer that sends what the grant names, and one whose positions
  // are off by 0.05 rad.
  ChildProcess producer(peer_command({"action", "prefix=control/user"}));
  ChildProcess off_target(peer_command({"action", "prefix=control/user", "offset=0.05"}));
  Probe probe("policy_joint_probe");
  bool fed = false;
  auto feedback_sub = probe.node().create_subscription<tobrin_msgs::msg::Jointfeedback>(
    "info/joint_feedback", rclcpp::QoS(rclcpp::KeepLast(1)).best_effort(),
    [&](const tobrin_msgs::msg::Jointfeedback &) { fed = true; });
  auto profile_pub = probe.node().create_publisher<std_msgs::msg::String>(
    "info/robot_profile", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
  const json profile = planning_profile();
  std_msgs::msg::String text;
  text.data = profile.dump();
  profile_pub->publish(text);
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection() && fed; }));

  Probe::JsonCommand::Response r = probe.acquire("policy", 2);
  ASSERT_TRUE(r.success) << r.message;
  json selection = json::parse(r.result_json);

  const std::vector<double> left(7, -0.2);
  const std::vector<double> right(7, -0.25);
  int attempt = 0;
  const auto request = [&](const json & changes) {
    json q{
      {"operation", "submit"},
      {"request_id", "vla-" + std::to_string(++attempt)},
      {"epoch", selection.at("epoch")},
      {"revision", selection.at("revision")},
      {"source", 2},
      {"owner", "policy"},
      {"stamp_ns", system_now_ns()},
      {"steady_stamp_ns", steady_now_ns()},
      {"clock_domain", hesk::comparable_clock_domain()},
      {"kind", "vla_joint"},
      {"arms", 3},
      {"profile_id", profile.at("profile_id")},
      {"model_digest", profile.at("model_digest")},
      {"left", left},
      {"right", right}};
    q.update(changes);
    return q;
  };
  json grant;
  // The batch railyard passed under the grant: both arms at its target.
  const auto under_grant = [&](const Envelope & b) {
    return b.authorized_arms == 3 && b.input_sequence == grant.at("generation") &&
           std::equal(left.begin(), left.end(), b.left_positions.begin()) &&
           std::equal(right.begin(), right.end(), b.right_positions.begin());
  };
  // Until the kinematics have loaded the answer is "NOT_READY"; each grant
  // lives 500 ms, so a late first batch needs another submission.
  ASSERT_TRUE(probe.spin_until(
    [&] {
      r = probe.call_json(kSourceAction, request(json::object()).dump());
      if (!r.success) {
        probe.spin_for(100ms);
        return false;
      }
      grant = json::parse(r.result_json);
      return probe.spin_until(
        [&] { return std::any_of(probe.batches.begin(), probe.batches.end(), under_grant); },
        400ms);
    },
    40s))
    << r.message;
  EXPECT_EQ(grant.at("kind"), "vla_joint");
  EXPECT_EQ(
    grant.at("expires_ns").get<std::int64_t>() - grant.at("stamp_ns").get<std::int64_t>(),
    500000000);
  const auto passed = std::find_if(probe.batches.begin(), probe.batches.end(), under_grant);
  EXPECT_EQ(passed->source, 3);
  EXPECT_EQ(passed->owner_epoch, grant.at("epoch"));
  EXPECT_TRUE(std::none_of(
    probe.batches.begin(), probe.batches.end(),
    [](const Envelope & b) { return b.left_positions[0] == -0.2 + 0.05; }))
    << "a batch off the grant's target never passes";

  // Only the session's owner may ask, and only for the source's own kind.
  struct Case
  {
    const char * name;
    json changes;
    const char * message;
  };
  const Case cases[] = {
    {"another owner", {{"owner", "someone"}}, "OWNER_MISMATCH"},
    {"no owner", {{"owner", ""}}, "OWNER_MISMATCH"},
    {"another source", {{"source", 3}}, "OWNER_MISMATCH"},
    {"a replay kind", {{"kind", "replay_joint"}}, "ACTION_INVALID"},
    {"a target outside the limits", {{"left", std::vector<double>(7, 2.5)}}, "TARGET_INVALID"},
  };
  for (const auto & c : cases) {
    const auto answer = probe.call_json(kSourceAction, request(c.changes).dump());
    EXPECT_FALSE(answer.success) << c.name;
    EXPECT_EQ(answer.message, c.message) << c.name;
  }

  // A policy acts for the selection: only a request naming another owner
  // than the session's holder is refused. A plain switch leaves no holder.
  struct OwnerCase
  {
    const char * owner;  // nullptr: the request names none
    const char * refusal;  // nullptr: granted
  };
  const auto owner_cases = [&](const char * how, const std::vector<OwnerCase> & table) {
    for (const auto & c : table) {
      SCOPED_TRACE(std::string(how) + ", owner " + (c.owner ? c.owner : "absent"));
      json q = request(json::object());
      if (c.owner == nullptr) {
        q.erase("owner");
      } else {
        q["owner"] = c.owner;
      }
      const auto answer = probe.call_json(kSourceAction, q.dump());
      if (c.refusal == nullptr) {
        EXPECT_TRUE(answer.success) << answer.message;
      } else {
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.message, c.refusal);
      }
    }
  };
  owner_cases("session of policy", {{nullptr, nullptr}});

  const std::uint64_t session_revision = selection.at("revision");
  ASSERT_TRUE(probe.switch_to(2).success);
  ASSERT_TRUE(probe.spin_until([&] {
    return probe.selection.value("source", -1) == 2 &&
           probe.selection.value("revision", std::uint64_t{0}) > session_revision;
  }));
  selection = probe.selection;
  owner_cases(
    "plain selection", {{"policy", nullptr}, {"someone", nullptr}, {nullptr, nullptr}});

  r = probe.acquire("other", 2);
  ASSERT_TRUE(r.success) << r.message;
  selection = json::parse(r.result_json);
  owner_cases(
    "session of other", {{"policy", "OWNER_MISMATCH"}, {"other", nullptr}, {nullptr, nullptr}});
}

}  // namespace
}  // namespace railyard_test
