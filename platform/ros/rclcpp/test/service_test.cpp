// Services across processes: immediate and deferred replies, concurrent
// clients, request ids, replies arriving while another callback blocks, and
// replies to clients whose reply reader the server learns of late.
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/set_bool.hpp>

#include <atomic>
#include <set>

#include "rclcpp/detail/raw_endpoint.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using rclcpp_test::ChildProcess;
using SetBool = std_srvs::srv::SetBool;

// Drives SetBool clients and servers over real discovery, some against a child peer process and
// some with both ends in this process. The tests wait for a match before sending, then collect
// replies by spinning on the test thread or by running an executor on a second thread that is
// cancelled and joined before the captured locals go away. The last two tests bypass the client
// class and write raw request samples, which lets them choose when the reply reader appears and
// when the requester leaves. The base fixture supplies the initialised global context the nodes
// rely on.
class Services : public rclcpp_test::RosTest
{};

TEST_F(Services, ImmediateAndDeferredRepliesFromAnotherProcess)
{
  for (const std::string mode : {"immediate", "deferred"}) {
    SCOPED_TRACE(mode);
    const std::string name = "svc_" + mode;
    ChildProcess server({rclcpp_test::peer_path(), "server", name, mode});
    // The peer prints "ready" once its service exists, so waiting for it separates a slow process
    // start from a failure to discover the service.
    ASSERT_TRUE(server.wait_for_output("ready", 10s));
    auto node = std::make_shared<rclcpp::Node>("svc_client_" + mode);
    auto client = node->create_client<SetBool>(name);
    EXPECT_STREQ(client->get_service_name(), ("/" + name).c_str());
    ASSERT_TRUE(client->wait_for_service(15s));
    EXPECT_TRUE(client->service_is_ready());
    std::vector<rclcpp::Client<SetBool>::FutureAndRequestId> futures;
    // All three requests go out before anything spins, so three replies are outstanding at once
    // and have to be matched to their futures by request id. The data runs true, false, true.
    for (int i = 0; i < 3; i++) {
      auto request = std::make_shared<SetBool::Request>();
      request->data = (i % 2) == 0;
      futures.push_back(client->async_send_request(request));
    }
    for (size_t i = 0; i < futures.size(); i++) {
      // Ids count from 1 for a new client: the request at i = 0 has id 1. The deferred peer puts
      // the sequence number it received into its message, so "deferred:1" below proves that both
      // sides agree on the number.
      EXPECT_EQ(futures[i].request_id, static_cast<int64_t>(i + 1));
      // In deferred mode the peer answers from a separate thread per request, so replies may
      // arrive in another order. Waiting on one future may therefore complete a later one as well.
      ASSERT_EQ(
        rclcpp::spin_until_future_complete(node, futures[i], 10s),
        rclcpp::FutureReturnCode::SUCCESS);
      auto response = futures[i].get();
      EXPECT_EQ(response->success, (i % 2) == 0);
      if (mode == "deferred") {
        EXPECT_EQ(response->message, "deferred:" + std::to_string(i + 1));
      } else {
        EXPECT_EQ(response->message, (i % 2) == 0 ? "echo:true" : "echo:false");
      }
    }
  }
}

TEST_F(Services, ConcurrentClientsEachGetTheirOwnReplies)
{
  ChildProcess server({rclcpp_test::peer_path(), "server", "svc_concurrent", "immediate"});
  ASSERT_TRUE(server.wait_for_output("ready", 10s));
  auto node = std::make_shared<rclcpp::Node>("svc_many_clients");
  std::vector<rclcpp::Client<SetBool>::SharedPtr> clients;
  for (int i = 0; i < 4; i++) { clients.push_back(node->create_client<SetBool>("svc_concurrent")); }
  // All clients are matched before the first request, so that none is lost to a server that does
  // not know the client yet.
  for (auto & c : clients) { ASSERT_TRUE(c->wait_for_service(15s)); }
  std::atomic<int> replies{0};
  std::atomic<int> wrong{0};
  for (size_t c = 0; c < clients.size(); c++) {
    for (int i = 0; i < 5; i++) {
      auto request = std::make_shared<SetBool::Request>();
      // Clients 0 and 2 send true, 1 and 3 send false. The peer echoes the value, so a reply that
      // strays between neighbouring clients shows up as a wrong one.
      request->data = (c % 2) == 0;
      // The expected value is copied into the callback because the request pointer belongs to the
      // loop body, while the counters are captured by reference and outlive the executor.
      clients[c]->async_send_request(
        request, [&, expect = request->data](rclcpp::Client<SetBool>::SharedFuture f) {
          if (f.get()->success != expect) { wrong++; }
          replies++;
        });
    }
  }
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  // The condition does the spinning itself: the reply callbacks run inside spin_some on this
  // thread. 4 clients with 5 requests make 20 replies.
  EXPECT_TRUE(rclcpp_test::eventually(
    [&] {
      exec.spin_some(10ms);
      return replies == 20;
    },
    20s));
  // Surplus replies would come after the count is reached, so they get another 100 ms to arrive
  // before the total is checked again.
  std::this_thread::sleep_for(100ms);
  exec.spin_some(10ms);
  EXPECT_EQ(replies, 20);  // no client saw another client's reply
  EXPECT_EQ(wrong, 0);
}

TEST_F(Services, RequestIdsAreUniquePerClientAndIncreasing)
{
  auto node = std::make_shared<rclcpp::Node>("svc_ids");
  // Guards the list while the service callback appends on an executor thread. The test reads it
  // after the join, where no lock is needed.
  std::mutex mutex;
  std::vector<std::pair<std::vector<int8_t>, int64_t>> seen;
  auto service = node->create_service<SetBool>(
    "svc_ids", [&](
                 std::shared_ptr<rmw_request_id_t> header, std::shared_ptr<SetBool::Request>,
                 std::shared_ptr<SetBool::Response> response) {
      std::lock_guard<std::mutex> lock(mutex);
      // The header's 16-byte writer id tells the clients apart; the sequence number is what that
      // client assigned to the request.
      seen.emplace_back(
        std::vector<int8_t>(header->writer_guid, header->writer_guid + 16),
        header->sequence_number);
      response->success = true;
    });
  auto a = node->create_client<SetBool>("svc_ids");
  auto b = node->create_client<SetBool>("svc_ids");
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 2);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  ASSERT_TRUE(a->wait_for_service(10s));
  ASSERT_TRUE(b->wait_for_service(10s));
  // Both replies are awaited before the next round, so a client's second request cannot overtake
  // its first and the recorded order is fixed.
  for (int i = 0; i < 2; i++) {
    auto fa = a->async_send_request(std::make_shared<SetBool::Request>());
    auto fb = b->async_send_request(std::make_shared<SetBool::Request>());
    EXPECT_EQ(fa.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fb.wait_for(10s), std::future_status::ready);
  }
  // The spin loop has to be told to stop before the join, or the join would wait forever.
  exec.cancel();
  spinner.join();
  ASSERT_EQ(seen.size(), 4u);
  std::map<std::vector<int8_t>, std::vector<int64_t>> by_client;
  for (auto & s : seen) { by_client[s.first].push_back(s.second); }
  ASSERT_EQ(by_client.size(), 2u);
  // Two rounds give {1, 2} for both clients. A counter shared between them would give interleaved
  // numbers such as {1, 3} and {2, 4}.
  for (auto & kv : by_client) { EXPECT_EQ(kv.second, (std::vector<int64_t>{1, 2})); }
}

TEST_F(Services, ReplyReachesClientWhileAnotherCallbackWaitsForIt)
{
  ChildProcess server({rclcpp_test::peer_path(), "server", "svc_nested", "deferred"});
  ASSERT_TRUE(server.wait_for_output("ready", 10s));
  auto node = std::make_shared<rclcpp::Node>("svc_nested_caller");
  // The timer below lands in the node's default group, which is mutually exclusive. The client
  // needs a group of its own, otherwise its reply could not be handled until the timer callback
  // returned, and that callback is waiting for the reply.
  auto client_group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  auto client =
    node->create_client<SetBool>("svc_nested", rmw_qos_profile_services_default, client_group);
  ASSERT_TRUE(client->wait_for_service(15s));
  // 0 means the callback has not finished, 1 that a successful reply came, 2 that the wait timed
  // out or the reply said false.
  std::atomic<int> outcome{0};
  // The timer blocks in its callback until the reply, which the other thread handles.
  rclcpp::TimerBase::SharedPtr timer;
  timer = node->create_wall_timer(10ms, [&] {
    // Cancelling first makes this a one-shot timer, so a single request is sent.
    timer->cancel();
    auto request = std::make_shared<SetBool::Request>();
    request->data = true;
    auto future = client->async_send_request(request);
    // The && binds tighter than the ?:, and get() is reached just when the future is ready, so the
    // callback blocks for 10 s at most.
    outcome = future.wait_for(10s) == std::future_status::ready && future.get()->success ? 1 : 2;
  });
  // Two threads are the minimum: one is held by the timer callback while the other handles the
  // reply.
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 2);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  // The 20 s limit is longer than the 10 s wait inside the callback, so a missing reply is
  // reported as outcome 2 and not as an unfinished callback.
  EXPECT_TRUE(rclcpp_test::eventually([&] { return outcome != 0; }, 20s));
  exec.cancel();
  spinner.join();
  EXPECT_EQ(outcome, 1);
}

TEST_F(Services, RemovedPendingRequestIsNeverCompleted)
{
  ChildProcess server({rclcpp_test::peer_path(), "server", "svc_removed", "deferred"});
  ASSERT_TRUE(server.wait_for_output("ready", 10s));
  auto node = std::make_shared<rclcpp::Node>("svc_remover");
  auto client = node->create_client<SetBool>("svc_removed");
  ASSERT_TRUE(client->wait_for_service(15s));
  std::atomic<int> callbacks{0};
  // The peer holds its answer back for 200 ms and nothing spins this node yet, so the request is
  // still pending when it is removed.
  auto dropped = client->async_send_request(
    std::make_shared<SetBool::Request>(),
    [&](rclcpp::Client<SetBool>::SharedFuture) { callbacks++; });
  EXPECT_TRUE(client->remove_pending_request(dropped.request_id));
  // The first removal took the entry out, so a second one with the same id finds nothing and
  // returns false.
  EXPECT_FALSE(client->remove_pending_request(dropped.request_id));
  // A later request on the same client shows that the removal left the client working, and
  // spinning for it also gives the dropped request's reply a chance to be taken.
  auto kept = client->async_send_request(std::make_shared<SetBool::Request>());
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, kept, 10s), rclcpp::FutureReturnCode::SUCCESS);
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  // The two answers come from different peer threads, so the dropped one may arrive last; this
  // spin picks it up if it is still queued.
  exec.spin_some(300ms);
  EXPECT_EQ(callbacks, 0);
}

TEST_F(Services, WaitForServiceTimesOutWithoutServer)
{
  auto node = std::make_shared<rclcpp::Node>("svc_nobody");
  auto client = node->create_client<SetBool>("svc_nobody_home");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->wait_for_service(300ms));
  // The wait has to last its full time when no server appears, so an early false would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(client->service_is_ready());
}

namespace
{
// Callbacks bound with std::bind, as node classes usually write them.
struct BoundHandlers
{
  rclcpp::Service<SetBool>::SharedPtr service;
  // Requests still to be answered. The header is kept because send_response needs it to address
  // the reply after the callback has returned.
  std::vector<std::pair<std::shared_ptr<rmw_request_id_t>, bool>> deferred;
  std::atomic<int> messages{0};

  // Taking the header and no response selects the deferred form: returning from here sends
  // nothing, and the reply is up to the holder of the header.
  void on_request(
    std::shared_ptr<rmw_request_id_t> header, std::shared_ptr<SetBool::Request> request)
  {
    deferred.emplace_back(header, request->data);
  }
  void on_message(std_msgs::msg::String::ConstSharedPtr) { messages++; }
};
}  // namespace

TEST_F(Services, BoundMemberFunctionsKeepTheirMeaning)
{
  using std::placeholders::_1;
  using std::placeholders::_2;
  auto node = std::make_shared<rclcpp::Node>("svc_bound");
  BoundHandlers h;
  // A std::bind object has a templated call operator, so its parameter types cannot be read off as
  // with a lambda. The header form must still be recognised, as the other two-argument form,
  // request and response, would be answered on return.
  h.service =
    node->create_service<SetBool>("svc_bound", std::bind(&BoundHandlers::on_request, &h, _1, _2));
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "svc_bound_topic", 10, std::bind(&BoundHandlers::on_message, &h, _1));
  auto pub = node->create_publisher<std_msgs::msg::String>("svc_bound_topic", 10);
  auto client = node->create_client<SetBool>("svc_bound");
  ASSERT_TRUE(client->wait_for_service(10s));
  auto request = std::make_shared<SetBool::Request>();
  request->data = true;
  auto future = client->async_send_request(request);
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  ASSERT_TRUE(rclcpp_test::eventually([&] {
    exec.spin_some(10ms);
    return h.deferred.size() == 1;
  }));
  // Deferred: nothing answered yet.
  exec.spin_some(100ms);
  // A zero wait just polls the future; a reply sent on the callback's return would have made it
  // ready during the spin above.
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  SetBool::Response response;
  response.success = true;
  response.message = "later";
  h.service->send_response(*h.deferred[0].first, response);
  // The node already belongs to this executor and can belong to one at a time, so the wait goes
  // through exec and not through the free function that takes a node.
  ASSERT_EQ(exec.spin_until_future_complete(future, 10s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(future.get()->message, "later");
  pub->publish(std_msgs::msg::String());
  EXPECT_TRUE(rclcpp_test::eventually([&] {
    exec.spin_some(10ms);
    return h.messages == 1;
  }));
}

namespace
{
using SetBoolSupport = rosidl_runtime_cpp::ServiceTypeSupport<SetBool>;

rclcpp::QoS reply_reader_qos()
{
  // Keeps the service settings but with unlimited history, so a reply is not pushed out by a later
  // one before take() reads it.
  rclcpp::QoS qos = rclcpp::ServicesQoS();
  qos.keep_all();
  return qos;
}
}  // namespace

// A client peer on its own participant that sends its request before its
// reply reader exists, so the server cannot know that reader yet: the reply
// must wait for it, and the server's executor must keep running meanwhile.
TEST_F(Services, ReplyWaitsForAReplyReaderThatMatchesLate)
{
  struct Case
  {
    const char * name;
    bool matched_client_beside;  // another client of the same participant is matched
  };
  // In the second case the server already has a matched reply reader on that participant, so the
  // presence of some reader there must not be mistaken for the raw client's own.
  for (const Case c : {Case{"alone", false}, Case{"beside_a_matched_client", true}}) {
    SCOPED_TRACE(c.name);
    // Separate names keep the endpoints of one case from matching those of the other.
    const std::string service_name = std::string("svc_late_") + c.name;
    auto server = std::make_shared<rclcpp::Node>(service_name + "_server");
    std::atomic<int> requests{0};
    auto service = server->create_service<SetBool>(
      service_name,
      [&](std::shared_ptr<SetBool::Request> request, std::shared_ptr<SetBool::Response> response) {
        response->success = request->data;
        response->message = "late";
        requests++;
      });
    // Same callback group as the service: a blocked service callback stops it.
    std::atomic<int> ticks{0};
    auto timer = server->create_wall_timer(5ms, [&] { ticks++; });
    rclcpp::executors::SingleThreadedExecutor exec;
    exec.add_node(server);
    std::thread spinner([&] { exec.spin(); });

    auto peer_context = std::make_shared<rclcpp::Context>();
    peer_context->init(0, nullptr);
    rclcpp::NodeOptions peer_options;
    peer_options.context(peer_context);
    auto peer = std::make_shared<rclcpp::Node>(service_name + "_peer", peer_options);
    rclcpp::Client<SetBool>::SharedPtr matched_client;
    if (c.matched_client_beside) {
      matched_client = peer->create_client<SetBool>(service_name);
      ASSERT_TRUE(matched_client->wait_for_service(15s));
    }
    // A bare writer on the request topic sends a request without creating the reply reader that a
    // normal client brings along.
    rclcpp::detail::RawWriter request_writer(
      peer_context, "rq/" + service_name + "Request", SetBoolSupport::request_dds_name,
      rclcpp::ServicesQoS());
    ASSERT_TRUE(rclcpp_test::eventually([&] { return request_writer.matched_count() > 0; }));

    const uint64_t client_id = 0x5eed'0000'0000'0001ull;
    std::vector<uint8_t> request_cdr;
    rosidl_runtime_cpp::CdrWriter w(request_cdr);
    // A request starts with the 64-bit client id and the 64-bit sequence number, followed by the
    // message, here one bool. The write order is the wire format.
    w.write(client_id);
    w.write(int64_t{7});
    w.write(true);
    request_writer.write(std::move(request_cdr));
    ASSERT_TRUE(rclcpp_test::eventually([&] { return requests == 1; }));
    // Long past any short wait for the match; the executor runs on meanwhile.
    std::this_thread::sleep_for(300ms);
    const int ticks_then = ticks;
    // The timer fires every 5 ms, so ten more ticks take about 50 ms on a running executor. If
    // sending the reply blocked its single thread, the count would stand still.
    EXPECT_TRUE(rclcpp_test::eventually([&] { return ticks >= ticks_then + 10; }, 5s));

    std::atomic<int> arrivals{0};
    // Created after the request was handled, so the reply can come just from what the server held
    // back for this reader.
    rclcpp::detail::RawReader reply_reader(
      peer_context, "rr/" + service_name + "Reply", SetBoolSupport::response_dds_name,
      reply_reader_qos(), [&] { arrivals++; });
    std::vector<uint8_t> reply;
    rclcpp::detail::RawSampleInfo info;
    ASSERT_TRUE(rclcpp_test::eventually([&] { return reply_reader.take(reply, info); }, 15s));
    // The reply repeats the request's two header fields before the message, so id and sequence
    // must be read first to leave the reader at the start of the response.
    rosidl_runtime_cpp::CdrReader r(reply.data(), reply.size());
    uint64_t id = 0;
    int64_t sequence = 0;
    r.read(id);
    r.read(sequence);
    SetBool::Response response;
    rosidl_runtime_cpp::MessageTypeSupport<SetBool::Response>::deserialize(r, response);
    EXPECT_EQ(id, client_id);
    EXPECT_EQ(sequence, 7);
    EXPECT_TRUE(response.success);
    EXPECT_EQ(response.message, "late");

    if (matched_client) {
      // Replies to the matched client go straight out.
      auto request = std::make_shared<SetBool::Request>();
      request->data = true;
      auto future = matched_client->async_send_request(request);
      EXPECT_EQ(
        rclcpp::spin_until_future_complete(peer, future, 10s), rclcpp::FutureReturnCode::SUCCESS);
    }
    // The service and timer callbacks use counters local to this loop body, so the executor thread
    // has to end before they go out of scope.
    exec.cancel();
    spinner.join();
    peer_context->shutdown("test done");
  }
}

// A client that leaves before the server ever saw its reply reader: its
// pending reply is dropped, not sent to whatever reader that participant
// creates next.
TEST_F(Services, PendingReplyOfAClientThatLeftIsDropped)
{
  const std::string service_name = "svc_left";
  auto server = std::make_shared<rclcpp::Node>("svc_left_server");
  std::atomic<int> requests{0};
  auto service = server->create_service<SetBool>(
    service_name, [&](std::shared_ptr<SetBool::Request>, std::shared_ptr<SetBool::Response>) {
      requests++;
    });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(server);
  std::thread spinner([&] { exec.spin(); });

  auto peer_context = std::make_shared<rclcpp::Context>();
  peer_context->init(0, nullptr);
  // Held by pointer so that the writer can be destroyed midway while its participant lives on.
  auto request_writer = std::make_unique<rclcpp::detail::RawWriter>(
    peer_context, "rq/" + service_name + "Request", SetBoolSupport::request_dds_name,
    rclcpp::ServicesQoS());
  ASSERT_TRUE(rclcpp_test::eventually([&] { return request_writer->matched_count() > 0; }));
  std::vector<uint8_t> request_cdr;
  rosidl_runtime_cpp::CdrWriter w(request_cdr);
  w.write(uint64_t{42});
  w.write(int64_t{1});
  w.write(true);
  request_writer->write(std::move(request_cdr));
  // Once the callback has run, the reply exists and has no reader to go to, which is the state
  // this test needs.
  ASSERT_TRUE(rclcpp_test::eventually([&] { return requests == 1; }));
  request_writer.reset();
  // Gives the writer's departure time to reach the server. A reader created sooner could match
  // while the reply was still legitimately pending.
  std::this_thread::sleep_for(300ms);

  // Same participant and same reply topic as the departed client would have used, so this reader
  // is a plausible but wrong target.
  rclcpp::detail::RawReader reply_reader(
    peer_context, "rr/" + service_name + "Reply", SetBoolSupport::response_dds_name,
    reply_reader_qos(), [] {});
  // A reply that should not come can just be waited for: the time covers matching and delivery,
  // after which take() must find nothing.
  std::this_thread::sleep_for(500ms);
  std::vector<uint8_t> reply;
  rclcpp::detail::RawSampleInfo info;
  EXPECT_FALSE(reply_reader.take(reply, info));
  exec.cancel();
  spinner.join();
  peer_context->shutdown("test done");
}
