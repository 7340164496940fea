// The revocation services and the status report of the QP controller
// program, as its own process: answers to malformed and superseded
// requests, and the report before any grant.
#include "process_fixture.hpp"

#include <nlohmann/json.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

namespace
{

using namespace qp_process_test;
using namespace std::chrono_literals;
using JsonCommand = tobrin_msgs::srv::JsonCommand;

// No thread spins here: callbacks run only while the test itself spins the executor, in revoke()
// or in the status loop. `last_status` therefore needs no lock, but it also stays unchanged
// between those calls.
class RevocationProcess : public QpControllerProcess
{
protected:
  void SetUp() override
  {
    start_peers();
    robot->set_state({1, 1});
    start_node(kZunParams);
    select_this_node();  // joint "jm-1" revision 3, IK "ik-1" revision 1 source 1
    client_node = std::make_shared<rclcpp::Node>("revocation_client");
    // Transient-local delivery hands over the latest report even if it was published before this
    // subscription existed; a depth of 1 keeps just the newest.
    status_sub = client_node->create_subscription<std_msgs::msg::String>(
      "info/vla_qp_status", rclcpp::QoS(1).reliable().transient_local(),
      [this](const std_msgs::msg::String::SharedPtr msg) { last_status = msg->data; });
    executor.add_node(client_node);
  }

  void TearDown() override
  {
    executor.remove_node(client_node);
    QpControllerProcess::TearDown();
  }

  JsonCommand::Response revoke(const std::string & service, const std::string & json)
  {
    auto client = client_node->create_client<JsonCommand>(service);
    // A fatal assertion cannot be used in a function that returns a value, so failures here are
    // recorded and the function goes on.
    EXPECT_TRUE(client->wait_for_service(15s));
    auto request = std::make_shared<JsonCommand::Request>();
    request->command_json = json;
    auto future = client->async_send_request(request);
    // Spinning is what lets the reply arrive; status messages are taken in the same time.
    if (executor.spin_until_future_complete(future, 10s) != rclcpp::FutureReturnCode::SUCCESS) {
      ADD_FAILURE() << "no reply from " << service;
      // An empty response has no message, so the caller's comparison fails too and names the
      // request.
      return {};
    }
    return *future.get();
  }

  std::shared_ptr<rclcpp::Node> client_node;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub;
  rclcpp::executors::SingleThreadedExecutor executor;
  std::string last_status;
};

TEST_F(RevocationProcess, MalformedAndSupersededRequestsAreAnsweredAndChangeNothing)
{
  struct Case
  {
    const char * service;
    std::string json;
    const char * message;
  };
  // Matches what select_this_node() published, so rows built on it pass the joint check and are
  // decided by their IK keys. The braces are left out so that each row can add its own keys.
  const std::string current_joint = R"("joint_epoch":"jm-1","joint_revision":3)";
  // The rows also fix the order of the checks. With the current joint selection, a missing
  // ik_revision is REQUEST_INVALID although the selected source alone would give
  // ACTION_SUPERSEDED, so the keys are read before the source is judged.
  const std::vector<Case> cases = {
    {"control/vla/qp_revoke", "{}", "REQUEST_INVALID"},
    {"control/replay/qp_revoke", "not json", "REQUEST_INVALID"},
    {"control/vla/qp_revoke", R"({"joint_epoch":"jm-1","joint_revision":-3})", "REQUEST_INVALID"},
    // Another joint selection: superseded, the IK keys are not even read.
    {"control/vla/qp_revoke", R"({"joint_epoch":"jm-0","joint_revision":3})", "ACTION_SUPERSEDED"},
    // The IK multiplexer selected source 1, neither policy nor replay.
    {"control/vla/qp_revoke", "{" + current_joint + R"(,"ik_epoch":"ik-1","ik_revision":1})",
     "ACTION_SUPERSEDED"},
    {"control/replay/qp_revoke", "{" + current_joint + R"(,"ik_epoch":"ik-1","ik_revision":1})",
     "ACTION_SUPERSEDED"},
    {"control/vla/qp_revoke", "{" + current_joint + R"(,"ik_epoch":"ik-1"})", "REQUEST_INVALID"},
  };
  // All rows go to one running node, so the later ones also rely on the earlier refusals having
  // left the joint selection in place.
  for (const auto & c : cases) {
    const auto reply = revoke(c.service, c.json);
    EXPECT_FALSE(reply.success) << c.json;
    EXPECT_EQ(reply.message, c.message) << c.json;
    EXPECT_TRUE(reply.result_json.empty());
  }
}

TEST_F(RevocationProcess, StatusReportBeforeAnyGrant)
{
  const auto end = std::chrono::steady_clock::now() + 10s;
  nlohmann::json status;
  while (std::chrono::steady_clock::now() < end) {
    executor.spin_some();
    if (!last_status.empty()) {
      status = nlohmann::json::parse(last_status);
      // The first reports may predate the selection, so the loop goes on until one shows it.
      // Indexing a missing key in a non-const json object yields null, which compares unequal and
      // leads to another try.
      if (status["joint"]["epoch"] == "jm-1") { break; }
    }
    std::this_thread::sleep_for(20ms);
  }
  // Without a single report, `status` is still null and the test ends here instead of reading
  // fields from it.
  ASSERT_TRUE(status.is_object()) << last_status;
  EXPECT_EQ(last_status.find(' '), std::string::npos) << "compact";
  // Checked on the raw text, because the parsed object sorts its keys itself and would hide the
  // order they were sent in.
  EXPECT_LT(last_status.find("\"action\""), last_status.find("\"control_period_ns\""))
    << "sorted keys";
  EXPECT_EQ(status["version"], 1);
  // 4,000,000 ns is 4 ms, or 250 control cycles a second.
  EXPECT_EQ(status["control_period_ns"], 4'000'000);
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["joint"]["revision"], 3);
  EXPECT_EQ(status["ik"]["epoch"], "ik-1");
  const auto & action = status["action"];
  // Pins the number of fields as well: a field added to or dropped from the action report fails
  // here, even though only five are compared by value below.
  EXPECT_EQ(action.size(), 9u);
  EXPECT_EQ(action["generation"], 0);
  EXPECT_EQ(action["mask"], 0);
  EXPECT_EQ(action["observed_input"], 0);
  EXPECT_EQ(action["cached_input"], 0);
  EXPECT_EQ(action["input_status"], "NONE");
}

}  // namespace
