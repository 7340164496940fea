// The DDS side of a Context: participant, discovery of the ROS graph, the
// node registry that "ros_discovery_info" publishes, and the wait points
// that shutdown and time changes wake.
#pragma once

#include <dds/dds.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/raw_endpoint.hpp"
#include "rclcpp/qos.hpp"

namespace rclcpp::detail
{

using Guid = std::array<uint8_t, 16>;

struct EndpointRecord
{
  Gid gid{};
  Guid participant{};
  std::string topic;  // DDS topic name ("rt/chatter")
  std::string type;   // DDS type name
  QoS qos{10};
  bool is_writer = false;
  // The owning node as the endpoint's user data names it; empty when it does not.
  std::string node_ns;
  std::string node_name;
};

struct NodeRecord
{
  std::string ns;
  std::string name;
  std::vector<Gid> readers;
  std::vector<Gid> writers;
};

// What this process knows of the DDS graph, updated by DDS listener threads.
class GraphCache
{
public:
  void put_endpoint(const EndpointRecord & record);
  void remove_endpoint(const Guid & key);
  void put_participant_nodes(const Guid & participant, std::vector<NodeRecord> nodes);
  void remove_participant(const Guid & participant);

  std::vector<EndpointRecord> endpoints() const;
  // The node that announced `gid`; false when no node claims it.
  bool node_of(const Gid & gid, std::string & ns, std::string & name) const;
  std::vector<std::pair<std::string, std::string>> node_names() const;

  uint64_t version() const;
  // Waits until the version differs from `seen` or the deadline passes.
  void wait_for_change(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

private:
  void bump_locked();

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  uint64_t version_ = 0;
  std::map<Guid, EndpointRecord> endpoints_;
  std::map<Guid, std::vector<NodeRecord>> nodes_;
};

class ContextImpl
{
public:
  ContextImpl() = default;
  ~ContextImpl();

  void init(int argc, char const * const * argv, const InitOptions & options);
  bool shutdown(const std::string & reason);
  bool is_valid() const { return valid_.load(); }

  dds_entity_t participant() const { return participant_; }
  const RosArguments & arguments() const { return arguments_; }

  // Executors and sleepers that shutdown and clock changes must wake.
  void register_waker(const std::shared_ptr<Waker> & waker);
  void notify_all();

  // The node registry behind "ros_discovery_info".
  uint64_t add_node(const std::string & ns, const std::string & name);
  void remove_node(uint64_t node_id);
  void add_endpoint(uint64_t node_id, const Gid & gid, bool is_writer);
  void remove_endpoint(uint64_t node_id, const Gid & gid, bool is_writer);
  // Sets the endpoint user data that names the node to every peer along
  // with the endpoint itself ("node_name=...;node_namespace=...;").
  void name_node_in(dds_qos_t * qos, uint64_t node_id) const;

  GraphCache & graph() { return graph_; }

  mutable std::mutex mutex;
  InitOptions options;
  size_t domain_id = 0;
  std::string shutdown_reason;
  std::vector<std::function<void()>> on_shutdown;
  // Run while the context is still valid, so they can still publish.
  std::vector<std::shared_ptr<std::function<void()>>> pre_shutdown;
  bool shutting_down = false;
  std::condition_variable sleep_cv;
  uint64_t sleep_generation = 0;

private:
  void start_discovery();
  void publish_entities_info();
  void take_entities_info();
  void take_builtin(dds_entity_t reader, bool is_writer);
  void take_participants();
  static void on_builtin_publication(dds_entity_t reader, void * arg);
  static void on_builtin_subscription(dds_entity_t reader, void * arg);
  static void on_builtin_participant(dds_entity_t reader, void * arg);
  static void on_entities_info(dds_entity_t reader, void * arg);

  std::atomic<bool> valid_{false};
  dds_entity_t participant_ = 0;
  dds_entity_t info_topic_ = 0;
  dds_entity_t info_writer_ = 0;
  dds_entity_t info_reader_ = 0;
  const ddsi_sertype * info_sertype_ = nullptr;
  dds_entity_t builtin_pub_reader_ = 0;
  dds_entity_t builtin_sub_reader_ = 0;
  dds_entity_t builtin_participant_reader_ = 0;
  Gid participant_gid_{};
  RosArguments arguments_;
  GraphCache graph_;

  std::mutex wakers_mutex_;
  std::vector<std::weak_ptr<Waker>> wakers_;

  mutable std::mutex nodes_mutex_;
  uint64_t next_node_id_ = 1;
  std::map<uint64_t, NodeRecord> nodes_;
};

// Joins the domain with the loopback-only configuration unless the user
// configured Cyclone DDS or asked for the real network. Reference counted.
dds_entity_t acquire_domain(uint32_t domain_id);
void release_domain(uint32_t domain_id);

}  // namespace rclcpp::detail
