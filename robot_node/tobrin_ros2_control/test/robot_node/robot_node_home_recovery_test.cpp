// ironhull (full-body family) as its own process on the simulated
// controller: the home recovery service from start to completion, cancel,
// a second client refused, and the owner lease expiring when its owner stops
// polling; motion is checked in the simulated SDK's call log.
#include <gtest/gtest.h>
#include "tobrin_test/eventually.hpp"

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "qp_controller_peers/peers.hpp"
#include "robot_node_harness.hpp"
#include "robot_node_texts.hpp"

using namespace std::chrono_literals;
namespace texts = tobrin_robot_node::texts;
using robot_node_harness::RobotNodeProcess;
using robot_node_harness::sim_config;
using JsonCommand = tobrin_msgs::srv::JsonCommand;

namespace
{

bool eventually(const std::function<bool()> & condition, std::chrono::milliseconds timeout = 10s)
{
  return tobrin_test::eventually(condition, timeout);
}

// One service client, kept for all of its requests (its writer identity is
// what owns a recovery).
template <typename ServiceT>
class Caller
{
public:
  Caller(rclcpp::Node & node, const std::string & name)
  : client_(node.create_client<ServiceT>(name))
  {}

  // Makes up to six attempts, each waiting at most 5 s for the service and 5 s for the reply, so a
  // dead node costs up to a minute. Waiting on the future does not spin the node: another thread
  // must do that. Returns null when no attempt was answered.
  std::shared_ptr<typename ServiceT::Response> operator()(
    std::shared_ptr<typename ServiceT::Request> request)
  {
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (!client_->wait_for_service(5s)) { continue; }
      auto future = client_->async_send_request(request);
      if (future.wait_for(5s) == std::future_status::ready) { return future.get(); }
      // Without this the client would keep the abandoned request. The next attempt sends the same
      // request anew, so the node may handle it twice.
      client_->remove_pending_request(future);
    }
    return nullptr;
  }

private:
  typename rclcpp::Client<ServiceT>::SharedPtr client_;
};

// The answer with its JSON already parsed; result is null when no reply came.
struct Reply
{
  bool success = false;
  std::string message;
  nlohmann::json result;
};

// Speaks the recovery service's JSON protocol through one lasting Caller, so every request of a
// HomeClient comes from the same service client. Two of them therefore count as two owners.
class HomeClient
{
public:
  HomeClient(rclcpp::Node & node) : caller_(node, "control/dorvo_home_recovery") {}

  Reply send(const nlohmann::json & request)
  {
    auto r = std::make_shared<JsonCommand::Request>();
    r->command_json = request.dump();
    const auto response = caller_(r);
    // A lost reply becomes an ordinary failure. Looking up "state" in the null result gives null,
    // so a polling loop simply goes on.
    if (!response) { return Reply{false, "no reply", nlohmann::json()}; }
    // parse throws on malformed text, so refused requests must carry valid JSON in result_json
    // too.
    return Reply{
      response->success, response->message, nlohmann::json::parse(response->result_json)};
  }

  Reply status(uint64_t id) { return send({{"operation", "status"}, {"id", id}}); }
  Reply cancel(uint64_t id) { return send({{"operation", "cancel"}, {"id", id}}); }

private:
  Caller<JsonCommand> caller_;
};

// Each test gets its own ironhull process and two nodes, one for the owner and one for the
// intruder. Callbacks fill joints and state on the spinner's thread while the test thread reads
// them, so both sides take the mutex.
class HomeRecoveryTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // The context is shared by the whole test program, and a second init would throw.
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }

  void SetUp() override
  {
    run = std::make_unique<RobotNodeProcess>(sim_config("pelk_full_body.conf"));
    // Mode 3 has to be among the supported modes, because make_ready() switches to it.
    run->start(
      "pelk_robot_node.yaml", {"mode3_targets:=[1,1,1,1]", "arm_supported_control_modes:=[1,2,3]"});
    node = std::make_shared<rclcpp::Node>("home_owner");
    other = std::make_shared<rclcpp::Node>("home_intruder");
    joints_sub = node->create_subscription<sensor_msgs::msg::JointState>(
      "joint_states", rclcpp::QoS(10).reliable(),
      [this](sensor_msgs::msg::JointState::SharedPtr m) {
        std::lock_guard<std::mutex> lock(mutex);
        joints = *m;
      });
    state_sub = node->create_subscription<std_msgs::msg::Int16MultiArray>(
      "info/robot_state", rclcpp::QoS(10).reliable(),
      [this](std_msgs::msg::Int16MultiArray::SharedPtr m) {
        std::lock_guard<std::mutex> lock(mutex);
        state = m->data;
      });
    // Spins both nodes in the background from here on; the blocking service calls below rely on it
    // to receive their replies.
    spinner = std::make_unique<qp_controller_peers::PeerSpinner>(
      std::vector<std::shared_ptr<rclcpp::Node>>{node, other});
    owner = std::make_unique<HomeClient>(*node);
    intruder = std::make_unique<HomeClient>(*other);
    // start_request() reads joints without checking it, so no test may begin before the first
    // message. The 20 s leave room for the process to start.
    ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return joints.has_value();
      },
      20s))
      << run->child().output();
  }

  // Calls set_ready, switches to mode 3 and then waits until the published state shows ready,
  // since the topic may lag behind the service replies.
  void make_ready()
  {
    Caller<std_srvs::srv::Trigger> ready(*node, "control/set_ready");
    auto reply = ready(std::make_shared<std_srvs::srv::Trigger::Request>());
    ASSERT_TRUE(reply && reply->success);
    Caller<tobrin_msgs::srv::Int> mode(*node, "control/set_mode");
    auto request = std::make_shared<tobrin_msgs::srv::Int::Request>();
    request->data = 3;
    auto moded = mode(request);
    ASSERT_TRUE(moded && moded->success) << (moded ? moded->message : "no reply");
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      // The size check comes first because state is empty until its first message arrives.
      return state.size() == 6 && state[0] == 1;
    }));
  }

  // Every joint to its measured position plus `offset` rad.
  nlohmann::json start_request(double offset, double duration = 0.3)
  {
    // Held to the end, so that names and positions come from the same message.
    std::lock_guard<std::mutex> lock(mutex);
    nlohmann::json names = nlohmann::json::array(), positions = nlohmann::json::array(),
                   limits = nlohmann::json::array();
    for (std::size_t i = 0; i < joints->name.size(); ++i) {
      names.push_back(joints->name[i]);
      positions.push_back(joints->position[i] + offset);
      // Generous for the default move: 0.02 rad in 0.3 s averages about 0.07 rad/s.
      limits.push_back(1.0);
    }
    return {
      {"operation", "start"},
      {"joint_names", names},
      {"positions", positions},
      {"velocity_limits", limits},
      {"duration", duration}};
  }

  bool robot_still_ready()
  {
    std::lock_guard<std::mutex> lock(mutex);
    // False as well while no state has arrived, so callers poll it.
    return state.size() == 6 && state[0] != -1;
  }

  // the spinner is declared last: it stops before what its callbacks use goes
  std::mutex mutex;
  std::optional<sensor_msgs::msg::JointState> joints;
  std::vector<int16_t> state;
  std::unique_ptr<RobotNodeProcess> run;
  rclcpp::Node::SharedPtr node, other;
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr joints_sub;
  rclcpp::Subscription<std_msgs::msg::Int16MultiArray>::SharedPtr state_sub;
  std::unique_ptr<HomeClient> owner, intruder;
  std::unique_ptr<qp_controller_peers::PeerSpinner> spinner;
};

}  // namespace

// Before readiness nothing starts; a recovery runs to completion while its
// owner polls, a second client can neither poll nor take it over, and the
// failed replies disclose no id.
TEST_F(HomeRecoveryTest, StartToCompletionOwnedByItsClient)
{
  // With no recovery yet, even id 0, the one reported back, does not count as a match.
  Reply none = owner->status(0);
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.message, texts::kHomeIdMismatch);
  EXPECT_EQ(
    none.result,
    (nlohmann::json{{"id", 0}, {"message", texts::kHomeNone}, {"state", "cancelled"}}));

  // The request itself is well formed, so missing readiness is the only ground for refusing it.
  Reply early = owner->send(start_request(0.02));
  EXPECT_FALSE(early.success);
  EXPECT_EQ(early.message, texts::kHomeNotReady) << "readiness comes from control/set_ready only";

  make_ready();
  // request errors leave the recovery untouched
  auto duplicate = start_request(0.02);
  // Overwriting a name keeps the three arrays equally long, so the duplicate is the only error.
  duplicate["joint_names"][1] = duplicate["joint_names"][0];
  EXPECT_EQ(owner->send(duplicate).message, texts::kHomeDuplicateJoint);
  auto unknown = start_request(0.02);
  unknown["joint_names"][0] = "no_such_joint";
  EXPECT_EQ(owner->send(unknown).message, texts::kHomeUnknownJoint);
  auto far = start_request(0.02);
  // 40 rad is more than six turns, far outside the joint's range.
  far["positions"][0] = 40.0;
  EXPECT_EQ(owner->send(far).message, texts::kHomeOutsideLimits);
  EXPECT_EQ(owner->send({{"operation", "jump"}}).message, texts::kHomeUnknownOperation);

  // Start from an empty log, so that the count further down covers this motion only.
  run->clear_call_log();
  Reply started = owner->send(start_request(0.02));
  ASSERT_TRUE(started.success) << started.message;
  EXPECT_EQ(started.message, texts::kHomeAccepted);
  EXPECT_EQ(started.result["state"], "running");
  const uint64_t id = started.result["id"].get<uint64_t>();
  // 0 is what refused replies carry, so a real id must differ from it.
  EXPECT_GT(id, 0u);

  // A move to the measured pose would be harmless in itself; it is refused because a recovery is
  // running.
  Reply second = intruder->send(start_request(0.0));
  EXPECT_FALSE(second.success);
  EXPECT_EQ(second.message, texts::kHomeActive);
  EXPECT_EQ(second.result["id"], 0) << "a refused client learns no id";
  Reply stolen = intruder->status(id);
  EXPECT_FALSE(stolen.success);
  EXPECT_EQ(stolen.message, texts::kHomeOtherOwner);
  EXPECT_EQ(stolen.result["id"], 0);
  // The refused cancel must also have no effect, which the completion below confirms.
  EXPECT_FALSE(intruder->cancel(id).success);

  Reply last;
  ASSERT_TRUE(eventually(
    [&] {
      // Each poll also renews the owner's lease; the 50 ms pause keeps the polls frequent enough
      // for the motion to finish.
      last = owner->status(id);
      std::this_thread::sleep_for(50ms);
      return last.result["state"] == "completed";
    },
    10s))
    << last.message;
  EXPECT_TRUE(last.success);
  EXPECT_EQ(last.message, texts::kHomeCompleted);
  EXPECT_EQ(last.result["id"], id);
  // A single jump to the target would leave one such call, whereas an interpolated motion leaves
  // many.
  EXPECT_GT(robot_node_harness::count_of(run->call_log(), "QZ_L1_Runtime_SetJointPosCmd(1,0,"), 10u)
    << "the motion goes out tick by tick";
  EXPECT_TRUE(eventually([&] { return robot_still_ready(); })) << "the ready flag stays as it was";

  // cancelling a finished recovery succeeds and changes nothing
  Reply after = owner->cancel(id);
  EXPECT_TRUE(after.success);
  EXPECT_EQ(after.result["state"], "completed");
}

// The owner cancels; a later recovery whose owner stops polling is
// cancelled when its lease runs out, and no more motion follows.
TEST_F(HomeRecoveryTest, CancelAndOwnerLeaseExpiry)
{
  make_ready();
  // 5 s is long enough for the recovery to be still running when the mode change and the cancel
  // arrive.
  Reply started = owner->send(start_request(0.02, 5.0));
  ASSERT_TRUE(started.success) << started.message;
  const uint64_t id = started.result["id"].get<uint64_t>();
  Caller<tobrin_msgs::srv::Int> mode(*node, "control/set_mode");
  auto request = std::make_shared<tobrin_msgs::srv::Int::Request>();
  // A mode change is refused while a recovery runs, even for the client node that owns it.
  request->data = 1;
  auto refused = mode(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, texts::kHomeModeRefused);
  Reply cancelled = owner->cancel(id);
  EXPECT_TRUE(cancelled.success);
  EXPECT_EQ(cancelled.message, texts::kHomeCancelledByOwner);
  EXPECT_EQ(cancelled.result["state"], "cancelled");

  make_ready();
  Reply again = owner->send(start_request(0.02, 5.0));
  ASSERT_TRUE(again.success) << again.message;
  const uint64_t second_id = again.result["id"].get<uint64_t>();
  // Ids grow and are not reused, so a stale id cannot address a later recovery.
  EXPECT_GT(second_id, id);
  // Far less than the 5 s motion, so a stop by now cannot be its normal end.
  std::this_thread::sleep_for(900ms);  // no polling: the lease runs out
  // Cleared only after the wait, because motion before the expiry is expected. The next 200 ms
  // reach about 1.1 s into the 5 s motion, where a live recovery would still be sending.
  run->clear_call_log();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run->call_log().find("QZ_L1_Runtime_SetJointPosCmd"), std::string::npos)
    << run->call_log();
  // The owner can still ask about the expired recovery: the query succeeds and gives the reason,
  // and asking late does not revive it.
  Reply expired = owner->status(second_id);
  EXPECT_TRUE(expired.success);
  EXPECT_EQ(expired.message, texts::kHomeLeaseExpired);
  EXPECT_EQ(expired.result["state"], "cancelled");
}
