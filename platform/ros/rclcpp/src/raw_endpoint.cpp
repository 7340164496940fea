/*
 * Implements the raw pub/sub endpoints over Cyclone DDS: CDR byte buffers go out through a writer
 * and come back through a reader as copies, references or batches. Both endpoints follow one life
 * cycle: create the topic, then the DDS entity, then register its gid with the context under a
 * node id, and undo this in reverse order on destruction. Incoming data only triggers a callback;
 * the sample stays in the reader until a take call fetches it. RawSample and RawSampleBatch own
 * counted references to Cyclone's samples, so their bytes can be read without a copy.
 */
#include "rclcpp/detail/raw_endpoint.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "context_impl.hpp"
#include "dds_util.hpp"
#include "raw_cdr_type.hpp"

namespace rclcpp::detail
{
namespace
{

// Throws before any DDS entity is made, so the constructors that call it first have nothing to
// release when the context has no participant.
dds_entity_t participant_of(const std::shared_ptr<Context> & context)
{
  const dds_entity_t p = context->impl().participant();
  if (p <= 0) { throw std::runtime_error("context is not initialized"); }
  return p;
}

// Handles of everything matched with `entity`, however many there are.
template <typename GetMatched>
std::vector<dds_instance_handle_t> all_matched(dds_entity_t entity, GetMatched get_matched)
{
  // The getter returns the full number of matches even if the array is smaller. With 100 matches
  // the first call returns 100 for 64 places, the vector grows to 100 and the second call fills
  // it. The loop repeats because more endpoints can match between two calls. An error gives an
  // empty list, which callers count as zero.
  std::vector<dds_instance_handle_t> handles(64);
  while (true) {
    const dds_return_t n = get_matched(entity, handles.data(), handles.size());
    if (n < 0) { return {}; }
    if (static_cast<size_t>(n) <= handles.size()) {
      handles.resize(static_cast<size_t>(n));
      return handles;
    }
    handles.resize(static_cast<size_t>(n));  // more matched than we had room for: again
  }
}

// How many of the endpoints matched with `entity` belong to the participant
// with this GUID.
template <typename GetMatched, typename GetData>
size_t matched_of_participant(
  dds_entity_t entity, GetMatched get_matched, GetData get_data,
  const std::array<uint8_t, 16> & guid)
{
  size_t count = 0;
  for (const auto h : all_matched(entity, get_matched)) {
    dds_builtintopic_endpoint_t * e = get_data(entity, h);
    if (e == nullptr) { continue; }  // unmatched meanwhile
    // The participant key is the 16-byte GUID shared by all endpoints of one participant, so
    // several endpoints of the same participant each add one.
    if (std::memcmp(e->participant_key.v, guid.data(), 16) == 0) { ++count; }
    // The getter allocates the endpoint data, so each non-null result must be freed here, counted
    // or not.
    dds_builtintopic_free_endpoint(e);
  }
  return count;
}

RawSampleInfo sample_info(const dds_sample_info_t & si, const dds::RawSerdata * raw)
{
  RawSampleInfo info;
  info.source_timestamp = si.source_timestamp;
  // Samples made locally carry 0 as arrival time because they never crossed the network; for them
  // the time of this take stands in.
  info.received_timestamp = raw->received_ns != 0 ? raw->received_ns : dds::system_now_ns();
  info.publication_handle = si.publication_handle;
  info.publication_sequence_number = raw->publication_sequence;
  return info;
}

}  // namespace

std::string dds_type_name(const std::string & ros_type)
{
  // "pkg/msg/Type" -> "pkg::msg::dds_::Type_"
  const auto a = ros_type.find('/');
  const auto b = ros_type.rfind('/');
  // With no slash both searches give npos, and with a single slash both find the same one. Neither
  // has the three parts needed, so the name is returned unchanged.
  if (a == std::string::npos || a == b) { return ros_type; }
  return ros_type.substr(0, a) + "::" + ros_type.substr(a + 1, b - a - 1) +
         "::dds_::" + ros_type.substr(b + 1) + "_";
}

// Reverses dds_type_name: "std_msgs::msg::dds_::String_" becomes "std_msgs/msg/String". A name
// without the marker or the final underscore is returned as it is.
std::string ros_type_name(const std::string & dds_type)
{
  const auto marker = dds_type.find("::dds_::");
  if (marker == std::string::npos || dds_type.empty() || dds_type.back() != '_') {
    return dds_type;
  }
  std::string head = dds_type.substr(0, marker);
  // The marker is 8 characters long, and the ninth one taken off is the final underscore. For
  // "std_msgs::msg::dds_::String_" the marker is at 13 and the length is 28, so 6 characters from
  // position 21 give "String". The length cannot wrap below zero: the marker ends in a colon, so
  // the underscore checked above lies after it.
  std::string tail = dds_type.substr(marker + 8, dds_type.size() - marker - 9);
  std::string out;
  for (size_t i = 0; i < head.size(); i++) {
    if (head.compare(i, 2, "::") == 0) {
      out += '/';
      i++;
    } else {
      out += head[i];
    }
  }
  return out + "/" + tail;
}

// ---- RawWriter --------------------------------------------------------------

RawWriter::RawWriter(
  std::shared_ptr<Context> context, const std::string & dds_topic, const std::string & dds_type,
  const QoS & qos, uint64_t node_id, std::function<void()> on_matched)
: context_(std::move(context)),
  topic_name_(dds_topic),
  on_matched_(std::move(on_matched)),
  node_id_(node_id)
{
  const dds_entity_t participant = participant_of(context_);
  const ddsi_sertype * st = nullptr;
  // The sertype is kept because write() needs it to build each sample.
  topic_ = dds::create_raw_topic(participant, dds_topic, dds_type, &st);
  sertype_ = st;
  dds_qos_t * q = dds::to_dds_qos(qos);
  if (node_id_ != 0) { context_->impl().name_node_in(q, node_id_); }
  dds_listener_t * l = nullptr;
  // The listener can fire as soon as the writer exists, even before dds_create_writer returns;
  // on_matched_ is therefore already set in the initialiser list.
  if (on_matched_) {
    l = dds_create_listener(this);
    dds_lset_publication_matched(l, [](dds_entity_t, dds_publication_matched_status_t, void * arg) {
      static_cast<RawWriter *>(arg)->on_matched_();
    });
  }
  writer_ = dds_create_writer(participant, topic_, q, l);
  // Creating the entity copies the QoS and the listener, so both can be released here whether it
  // succeeded or not.
  if (l != nullptr) { dds_delete_listener(l); }
  dds_delete_qos(q);
  // The destructor does not run when a constructor throws, so the topic has to be deleted here. On
  // failure writer_ holds the negative return code, which supplies the error text.
  if (writer_ < 0) {
    dds_delete(topic_);
    throw std::runtime_error(
      "failed to create DDS writer on '" + dds_topic + "': " + dds_strretcode(writer_));
  }
  gid_ = dds::gid_of_entity(writer_);
  dds_instance_handle_t ih = 0;
  dds_get_instance_handle(writer_, &ih);
  instance_handle_ = ih;
  // Registered last, when the gid is known and nothing after it can fail. Node id 0 means the
  // endpoint belongs to no node and skips registration here and removal in the destructor.
  if (node_id_ != 0) { context_->impl().add_endpoint(node_id_, gid_, true); }
}

RawWriter::~RawWriter()
{
  if (node_id_ != 0) { context_->impl().remove_endpoint(node_id_, gid_, true); }
  dds_delete(writer_);
  dds_delete(topic_);
}

void RawWriter::write(std::vector<uint8_t> && cdr)
{
  // As in rclcpp, publishing on a shut-down context quietly does nothing.
  if (!context_->is_valid()) { return; }
  auto * st = static_cast<const ddsi_sertype *>(sertype_);
  dds_return_t rc = DDS_RETCODE_OK;
  {
    // One write at a time, so that the number given here is the one the
    // transport gives; a sample that was not written takes no number.
    std::lock_guard<std::mutex> lock(write_mutex_);
    // The call consumes the sample's reference, so nothing is released here on failure. The first
    // sample gets number 1; if that write times out, written_ stays 0 and the next sample gets
    // number 1 again.
    rc = dds_writecdr(writer_, dds::make_raw_serdata(st, std::move(cdr), written_ + 1));
    if (rc == DDS_RETCODE_OK) { ++written_; }
  }
  // A timeout is not reported to the caller: the sample is dropped without an exception. Other
  // errors throw, outside the lock.
  if (rc != DDS_RETCODE_OK && rc != DDS_RETCODE_TIMEOUT) {
    throw std::runtime_error("failed to publish on '" + topic_name_ + "': " + dds_strretcode(rc));
  }
}

void RawWriter::write(const uint8_t * cdr, size_t size)
{
  // Copies the caller's bytes and hands them to the other overload, so both share the same
  // numbering and lock.
  write(std::vector<uint8_t>(cdr, cdr + size));
}

size_t RawWriter::matched_count() const
{
  dds_publication_matched_status_t s;
  if (dds_get_publication_matched_status(writer_, &s) != DDS_RETCODE_OK) { return 0; }
  return s.current_count;
}

bool RawWriter::wait_for_acks(int64_t timeout_ns) const
{
  // A negative timeout waits without limit. False covers both a timeout and an error.
  return dds_wait_for_acks(writer_, timeout_ns < 0 ? DDS_INFINITY : timeout_ns) == DDS_RETCODE_OK;
}

size_t RawWriter::matched_readers_of_participant(const std::array<uint8_t, 16> & guid) const
{
  return matched_of_participant(
    writer_, dds_get_matched_subscriptions, dds_get_matched_subscription_data, guid);
}

QoS RawWriter::actual_qos() const
{
  // Reads the settings back from the live entity, so the result shows what DDS applied and not
  // just what the constructor was given.
  dds_qos_t * q = dds_create_qos();
  dds_get_qos(writer_, q);
  QoS out = dds::from_dds_qos(q);
  dds_delete_qos(q);
  return out;
}

// ---- RawReader --------------------------------------------------------------

RawReader::RawReader(
  std::shared_ptr<Context> context, const std::string & dds_topic, const std::string & dds_type,
  const QoS & qos, std::function<void()> on_data, uint64_t node_id,
  std::function<void()> on_matched)
: context_(std::move(context)),
  topic_name_(dds_topic),
  on_data_(std::move(on_data)),
  on_matched_(std::move(on_matched)),
  node_id_(node_id)
{
  const dds_entity_t participant = participant_of(context_);
  topic_ = dds::create_raw_topic(participant, dds_topic, dds_type);
  dds_qos_t * q = dds::to_dds_qos(qos);
  if (node_id_ != 0) { context_->impl().name_node_in(q, node_id_); }
  // Unlike the writer, the reader needs a listener in every case, since arriving data is announced
  // through it.
  dds_listener_t * l = dds_create_listener(this);
  dds_lset_data_available(l, on_data_available);
  if (on_matched_) {
    dds_lset_subscription_matched(
      l, [](dds_entity_t, dds_subscription_matched_status_t, void * arg) {
        static_cast<RawReader *>(arg)->on_matched_();
      });
  }
  reader_ = dds_create_reader(participant, topic_, q, l);
  dds_delete_listener(l);
  dds_delete_qos(q);
  // As in the writer, the topic must be released by hand because the destructor will not run.
  if (reader_ < 0) {
    dds_delete(topic_);
    throw std::runtime_error(
      "failed to create DDS reader on '" + dds_topic + "': " + dds_strretcode(reader_));
  }
  gid_ = dds::gid_of_entity(reader_);
  if (node_id_ != 0) { context_->impl().add_endpoint(node_id_, gid_, false); }
}

RawReader::~RawReader()
{
  // on_data_ and on_matched_ are still intact while dds_delete waits for a running listener,
  // because members are destroyed only after this body ends.
  if (node_id_ != 0) { context_->impl().remove_endpoint(node_id_, gid_, false); }
  dds_delete(reader_);  // waits for a running listener
  dds_delete(topic_);
}

void RawReader::on_data_available(int32_t, void * arg)
{
  // Runs on a thread of Cyclone's, not the one that takes. It only signals and leaves the sample
  // in the reader.
  auto * self = static_cast<RawReader *>(arg);
  if (self->on_data_) { self->on_data_(); }
}

// Copies the bytes into the caller's vector, which can reuse its capacity from one take to the
// next. Returns false when there is nothing to take or the call fails.
bool RawReader::take(std::vector<uint8_t> & cdr, RawSampleInfo & info)
{
  while (true) {
    ddsi_serdata * sd = nullptr;
    dds_sample_info_t si;
    if (dds_takecdr(reader_, &sd, 1, &si, DDS_ANY_STATE) != 1) { return false; }
    // Samples without valid data report a state change, such as a writer going away, and carry no
    // message. They still hold a reference, so it is released before trying the next sample.
    if (!si.valid_data) {
      ddsi_serdata_unref(sd);
      continue;
    }
    const auto * raw = dds::as_raw(sd);
    cdr.assign(raw->bytes.begin(), raw->bytes.end());
    info = sample_info(si, raw);
    ddsi_serdata_unref(sd);
    return true;
  }
}

// Hands the reference itself to the sample instead of copying the bytes. Pointers from data() hold
// until the next successful take into the same sample or its destruction.
bool RawReader::take(RawSample & sample, RawSampleInfo & info)
{
  while (true) {
    ddsi_serdata * sd = nullptr;
    dds_sample_info_t si;
    if (dds_takecdr(reader_, &sd, 1, &si, DDS_ANY_STATE) != 1) { return false; }
    if (!si.valid_data) {
      ddsi_serdata_unref(sd);
      continue;
    }
    // The old reference is dropped only once a new sample has arrived, so a take that returns
    // false leaves the previous contents readable.
    if (sample.serdata_) { ddsi_serdata_unref(static_cast<ddsi_serdata *>(sample.serdata_)); }
    sample.serdata_ = sd;
    const auto * raw = dds::as_raw(sd);
    info = sample_info(si, raw);
    return true;
  }
}

// Appends up to max messages without clearing the batch first, and returns how many were added.
// With max 100 it asks for 64 and then 36; if the second call returns 20, it stops there.
size_t RawReader::take(RawSampleBatch & batch, size_t max)
{
  constexpr size_t kChunk = 64;
  size_t appended = 0;
  while (appended < max) {
    ddsi_serdata * sd[kChunk];
    dds_sample_info_t si[kChunk];
    const auto want = static_cast<uint32_t>(std::min(kChunk, max - appended));
    const dds_return_t n = dds_takecdr(reader_, sd, want, si, DDS_ANY_STATE);
    if (n <= 0) { break; }
    for (dds_return_t i = 0; i < n; i++) {
      if (!si[i].valid_data) {
        ddsi_serdata_unref(sd[i]);
        continue;
      }
      // serdata_ and infos_ grow together, so index i refers to the same message in both.
      batch.serdata_.push_back(sd[i]);
      batch.infos_.push_back(sample_info(si[i], dds::as_raw(sd[i])));
      ++appended;
    }
    // Fewer samples than asked for means the reader has been emptied. Skipped samples do not count
    // towards appended, so a full chunk that contained some makes the loop ask again.
    if (static_cast<uint32_t>(n) < want) { break; }
  }
  return appended;
}

RawSampleBatch::~RawSampleBatch()
{
  clear();
}

// Releases each reference once and empties both vectors, so calling it again, or destroying the
// batch afterwards, does nothing more.
void RawSampleBatch::clear()
{
  for (void * sd : serdata_) { ddsi_serdata_unref(static_cast<ddsi_serdata *>(sd)); }
  serdata_.clear();
  infos_.clear();
}

// The index must be below the number of messages held; there is no range check. The pointer is
// valid until clear() or the end of the batch.
const uint8_t * RawSampleBatch::data(size_t i) const
{
  return dds::as_raw(static_cast<ddsi_serdata *>(serdata_[i]))->bytes.data();
}

size_t RawSampleBatch::size(size_t i) const
{
  return dds::as_raw(static_cast<ddsi_serdata *>(serdata_[i]))->bytes.size();
}

RawSample::~RawSample()
{
  if (serdata_) { ddsi_serdata_unref(static_cast<ddsi_serdata *>(serdata_)); }
}

const uint8_t * RawSample::data() const
{
  // An empty sample gives null here and 0 from size(), so callers can test either.
  return serdata_ ? dds::as_raw(static_cast<ddsi_serdata *>(serdata_))->bytes.data() : nullptr;
}

size_t RawSample::size() const
{
  return serdata_ ? dds::as_raw(static_cast<ddsi_serdata *>(serdata_))->bytes.size() : 0;
}

size_t RawReader::matched_count() const
{
  dds_subscription_matched_status_t s;
  if (dds_get_subscription_matched_status(reader_, &s) != DDS_RETCODE_OK) { return 0; }
  return s.current_count;
}

// Turns the publication_handle of a taken sample into the GUID of the sending participant. Returns
// false and leaves guid untouched when that writer is no longer matched.
bool RawReader::writer_participant(
  uint64_t publication_handle, std::array<uint8_t, 16> & guid) const
{
  dds_builtintopic_endpoint_t * e = dds_get_matched_publication_data(reader_, publication_handle);
  if (e == nullptr) { return false; }
  std::memcpy(guid.data(), e->participant_key.v, 16);
  dds_builtintopic_free_endpoint(e);
  return true;
}

size_t RawReader::matched_writers_of_participant(const std::array<uint8_t, 16> & guid) const
{
  return matched_of_participant(
    reader_, dds_get_matched_publications, dds_get_matched_publication_data, guid);
}

QoS RawReader::actual_qos() const
{
  dds_qos_t * q = dds_create_qos();
  dds_get_qos(reader_, q);
  QoS out = dds::from_dds_qos(q);
  dds_delete_qos(q);
  return out;
}

}  // namespace rclcpp::detail
