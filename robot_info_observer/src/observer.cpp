/*
 * Watches the two topics through a private ROS node served by its own thread, and hands samples to
 * polling callers through a queue. Both subscription callbacks end in receive, which rereads the
 * ROS graph, judges the sample against the current publisher pair and queues it. take and status
 * reread the graph as well, so a change is noticed even when no sample arrives. mutex_ guards the
 * queue, generation and flags shared by the thread and the callers. A new generation starts in
 * clear, which also empties the queue, so queued entries carry the current number.
 */
#include "observer.hpp"

#include <dds/dds.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace hesk_robot_info
{
namespace
{

constexpr const char * kCycloneIdentifier = "rmw_cyclonedds_cpp";
constexpr const char * kUnknownNode = "_NODE_NAME_UNKNOWN_";

// Wall-clock time, because it is compared with source timestamps set by other processes; a steady
// clock would share no origin with them.
int64_t system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

bool all_zero(const uint8_t * bytes, size_t n)
{
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) { return false; }
  }
  return true;
}

// Sleeps the whole interval, continuing after a signal.
void sleep_ns(long ns)
{
  // The seconds part is 0, so ns must stay below 1,000,000,000. nanosleep writes the unslept rest
  // back into left, so a retry does not lengthen the total.
  timespec left{0, ns};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

}  // namespace

// The order is needed: discovery_ must exist before callbacks can use it, and the thread starts
// last, when everything it touches is in place. A constructor that throws gets no destructor call,
// so the catch block tears down whatever was built.
Observer::Observer(const char * robot_info_topic, const char * string_topic)
: robot_info_topic_(robot_info_topic),
  string_topic_(string_topic),
  generation_start_ns_(system_now_ns())
{
  try {
    // A context of its own keeps this node apart from ROS use in the host process: shutting it
    // down leaves the default context running, and global arguments such as remappings do not
    // apply.
    context_ = std::make_shared<rclcpp::Context>();
    context_->init(0, nullptr, rclcpp::InitOptions());

    rclcpp::NodeOptions node_options;
    node_options.context(context_).use_global_arguments(false);
    node_ = std::make_shared<rclcpp::Node>("hesk_robot_info_observer", node_options);

    rclcpp::ExecutorOptions executor_options;
    executor_options.context = context_;
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>(executor_options);

    // Only Cyclone DDS needs the extra reader, which resolve_gid uses to look up publishers. With
    // other middleware discovery_ stays empty and ids are used as they come.
    if (std::strcmp(rmw_get_implementation_identifier(), kCycloneIdentifier) == 0) {
      const dds_entity_t participant = dds_create_participant(
        static_cast<dds_domainid_t>(context_->get_domain_id()), nullptr, nullptr);
      if (participant < 0) { throw std::runtime_error("observer DDS participant unavailable"); }
      const dds_entity_t reader =
        dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
      if (reader < 0) {
        dds_delete(participant);
        throw std::runtime_error("observer DDS publication discovery unavailable");
      }
      discovery_ = DdsDiscovery{participant, reader};
    }

    robot_info_subscription_ = node_->create_subscription<tobrin_msgs::msg::RobotInfo>(
      robot_info_topic_, rclcpp::QoS(10),
      [this](const tobrin_msgs::msg::RobotInfo & message, const rclcpp::MessageInfo & info) {
        // The payload is the serialized message, so the typed message is serialized again. The
        // buffer lives until receive has copied it.
        rclcpp::SerializedMessage serialized;
        rclcpp::Serialization<tobrin_msgs::msg::RobotInfo>().serialize_message(
          &message, &serialized);
        const auto & raw = serialized.get_rcl_serialized_message();
        receive(HESK_OBSERVER_KIND_ROBOT_INFO, raw.buffer, raw.buffer_length, info);
      });
    string_subscription_ = node_->create_subscription<std_msgs::msg::String>(
      string_topic_, rclcpp::QoS(1).reliable().transient_local(),
      [this](const std_msgs::msg::String & message, const rclcpp::MessageInfo & info) {
        receive(
          HESK_OBSERVER_KIND_STRING, reinterpret_cast<const unsigned char *>(message.data.data()),
          message.data.size(), info);
      });

    executor_->add_node(node_, true);
    thread_ = std::thread([this] { spin(); });
  } catch (...) {
    teardown();
    throw;
  }
}

Observer::~Observer()
{
  teardown();
}

// Serves both the destructor and a constructor that failed halfway, so each step copes with
// members never set. The thread is joined first; otherwise a callback could run while its
// subscription or node is being destroyed.
void Observer::teardown() noexcept
{
  running_.exchange(false);
  if (thread_.joinable()) { thread_.join(); }
  try {
    if (executor_ && node_) { executor_->remove_node(node_, true); }
  } catch (...) {}
  robot_info_subscription_.reset();
  string_subscription_.reset();
  executor_.reset();
  if (discovery_) {
    // Deleting the participant also deletes the reader created under it.
    dds_delete(discovery_->participant);
    discovery_.reset();
  }
  node_.reset();
  if (context_) {
    try {
      context_->shutdown("observer close");
    } catch (...) {}
    context_.reset();
  }
}

void Observer::spin()
{
  try {
    while (running_.load()) {
      // Each round works for up to about 10 ms and then rests 5 ms, so teardown does not wait long
      // for the loop to see running_ change.
      executor_->spin_some(std::chrono::milliseconds(10));
      sleep_ns(5'000'000);
    }
  } catch (...) {
    try {
      // If receive threw, unwinding has already released its lock, so locking here cannot
      // deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      clear();
      failed_ = true;
      error_ = -3;
    } catch (...) {
      // Locking failed too: the observer is lost either way; take and
      // status report the failure through their own lock attempts.
    }
  }
}

// Needs mutex_ held. error_, stale_, ready_ and the ids are left alone; callers set them
// afterwards as their case requires.
void Observer::clear()
{
  ++generation_;
  generation_start_ns_ = system_now_ns();
  queue_.clear();
  held_back_ = false;
  latched_window_ = false;
}

// Needs mutex_ held. Compares the current publishers with the stored pair and starts a new
// generation on a difference.
void Observer::graph()
{
  const auto a = node_->get_publishers_info_by_topic(robot_info_topic_, false);
  const auto b = node_->get_publishers_info_by_topic(string_topic_, false);
  bool valid = false;
  Gid info_gid{};
  Gid string_gid{};
  if (a.size() == 1 && b.size() == 1) {
    // Until a node announces its endpoints the graph names them "unknown";
    // two unknowns are not one node.
    valid = a[0].node_name() != kUnknownNode && b[0].node_name() != kUnknownNode &&
            a[0].node_name() == b[0].node_name() &&
            a[0].node_namespace() == b[0].node_namespace() &&
            a[0].topic_type() == "tobrin_msgs/msg/RobotInfo" &&
            b[0].topic_type() == "std_msgs/msg/String";
    std::memcpy(info_gid.data(), a[0].endpoint_gid().data(), info_gid.size());
    std::memcpy(string_gid.data(), b[0].endpoint_gid().data(), string_gid.size());
    valid = valid && !all_zero(info_gid.data(), info_gid.size()) &&
            !all_zero(string_gid.data(), string_gid.size());
  }
  // Validity can change while both ids stay the same, for example when an unknown node name
  // becomes known, so it is compared too.
  if (valid == ready_ && info_gid == robot_info_gid_ && string_gid == string_gid_) { return; }
  clear();
  stale_ = false;
  ready_ = valid;
  robot_info_gid_ = info_gid;
  string_gid_ = string_gid;
  if (!ready_) { return; }
  // Must follow clear, which closes the window. While it is open, one String sample older than
  // this generation may pass.
  latched_window_ = true;
  // A profile that arrived before the pair was valid is delivered now, but only if it came from
  // the publisher the graph shows.
  if (pending_string_ && pending_string_->first == string_gid_ && error_ == 0) {
    queue_entry(std::move(pending_string_->second));
  }
  pending_string_.reset();
}

Gid Observer::resolve_gid(const Gid & raw, bool cyclone) const
{
  // In this case the sample carries only an 8-byte handle followed by 16 zero bytes, while the
  // graph lists the full key. If the lookup fails, the raw id is returned.
  if (!cyclone || !discovery_ || !all_zero(raw.data() + 8, 16)) { return raw; }
  dds_instance_handle_t handle = 0;
  std::memcpy(&handle, raw.data(), sizeof(handle));
  dds_builtintopic_endpoint_t key{};
  const dds_return_t rc = dds_instance_get_key(discovery_->reader, handle, &key);
  Gid resolved = raw;
  if (rc == 0) {
    resolved.fill(0);
    std::memcpy(resolved.data(), key.key.v, sizeof(key.key.v));
  }
  // Only the key is filled; release anything the middleware attached anyway.
  if (key.topic_name) { dds_free(key.topic_name); }
  if (key.type_name) { dds_free(key.type_name); }
  if (key.qos) { dds_delete_qos(key.qos); }
  return resolved;
}

void Observer::queue_entry(Entry entry)
{
  // On overflow the whole queue goes and -4 stays until reset, so the caller learns of the loss.
  if (queue_.size() >= kQueueLimit) {
    clear();
    error_ = -4;
    return;
  }
  // Stamped here and not on arrival, so a profile that waited gets the number of the generation
  // that delivers it.
  entry.record.generation = generation_;
  if (entry.record.kind == HESK_OBSERVER_KIND_STRING) { latched_window_ = false; }
  held_back_ = false;
  queue_.push_back(std::move(entry));
}

void Observer::receive(
  unsigned kind, const unsigned char * data, size_t size, const rclcpp::MessageInfo & info)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // The graph is read first, so the sample is judged against the publishers of this moment.
  graph();
  const rmw_message_info_t & m = info.get_rmw_message_info();
  Gid raw{};
  std::memcpy(raw.data(), m.publisher_gid.data, raw.size());
  const char * identifier = m.publisher_gid.implementation_identifier;
  const bool cyclone = discovery_.has_value() && identifier != nullptr &&
                       std::strcmp(identifier, kCycloneIdentifier) == 0;

  // A reception time of 0 is accepted only from Cyclone DDS; elsewhere it counts as malformed.
  if (
    m.source_timestamp <= 0 || m.received_timestamp < 0 ||
    (m.received_timestamp == 0 && !cyclone) || identifier == nullptr || size > kPayloadLimit) {
    clear();
    error_ = -4;
    return;
  }

  Entry entry;
  entry.record.abi = HESK_OBSERVER_ABI;
  entry.record.size = sizeof(HeskObserverRecord);
  entry.record.kind = kind;
  entry.record.payload_len = static_cast<uint32_t>(size);
  entry.record.source_timestamp_ns = m.source_timestamp;
  entry.record.received_timestamp_ns = m.received_timestamp;
  entry.payload.assign(data, data + size);

  // A sample of an earlier generation is dropped before anything else is
  // judged, so that it cannot start a generation of its own.
  const bool earlier_generation = m.source_timestamp < generation_start_ns_;
  if (!ready_) {
    if (kind == HESK_OBSERVER_KIND_STRING) {
      const Gid gid = resolve_gid(raw, cyclone);
      std::memcpy(entry.record.publisher_gid, gid.data(), gid.size());
      // emplace replaces an earlier waiting string, so only the latest is kept.
      pending_string_.emplace(gid, std::move(entry));
    }
    if (earlier_generation) { return; }
    clear();
    // A fresh sample without a valid pair blocks delivery until the graph changes or reset is
    // called.
    stale_ = true;
    return;
  }

  const Gid & expected = kind == HESK_OBSERVER_KIND_ROBOT_INFO ? robot_info_gid_ : string_gid_;
  const Gid gid = raw == expected ? raw : resolve_gid(raw, cyclone);
  const bool from_expected = gid == expected;

  if (earlier_generation) {
    const bool latched = kind == HESK_OBSERVER_KIND_STRING && latched_window_ && from_expected;
    if (!latched) {
      // Shortly after a change, old timestamps may just be leftovers. Past the grace period they
      // mean a lagging clock: a publisher 5 s behind stamps new samples before the generation
      // began. The next queued sample clears the flag.
      if (from_expected && system_now_ns() - generation_start_ns_ > kClockLagGraceNs) {
        held_back_ = true;
      }
      return;
    }
  }
  if (!from_expected) {
    clear();
    stale_ = true;
    return;
  }
  if (error_ != 0 || stale_) { return; }
  std::memcpy(entry.record.publisher_gid, gid.data(), gid.size());
  queue_entry(std::move(entry));
}

int32_t Observer::take(HeskObserverRecord & record, void * payload, uint32_t capacity)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // This may empty the queue, so a record of a replaced publisher is not handed out.
  if (!failed_) { graph(); }
  if (error_ != 0) { return error_; }
  if (!ready_ || stale_ || queue_.empty()) { return 0; }
  const Entry & front = queue_.front();
  // Checked before anything is written, so after -2 the caller can retry with a larger buffer.
  if (capacity < front.record.payload_len) { return -2; }
  std::memcpy(&record, &front.record, sizeof(record));
  if (!front.payload.empty()) { std::memcpy(payload, front.payload.data(), front.payload.size()); }
  queue_.pop_front();
  return 1;
}

int32_t Observer::status(HeskObserverStatus & status)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failed_) { graph(); }
  std::memset(&status, 0, sizeof(status));
  status.abi = HESK_OBSERVER_ABI;
  status.size = sizeof(HeskObserverStatus);
  status.generation = generation_;
  status.ready = (ready_ && !stale_ && error_ == 0 && !held_back_) ? 1 : 0;
  status.error = error_;
  std::memcpy(status.robot_info_gid, robot_info_gid_.data(), robot_info_gid_.size());
  std::memcpy(status.string_gid, string_gid_.data(), string_gid_.size());
  return error_;
}

int32_t Observer::reset()
{
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed thread no longer receives anything, so reset cannot revive the observer.
  if (failed_) { return -3; }
  // ready_ and the ids are kept, so a pair that is still valid goes on delivering, but only
  // samples stamped from now on.
  clear();
  error_ = 0;
  stale_ = false;
  pending_string_.reset();
  return 0;
}

}  // namespace hesk_robot_info
