// The absolute input gate of the QP controller program, as its own process
// in the 14-joint layout: a policy producer's inputs move the arms only
// under a live grant; an input just ahead of its grant is parked and taken
// when the grant comes within 100 ms; a revocation, an unreadable grant or
// the grant running out stops the policy output at once.
#include "process_fixture.hpp"

#include <mutex>

#include <nlohmann/json.hpp>
#include <qp_controller_peers/policy_producer.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

namespace
{

using namespace qp_process_test;
using namespace std::chrono_literals;
using qp_controller_peers::PolicyProducer;
using JsonCommand = tobrin_msgs::srv::JsonCommand;

const nlohmann::json kProfile = {
  {"profile_id", "zun-test"}, {"model_digest", "digest-1"}, {"frames", {{"qp", {"base_link"}}}}};

geometry_msgs::msg::Pose hand_pose(double y)
{
  geometry_msgs::msg::Pose p;
  p.position.x = 0.35;
  p.position.y = y;
  p.position.z = 0.25;
  p.orientation.w = 1.0;
  return p;
}

class AbsoluteInputProcess : public QpControllerProcess
{
protected:
  void SetUp() override
  {
    start_peers();
    robot->set_state({1, 1});
    robot->publish_profile(kProfile.dump());
    producer = std::make_shared<PolicyProducer>();
    status_sub = producer->create_subscription<std_msgs::msg::String>(
      "info/vla_qp_status", rclcpp::QoS(1).reliable().transient_local(),
      [this](const std_msgs::msg::String::SharedPtr msg) {
        std::lock_guard<std::mutex> lock(status_mutex);
        status_text = msg->data;
      });
    producer_spinner =
      std::make_unique<PeerSpinner>(std::vector<std::shared_ptr<rclcpp::Node>>{producer});
    start_node(kZunParams);
    ik_mux->publish_selection(selections.ik_epoch, selections.ik_revision, 2, true);
    joint_mux->publish_selection(
      selections.joint_epoch, selections.joint_revision, 0, selections.ik_epoch,
      selections.ik_revision);
    ASSERT_TRUE(eventually([&] { return status().value("ready", false); }, 30s))
      << status_text << node->output();
  }

  void TearDown() override
  {
    QpControllerProcess::TearDown();
    producer_spinner.reset();
  }

  nlohmann::json status()
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    if (status_text.empty()) { return nlohmann::json::object(); }
    return nlohmann::json::parse(status_text);
  }
  nlohmann::json action() { return status().value("action", nlohmann::json::object()); }

  // A grant of the next generation announcing an input stamped `stamp`.
  nlohmann::json next_grant(std::int64_t stamp)
  {
    ++generation;
    return producer->grant(
      selections, generation, first_input(), kProfile, hand_pose(0.25), hand_pose(-0.25), stamp);
  }
  std::uint64_t first_input() const { return 1 + 1024 * (generation - 1); }
  tobrin_msgs::msg::IKInputEnvelope input(std::uint64_t sequence, std::int64_t stamp)
  {
    return producer->input(
      selections, sequence, stamp, hand_pose(0.25), hand_pose(-0.25), std::vector<double>(14, 0.0));
  }

  // A grant and then an input it covers, until the node applies one (the
  // grant lives 500 ms: on a loaded machine an attempt may come too late).
  // The grant, and in `applied_status` the first report that shows it applied.
  std::optional<nlohmann::json> grant_and_apply_input(nlohmann::json * applied_status = nullptr)
  {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::int64_t stamp = producer->now_ns();
      const nlohmann::json grant = next_grant(stamp);
      producer->publish_grant(grant);
      std::this_thread::sleep_for(30ms);
      const std::uint64_t sequence = first_input();
      producer->send(input(sequence, stamp));
      nlohmann::json seen;
      if (eventually(
            [&] {
              seen = action();
              return seen.value("applied_input", 0u) == sequence;
            },
            400ms)) {
        if (applied_status) { *applied_status = seen; }
        return grant;
      }
    }
    return std::nullopt;
  }

  // The envelopes received after `settle` that carry policy authority.
  std::size_t authorized_envelopes_after(std::chrono::milliseconds settle)
  {
    std::this_thread::sleep_for(settle);
    joint_mux->clear();
    std::this_thread::sleep_for(300ms);
    std::size_t authorized = 0;
    for (const auto & r : joint_mux->envelopes()) {
      if (r.envelope.authorized_arms != 0) { ++authorized; }
    }
    EXPECT_GT(joint_mux->envelope_count(), 0u) << "the node still publishes its hold";
    return authorized;
  }

  JsonCommand::Response revoke(const std::string & service, const std::string & json)
  {
    auto client_node = std::make_shared<rclcpp::Node>("revocation_client");
    auto client = client_node->create_client<JsonCommand>(service);
    EXPECT_TRUE(client->wait_for_service(15s));
    auto request = std::make_shared<JsonCommand::Request>();
    request->command_json = json;
    auto future = client->async_send_request(request);
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(client_node);
    if (executor.spin_until_future_complete(future, 10s) != rclcpp::FutureReturnCode::SUCCESS) {
      ADD_FAILURE() << "no reply from " << service;
      return {};
    }
    return *future.get();
  }

  PolicyProducer::Selections selections{"jm-1", 3, "ik-2", 1};
  std::uint64_t generation = 0;
  std::shared_ptr<PolicyProducer> producer;
  std::unique_ptr<PeerSpinner> producer_spinner;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub;
  std::mutex status_mutex;
  std::string status_text;
};

TEST_F(AbsoluteInputProcess, InputsMoveTheArmsOnlyUnderALiveGrant)
{
  // Without a grant: parked, reported, never applied.
  // (a sequence no grant of this test covers)
  producer->send(input(999'999, producer->now_ns()));
  ASSERT_TRUE(eventually([&] { return action().value("observed_input", 0u) == 999'999u; }, 5s));
  EXPECT_EQ(action()["input_status"], "ACTION_IDENTITY");
  EXPECT_EQ(authorized_envelopes_after(50ms), 0u);

  nlohmann::json held;
  const auto grant = grant_and_apply_input(&held);
  ASSERT_TRUE(grant) << status_text << node->output();
  EXPECT_EQ(held["generation"], generation);
  EXPECT_EQ(held["mask"], 3);
  EXPECT_EQ(held["input_status"], "ACCEPTED");
  const std::uint64_t sequence = first_input();
  ASSERT_TRUE(eventually(
    [&] {
      for (const auto & r : joint_mux->envelopes()) {
        const auto & e = r.envelope;
        if (e.input_sequence != sequence || e.authorized_arms != 3 || !e.upstream_verified) {
          continue;
        }
        for (const double q : e.left_positions) {
          if (std::abs(q) > 1e-4) { return true; }  // moved away from the feedback
        }
      }
      return false;
    },
    5s))
    << node->output();

  // Not renewed, the grant runs out after 500 ms, and with it the authority.
  EXPECT_EQ(authorized_envelopes_after(700ms), 0u);
  EXPECT_EQ(action()["mask"], 0);
  EXPECT_EQ(action()["cached_input"], 0);
}

// With the robot's frame names in its profile, the node knows each arm's
// workspace from its model (the zun arm: 0.696 m from the shoulder at
// y = +-0.235, z = 1.34, plus 0.1 m): a grant whose target lies 1e300 m away
// or 1000 km below the base is refused with the bound in the warning, one
// within reach is adopted and moves the arms.
TEST_F(AbsoluteInputProcess, GrantTargetsBeyondTheArmsReachAreRefused)
{
  nlohmann::json profile = kProfile;
  profile["frames"]["qp"] = {
    {"base", "base_link"}, {"left_tcp", "left_tool"}, {"right_tcp", "right_tool"}};
  robot->publish_profile(profile.dump());
  const auto reachable = [](double y) {
    geometry_msgs::msg::Pose p;
    p.position.x = 0.3;
    p.position.y = y;
    p.position.z = 1.0;
    p.orientation.w = 1.0;
    return p;
  };
  auto far = reachable(0.235);
  far.position.x = 1e300;
  auto below = reachable(-0.235);
  below.position.z = -1e6;
  const struct
  {
    geometry_msgs::msg::Pose left, right;
    const char * warning;
  } cases[] = {
    {far, reachable(-0.235), "left target 1e+300 m from the arm's base, beyond its reach of 0.796 m"},
    {reachable(0.235), below, "right target 1e+06 m from the arm's base, beyond its reach of 0.796 m"},
  };
  for (const auto & c : cases) {
    ASSERT_TRUE(eventually(
      [&] {
        ++generation;
        producer->publish_grant(producer->grant(
          selections, generation, first_input(), profile, c.left, c.right, producer->now_ns()));
        return node->wait_for_output(c.warning, 300ms);
      },
      20s))
      << node->output();
    EXPECT_EQ(action().value("mask", -1), 0) << c.warning;
  }
  bool applied = false;
  for (int attempt = 0; attempt < 8 && !applied; ++attempt) {
    const std::int64_t stamp = producer->now_ns();
    ++generation;
    producer->publish_grant(producer->grant(
      selections, generation, first_input(), profile, reachable(0.235), reachable(-0.235), stamp));
    std::this_thread::sleep_for(30ms);
    const std::uint64_t sequence = first_input();
    producer->send(producer->input(
      selections, sequence, stamp, reachable(0.235), reachable(-0.235),
      std::vector<double>(14, 0.0)));
    applied = eventually([&] { return action().value("applied_input", 0u) == sequence; }, 400ms);
  }
  EXPECT_TRUE(applied) << "a grant within reach is adopted: " << status_text << node->output();
}

TEST_F(AbsoluteInputProcess, EarlyInputIsParkedForOneHundredMilliseconds)
{
  bool taken = false;
  for (int attempt = 0; attempt < 10 && !taken; ++attempt) {
    const std::int64_t stamp = producer->now_ns();
    const nlohmann::json grant = next_grant(stamp);
    const std::uint64_t sequence = first_input();
    const auto sent = std::chrono::steady_clock::now();
    producer->send(input(sequence, stamp));
    // Once the node reports the input seen (and parked), the grant follows.
    if (!eventually([&] { return action().value("observed_input", 0u) == sequence; }, 80ms)) {
      continue;
    }
    if (std::chrono::steady_clock::now() - sent > 60ms) { continue; }
    EXPECT_EQ(action()["input_status"], "ACTION_IDENTITY");
    producer->publish_grant(grant);
    taken = eventually([&] { return action().value("applied_input", 0u) == sequence; }, 2s);
  }
  ASSERT_TRUE(taken) << status_text << node->output();

  // One that waits 250 ms for its grant is dropped when the grant comes.
  const std::int64_t stamp = producer->now_ns();
  const nlohmann::json grant = next_grant(stamp);
  const std::uint64_t late = first_input();
  producer->send(input(late, stamp));
  ASSERT_TRUE(eventually([&] { return action().value("observed_input", 0u) == late; }, 5s));
  std::this_thread::sleep_for(250ms);
  producer->publish_grant(grant);
  ASSERT_TRUE(eventually([&] { return action().value("generation", 0u) == generation; }, 5s));
  std::this_thread::sleep_for(200ms);
  const auto after = action();
  EXPECT_NE(after["applied_input"], late);
  EXPECT_NE(after["cached_input"], late);
  EXPECT_EQ(after["input_status"], "ACTION_IDENTITY");
}

// Each way a held grant ends stops the policy output at once and says so.
TEST_F(AbsoluteInputProcess, RevocationAndUnreadableGrantsEndTheAuthority)
{
  struct Case
  {
    const char * what;
    std::function<void(const nlohmann::json & grant)> end;
  };
  const Case cases[] = {
    {"revocation service",
     [&](const nlohmann::json & grant) {
       nlohmann::json request = grant;
       request["active"] = false;
       const std::int64_t before = producer->now_ns();
       const auto reply = revoke("control/vla/qp_revoke", request.dump());
       EXPECT_TRUE(reply.success);
       EXPECT_EQ(reply.message, "REVOKED");
       ASSERT_TRUE(eventually([&] { return action()["mask"] == 0; }, 2s));
       EXPECT_GE(action()["floor_ns"].get<std::int64_t>(), before);
       // The replay service never held the policy's grant.
       const auto other = revoke("control/replay/qp_revoke", request.dump());
       EXPECT_FALSE(other.success);
       EXPECT_EQ(other.message, "ACTION_SUPERSEDED");
       EXPECT_EQ(revoke("control/vla/qp_revoke", "{}").message, "REQUEST_INVALID");
     }},
    {"grant text that is not JSON",
     [&](const nlohmann::json &) { producer->publish_grant_text("{not json"); }},
    {"grant without \"active\"",
     [&](const nlohmann::json & grant) {
       nlohmann::json broken = grant;
       broken.erase("active");
       producer->publish_grant(broken);
     }},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json held;
    const auto grant = grant_and_apply_input(&held);
    ASSERT_TRUE(grant) << status_text << node->output();
    ASSERT_EQ(held["mask"], 3);
    c.end(*grant);
    ASSERT_TRUE(eventually([&] { return action()["mask"] == 0; }, 2s)) << status_text;
    EXPECT_TRUE(eventually([&] { return action()["cached_input"] == 0; }, 2s)) << status_text;
    EXPECT_EQ(authorized_envelopes_after(50ms), 0u);
  }
}

}  // namespace
