// The untyped halves of publishers, subscriptions, services and clients.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "context_impl.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/generic_subscription.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/serialized_message.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rmw/rmw.h"

namespace rclcpp
{

namespace
{
// Service readers keep every sample until taken: with keep-last, a burst of
// requests, or of replies meant for other clients of the same service,
// would push out samples that are still wanted.
QoS keep_all_reader(const QoS & qos)
{
  QoS out = qos;
  // Only the history changes; reliability, durability and the rest stay as the service's QoS has
  // them.
  out.keep_all();
  return out;
}

// DDS topic name of a ROS name, as ROS 2's Cyclone middleware forms it.
std::string dds_topic(const char * prefix, const std::string & ros_name, const char * suffix = "")
{
  // The slash comes from the ROS name itself: "rq", "/add" and "Request" give "rq/addRequest".
  return std::string(prefix) + ros_name + suffix;
}
}  // namespace

// ---- publishers -------------------------------------------------------------

PublisherBase::PublisherBase(
  node_interfaces::NodeBaseInterface * node_base, const std::string & topic_name,
  const std::string & dds_type, const QoS & qos)
: topic_name_(topic_name)
{
  // "/chatter" becomes "rt/chatter" unless the QoS opts out of the ROS naming, in which case the
  // name is used verbatim. The registry id ties the writer to its node.
  writer_ = std::make_unique<detail::RawWriter>(
    node_base->get_context(),
    qos.avoid_ros_namespace_conventions() ? topic_name : dds_topic("rt", topic_name), dds_type, qos,
    node_base->registry_id());
  gid_.implementation_identifier = rmw_get_implementation_identifier();
  const auto g = writer_->gid();
  std::memcpy(gid_.data, g.data(), g.size());
}

PublisherBase::~PublisherBase() = default;

size_t PublisherBase::get_subscription_count() const
{
  return writer_->matched_count();
}
bool PublisherBase::wait_for_acks_ns(int64_t timeout_ns) const
{
  return writer_->wait_for_acks(timeout_ns);
}

QoS PublisherBase::get_actual_qos() const
{
  return writer_->actual_qos();
}

void PublisherBase::publish(const rcl_serialized_message_t & serialized_msg)
{
  // Four bytes is the size of the encapsulation header, so a message with a header and no payload
  // still passes. Whether the payload fits the topic's type is not checked here.
  if (serialized_msg.buffer_length < 4 || serialized_msg.buffer == nullptr) {
    throw std::invalid_argument("serialized message lacks its CDR encapsulation header");
  }
  writer_->write(serialized_msg.buffer, serialized_msg.buffer_length);
}

void PublisherBase::publish(const SerializedMessage & serialized_msg)
{
  publish(serialized_msg.get_rcl_serialized_message());
}

// ---- subscriptions ----------------------------------------------------------

namespace detail
{

rmw_message_info_t make_message_info(const RawSampleInfo & info)
{
  rmw_message_info_t m{};
  m.source_timestamp = info.source_timestamp;
  m.received_timestamp = info.received_timestamp;
  m.publication_sequence_number = info.publication_sequence_number;
  m.reception_sequence_number = RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED;
  m.publisher_gid.implementation_identifier = rmw_get_implementation_identifier();
  // The gid holds the sample's publication handle, with the remaining bytes zero from the
  // initialisation above. It is not the writer GUID that PublisherBase keeps in gid_, so the two
  // cannot be compared.
  std::memcpy(m.publisher_gid.data, &info.publication_handle, sizeof(info.publication_handle));
  m.from_intra_process = false;
  return m;
}

void report_malformed_sample(const std::string & topic, const char * what)
{
  // One counter for the whole process, shared by all topics and services and atomic because
  // several threads may report. It logs the 1st, 100th, 200th drop and so on, naming only the
  // topic of that particular drop.
  static std::atomic<uint64_t> count{0};
  const uint64_t n = ++count;
  if (n == 1 || n % 100 == 0) {
    RCLCPP_WARN(
      get_logger("rclcpp"), "dropped a malformed message on '%s' (%llu so far): %s", topic.c_str(),
      static_cast<unsigned long long>(n), what);
  }
}

}  // namespace detail

SubscriptionBase::SubscriptionBase(
  node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
  const std::string & topic_name, const std::string & dds_type, const QoS & qos)
: topic_name_(topic_name)
{
  // Set before the reader is made: samples may arrive, and its callback call mark_ready, as soon
  // as the reader exists.
  signal = group->signal();
  reader_ = std::make_unique<detail::RawReader>(
    node_base->get_context(),
    qos.avoid_ros_namespace_conventions() ? topic_name : dds_topic("rt", topic_name), dds_type, qos,
    [this] { mark_ready(); }, node_base->registry_id());
}

SubscriptionBase::~SubscriptionBase()
{
  // The reader's callback captures this, so the reader goes before the other members are
  // destroyed.
  reader_.reset();
}

size_t SubscriptionBase::get_publisher_count() const
{
  return reader_->matched_count();
}
QoS SubscriptionBase::get_actual_qos() const
{
  return reader_->actual_qos();
}

// Takes at most one sample now and returns the work that handles it later; an empty function means
// there was nothing to take. The sample sits behind a shared pointer so that copying the function
// does not copy the data. The work holds a bare this, so the subscription must outlive it.
std::function<void()> SubscriptionBase::take_work()
{
  auto sample = std::make_shared<detail::RawSample>();
  detail::RawSampleInfo info;
  if (!reader_->take(*sample, info)) { return {}; }
  return [this, sample = std::move(sample), info]() {
    handle_sample(sample->data(), sample->size(), MessageInfo(detail::make_message_info(info)));
  };
}

namespace
{
// Samples per take: bounds how long one run holds the callback group.
constexpr size_t kMaxBatch = 256;
// Samples closer together than this are a stream, gathered for kGather.
constexpr int64_t kStreamIntervalNs = 500'000;
// At one sample every 100 microseconds, this pause gathers two or three. The sleep may last longer
// than asked, but not shorter.
constexpr std::chrono::microseconds kGather{250};

// Monotonic, so the intervals between takes and the comparison with timer deadlines are not upset
// by changes to the wall clock.
int64_t steady_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}
}  // namespace

// Takes a batch now and returns the work that delivers it. During a stream, that work may pause
// and take once more, so one run delivers at most two batches, 512 samples.
std::function<void()> GenericSubscription::take_work()
{
  auto batch = std::make_shared<detail::RawSampleBatch>();
  if (reader_->take(*batch, kMaxBatch) == 0) { return {}; }
  const int64_t now = steady_ns();
  // Stores the new time and fetches the old one in a single atomic step, so that concurrent
  // callers do not measure from the same take.
  const int64_t previous = last_take_ns_.exchange(now);
  // A lone sample 300 microseconds after the previous take counts as a stream, one 2 ms after it
  // does not; several samples in one take count regardless of the time.
  const bool stream = batch->count() > 1 || now - previous < kStreamIntervalNs;
  return [this, batch = std::move(batch), stream]() {
    deliver(*batch);
    // Asked after the delivery, so that entities which became ready during the callbacks are seen
    // too.
    if (!stream || others_waiting()) { return; }
    // A stream, and nothing else to do: wait a little and take what gathered
    // meanwhile. Each sample that finds the executor asleep makes the
    // transport's receive thread wake it, at a cost that leaves that thread
    // behind its socket; while we run, arrivals cost it nothing. The others
    // of the group are never kept waiting for it: they take their turn, and
    // what gathers meanwhile is taken in one go after them.
    batch->clear();
    std::this_thread::sleep_for(kGather);
    if (reader_->take(*batch, kMaxBatch) == 0) { return; }
    // The next take_work measures its interval from this second take, not from the first.
    last_take_ns_ = steady_ns();
    deliver(*batch);
  };
}

// True as soon as one other entity of the callback group has work. When the group no longer
// exists, nobody can be waiting.
bool GenericSubscription::others_waiting() const
{
  auto group = group_.lock();
  if (!group) { return false; }
  std::vector<std::shared_ptr<detail::Executable>> entities;
  group->collect(entities);
  const int64_t now = steady_ns();
  for (const auto & e : entities) {
    if (e.get() == this) { continue; }
    // Timers are judged by their deadline, the other entities by the ready flag.
    if (e->is_timer() ? e->next_deadline_steady_ns() <= now : e->ready.load()) { return true; }
  }
  return false;
}

void GenericSubscription::deliver(const detail::RawSampleBatch & batch)
{
  for (size_t i = 0; i < batch.count(); i++) {
    handle_sample(batch.data(i), batch.size(i), MessageInfo(detail::make_message_info(batch.info(i))));
  }
}

void GenericSubscription::handle_sample(const uint8_t * cdr, size_t size, const MessageInfo & info)
{
  // Each sample is copied into a message of its own, because the batch is cleared and refilled
  // while the callback may keep the message.
  auto msg = std::make_shared<SerializedMessage>(size);
  auto & raw = msg->get_rcl_serialized_message();
  // For size 0 nothing was allocated and the buffer is still null, so the copy is skipped. The
  // constructor only reserves, which is why the length is set separately.
  if (size > 0) { std::memcpy(raw.buffer, cdr, size); }
  raw.buffer_length = size;
  callback_(std::move(msg), info);
}

// ---- serialized messages ----------------------------------------------------

SerializedMessage::SerializedMessage() = default;

SerializedMessage::SerializedMessage(size_t initial_capacity)
{
  // Capacity only; the length stays zero until someone fills the buffer.
  reserve(initial_capacity);
}

SerializedMessage::SerializedMessage(const rcl_serialized_message_t & other)
{
  reserve(other.buffer_length);
  if (other.buffer_length) { std::memcpy(msg_.buffer, other.buffer, other.buffer_length); }
  msg_.buffer_length = other.buffer_length;
}

SerializedMessage::SerializedMessage(const SerializedMessage & other)
: SerializedMessage(other.msg_)
{}

SerializedMessage::SerializedMessage(SerializedMessage && other) noexcept : msg_(other.msg_)
{
  // Emptying the source leaves a single owner; otherwise both destructors would free the same
  // buffer.
  other.msg_ = rcl_serialized_message_t{};
}

SerializedMessage & SerializedMessage::operator=(const SerializedMessage & other)
{
  if (this != &other) {
    // With the length at zero first, a failing reserve leaves an empty but valid message. This is
    // also why self-assignment must be excluded: it would wipe its own content. A buffer that is
    // already large enough is reused.
    msg_.buffer_length = 0;
    reserve(other.msg_.buffer_length);
    if (other.msg_.buffer_length) {
      std::memcpy(msg_.buffer, other.msg_.buffer, other.msg_.buffer_length);
    }
    msg_.buffer_length = other.msg_.buffer_length;
  }
  return *this;
}

SerializedMessage & SerializedMessage::operator=(SerializedMessage && other) noexcept
{
  if (this != &other) {
    // The old buffer is released before the new one is adopted; on a self-move this would free the
    // very buffer being kept.
    std::free(msg_.buffer);
    msg_ = other.msg_;
    other.msg_ = rcl_serialized_message_t{};
  }
  return *this;
}

SerializedMessage::~SerializedMessage()
{
  std::free(msg_.buffer);
}

// Only ever grows, and keeps the bytes already there. With no buffer yet, realloc acts as malloc.
void SerializedMessage::reserve(size_t capacity)
{
  if (capacity <= msg_.buffer_capacity) { return; }
  auto * p = static_cast<uint8_t *>(std::realloc(msg_.buffer, capacity));
  // A failed realloc leaves the old block intact, and msg_ still owns it because the result was
  // held in p.
  if (p == nullptr) { throw std::bad_alloc(); }
  msg_.buffer = p;
  msg_.buffer_capacity = capacity;
}

// Hands the buffer over: the caller must release it with std::free, and this message is empty
// afterwards.
rcl_serialized_message_t SerializedMessage::release_rcl_serialized_message()
{
  auto out = msg_;
  msg_ = rcl_serialized_message_t{};
  return out;
}

// ---- services ---------------------------------------------------------------

ServiceBase::ServiceBase(
  node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
  const std::string & service_name, const std::string & request_type,
  const std::string & response_type, const QoS & qos)
: service_name_(service_name)
{
  signal = group->signal();
  auto context = node_base->get_context();
  // A match or unmatch may release pending replies, or show their client gone.
  auto on_matched = [this] {
    // The flag goes up before mark_ready, so the run which that triggers finds it set.
    matches_changed_ = true;
    mark_ready();
  };
  // The reply writer comes before the request reader, so it exists by the time a first request can
  // arrive.
  response_writer_ = std::make_unique<detail::RawWriter>(
    context, dds_topic("rr", service_name, "Reply"), response_type, qos, node_base->registry_id(),
    on_matched);
  request_reader_ = std::make_unique<detail::RawReader>(
    context, dds_topic("rq", service_name, "Request"), request_type, keep_all_reader(qos),
    [this] { mark_ready(); }, node_base->registry_id(), on_matched);
}

ServiceBase::~ServiceBase()
{
  // Both first: their listeners use the members below.
  request_reader_.reset();
  response_writer_.reset();
}

QoS ServiceBase::get_request_subscription_actual_qos() const
{
  return request_reader_->actual_qos();
}
QoS ServiceBase::get_response_publisher_actual_qos() const
{
  return response_writer_->actual_qos();
}

// Requests come first; the match flag is looked at only when none is waiting and stays set until
// then.
std::function<void()> ServiceBase::take_work()
{
  std::vector<uint8_t> cdr;
  detail::RawSampleInfo info;
  if (!request_reader_->take(cdr, info)) {
    // Cleared before the replies are sent, so that a match arriving during the sending sets it
    // again and causes another run.
    if (!matches_changed_.exchange(false)) { return {}; }
    return [this] { send_pending_replies(); };
  }
  return [this, cdr = std::move(cdr), info]() {
    try {
      rosidl_runtime_cpp::CdrReader reader(cdr.data(), cdr.size());
      uint64_t guid = 0;
      int64_t sequence = 0;
      // The client's guid and the sequence number precede the request body, in the order in which
      // send_serialized_request writes them.
      reader.read(guid);
      reader.read(sequence);
      {
        std::array<uint8_t, 16> participant{};
        // Recorded before handle_request, which may reply at once and then needs to find the
        // client's participant.
        if (request_reader_->writer_participant(info.publication_handle, participant)) {
          std::lock_guard<std::mutex> lock(clients_mutex_);
          // Bounds the memory by starting over. A client still in use is entered again with its
          // next request; until then its replies are written without waiting for a match.
          if (client_participants_.size() > 4096) { client_participants_.clear(); }
          client_participants_[guid] = participant;
        }
      }
      auto header = std::make_shared<rmw_request_id_t>();
      // The guid fills only the first 8 bytes and the rest stays zero. send_serialized_response
      // reads the same 8 bytes back.
      std::memset(header->writer_guid, 0, sizeof(header->writer_guid));
      std::memcpy(header->writer_guid, &guid, sizeof(guid));
      header->sequence_number = sequence;
      handle_request(std::move(header), reader);
    } catch (const rosidl_runtime_cpp::CdrError & e) {
      // Covers a CdrError from the header as well as one that leaves handle_request; the request
      // is dropped without a reply.
      detail::report_malformed_sample(service_name_, e.what());
    }
  };
}

namespace
{
// A reply waits this long for its client's reply reader to match.
constexpr std::chrono::seconds kReplyMatchTimeout{10};
// Replies kept for unmatched clients, at most; beyond, the oldest goes.
constexpr size_t kMaxPendingReplies = 4096;
}  // namespace

// Discovery is not symmetric: a client may see our request reader and reply
// writer, and send, before we see its reply reader; a reply written then is
// never delivered. The request only tells its client's participant, which
// may hold several clients of the service: the participant's reply readers
// are all there once they are as many as its request writers.
bool ServiceBase::reply_readers_matched(const ParticipantGuid & participant) const
{
  // With two clients in the participant and one reply reader matched, 1 >= 2 fails and the reply
  // waits; at two it goes out. The readers > 0 test rejects the case where neither side has
  // matched anything.
  const size_t readers = response_writer_->matched_readers_of_participant(participant);
  return readers > 0 && readers >= request_reader_->matched_writers_of_participant(participant);
}

// Builds the reply as guid, sequence number and body, then either writes it at once or queues it
// until the client's reply reader has matched.
void ServiceBase::send_serialized_response(
  const rmw_request_id_t & header,
  const std::function<void(rosidl_runtime_cpp::CdrWriter &)> & body)
{
  uint64_t guid = 0;
  std::memcpy(&guid, header.writer_guid, sizeof(guid));
  ParticipantGuid participant{};
  bool known = false;
  {
    // Released before the body is serialized and before pending_mutex_ is taken, so the two locks
    // are never held together here.
    std::lock_guard<std::mutex> lock(clients_mutex_);
    auto it = client_participants_.find(guid);
    if (it != client_participants_.end()) {
      participant = it->second;
      known = true;
    }
  }
  std::vector<uint8_t> out;
  rosidl_runtime_cpp::CdrWriter w(out);
  w.write(guid);
  w.write(header.sequence_number);
  body(w);
  // Taken after body has run, and held across the write so that a direct reply cannot interleave
  // with send_pending_replies.
  std::lock_guard<std::mutex> lock(pending_mutex_);
  // Oldest first: those past their time go now, not only when a match changes.
  const auto now = std::chrono::steady_clock::now();
  // Entries are appended under the lock with the same timeout, so the front always expires first
  // and the loop can stop at the first one still in time.
  while (!pending_.empty() && now >= pending_.front().expires) {
    pending_.pop_front();
    report_dropped_reply("the client's reply reader never matched");
  }
  // While an older reply to this client is queued, a new one must queue behind it, or it would
  // overtake.
  const bool queued = std::any_of(
    pending_.begin(), pending_.end(), [&](const PendingReply & p) { return p.client == guid; });
  // For an unknown client there is no participant to wait for, so the reply is written straight
  // away.
  if (!known || (!queued && reply_readers_matched(participant))) {
    response_writer_->write(std::move(out));
    return;
  }
  // A match from now on flags the service, whose next run sends this.
  if (pending_.size() >= kMaxPendingReplies) {
    pending_.pop_front();
    report_dropped_reply("too many replies wait for their clients");
  }
  pending_.push_back({guid, participant, std::move(out), now + kReplyMatchTimeout});
}

// Walks the queue from oldest to newest and drops, sends or keeps each reply. It runs as executor
// work after a match change that found no request waiting.
void ServiceBase::send_pending_replies()
{
  try {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<uint64_t> waiting;  // clients whose older reply still waits: keep the order
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Passing over the expiry test is harmless: a later reply expires no earlier than the one it
      // waits behind.
      if (std::find(waiting.begin(), waiting.end(), it->client) != waiting.end()) {
        ++it;
      } else if (request_reader_->matched_writers_of_participant(it->participant) == 0) {
        // No request writer of the participant is matched any more, so waiting for its reply
        // reader would be pointless.
        it = pending_.erase(it);
        report_dropped_reply("its client is gone");
      } else if (now >= it->expires) {
        it = pending_.erase(it);
        report_dropped_reply("the client's reply reader never matched");
      } else if (reply_readers_matched(it->participant)) {
        response_writer_->write(std::move(it->cdr));
        it = pending_.erase(it);
      } else {
        waiting.push_back(it->client);
        ++it;
      }
    }
  } catch (const std::exception & e) {
    // A failure is logged instead of reaching the executor. It ends this pass, and the replies
    // further back stay queued.
    RCLCPP_WARN(
      get_logger("rclcpp"), "service '%s' failed to send a reply: %s", service_name_.c_str(),
      e.what());
  }
}

void ServiceBase::report_dropped_reply(const char * why)
{
  const uint64_t n = ++dropped_replies_;  // under pending_mutex_
  // Logs the first drop and then every hundredth, to keep a vanished client from flooding the log.
  if (n == 1 || n % 100 == 0) {
    RCLCPP_WARN(
      get_logger("rclcpp"), "service '%s' dropped a reply (%llu so far): %s",
      service_name_.c_str(), static_cast<unsigned long long>(n), why);
  }
}

// ---- clients ----------------------------------------------------------------

ClientBase::ClientBase(
  node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
  const std::string & service_name, const std::string & request_type,
  const std::string & response_type, const QoS & qos)
: service_name_(service_name), context_(node_base->get_context())
{
  signal = group->signal();
  request_writer_ = std::make_unique<detail::RawWriter>(
    context_, dds_topic("rq", service_name, "Request"), request_type, qos,
    node_base->registry_id());
  response_reader_ = std::make_unique<detail::RawReader>(
    context_, dds_topic("rr", service_name, "Reply"), response_type, keep_all_reader(qos),
    [this] { mark_ready(); }, node_base->registry_id());
  // This handle travels in each request and comes back in the reply, where take_work uses it to
  // recognise its own.
  client_guid_ = request_writer_->instance_handle();
}

ClientBase::~ClientBase()
{
  // Its callback captures this, so it must stop before the other members go.
  response_reader_.reset();
}

bool ClientBase::service_is_ready() const
{
  // Both directions have to match: with only the request side ready, a request could arrive while
  // its reply had no way back.
  return request_writer_->matched_count() > 0 && response_reader_->matched_count() > 0;
}

// A negative timeout waits until the service appears or the context becomes invalid; zero checks
// once and returns.
bool ClientBase::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout)
{
  const auto start = std::chrono::steady_clock::now();
  auto & graph = context_->impl().graph();
  while (!service_is_ready()) {
    if (!context_->is_valid()) { return false; }
    const auto now = std::chrono::steady_clock::now();
    if (timeout >= std::chrono::nanoseconds(0) && now - start >= timeout) { return false; }
    // Readiness depends on endpoint matches, which need not coincide with a change of the graph
    // cache, so each wait is cut to 10 ms. That also bounds how late a shutdown is noticed. A
    // timeout of 25 ms on a quiet graph wakes at about 10, 20 and 25 ms.
    auto until = now + std::chrono::milliseconds(10);
    if (timeout >= std::chrono::nanoseconds(0)) { until = std::min(until, start + timeout); }
    graph.wait_for_change(graph.version(), until);
  }
  return true;
}

// Returns the sequence number that the reply will carry, which is how a response is paired with
// its request.
int64_t ClientBase::send_serialized_request(
  const std::function<void(rosidl_runtime_cpp::CdrWriter &)> & body)
{
  const int64_t sequence = ++next_sequence_;
  std::vector<uint8_t> out;
  rosidl_runtime_cpp::CdrWriter w(out);
  w.write(client_guid_);
  w.write(sequence);
  body(w);
  request_writer_->write(std::move(out));
  return sequence;
}

// Discards replies until it finds one for this client, and returns the work for that one only.
// Further replies wait for the next call.
std::function<void()> ClientBase::take_work()
{
  std::vector<uint8_t> cdr;
  detail::RawSampleInfo info;
  while (response_reader_->take(cdr, info)) {
    // 4 bytes of encapsulation header, 8 of guid and 8 of sequence number; anything shorter cannot
    // be a reply.
    if (cdr.size() < 20) { continue; }
    uint64_t guid = 0;
    // Looks at the guid in place, just after the encapsulation header, so that replies to other
    // clients are skipped without a CdrReader. memcpy avoids an unaligned read.
    std::memcpy(&guid, cdr.data() + 4, sizeof(guid));
    if (guid != client_guid_) { continue; }  // a reply to another client of the service
    return [this, cdr = std::move(cdr)]() {
      try {
        rosidl_runtime_cpp::CdrReader reader(cdr.data(), cdr.size());
        uint64_t g = 0;
        int64_t sequence = 0;
        // Already checked above; read again only to move the reader on to the sequence number.
        reader.read(g);
        reader.read(sequence);
        handle_response(sequence, reader);
      } catch (const rosidl_runtime_cpp::CdrError & e) {
        detail::report_malformed_sample(service_name_, e.what());
      }
    };
  }
  return {};
}

}  // namespace rclcpp
