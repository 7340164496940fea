// The absolute input gate of the QP controller program, as its own process
// in the 14-joint layout: a policy producer's inputs move the arms only
// under a live grant; an input just ahead of its grant is parked and taken
// when the grant comes within 100 ms; a revocation, an unreadable grant or
// the grant running out stops the policy output at once (a grant whose
// integers are floats is unreadable); a grant the gate
// refuses is never held; a hand an input does not offer, or the grant does
// not cover, holds.
#include "process_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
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
  // The grant of the current generation, stamped `stamp`.
  nlohmann::json next_grant_at(std::int64_t stamp)
  {
    return producer->grant(
      selections, generation, first_input(), kProfile, hand_pose(0.25), hand_pose(-0.25), stamp);
  }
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

  // An input of the next generation sent ahead of its grant and reported
  // seen (parked), then `meanwhile` (false: this attempt came too late), then
  // the grant, all within 70 ms of the stamp (the parked input is good for
  // 100 ms); tried anew until an attempt is in time. True once the grant took
  // the parked input.
  bool parked_input_taken(
    const std::function<bool(std::uint64_t sequence, std::int64_t stamp)> & meanwhile =
      [](std::uint64_t, std::int64_t) { return true; })
  {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::int64_t stamp = producer->now_ns();
      const nlohmann::json grant = next_grant(stamp);
      const std::uint64_t sequence = first_input();
      const auto sent = std::chrono::steady_clock::now();
      producer->send(input(sequence, stamp));
      if (!eventually([&] { return action().value("observed_input", 0u) == sequence; }, 60ms)) {
        continue;
      }
      EXPECT_EQ(action()["input_status"], "ACTION_IDENTITY");
      if (!meanwhile(sequence, stamp) || std::chrono::steady_clock::now() - sent > 70ms) {
        continue;
      }
      producer->publish_grant(grant);
      return eventually([&] { return action().value("applied_input", 0u) == sequence; }, 2s);
    }
    return false;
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

  // Publishes the grant; true once the node holds its generation.
  bool adopted(const nlohmann::json & grant, std::chrono::milliseconds wait = 1s)
  {
    producer->publish_grant(grant);
    const auto g = grant.at("generation").get<std::uint64_t>();
    return eventually([&] { return action().value("generation", 0u) == g; }, wait);
  }

  // Publishes the grant; true when the node still holds `held` once the grant
  // has had time to arrive (the grant is seen: observed_generation).
  bool refused(const nlohmann::json & grant, std::uint64_t held)
  {
    producer->publish_grant(grant);
    const auto g = grant.at("generation").get<std::uint64_t>();
    if (!eventually([&] { return action().value("observed_generation", 0u) == g; }, 5s)) {
      ADD_FAILURE() << "the grant never arrived";
      return false;
    }
    // (one callback sets both, and one report shows both)
    return action().value("generation", 0u) == held;
  }

  // The envelopes received during `span` after `settle`.
  std::vector<tobrin_msgs::msg::JointCommandEnvelope> envelopes_during(
    std::chrono::milliseconds settle, std::chrono::milliseconds span)
  {
    std::this_thread::sleep_for(settle);
    joint_mux->clear();
    std::this_thread::sleep_for(span);
    std::vector<tobrin_msgs::msg::JointCommandEnvelope> out;
    for (const auto & r : joint_mux->envelopes()) { out.push_back(r.envelope); }
    return out;
  }

  // How far an arm's command got from where the first envelope had it.
  static double travel(
    const std::vector<tobrin_msgs::msg::JointCommandEnvelope> & envelopes, bool left)
  {
    double most = 0.0;
    for (const auto & e : envelopes) {
      const auto & q = left ? e.left_positions : e.right_positions;
      const auto & q0 = left ? envelopes.front().left_positions : envelopes.front().right_positions;
      for (std::size_t i = 0; i < q.size(); ++i) { most = std::max(most, std::abs(q[i] - q0[i])); }
    }
    return most;
  }

  // Streamed grants for `arms` (a new one every 200 ms: each ends 500 ms
  // after its stamp) and inputs under them every 20 ms for `span`, each
  // offering the hands in `offered` (the others left at the message default,
  // all zeros), the hands `shift` further out than hand_pose(+-0.25); the
  // envelopes published meanwhile.
  std::vector<tobrin_msgs::msg::JointCommandEnvelope> stream_inputs(
    std::uint32_t arms, std::uint32_t offered, std::chrono::milliseconds span, double shift = 0.0)
  {
    const auto next_grant = [&] {
      ++generation;
      const std::uint64_t begin = 1 + 1048576 * generation;
      held_grant =
        producer->stream_grant(selections, generation, begin, kProfile, arms, producer->now_ns());
      return begin;
    };
    std::uint64_t sequence = next_grant();
    EXPECT_TRUE(adopted(held_grant)) << status_text;
    std::vector<tobrin_msgs::msg::JointCommandEnvelope> out;
    joint_mux->clear();
    const auto end = std::chrono::steady_clock::now() + span;
    auto renew = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() >= renew) {
        sequence = next_grant();
        producer->publish_grant(held_grant);
        renew += 200ms;
        std::this_thread::sleep_for(5ms);
      }
      auto e = producer->input(
        selections, sequence++, producer->now_ns(), hand_pose(0.25 + shift),
        hand_pose(-0.25 - shift), std::vector<double>(14, 0.0));
      e.request.available[0] = (offered & 1U) != 0;
      e.request.available[1] = (offered & 2U) != 0;
      if ((offered & 1U) == 0) { e.request.left_hand_pose = geometry_msgs::msg::Pose{}; }
      if ((offered & 2U) == 0) { e.request.right_hand_pose = geometry_msgs::msg::Pose{}; }
      producer->send(e);
      std::this_thread::sleep_for(20ms);
    }
    for (const auto & r : joint_mux->envelopes()) { out.push_back(r.envelope); }
    return out;
  }

  PolicyProducer::Selections selections{"jm-1", 3, "ik-2", 1};
  nlohmann::json held_grant;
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
  ASSERT_TRUE(parked_input_taken()) << status_text << node->output();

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

// A parked input stays parked against an input that may not be parked: one
// from an unverified producer, or one stamped ahead of ROS time, with a
// newer sequence; the grant that comes next takes the parked one.
TEST_F(AbsoluteInputProcess, InputsThatMayNotBeParkedLeaveTheParkedOne)
{
  struct Case
  {
    const char * name;
    std::function<void(tobrin_msgs::msg::IKInputEnvelope &)> forge;
  };
  const std::vector<Case> cases{
    {"unverified", [](auto & e) { e.provenance_verified = false; }},
    {"stamped ahead",
     [](auto & e) {
       e.request.header.stamp.nanosec = 0;
       e.request.header.stamp.sec += 2;
     }},
  };
  for (const Case & c : cases) {
    const bool taken = parked_input_taken([&](std::uint64_t sequence, std::int64_t stamp) {
      auto other = input(sequence + 1, stamp);
      c.forge(other);
      producer->send(other);
      return eventually(
        [&] { return action().value("observed_input", 0u) == sequence + 1; }, 40ms);
    });
    EXPECT_TRUE(taken) << c.name << " " << status_text;
  }
}

// Neither an input nor a grant is taken while a condition of the policy path
// fails: another joint source selected, or robot feedback gone stale.
TEST_F(AbsoluteInputProcess, NothingIsTakenWhileThePolicyPathIsNotReady)
{
  joint_mux->publish_selection(
    selections.joint_epoch, selections.joint_revision + 1, 1, selections.ik_epoch,
    selections.ik_revision);
  std::this_thread::sleep_for(200ms);
  producer->send(input(777'777, producer->now_ns()));
  ASSERT_TRUE(eventually([&] { return action().value("observed_input", 0u) == 777'777u; }, 5s));
  EXPECT_EQ(action()["input_status"], "NOT_READY") << "another joint source " << status_text;
  selections.joint_revision += 2;
  joint_mux->publish_selection(
    selections.joint_epoch, selections.joint_revision, 0, selections.ik_epoch,
    selections.ik_revision);
  ASSERT_TRUE(eventually([&] { return status().value("ready", false); }, 10s)) << status_text;

  robot->set_feedback_enabled(false);
  std::this_thread::sleep_for(700ms);
  const std::uint64_t held = action().value("generation", 0u);
  EXPECT_TRUE(refused(next_grant(producer->now_ns()), held)) << "stale feedback " << status_text;
  robot->set_feedback_enabled(true);
  ASSERT_TRUE(eventually([&] { return status().value("ready", false); }, 10s)) << status_text;
  EXPECT_TRUE(grant_and_apply_input()) << status_text;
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
    // Integers are JSON integers: a float, whole or not, names no revision
    // and no input.
    {"next grant with the joint revision as a whole float",
     [&](const nlohmann::json &) {
       nlohmann::json next = next_grant(producer->now_ns());
       next["joint_revision"] = static_cast<double>(next["joint_revision"].get<std::uint64_t>());
       producer->publish_grant(next);
     }},
    {"next grant with its first input plus a fraction",
     [&](const nlohmann::json &) {
       nlohmann::json next = next_grant(producer->now_ns());
       next["input_begin"] = static_cast<double>(next["input_begin"].get<std::uint64_t>()) + 0.5;
       producer->publish_grant(next);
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

// Grants the gate itself refuses, whatever the grant holder would take: a
// policy generation needs its anchor (an absolute grant none, a delta grant
// a fresh proof on info/vla_command_anchor, also from the producer already
// held), and the grant's frames must be the profile's.
TEST_F(AbsoluteInputProcess, GrantsWithoutTheirAnchorOrFramesAreNotAdopted)
{
  ++generation;
  nlohmann::json held = next_grant_at(producer->now_ns());
  ASSERT_TRUE(adopted(held, 5s)) << status_text << node->output();
  nlohmann::json anchored = next_grant_at(producer->now_ns());
  anchored["generation"] = generation + 1;
  anchored["sequence"] = generation + 1;
  anchored["input_begin"] = 1 + 1024 * generation;
  anchored["input_end"] = 1024 * (generation + 1);
  anchored["anchor"] = {{"session_id", "{}"}, {"stamp_ns", producer->now_ns()}};
  nlohmann::json other_frames = anchored;  // (a generation of its own: each is seen)
  other_frames["generation"] = generation + 2;
  other_frames["sequence"] = generation + 2;
  other_frames["input_begin"] = 1 + 1024 * (generation + 1);
  other_frames["input_end"] = 1024 * (generation + 2);
  other_frames["anchor"] = nullptr;
  other_frames["frames"] = nlohmann::json::array({"base_link", "world"});
  EXPECT_TRUE(refused(anchored, generation)) << "an absolute grant with an anchor\n" << status_text;
  EXPECT_TRUE(refused(other_frames, generation)) << "other frames than the profile's\n"
                                                 << status_text;

  // A delta grant of the next generation: refused without its proof, taken
  // once the proof has arrived (it must follow the held grant within 250 ms:
  // retried on a loaded machine).
  bool taken = false;
  for (int attempt = 0; attempt < 8 && !taken; ++attempt) {
    generation += 3;
    held = next_grant_at(producer->now_ns());
    ASSERT_TRUE(adopted(held, 5s)) << status_text;
    tobrin_msgs::msg::EefCommand proof;
    const nlohmann::json delta = producer->delta_grant(
      held, 1 + 1024 * generation, hand_pose(0.25), hand_pose(-0.25), 0.01, producer->now_ns(),
      proof);
    EXPECT_TRUE(refused(delta, generation)) << "a delta grant without its proof\n" << status_text;
    producer->publish_proof(proof);
    std::this_thread::sleep_for(20ms);
    taken = adopted(delta, 300ms);
  }
  EXPECT_TRUE(taken) << status_text << node->output();
}

// An input repeating the accepted one's sequence and stamp is not taken
// again, whatever else it carries.
TEST_F(AbsoluteInputProcess, RepeatedSequenceIsRefused)
{
  ++generation;
  const std::uint64_t begin = 1 + 1048576 * generation;
  bool accepted = false;
  tobrin_msgs::msg::IKInputEnvelope first;
  for (int attempt = 0; attempt < 8 && !accepted; ++attempt) {
    const std::int64_t stamp = producer->now_ns();
    ASSERT_TRUE(adopted(producer->stream_grant(selections, generation, begin, kProfile, 3, stamp)))
      << status_text;
    first = input(begin + 10 * static_cast<std::uint64_t>(attempt), producer->now_ns());
    first.request.available[1] = false;
    producer->send(first);
    accepted =
      eventually([&] { return action().value("applied_input", 0u) == first.sequence; }, 400ms);
    if (!accepted) { ++generation; }
  }
  ASSERT_TRUE(accepted) << status_text << node->output();
  EXPECT_EQ(action()["input_status"], "ACCEPTED");

  // The right pose is not offered: the grant holder takes the repeat as the
  // same input, and so the gate must refuse it by its sequence.
  tobrin_msgs::msg::IKInputEnvelope repeat = first;
  repeat.request.right_hand_pose.position.x += 0.1;
  producer->send(repeat);
  EXPECT_TRUE(eventually([&] { return action()["input_status"] == "SEQUENCE"; }, 2s))
    << status_text;
}

// Under streamed grants: with a left-only grant, inputs offering only the
// right hand (the left pose at its default, all zeros) drive nothing; with a
// grant for both arms, the left arm holds and is not claimed; with a grant
// for the right arm alone and inputs offering both, the left arm holds.
TEST_F(AbsoluteInputProcess, HandsNotOfferedOrNotGrantedHold)
{
  struct Case
  {
    const char * what;
    std::uint32_t arms, offered;
    bool left_moves, right_moves;
  };
  const Case cases[] = {
    // (first, while neither arm has moved: the QP settles slowly after a motion)
    {"the left arm granted, the right hand offered", 1, 2, false, false},
    {"both arms granted, the right hand offered", 3, 2, false, true},
    {"the right arm granted, both hands offered", 2, 3, false, true},
  };
  double shift = 0.0;
  for (const auto & c : cases) {
    SCOPED_TRACE(c.what);
    shift += 0.05;  // a target the arms were not at before
    const auto seen = stream_inputs(c.arms, c.offered, 1500ms, shift);
    ASSERT_FALSE(seen.empty()) << node->output();
    std::uint8_t claimed = 0;
    for (const auto & e : seen) { claimed |= e.authorized_arms; }
    EXPECT_EQ(claimed, c.arms & c.offered) << status_text;
    if (c.left_moves) {
      EXPECT_GT(travel(seen, true), 1e-3);
    } else {
      EXPECT_LT(travel(seen, true), 1e-4) << "the left arm holds";
    }
    if (c.right_moves) {
      EXPECT_GT(travel(seen, false), 1e-3) << "the right arm follows its input";
    } else {
      EXPECT_LT(travel(seen, false), 1e-4) << "the right arm holds";
    }
    nlohmann::json withdrawal = held_grant;
    withdrawal["active"] = false;
    EXPECT_EQ(revoke("control/vla/qp_revoke", withdrawal.dump()).message, "REVOKED");
    ASSERT_TRUE(eventually([&] { return action()["mask"] == 0; }, 2s)) << status_text;
  }
}

// The robot's arm states bound the grant: an arm that leaves its usable
// state is taken out of it (and never claimed again), both together end it.
TEST_F(AbsoluteInputProcess, UnavailableArmStatesNarrowAndEndTheGrant)
{
  // an arm not usable when the grant comes is never in it
  robot->set_state({1, 0});
  std::this_thread::sleep_for(100ms);
  ++generation;
  const std::uint64_t first = 1 + 1048576 * generation;
  ASSERT_TRUE(adopted(producer->stream_grant(selections, generation, first, kProfile, 3)))
    << status_text;
  joint_mux->clear();
  std::uint64_t next = first;
  ASSERT_TRUE(eventually(
    [&] {
      producer->send(input(next++, producer->now_ns()));
      std::this_thread::sleep_for(20ms);
      return action().value("applied_input", 0u) >= first;
    },
    2s))
    << status_text;
  EXPECT_EQ(action().value("mask", 0u) & 2U, 0u) << status_text;
  for (const auto & r : joint_mux->envelopes()) {
    EXPECT_EQ(r.envelope.authorized_arms & 2U, 0u) << "the right arm was never usable";
  }
  robot->set_state({1, 1});
  std::this_thread::sleep_for(100ms);

  ++generation;
  const std::uint64_t begin = 1 + 1048576 * generation;
  ASSERT_TRUE(adopted(producer->stream_grant(selections, generation, begin, kProfile, 3)))
    << status_text;
  robot->set_state({1, 0});
  EXPECT_TRUE(eventually([&] { return action()["mask"] == 1; }, 2s)) << status_text;
  std::uint64_t sequence = begin;
  for (int i = 0; i < 20; ++i) {
    producer->send(input(sequence++, producer->now_ns()));
    std::this_thread::sleep_for(20ms);
  }
  for (const auto & r : joint_mux->envelopes()) {
    EXPECT_EQ(r.envelope.authorized_arms & 2U, 0u) << "the right arm is not usable";
  }
  robot->set_state({0, 0});
  EXPECT_TRUE(eventually([&] { return action()["mask"] == 0; }, 2s)) << status_text;
  for (int i = 0; i < 10; ++i) {
    producer->send(input(sequence++, producer->now_ns()));
    std::this_thread::sleep_for(20ms);
  }
  for (const auto & r : envelopes_during(50ms, 300ms)) {
    EXPECT_EQ(r.authorized_arms, 0u) << "no arm is usable";
  }
}

}  // namespace
