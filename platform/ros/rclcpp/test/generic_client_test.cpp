// A client for a service type named at run time, against a typed server in
// another process: its requests and replies are the typed ones, byte for byte.
#include <std_srvs/srv/set_bool.hpp>

#include "rclcpp/generic_client.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using rclcpp_test::ChildProcess;

// Sends SetBool requests through a client that knows the type only as a string, so the test
// supplies one callback that writes each request body as CDR and one that reads the reply. The id
// returned by sending names the pending request and can be used to forget it. The reply callbacks
// fulfil promises, and the test spins the node until each future is ready.
class GenericClients : public rclcpp_test::RosTest
{};

TEST_F(GenericClients, CallsATypedServerInAnotherProcess)
{
  ChildProcess server({rclcpp_test::peer_path(), "server", "generic_svc", "immediate"});
  ASSERT_TRUE(server.wait_for_output("ready", 10s));
  auto node = std::make_shared<rclcpp::Node>("generic_client");
  auto client = rclcpp::create_generic_client(node, "generic_svc", "std_srvs/srv/SetBool");
  EXPECT_STREQ("/generic_svc", client->get_service_name());
  ASSERT_TRUE(client->wait_for_service(15s));

  std::vector<std::shared_ptr<std::promise<std_srvs::srv::SetBool::Response>>> replies;
  for (int i = 0; i < 3; ++i) {
    auto reply = std::make_shared<std::promise<std_srvs::srv::SetBool::Response>>();
    replies.push_back(reply);
    std_srvs::srv::SetBool::Request request;
    // Sends true, false, true: the middle request differs, so a reply swapped with a neighbour's
    // shows up in the checks below.
    request.data = i != 1;
    const int64_t id = client->async_send_request(
      [request](rosidl_runtime_cpp::CdrWriter & w) {
        rosidl_runtime_cpp::MessageTypeSupport<std_srvs::srv::SetBool::Request>::serialize(
          w, request);
      },
      [reply](rosidl_runtime_cpp::CdrReader & r) {
        std_srvs::srv::SetBool::Response response;
        rosidl_runtime_cpp::MessageTypeSupport<std_srvs::srv::SetBool::Response>::deserialize(
          r, response);
        reply->set_value(response);
      });
    // Ids count up from 1, and all three requests go out before the node is first spun.
    EXPECT_EQ(i + 1, id);
  }
  for (size_t i = 0; i < replies.size(); ++i) {
    auto future = replies[i]->get_future();
    ASSERT_EQ(
      rclcpp::FutureReturnCode::SUCCESS, rclcpp::spin_until_future_complete(node, future, 10s));
    const auto response = future.get();
    EXPECT_EQ(i != 1, response.success);
    EXPECT_EQ(i != 1 ? "echo:true" : "echo:false", response.message);
  }

  // A forgotten request's reply is dropped, and the client keeps working.
  bool late_called = false;
  const int64_t forgotten = client->async_send_request(
    [](rosidl_runtime_cpp::CdrWriter & w) { w.write(true); },
    [&late_called](rosidl_runtime_cpp::CdrReader &) { late_called = true; });
  // The node has not been spun since the send, so the request is still pending here; the second
  // removal finds nothing left and returns false.
  EXPECT_TRUE(client->remove_pending_request(forgotten));
  EXPECT_FALSE(client->remove_pending_request(forgotten));
  std::promise<bool> next;
  client->async_send_request(
    [](rosidl_runtime_cpp::CdrWriter & w) { w.write(false); },
    [&next](rosidl_runtime_cpp::CdrReader & r) {
      // Starts as the opposite of the expected false, so a read that leaves it untouched fails the
      // check.
      bool b = true;
      r.read(b);
      next.set_value(b);
    });
  auto next_future = next.get_future();
  ASSERT_EQ(
    rclcpp::FutureReturnCode::SUCCESS, rclcpp::spin_until_future_complete(node, next_future, 10s));
  EXPECT_FALSE(next_future.get());
  EXPECT_FALSE(late_called);
}
