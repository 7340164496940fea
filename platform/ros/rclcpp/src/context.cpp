/*
 * Runs the ROS context on Cyclone DDS. init parses the arguments, chooses a domain, creates the
 * participant and starts discovery readers, whose listeners feed GraphCache. Changes to local
 * nodes and endpoints republish the participant's whole node list on ros_discovery_info. Shutdown
 * runs callbacks in two phases, before and after the context turns invalid, and wakes sleepers and
 * wakers. For signals, the handler only writes to a pipe and a thread does the shutdown. Context
 * forwards to ContextImpl, and the free functions fall back to the global context when given none.
 */
#include "context_impl.hpp"

#include <dds/ddsi/ddsi_serdata.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "dds_util.hpp"
#include "raw_cdr_type.hpp"
#include "rclcpp/detail/loopback_domain.h"
#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/utilities.hpp"
#include "rmw/rmw.h"
#include "rosidl_runtime_cpp/cdr.hpp"

extern "C" const char * rmw_get_implementation_identifier(void)
{
  return "rmw_cyclonedds_cpp";
}

namespace rclcpp
{
namespace detail
{
namespace
{

constexpr const char * kEntitiesInfoTopic = "ros_discovery_info";
constexpr const char * kEntitiesInfoType = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";

std::mutex g_domains_mutex;
// Domain id to its DDS entity and use count. An entity of 0 means the domain was not created here,
// so it is not deleted here either.
std::map<uint32_t, std::pair<dds_entity_t, int>> g_domains;

Guid guid_key(const Gid & gid)
{
  Guid g;
  std::memcpy(g.data(), gid.data(), g.size());
  return g;
}

}  // namespace

// The first user of a domain decides its configuration. Loopback applies unless CYCLONEDDS_URI is
// non-empty or ROS_LOCALHOST_ONLY is exactly "0"; later users share the result. Each call needs
// one release_domain.
dds_entity_t acquire_domain(uint32_t domain_id)
{
  std::lock_guard<std::mutex> lock(g_domains_mutex);
  auto & entry = g_domains[domain_id];
  // The count goes up on every path. The first caller sees 0 and continues to the setup; the
  // second sees 1 and returns the stored entity.
  if (entry.second++ > 0) { return entry.first; }
  const char * uri = std::getenv("CYCLONEDDS_URI");
  const char * localhost_only = std::getenv("ROS_LOCALHOST_ONLY");
  const bool user_config = uri != nullptr && uri[0] != '\0';
  const bool network = localhost_only != nullptr && std::string(localhost_only) == "0";
  if (!user_config && !network) {
    const dds_entity_t d = dds_create_domain(domain_id, RCLCPP_LOOPBACK_DOMAIN_CONFIG);
    // An existing domain (made by plain DDS code in this process) keeps its configuration.
    entry.first = d > 0 ? d : 0;
  }
  return entry.first;
}

void release_domain(uint32_t domain_id)
{
  std::lock_guard<std::mutex> lock(g_domains_mutex);
  auto it = g_domains.find(domain_id);
  if (it == g_domains.end()) { return; }
  // Only the last user deletes the domain, and erasing the entry lets a later acquire read the
  // environment afresh.
  if (--it->second.second == 0) {
    if (it->second.first > 0) { dds_delete(it->second.first); }
    g_domains.erase(it);
  }
}

// ---- GraphCache -----------------------------------------------------------

void GraphCache::bump_locked()
{
  // The caller must hold mutex_. Otherwise a change could fall between a waiter's check of
  // version_ and its sleep, and the wake-up would be lost.
  ++version_;
  cv_.notify_all();
}

void GraphCache::put_endpoint(const EndpointRecord & record)
{
  std::lock_guard<std::mutex> lock(mutex_);
  endpoints_[guid_key(record.gid)] = record;
  bump_locked();
}

void GraphCache::remove_endpoint(const Guid & key)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown key leaves the version alone, so waiters are not woken for nothing.
  if (endpoints_.erase(key) > 0) { bump_locked(); }
}

void GraphCache::put_participant_nodes(const Guid & participant, std::vector<NodeRecord> nodes)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // The list replaces the previous one as a whole, so nodes missing from it disappear from the
  // graph.
  nodes_[participant] = std::move(nodes);
  bump_locked();
}

// Drops the participant's endpoints along with its nodes, so they need no removal notices of their
// own.
void GraphCache::remove_participant(const Guid & participant)
{
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.erase(participant);
  for (auto it = endpoints_.begin(); it != endpoints_.end();) {
    it = it->second.participant == participant ? endpoints_.erase(it) : std::next(it);
  }
  bump_locked();
}

std::vector<EndpointRecord> GraphCache::endpoints() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<EndpointRecord> out;
  out.reserve(endpoints_.size());
  for (const auto & kv : endpoints_) { out.push_back(kv.second); }
  return out;
}

bool GraphCache::node_of(const Gid & gid, std::string & ns, std::string & name) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto & p : nodes_) {
    for (const auto & n : p.second) {
      for (const auto * list : {&n.readers, &n.writers}) {
        for (const auto & g : *list) {
          // Compares only the 16 GUID bytes and ignores the rest of the Gid. With no match, ns and
          // name are left untouched.
          if (std::memcmp(g.data(), gid.data(), 16) == 0) {
            ns = n.ns;
            name = n.name;
            return true;
          }
        }
      }
    }
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> GraphCache::node_names() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto & p : nodes_) {
    for (const auto & n : p.second) { out.emplace_back(n.ns, n.name); }
  }
  // A node is known as soon as one of its endpoints names it, even before
  // its participant's ros_discovery_info arrives.
  for (const auto & kv : endpoints_) {
    const EndpointRecord & e = kv.second;
    if (e.node_name.empty()) { continue; }
    const std::pair<std::string, std::string> id(e.node_ns, e.node_name);
    // Only names learnt from endpoints are checked for duplicates. Two announced nodes with the
    // same name both stay in the list.
    if (std::find(out.begin(), out.end(), id) == out.end()) { out.push_back(id); }
  }
  return out;
}

uint64_t GraphCache::version() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

// Read version() first, then inspect the graph, then pass that version as seen. A change made in
// between differs from seen and returns at once. Nothing tells a timeout from a change, so the
// caller must look again.
void GraphCache::wait_for_change(
  uint64_t seen, std::chrono::steady_clock::time_point deadline) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return version_ != seen; });
}

// ---- ContextImpl ----------------------------------------------------------

ContextImpl::~ContextImpl()
{
  // The participant goes before its domain. Deleting it also deletes the readers under it, whose
  // listeners hold a pointer to this object.
  if (participant_ > 0) {
    dds_delete(participant_);
    release_domain(static_cast<uint32_t>(domain_id));
  }
}

void ContextImpl::init(int argc, char const * const * argv, const InitOptions & init_options)
{
  std::lock_guard<std::mutex> lock(mutex);
  // shutdown clears valid_, so a context can be initialised again after it.
  if (valid_) { throw std::runtime_error("context is already initialized"); }
  options = init_options;
  std::vector<std::string> args;
  // A null argv gives an empty list, and a null entry becomes an empty string.
  for (int i = 0; i < argc && argv != nullptr; i++) { args.emplace_back(argv[i] ? argv[i] : ""); }
  arguments_ = parse_ros_arguments(args);
  if (arguments_.default_log_level) { set_default_log_level(*arguments_.default_log_level); }
  for (const auto & kv : arguments_.logger_levels) { get_logger(kv.first).set_level(kv.second); }

  // A domain id set in the options wins over ROS_DOMAIN_ID, and 0 is the fallback.
  if (options.domain_id_is_set()) {
    domain_id = options.get_domain_id();
  } else {
    domain_id = 0;
    if (const char * env = std::getenv("ROS_DOMAIN_ID")) {
      char * end = nullptr;
      const long v = std::strtol(env, &end, 10);
      // The whole text must be a number in range: "42" is accepted, while "42a" and "233" throw.
      // An empty variable counts as unset.
      if (end != env && *end == '\0' && v >= 0 && v <= 232) {
        domain_id = static_cast<size_t>(v);
      } else if (env[0] != '\0') {
        throw std::runtime_error(std::string("ROS_DOMAIN_ID is not a valid domain id: ") + env);
      }
    }
  }
  // The participant outlives shutdown, so a later init keeps using it and does not start discovery
  // again.
  if (participant_ <= 0) {
    acquire_domain(static_cast<uint32_t>(domain_id));
    dds_qos_t * qos = dds_create_qos();
    static const char kUserData[] = "enclave=/;";
    // The size leaves out the terminating zero, so 10 bytes are sent, not 11.
    dds_qset_userdata(qos, kUserData, sizeof(kUserData) - 1);
    participant_ = dds_create_participant(static_cast<dds_domainid_t>(domain_id), qos, nullptr);
    dds_delete_qos(qos);
    if (participant_ < 0) {
      const dds_entity_t rc = participant_;
      // Reset to 0 so that the destructor does not delete an error code and a later init can try
      // again. The code is kept in rc for the message.
      participant_ = 0;
      release_domain(static_cast<uint32_t>(domain_id));
      throw std::runtime_error(
        std::string("failed to create DDS participant: ") + dds_strretcode(rc));
    }
    // Needed before start_discovery, whose first announcement carries this gid.
    participant_gid_ = dds::gid_of_entity(participant_);
    start_discovery();
  }
  shutdown_reason.clear();
  // Set last, so an exception on the way leaves the context invalid.
  valid_ = true;
}

// Returns true only for the call that does the shutdown. A call on an invalid context, or one made
// while pre-shutdown callbacks run, returns false without waiting for the first to finish.
bool ContextImpl::shutdown(const std::string & reason)
{
  std::vector<std::function<void()>> callbacks;
  std::vector<std::shared_ptr<std::function<void()>>> pre_callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!valid_ || shutting_down) { return false; }
    shutting_down = true;
    pre_callbacks = pre_shutdown;
  }
  // Runs without the lock, so callbacks may use functions that take it, and while the context is
  // still valid, so they can still do last work through it.
  for (auto & cb : pre_callbacks) { (*cb)(); }
  {
    std::lock_guard<std::mutex> lock(mutex);
    shutting_down = false;
    valid_ = false;
    shutdown_reason = reason;
    // Tells sleepers that this wake-up is an interruption and not a spurious one.
    ++sleep_generation;
    callbacks = on_shutdown;
  }
  sleep_cv.notify_all();
  notify_all();
  // These run once the context is already invalid. The list is copied, not emptied, so the
  // callbacks run again if the context is initialised and shut down a second time.
  for (auto & cb : callbacks) { cb(); }
  return true;
}

void ContextImpl::register_waker(const std::shared_ptr<Waker> & waker)
{
  std::lock_guard<std::mutex> lock(wakers_mutex_);
  for (auto it = wakers_.begin(); it != wakers_.end();) {
    // Registration is where dead wakers are cleared out; notify_all only skips them.
    it = it->expired() ? wakers_.erase(it) : std::next(it);
  }
  wakers_.push_back(waker);
}

void ContextImpl::notify_all()
{
  // Strong references keep the wakers alive while notify runs outside wakers_mutex_, so a waker
  // may register another without a deadlock.
  std::vector<std::shared_ptr<Waker>> live;
  {
    std::lock_guard<std::mutex> lock(wakers_mutex_);
    for (auto & w : wakers_) {
      if (auto s = w.lock()) { live.push_back(std::move(s)); }
    }
  }
  for (auto & w : live) { w->notify(); }
}

uint64_t ContextImpl::add_node(const std::string & ns, const std::string & name)
{
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    id = next_node_id_++;
    nodes_[id] = NodeRecord{ns, name, {}, {}};
  }
  // Must stay outside the block above: publish_entities_info locks nodes_mutex_ itself, and a
  // std::mutex cannot be locked twice by one thread.
  publish_entities_info();
  return id;
}

void ContextImpl::remove_node(uint64_t node_id)
{
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    nodes_.erase(node_id);
  }
  publish_entities_info();
}

void ContextImpl::add_endpoint(uint64_t node_id, const Gid & gid, bool is_writer)
{
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    auto it = nodes_.find(node_id);
    // An endpoint of a node already removed is ignored, and nothing is announced.
    if (it == nodes_.end()) { return; }
    (is_writer ? it->second.writers : it->second.readers).push_back(gid);
  }
  publish_entities_info();
}

void ContextImpl::remove_endpoint(uint64_t node_id, const Gid & gid, bool is_writer)
{
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    auto it = nodes_.find(node_id);
    if (it == nodes_.end()) { return; }
    auto & list = is_writer ? it->second.writers : it->second.readers;
    for (auto g = list.begin(); g != list.end(); ++g) {
      if (*g == gid) {
        // Erasing invalidates the iterator, so the loop has to stop here.
        list.erase(g);
        break;
      }
    }
  }
  publish_entities_info();
}

namespace
{
constexpr const char * kNodeNameKey = "node_name=";
constexpr const char * kNodeNamespaceKey = "node_namespace=";

// The value of "key=value;" in user data, or nullopt.
std::optional<std::string> user_data_value(const std::string & data, const std::string & key)
{
  size_t at = 0;
  while (at < data.size()) {
    const size_t end = data.find(';', at);
    const std::string item =
      data.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The key includes its "=", so "node_name=" cannot match a longer key such as "node_names=".
    // From "enclave=/;node_name=talker;" it returns "talker" on the second item.
    if (item.compare(0, key.size(), key) == 0) { return item.substr(key.size()); }
    if (end == std::string::npos) { break; }
    at = end + 1;
  }
  return std::nullopt;
}
}  // namespace

// Puts "node_name=talker;node_namespace=/;" into an endpoint's user data, the text that
// take_builtin reads back. An unknown node id leaves qos unchanged.
void ContextImpl::name_node_in(dds_qos_t * qos, uint64_t node_id) const
{
  std::string data;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    auto it = nodes_.find(node_id);
    if (it == nodes_.end()) { return; }
    data =
      std::string(kNodeNameKey) + it->second.name + ";" + kNodeNamespaceKey + it->second.ns + ";";
  }
  dds_qset_userdata(qos, data.data(), data.size());
}

// rmw_dds_common/msg/ParticipantEntitiesInfo: Gid gid (uint8[24]),
// NodeEntitiesInfo[] (namespace, name, Gid[] readers, Gid[] writers).
void ContextImpl::publish_entities_info()
{
  // Before discovery has made the writer there is nothing to send on. Nodes added by then are
  // covered by the announcement at the end of start_discovery.
  if (info_writer_ <= 0) { return; }
  std::vector<NodeRecord> nodes;
  std::vector<uint8_t> out;
  {
    // Held until the sample is written. Without that, two threads could send their snapshots in
    // reverse order and leave other participants with the older list.
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    for (const auto & kv : nodes_) { nodes.push_back(kv.second); }
    rosidl_runtime_cpp::CdrWriter w(out);
    w.write_array(participant_gid_.data(), participant_gid_.size());
    w.write_length(nodes.size());
    for (const auto & n : nodes) {
      w.write(n.ns);
      w.write(n.name);
      // Readers come before writers on the wire, and take_entities_info must read them in the same
      // order.
      for (const auto * list : {&n.readers, &n.writers}) {
        w.write_length(list->size());
        for (const auto & g : *list) { w.write_array(g.data(), g.size()); }
      }
    }
    // Enters the local nodes directly, so this process sees its own change without waiting for the
    // sample to come back.
    graph_.put_participant_nodes(guid_key(participant_gid_), nodes);
    dds_writecdr(info_writer_, dds::make_raw_serdata(info_sertype_, std::move(out)));
  }
}

void ContextImpl::take_entities_info()
{
  ddsi_serdata * sd = nullptr;
  dds_sample_info_t info;
  while (dds_takecdr(info_reader_, &sd, 1, &info, DDS_ANY_STATE) == 1) {
    // Samples that only report a state change carry no node list, but still have to be released
    // below.
    if (info.valid_data) {
      const auto & bytes = dds::as_raw(sd)->bytes;
      try {
        rosidl_runtime_cpp::CdrReader r(bytes.data(), bytes.size());
        Gid pgid{};
        r.read_array(pgid.data(), pgid.size());
        std::vector<NodeRecord> nodes(r.read_length(16));
        for (auto & n : nodes) {
          r.read(n.ns);
          r.read(n.name);
          for (auto * list : {&n.readers, &n.writers}) {
            list->resize(r.read_length(24));
            for (auto & g : *list) { r.read_array(g.data(), g.size()); }
          }
        }
        // Reached only after the whole sample has decoded, so a truncated one leaves the
        // participant's earlier entry as it was.
        graph_.put_participant_nodes(guid_key(pgid), std::move(nodes));
      } catch (const rosidl_runtime_cpp::CdrError &) {
        // a malformed announcement names no nodes; the endpoints stay known
      }
    }
    // Outside the try block, so a sample that fails to decode is released too.
    ddsi_serdata_unref(sd);
    sd = nullptr;
  }
}

// Turns built-in endpoint samples into graph records. The sample type is the same for publications
// and subscriptions, so the caller says through is_writer which reader it is.
void ContextImpl::take_builtin(dds_entity_t reader, bool is_writer)
{
  constexpr int kBatch = 32;
  void * samples[kBatch];
  dds_sample_info_t infos[kBatch];
  while (true) {
    // A null first pointer asks dds_take to lend its own buffers, which dds_return_loan gives back
    // after each batch.
    samples[0] = nullptr;
    const int n = dds_take(reader, samples, infos, kBatch, kBatch);
    if (n <= 0) { break; }
    for (int i = 0; i < n; i++) {
      const auto * s = static_cast<const dds_builtintopic_endpoint_t *>(samples[i]);
      Guid key;
      std::memcpy(key.data(), s->key.v, key.size());
      if (infos[i].valid_data && infos[i].instance_state == DDS_IST_ALIVE) {
        EndpointRecord rec;
        std::memcpy(rec.gid.data(), s->key.v, 16);
        std::memcpy(rec.participant.data(), s->participant_key.v, 16);
        // A missing name is stored as an empty string, because building a std::string from null is
        // undefined.
        rec.topic = s->topic_name ? s->topic_name : "";
        rec.type = s->type_name ? s->type_name : "";
        if (s->qos) {
          rec.qos = dds::from_dds_qos(s->qos);
          void * data = nullptr;
          size_t size = 0;
          if (dds_qget_userdata(s->qos, &data, &size) && data != nullptr) {
            const std::string text(static_cast<const char *>(data), size);
            // dds_qget_userdata hands over an allocated copy. It is freed once text holds the
            // bytes.
            dds_free(data);
            const auto name = user_data_value(text, kNodeNameKey);
            const auto ns = user_data_value(text, kNodeNamespaceKey);
            // Both parts are needed to identify a node. Otherwise the fields stay empty, and
            // node_names skips the endpoint.
            if (name && ns && !name->empty() && !ns->empty()) {
              rec.node_name = *name;
              rec.node_ns = *ns;
            }
          }
        }
        rec.is_writer = is_writer;
        graph_.put_endpoint(rec);
      } else if (infos[i].instance_state != DDS_IST_ALIVE) {
        // Relies on the key alone, since a sample for a vanished endpoint need not carry other
        // data.
        graph_.remove_endpoint(key);
      }
    }
    dds_return_loan(reader, samples, n);
  }
}

void ContextImpl::take_participants()
{
  constexpr int kBatch = 16;
  void * samples[kBatch];
  dds_sample_info_t infos[kBatch];
  while (true) {
    samples[0] = nullptr;
    const int n = dds_take(builtin_participant_reader_, samples, infos, kBatch, kBatch);
    if (n <= 0) { break; }
    for (int i = 0; i < n; i++) {
      // Only departures matter here. A new participant enters the graph through its endpoints or
      // its ros_discovery_info.
      if (infos[i].instance_state != DDS_IST_ALIVE) {
        const auto * s = static_cast<const dds_builtintopic_participant_t *>(samples[i]);
        Guid key;
        std::memcpy(key.data(), s->key.v, key.size());
        graph_.remove_participant(key);
      }
    }
    dds_return_loan(builtin_participant_reader_, samples, n);
  }
}

void ContextImpl::on_builtin_publication(dds_entity_t reader, void * arg)
{
  // DDS calls a plain function, so the object comes back through arg, the pointer given to
  // dds_create_listener in start_discovery.
  static_cast<ContextImpl *>(arg)->take_builtin(reader, true);
}

void ContextImpl::on_builtin_subscription(dds_entity_t reader, void * arg)
{
  static_cast<ContextImpl *>(arg)->take_builtin(reader, false);
}

void ContextImpl::on_builtin_participant(dds_entity_t, void * arg)
{
  static_cast<ContextImpl *>(arg)->take_participants();
}

void ContextImpl::on_entities_info(dds_entity_t, void * arg)
{
  static_cast<ContextImpl *>(arg)->take_entities_info();
}

// Creates the built-in readers first, then the ros_discovery_info topic, writer and reader, and
// finally announces this participant. The topic must come before the announcement because it
// supplies info_sertype_.
void ContextImpl::start_discovery()
{
  auto make_reader = [&](dds_entity_t topic, dds_on_data_available_fn fn, const dds_qos_t * qos) {
    dds_listener_t * l = dds_create_listener(this);
    dds_lset_data_available(l, fn);
    const dds_entity_t r = dds_create_reader(participant_, topic, qos, l);
    // The reader keeps its own copy of the listener settings, so the listener can go at once, on
    // the error path too.
    dds_delete_listener(l);
    if (r < 0) {
      throw std::runtime_error(
        std::string("failed to create discovery reader: ") + dds_strretcode(r));
    }
    return r;
  };
  builtin_participant_reader_ =
    make_reader(DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, on_builtin_participant, nullptr);
  builtin_pub_reader_ =
    make_reader(DDS_BUILTIN_TOPIC_DCPSPUBLICATION, on_builtin_publication, nullptr);
  builtin_sub_reader_ =
    make_reader(DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, on_builtin_subscription, nullptr);

  info_topic_ =
    dds::create_raw_topic(participant_, kEntitiesInfoTopic, kEntitiesInfoType, &info_sertype_);
  // Each announcement is a full list, so keeping the latest is enough. Transient-local durability
  // delivers it to participants that join later.
  QoS wq = QoS(KeepLast(1)).reliable().transient_local();
  dds_qos_t * q = dds::to_dds_qos(wq);
  info_writer_ = dds_create_writer(participant_, info_topic_, q, nullptr);
  // Readers keep every announcement until taken: all participants share one instance.
  dds_qset_history(q, DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
  info_reader_ = make_reader(info_topic_, on_entities_info, q);
  dds_delete_qos(q);
  if (info_writer_ < 0) { throw std::runtime_error("failed to create ros_discovery_info writer"); }
  // Sent even with no nodes yet.
  publish_entities_info();
}

// ---- signals ----------------------------------------------------------------

namespace
{

std::mutex g_signal_mutex;
// The write end is read by the signal handler, so it is atomic.
std::atomic<int> g_signal_write_fd{-1};
// On the heap and never destroyed unjoined: a program that exits without
// uninstalling leaves the thread blocked in read(), which exit() ends.
std::thread * g_signal_thread = nullptr;
bool g_signals_installed = false;
struct sigaction g_old_int;
struct sigaction g_old_term;

// Passes the signal on to the handler that was installed before. SA_SIGINFO tells which of the two
// handler forms is set. SIG_DFL and SIG_IGN are markers and not functions, so they are not called.
void chain(const struct sigaction & old, int sig, siginfo_t * info, void * ctx)
{
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction) { old.sa_sigaction(sig, info, ctx); }
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler != nullptr) {
    old.sa_handler(sig);
  }
}

void on_signal(int sig, siginfo_t * info, void * ctx)
{
  // write may change errno, and the interrupted code could be about to read it.
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  const int fd = g_signal_write_fd.load();
  if (fd >= 0) { [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1); }
  chain(sig == SIGINT ? g_old_int : g_old_term, sig, info, ctx);
  errno = saved;
}

// Shutdown takes locks, which a signal handler may not: a thread does it.
// It owns the read end and ends when the write end is closed.
void signal_thread_body(int fd)
{
  char byte;
  // Blocks until a signal arrives. The value of the byte is not used. Closing the write end makes
  // read return 0, which ends the loop.
  while (::read(fd, &byte, 1) == 1) {
    auto ctx = contexts::get_global_default_context();
    if (ctx->get_init_options().shutdown_on_signal) { ctx->shutdown("signal handler"); }
  }
  ::close(fd);
}

}  // namespace
}  // namespace detail

// ---- Context ----------------------------------------------------------------

Context::Context() : impl_(std::make_shared<detail::ContextImpl>()) {}

Context::~Context()
{
  // Does nothing if the context was already shut down. The participant is deleted with the last
  // owner of impl_, which may be later than this.
  impl_->shutdown("context destroyed");
}

void Context::init(int argc, char const * const * argv, const InitOptions & init_options)
{
  impl_->init(argc, argv, init_options);
}

bool Context::is_valid() const
{
  return impl_->is_valid();
}

const InitOptions & Context::get_init_options() const
{
  return impl_->options;
}

size_t Context::get_domain_id() const
{
  return impl_->domain_id;
}

std::string Context::shutdown_reason() const
{
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->shutdown_reason;
}

bool Context::shutdown(const std::string & reason)
{
  return impl_->shutdown(reason);
}

Context::PreShutdownCallbackHandle Context::add_pre_shutdown_callback(PreShutdownCallback callback)
{
  // A std::function cannot be compared, so the shared pointer's identity is what lets a handle
  // find its callback again.
  auto stored = std::make_shared<PreShutdownCallback>(std::move(callback));
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->pre_shutdown.push_back(stored);
  return PreShutdownCallbackHandle{stored};
}

bool Context::remove_pre_shutdown_callback(const PreShutdownCallbackHandle & handle)
{
  const auto target = handle.callback.lock();
  // The handle does not keep the callback alive, so a second removal usually ends here.
  if (!target) { return false; }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto & list = impl_->pre_shutdown;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == target) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

Context::OnShutdownCallback Context::on_shutdown(OnShutdownCallback callback)
{
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // There is no handle for these, so a registered callback stays for the life of the context.
  impl_->on_shutdown.push_back(callback);
  return callback;
}

bool Context::sleep_for(const std::chrono::nanoseconds & nanoseconds)
{
  auto & i = *impl_;
  std::unique_lock<std::mutex> lock(i.mutex);
  // Read under the lock, so an interruption after this point is noticed even if it comes before
  // the wait begins.
  const uint64_t gen = i.sleep_generation;
  const auto deadline = std::chrono::steady_clock::now() + nanoseconds;
  i.sleep_cv.wait_until(lock, deadline, [&] { return i.sleep_generation != gen; });
  // True only for a full, uninterrupted sleep on a valid context. An already invalid context still
  // waits out the time and then returns false.
  return i.sleep_generation == gen && i.is_valid();
}

void Context::interrupt_all_sleep_for()
{
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Changed under the mutex so that a sleeper between its check and its wait cannot miss it. The
    // context stays valid, yet the sleepers return false.
    ++impl_->sleep_generation;
  }
  impl_->sleep_cv.notify_all();
}

const std::vector<std::string> & Context::get_non_ros_arguments() const
{
  return impl_->arguments().non_ros;
}

namespace contexts
{
Context::SharedPtr get_global_default_context()
{
  // Created on the first call; C++ makes this initialisation happen once even when threads race
  // for it.
  static Context::SharedPtr context = std::make_shared<Context>();
  return context;
}
}  // namespace contexts

// ---- free functions -----------------------------------------------------------

void init(
  int argc, char const * const * argv, const InitOptions & init_options,
  SignalHandlerOptions signal_handler_options)
{
  // A program's command line is its configuration: a parameter file that cannot be read or a
  // malformed ROS argument ends the program with one FATAL line and exit code 1, as any other bad
  // configuration does, instead of an uncaught exception's abort. A Context initialised directly
  // still throws, for callers that handle it.
  try {
    contexts::get_global_default_context()->init(argc, argv, init_options);
  } catch (const std::exception & e) {
    RCLCPP_FATAL(get_logger("rclcpp"), "Invalid command line: %s", e.what());
    std::exit(1);
  }
  // Reached only after a successful init, so a rejected command line leaves the process's signal
  // handling as it was.
  if (signal_handler_options != SignalHandlerOptions::None) {
    install_signal_handlers(signal_handler_options);
  }
}

std::vector<std::string> init_and_remove_ros_arguments(
  int argc, char const * const * argv, const InitOptions & init_options)
{
  init(argc, argv, init_options);
  // Parses the arguments a second time, reading parameter files again; bad arguments have already
  // ended the program in init.
  return remove_ros_arguments(argc, argv);
}

std::vector<std::string> remove_ros_arguments(int argc, char const * const * argv)
{
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) { args.emplace_back(argv[i]); }
  // Uses the full parser, so a malformed ROS argument throws here even though only the other
  // arguments are wanted.
  return detail::parse_ros_arguments(args).non_ros;
}

bool install_signal_handlers(SignalHandlerOptions options)
{
  using namespace detail;
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  // A second call changes nothing, even if it asks for other signals.
  if (g_signals_installed) { return false; }
  int fds[2];
  // Close-on-exec keeps the pipe out of programs this process starts.
  if (::pipe2(fds, O_CLOEXEC) != 0) { return false; }
  // The descriptor and the thread are in place before sigaction, so the very first signal already
  // has a reader.
  g_signal_write_fd.store(fds[1]);
  g_signal_thread = new std::thread(signal_thread_body, fds[0]);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = on_signal;
  // SA_RESTART resumes many interrupted system calls, so code elsewhere sees fewer EINTR failures.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigInt) {
    sigaction(SIGINT, &sa, &g_old_int);
  }
  if (options == SignalHandlerOptions::All || options == SignalHandlerOptions::SigTerm) {
    sigaction(SIGTERM, &sa, &g_old_term);
  }
  g_signals_installed = true;
  return true;
}

bool signal_handlers_installed()
{
  std::lock_guard<std::mutex> lock(detail::g_signal_mutex);
  return detail::g_signals_installed;
}

bool uninstall_signal_handlers()
{
  using namespace detail;
  std::thread * thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_signal_mutex);
    if (!g_signals_installed) { return false; }
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
    // Closing the write end ends the thread's read loop.
    ::close(g_signal_write_fd.exchange(-1));
    // Taken out under the lock but joined after it. The thread may be running a shutdown callback
    // that itself needs g_signal_mutex, and joining with the lock held would deadlock.
    std::swap(thread, g_signal_thread);
    g_signals_installed = false;
  }
  // From the thread itself (an on-shutdown callback of a signalled shutdown
  // that calls rclcpp::shutdown), it cannot join itself; it ends on return.
  if (thread->get_id() == std::this_thread::get_id()) {
    thread->detach();
  } else {
    thread->join();
  }
  delete thread;
  return true;
}

bool ok(Context::SharedPtr context)
{
  if (!context) { context = contexts::get_global_default_context(); }
  return context->is_valid();
}

// Shutting down the global context also removes the signal handlers.
bool shutdown(Context::SharedPtr context, const std::string & reason)
{
  auto global = contexts::get_global_default_context();
  if (!context) { context = global; }
  // The context goes first, so signals are still handled while its callbacks run. The handlers are
  // removed even if it was already shut down and done is false.
  const bool done = context->shutdown(reason);
  if (context == global) { uninstall_signal_handlers(); }
  return done;
}

void on_shutdown(std::function<void()> callback, Context::SharedPtr context)
{
  if (!context) { context = contexts::get_global_default_context(); }
  // The callback runs on whichever thread performs the shutdown, which for a signal is the signal
  // thread.
  context->on_shutdown(std::move(callback));
}

bool sleep_for(const std::chrono::nanoseconds & nanoseconds, Context::SharedPtr context)
{
  if (!context) { context = contexts::get_global_default_context(); }
  return context->sleep_for(nanoseconds);
}

}  // namespace rclcpp
