// Untyped DDS endpoints that move finished CDR buffers; the typed
// publishers, subscriptions, services and clients are built on them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/qos.hpp"
#include "rmw/types.h"

namespace rclcpp
{
class Context;

namespace detail
{

struct RawSampleInfo
{
  int64_t source_timestamp = 0;     // writer's system time, ns
  int64_t received_timestamp = 0;   // our system time at arrival, ns
  uint64_t publication_handle = 0;  // the writer as this process's DDS knows it
  // The writer's number of the sample, 1 for its first; a jump shows samples
  // this reader never got. 0 when unknown.
  uint64_t publication_sequence_number = 0;
};

using Gid = std::array<uint8_t, RMW_GID_STORAGE_SIZE>;

// One taken sample, holding the transport's buffer instead of a copy.
class RawSample
{
public:
  RawSample() = default;
  ~RawSample();
  RawSample(const RawSample &) = delete;
  RawSample & operator=(const RawSample &) = delete;

  const uint8_t * data() const;
  size_t size() const;

private:
  friend class RawReader;
  void * serdata_ = nullptr;
};

// Samples taken together, in arrival order, each holding the transport's buffer.
class RawSampleBatch
{
public:
  RawSampleBatch() = default;
  ~RawSampleBatch();
  RawSampleBatch(const RawSampleBatch &) = delete;
  RawSampleBatch & operator=(const RawSampleBatch &) = delete;

  size_t count() const { return serdata_.size(); }
  const uint8_t * data(size_t i) const;
  size_t size(size_t i) const;
  const RawSampleInfo & info(size_t i) const { return infos_[i]; }
  void clear();

private:
  friend class RawReader;
  std::vector<void *> serdata_;
  std::vector<RawSampleInfo> infos_;
};

class RawWriter
{
public:
  // `on_matched`, when given, runs on a DDS thread whenever a reader matches
  // or unmatches; it must be quick and must not write.
  RawWriter(
    std::shared_ptr<Context> context, const std::string & dds_topic, const std::string & dds_type,
    const QoS & qos, uint64_t node_id = 0, std::function<void()> on_matched = {});
  ~RawWriter();
  RawWriter(const RawWriter &) = delete;
  RawWriter & operator=(const RawWriter &) = delete;

  // `cdr` starts with the 4-byte encapsulation header. Thread-safe.
  void write(std::vector<uint8_t> && cdr);
  void write(const uint8_t * cdr, size_t size);

  size_t matched_count() const;
  // Waits until every matched reliable reader has acknowledged every sample
  // written so far; false on timeout. A negative timeout waits for ever.
  bool wait_for_acks(int64_t timeout_ns) const;
  // How many of the matched readers belong to the participant with this GUID.
  size_t matched_readers_of_participant(const std::array<uint8_t, 16> & guid) const;
  Gid gid() const { return gid_; }
  uint64_t instance_handle() const { return instance_handle_; }
  QoS actual_qos() const;
  const std::string & topic() const { return topic_name_; }

private:
  std::shared_ptr<Context> context_;
  std::string topic_name_;
  std::function<void()> on_matched_;
  int32_t topic_ = 0;
  int32_t writer_ = 0;
  const void * sertype_ = nullptr;
  Gid gid_{};
  uint64_t instance_handle_ = 0;
  uint64_t node_id_;  // the node that announces this writer; 0: none
  // Numbers the samples as the transport does (1, 2, ...), for readers in
  // this process, which get the sample without the transport's header.
  std::mutex write_mutex_;
  uint64_t written_ = 0;
};

class RawReader
{
public:
  // `on_data` runs on a DDS thread whenever samples arrive, `on_matched`
  // whenever a writer matches or unmatches; both must be quick.
  RawReader(
    std::shared_ptr<Context> context, const std::string & dds_topic, const std::string & dds_type,
    const QoS & qos, std::function<void()> on_data, uint64_t node_id = 0,
    std::function<void()> on_matched = {});
  ~RawReader();
  RawReader(const RawReader &) = delete;
  RawReader & operator=(const RawReader &) = delete;

  // Takes the next valid sample; false when none is waiting.
  bool take(std::vector<uint8_t> & cdr, RawSampleInfo & info);
  bool take(RawSample & sample, RawSampleInfo & info);
  // Appends up to `max` valid samples to `batch` under one lock of the
  // reader's history; how many it appended.
  size_t take(RawSampleBatch & batch, size_t max);

  size_t matched_count() const;
  // GUID of the participant of a matched writer, by its publication handle.
  bool writer_participant(uint64_t publication_handle, std::array<uint8_t, 16> & guid) const;
  // How many of the matched writers belong to the participant with this GUID.
  size_t matched_writers_of_participant(const std::array<uint8_t, 16> & guid) const;
  Gid gid() const { return gid_; }
  QoS actual_qos() const;
  const std::string & topic() const { return topic_name_; }

private:
  static void on_data_available(int32_t reader, void * arg);

  std::shared_ptr<Context> context_;
  std::string topic_name_;
  std::function<void()> on_data_;
  std::function<void()> on_matched_;
  int32_t topic_ = 0;
  int32_t reader_ = 0;
  Gid gid_{};
  uint64_t node_id_;
};

// ROS type name "pkg/msg/Type" -> DDS type name "pkg::msg::dds_::Type_".
std::string dds_type_name(const std::string & ros_type);
// And back; returns the input unchanged when it is not in DDS form.
std::string ros_type_name(const std::string & dds_type);

}  // namespace detail
}  // namespace rclcpp
