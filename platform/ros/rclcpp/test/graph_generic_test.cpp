// Graph queries across processes, publisher ids as the observer library
// uses them, generic publishers and subscriptions, Serialization.
#include <dds/dds.h>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/set_bool.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"

using namespace std::chrono_literals;
using rclcpp_test::ChildProcess;

// Runs peer processes next to a local node and compares what the graph, the publisher ids and the
// serialized messages say about them. Discovery is asynchronous, so the tests poll with eventually
// until the expected endpoints are there, and only then make one-shot checks or publish.
// Subscription callbacks run while an executor spins, either by spin_some inside the polling loop
// or on a separate thread. Results shared with callbacks are held in atomics or under a mutex.
class Graph : public rclcpp_test::RosTest
{};

TEST_F(Graph, PublishersOfAnotherProcessWithNodeNamesTypesAndIds)
{
  // The namespace remap turns the relative graph_topic into /far/graph_topic, the name that the
  // queries below use.
  ChildProcess talker(
    {rclcpp_test::peer_path(), "talker", "graph_topic", "reliable,transient_local", "1", "1",
     "20000", "--ros-args", "-r", "__ns:=/far", "-r", "__node:=remote_talker"});
  auto node = std::make_shared<rclcpp::Node>("graph_observer");
  std::vector<rclcpp::TopicEndpointInfo> infos;
  // Waits for the node name as well as the endpoint, since an endpoint can be listed while its
  // node is still unknown. The checks that follow read infos as the last poll left it.
  ASSERT_TRUE(rclcpp_test::eventually([&] {
    infos = node->get_publishers_info_by_topic("/far/graph_topic");
    return infos.size() == 1 && infos[0].node_name() == "remote_talker";
  }))
    << (infos.empty() ? "none" : infos[0].node_name());
  EXPECT_EQ(infos[0].node_namespace(), "/far");
  EXPECT_EQ(infos[0].topic_type(), "std_msgs/msg/String");
  EXPECT_EQ(infos[0].endpoint_type(), rclcpp::EndpointType::Publisher);
  EXPECT_EQ(infos[0].qos_profile().durability(), rclcpp::DurabilityPolicy::TransientLocal);
  const auto gid = infos[0].endpoint_gid();
  bool nonzero = false;
  for (size_t i = 0; i < 16; i++) { nonzero = nonzero || gid[i] != 0; }
  EXPECT_TRUE(nonzero);
  // The id has 24 bytes, of which the DDS GUID fills the first 16; the rest must stay zero.
  for (size_t i = 16; i < 24; i++) { EXPECT_EQ(gid[i], 0); }
  auto topics = node->get_topic_names_and_types();
  ASSERT_EQ(topics.count("/far/graph_topic"), 1u);
  EXPECT_EQ(topics["/far/graph_topic"], std::vector<std::string>{"std_msgs/msg/String"});
  EXPECT_EQ(node->count_publishers("/far/graph_topic"), 1u);
  auto names = node->get_node_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "/far/remote_talker"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "/graph_observer"), names.end());

  // A sample's publisher id is the writer's instance handle; a builtin
  // publication reader turns it into the GUID that the graph lists.
  EXPECT_STREQ(rmw_get_implementation_identifier(), "rmw_cyclonedds_cpp");
  std::atomic<bool> got{false};
  rmw_gid_t sample_gid{};
  // Transient local on both sides lets this late subscription receive a sample that the talker
  // wrote before it existed.
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "/far/graph_topic", rclcpp::QoS(1).transient_local(),
    [&](const std_msgs::msg::String &, const rclcpp::MessageInfo & info) {
      sample_gid = info.get_rmw_message_info().publisher_gid;
      got = true;
    });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  ASSERT_TRUE(rclcpp_test::eventually([&] {
    exec.spin_some(10ms);
    return got.load();
  }));
  // A participant of its own, made with the plain DDS API, has to join the same domain as the
  // default context, or it would never discover the talker.
  const dds_entity_t participant = dds_create_participant(
    static_cast<dds_domainid_t>(rclcpp::contexts::get_global_default_context()->get_domain_id()),
    nullptr, nullptr);
  ASSERT_GT(participant, 0);
  const dds_entity_t reader =
    dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  ASSERT_GT(reader, 0);
  dds_instance_handle_t handle = 0;
  // An instance handle is a 64-bit integer, so it takes up the first 8 bytes of the sample's
  // publisher id. It is copied with memcpy because the id is a plain byte array with no promise of
  // alignment.
  std::memcpy(&handle, sample_gid.data, sizeof(handle));
  unsigned char key[64];
  // The new reader may not have heard of the talker's writer yet, so the lookup is repeated until
  // the handle is known.
  bool mapped = rclcpp_test::eventually(
    [&] {
      std::memset(key, 0, sizeof(key));
      return dds_instance_get_key(reader, handle, key) == DDS_RETCODE_OK;
    },
    5s);
  EXPECT_TRUE(mapped);
  // The key of a builtin publication sample is the writer's 16-byte GUID, so it must equal the
  // start of the id from the graph.
  EXPECT_EQ(std::memcmp(key, gid.data(), 16), 0);
  // Deleting the participant also deletes the reader created under it.
  dds_delete(participant);
}

// What one node offers, by name: another process's publisher and server,
// this process's own subscription and client; other nodes' endpoints stay out.
TEST_F(Graph, EndpointsOfOneNodeByName)
{
  ChildProcess talker(
    {rclcpp_test::peer_path(), "talker", "by_node_topic", "reliable", "1", "1", "20000",
     "--ros-args", "-r", "__ns:=/far", "-r", "__node:=remote_talker"});
  ChildProcess server(
    {rclcpp_test::peer_path(), "server", "/far/by_node_service", "plain", "--ros-args", "-r",
     "__ns:=/far"});
  auto node = std::make_shared<rclcpp::Node>("by_node_observer");
  // The local subscription and client use the same names as the remote publisher and server. The
  // cases below can therefore tell a wrong role from a name that is simply absent.
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "/far/by_node_topic", 10, [](const std_msgs::msg::String &) {});
  auto client = node->create_client<std_srvs::srv::SetBool>("/far/by_node_service");
  auto graph = node->get_node_graph_interface();
  using Names = std::map<std::string, std::vector<std::string>>;
  // Gives the first type listed under a name, or "(none)" when the name is missing, so present and
  // absent entries go through one comparison.
  const auto type_of = [](const Names & names, const std::string & name) {
    const auto it = names.find(name);
    return it == names.end() ? std::string("(none)") : it->second.at(0);
  };
  const std::string topic = "/far/by_node_topic";
  const std::string service = "/far/by_node_service";
  // All four conditions must hold before the table runs, because its cases query once without a
  // retry. A node's name can be known before its endpoints are, so both are awaited.
  ASSERT_TRUE(rclcpp_test::eventually([&] {
    const auto names = node->get_node_names();
    return std::find(names.begin(), names.end(), "/far/remote_talker") != names.end() &&
           std::find(names.begin(), names.end(), "/far/peer_server") != names.end() &&
           graph->get_publisher_names_and_types_by_node("remote_talker", "/far").count(topic) &&
           graph->get_service_names_and_types_by_node("peer_server", "/far").count(service);
  }));
  using Query = Names (rclcpp::node_interfaces::NodeGraphInterface::*)(
    const std::string &, const std::string &) const;
  using G = rclcpp::node_interfaces::NodeGraphInterface;
  struct Case
  {
    const char * what;
    // A pointer to member function, which lets one loop call the publisher, subscriber, service
    // and client queries alike.
    Query query;
    const char * node;
    const char * ns;
    std::string name;
    const char * type;  // "(none)": not listed
  };
  const std::vector<Case> cases = {
    {"remote publisher", &G::get_publisher_names_and_types_by_node, "remote_talker", "/far", topic,
     "std_msgs/msg/String"},
    {"remote server", &G::get_service_names_and_types_by_node, "peer_server", "/far", service,
     "std_srvs/srv/SetBool"},
    // Its own parameter services are a node's too.
    {"parameter server", &G::get_service_names_and_types_by_node, "peer_server", "/far",
     "/far/peer_server/get_parameters", "rcl_interfaces/srv/GetParameters"},
    {"own subscription", &G::get_subscriber_names_and_types_by_node, "by_node_observer", "/",
     topic, "std_msgs/msg/String"},
    {"own client", &G::get_client_names_and_types_by_node, "by_node_observer", "/", service,
     "std_srvs/srv/SetBool"},
    {"a server is no client", &G::get_client_names_and_types_by_node, "peer_server", "/far",
     service, "(none)"},
    {"a client is no server", &G::get_service_names_and_types_by_node, "by_node_observer", "/",
     service, "(none)"},
    {"a publisher is no subscriber", &G::get_subscriber_names_and_types_by_node, "remote_talker",
     "/far", topic, "(none)"},
    {"another node's topic", &G::get_publisher_names_and_types_by_node, "peer_server", "/far",
     topic, "(none)"},
    {"another node's service", &G::get_service_names_and_types_by_node, "remote_talker", "/far",
     service, "(none)"},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(type_of(((*graph).*c.query)(c.node, c.ns), c.name), c.type) << c.what;
  }
  // A node is identified by name and namespace together: remote_talker exists under /far, so
  // asking for it under /near throws rather than returning an empty map.
  EXPECT_THROW(
    graph->get_publisher_names_and_types_by_node("remote_talker", "/near"), std::runtime_error);
}

TEST_F(Graph, GenericPublisherAndSubscriptionCarryTheSameBytes)
{
  auto node = std::make_shared<rclcpp::Node>("generic");
  std::vector<std::vector<uint8_t>> received;
  std::mutex mutex;
  auto gsub = node->create_generic_subscription(
    "generic_topic", "std_msgs/msg/String", rclcpp::QoS(10),
    [&](std::shared_ptr<rclcpp::SerializedMessage> msg) {
      const auto & raw = msg->get_rcl_serialized_message();
      std::lock_guard<std::mutex> lock(mutex);
      // Copies the bytes out, so the comparison after the loop does not depend on how long the
      // message lives.
      received.emplace_back(raw.buffer, raw.buffer + raw.buffer_length);
    });
  std::atomic<int> typed{0};
  auto tsub = node->create_subscription<std_msgs::msg::String>(
    "generic_topic", 10, [&](const std_msgs::msg::String & m) {
      if (m.data == "generic hello") { typed++; }
    });
  auto gpub =
    node->create_generic_publisher("generic_topic", "std_msgs/msg/String", rclcpp::QoS(10));
  rclcpp::Serialization<std_msgs::msg::String> serialization;
  std_msgs::msg::String m;
  m.data = "generic hello";
  rclcpp::SerializedMessage serialized;
  serialization.serialize_message(&m, &serialized);
  // Both the generic and the typed subscription must be matched before the single publish, since
  // with volatile durability a later one would miss the sample.
  ASSERT_TRUE(rclcpp_test::eventually([&] { return gpub->get_subscription_count() == 2; }));
  gpub->publish(serialized);
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  ASSERT_TRUE(rclcpp_test::eventually([&] {
    exec.spin_some(10ms);
    std::lock_guard<std::mutex> lock(mutex);
    return received.size() == 1 && typed == 1;
  }));
  // The same bytes, with zeros to a multiple of 4 as the transport sends them.
  const auto & raw = serialized.get_rcl_serialized_message();
  std::vector<uint8_t> sent(raw.buffer, raw.buffer + raw.buffer_length);
  // Here the 4-byte header, 4-byte length, 13 letters and the terminating zero make 22 bytes, and
  // (22 + 3) / 4 * 4 gives 24, so two zeros are added. A size that is already a multiple of 4
  // stays as it is.
  sent.resize((sent.size() + 3) / 4 * 4, 0);
  EXPECT_EQ(received[0], sent);
  std_msgs::msg::String back;
  serialization.deserialize_message(&serialized, &back);
  EXPECT_EQ(back.data, "generic hello");
}

// A generic subscription takes what has gathered in batches: every sample
// still reaches the callback once, in order, with its own bytes and number,
// and a lone sample after a stream is not left waiting in the reader.
TEST_F(Graph, GenericSubscriptionDeliversAStreamWholeInOrderAndALoneSampleAfterIt)
{
  // Serves as both the message count and the history depth, so a slow reader can hold the whole
  // stream without overwriting samples.
  constexpr int kStream = 4000;
  auto node = std::make_shared<rclcpp::Node>("generic_stream_sink");
  std::mutex mutex;
  std::vector<std::pair<uint64_t, std::string>> received;  // publisher's number, text
  rclcpp::Serialization<std_msgs::msg::String> serialization;
  auto sub = node->create_generic_subscription(
    "generic_stream", "std_msgs/msg/String", rclcpp::QoS(kStream).reliable(),
    [&](std::shared_ptr<rclcpp::SerializedMessage> msg, const rclcpp::MessageInfo & info) {
      std_msgs::msg::String m;
      serialization.deserialize_message(msg.get(), &m);
      std::lock_guard<std::mutex> lock(mutex);
      received.emplace_back(info.get_rmw_message_info().publication_sequence_number, m.data);
    });
  // Two threads may pick up work, so the order check also covers deliveries that move from one
  // thread to the other.
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 2);
  exec.add_node(node);
  std::thread spinner([&] { exec.spin(); });
  ChildProcess talker(
    {rclcpp_test::peer_path(), "talker", "generic_stream", "reliable,depth=4000",
     std::to_string(kStream), "0", "3000"});
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  };
  EXPECT_TRUE(rclcpp_test::eventually([&] { return count() >= kStream; }, 60s)) << count();
  // A second writer on the same topic, created only after the stream has arrived, so its sample
  // cannot be gathered with the stream.
  auto pub = node->create_publisher<std_msgs::msg::String>("generic_stream", rclcpp::QoS(10).reliable());
  ASSERT_TRUE(rclcpp_test::eventually([&] { return pub->get_subscription_count() == 1; }));
  std_msgs::msg::String lone;
  lone.data = "lone";
  pub->publish(lone);
  EXPECT_TRUE(rclcpp_test::eventually([&] { return count() == kStream + 1; }, 5s)) << count();
  // spin returns only after the cancel, so it has to come before the join.
  exec.cancel();
  spinner.join();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(received.size(), static_cast<size_t>(kStream + 1));
  for (int i = 0; i < kStream; ++i) {
    // Sequence numbers start at 1 while the texts start at 0: the first entry is number 1 with
    // "msg 0", the last of the stream number 4000 with "msg 3999".
    ASSERT_EQ(received[i].first, static_cast<uint64_t>(i + 1)) << i;
    ASSERT_EQ(received[i].second, "msg " + std::to_string(i)) << i;
  }
  // Numbers are counted per publisher, so the lone sample is number 1 again and not 4001.
  EXPECT_EQ(received.back().first, 1u);
  EXPECT_EQ(received.back().second, "lone");
}

TEST_F(Graph, SerializationRejectsMalformedInputAndSubscriptionsSurviveIt)
{
  rclcpp::Serialization<std_msgs::msg::String> serialization;
  // Each non-empty entry starts with the 4-byte CDR header for little endian, followed by the
  // string's length. The second has only two of the four length bytes, and the third claims
  // 0x7fffffff bytes but holds one. The fourth claims two and has both, but a CDR string's length
  // includes a terminating zero, and 'b' is not one.
  const std::vector<std::vector<uint8_t>> bad = {
    {},                                                          // no header
    {0x00, 0x01, 0x00, 0x00, 0x10, 0x00},                        // truncated length
    {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f, 'a'},       // length beyond the buffer
    {0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'a', 'b'},  // unterminated
  };
  for (const auto & bytes : bad) {
    rclcpp::SerializedMessage msg(bytes.size());
    if (!bytes.empty()) {
      std::memcpy(msg.get_rcl_serialized_message().buffer, bytes.data(), bytes.size());
    }
    // The constructor argument only reserves capacity; the number of valid bytes has to be set by
    // hand after writing to the buffer directly.
    msg.get_rcl_serialized_message().buffer_length = bytes.size();
    std_msgs::msg::String out;
    EXPECT_THROW(serialization.deserialize_message(&msg, &out), std::runtime_error);
  }
  // Garbage on the wire is dropped; the next good message still arrives.
  auto node = std::make_shared<rclcpp::Node>("garbage");
  std::atomic<int> good{0};
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "garbage_topic", 10, [&](const std_msgs::msg::String & m) {
      if (m.data == "fine") { good++; }
    });
  auto gpub = node->create_generic_publisher("garbage_topic", "std_msgs/msg/String", 10);
  ASSERT_TRUE(rclcpp_test::eventually([&] { return gpub->get_subscription_count() == 1; }));
  rclcpp::SerializedMessage junk(bad[2].size());
  std::memcpy(junk.get_rcl_serialized_message().buffer, bad[2].data(), bad[2].size());
  junk.get_rcl_serialized_message().buffer_length = bad[2].size();
  // Junk goes out first and nothing spins until both are published, so the subscription meets the
  // bad sample before the good one. Its depth of 10 has room for both.
  gpub->publish(junk);
  std_msgs::msg::String m;
  m.data = "fine";
  rclcpp::SerializedMessage ok;
  serialization.serialize_message(&m, &ok);
  gpub->publish(ok);
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  EXPECT_TRUE(rclcpp_test::eventually([&] {
    exec.spin_some(10ms);
    return good == 1;
  }));
}
