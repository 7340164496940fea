/*
 * Translates QoS profiles between their rmw and Cyclone DDS forms, creates topics on the raw CDR
 * type and copies DDS GUIDs into Gid arrays. Both QoS directions go policy by policy through a
 * matching pair of duration helpers, and values without a counterpart fall back to a neighbouring
 * kind, so a round trip need not return the same profile. The functions share no state and can be
 * called in any order.
 */
#include "dds_util.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "raw_cdr_type.hpp"

namespace rclcpp::dds
{
namespace
{

// Seconds from 9223372036 up count as infinite. The largest finite input, 9223372035 s, leaves
// about 1.85 s below INT64_MAX, enough for a nanosecond part under one second.
dds_duration_t to_dds_duration(const rmw_time_t & t)
{
  if (t.sec == 0 && t.nsec == 0) { return DDS_INFINITY; }  // unspecified
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX / 1000000000LL);
  if (t.sec >= limit) { return DDS_INFINITY; }
  return static_cast<dds_duration_t>(t.sec) * 1000000000LL + static_cast<dds_duration_t>(t.nsec);
}

// Splits 2500000000 ns into 2 s and 500000000 ns. A duration left at zero in the profile was sent
// as infinity, so it reads back as RMW_DURATION_INFINITE, not as zero.
rmw_time_t from_dds_duration(dds_duration_t d)
{
  if (d == DDS_INFINITY) { return RMW_DURATION_INFINITE; }
  return rmw_time_t{
    static_cast<uint64_t>(d / 1000000000LL), static_cast<uint64_t>(d % 1000000000LL)};
}

}  // namespace

// Wall-clock time, which can jump when the system clock is set; the difference of two readings is
// not reliably elapsed time.
int64_t system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

dds_qos_t * to_dds_qos(const QoS & qos)
{
  const rmw_qos_profile_t & p = qos.get_rmw_qos_profile();
  dds_qos_t * q = dds_create_qos();
  const bool keep_all = p.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL;
  // DDS wants a keep-last depth of at least 1 in an int32_t, so 0 becomes 1 and larger values are
  // capped at INT32_MAX.
  const int32_t depth =
    keep_all ? DDS_LENGTH_UNLIMITED
             : (p.depth == 0 ? 1 : static_cast<int32_t>(p.depth > INT32_MAX ? INT32_MAX : p.depth));
  dds_qset_history(q, keep_all ? DDS_HISTORY_KEEP_ALL : DDS_HISTORY_KEEP_LAST, depth);
  if (p.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT) {
    dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
  } else {
    // Every setting other than best effort, the system default included, ends up reliable.
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  }
  if (p.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL) {
    dds_qset_durability(q, DDS_DURABILITY_TRANSIENT_LOCAL);
    // What a writer keeps for late readers is the durability service's
    // history (one sample by default): make it the history the QoS asks for.
    dds_qset_durability_service(
      q, 0, keep_all ? DDS_HISTORY_KEEP_ALL : DDS_HISTORY_KEEP_LAST, depth, DDS_LENGTH_UNLIMITED,
      DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED);
  } else {
    dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
  }
  dds_qset_deadline(q, to_dds_duration(p.deadline));
  dds_qset_lifespan(q, to_dds_duration(p.lifespan));
  dds_qset_liveliness(
    q,
    p.liveliness == RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC ? DDS_LIVELINESS_MANUAL_BY_TOPIC
                                                              : DDS_LIVELINESS_AUTOMATIC,
    to_dds_duration(p.liveliness_lease_duration));
  // Keep samples of a deleted writer's instance alive for late readers, as ROS does.
  dds_qset_writer_data_lifecycle(q, false);
  return q;
}

QoS from_dds_qos(const dds_qos_t * q)
{
  // A policy missing from q keeps the value of this default profile, except history, which is
  // marked unknown so that the 10 is not taken for a real depth.
  QoS out(KeepLast(10));
  rmw_qos_profile_t & p = out.get_rmw_qos_profile();
  dds_history_kind_t hk;
  int32_t depth;
  if (dds_qget_history(q, &hk, &depth)) {
    p.history = hk == DDS_HISTORY_KEEP_ALL ? RMW_QOS_POLICY_HISTORY_KEEP_ALL
                                           : RMW_QOS_POLICY_HISTORY_KEEP_LAST;
    p.depth = hk == DDS_HISTORY_KEEP_ALL ? 0 : static_cast<size_t>(depth);
  } else {
    p.history = RMW_QOS_POLICY_HISTORY_UNKNOWN;
    p.depth = 0;
  }
  dds_reliability_kind_t rk;
  dds_duration_t blocking;
  if (dds_qget_reliability(q, &rk, &blocking)) {
    p.reliability = rk == DDS_RELIABILITY_RELIABLE ? RMW_QOS_POLICY_RELIABILITY_RELIABLE
                                                   : RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
  }
  dds_durability_kind_t dk;
  if (dds_qget_durability(q, &dk)) {
    // Transient and persistent durability also read back as transient local, the nearest kind
    // handled here.
    p.durability = dk == DDS_DURABILITY_VOLATILE ? RMW_QOS_POLICY_DURABILITY_VOLATILE
                                                 : RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
  }
  dds_duration_t d;
  if (dds_qget_deadline(q, &d)) { p.deadline = from_dds_duration(d); }
  if (dds_qget_lifespan(q, &d)) { p.lifespan = from_dds_duration(d); }
  dds_liveliness_kind_t lk;
  if (dds_qget_liveliness(q, &lk, &d)) {
    p.liveliness = lk == DDS_LIVELINESS_AUTOMATIC ? RMW_QOS_POLICY_LIVELINESS_AUTOMATIC
                                                  : RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC;
    p.liveliness_lease_duration = from_dds_duration(d);
  }
  return out;
}

dds_entity_t create_raw_topic(
  dds_entity_t participant, const std::string & name, const std::string & type_name,
  const ddsi_sertype ** sertype_out)
{
  ddsi_sertype * st = make_raw_sertype(type_name);
  // Cyclone may replace st with an equal type it has already registered, so sertype_out is filled
  // only after the call.
  const dds_entity_t topic =
    dds_create_topic_sertype(participant, name.c_str(), &st, nullptr, nullptr, nullptr);
  if (topic < 0) {
    // Cyclone did not take the sertype: free it ourselves.
    ddsi_sertype_unref(st);
    throw std::runtime_error(
      "failed to create DDS topic '" + name + "' of type '" + type_name +
      "': " + dds_strretcode(topic));
  }
  if (sertype_out) { *sertype_out = st; }
  return topic;
}

rclcpp::detail::Gid gid_of(const dds_guid_t & guid)
{
  rclcpp::detail::Gid gid{};
  std::memcpy(gid.data(), guid.v, sizeof(guid.v));
  return gid;
}

rclcpp::detail::Gid gid_of_entity(dds_entity_t entity)
{
  dds_guid_t guid;
  // A failed lookup gives an all-zero gid instead of an exception.
  if (dds_get_guid(entity, &guid) != DDS_RETCODE_OK) { return {}; }
  return gid_of(guid);
}

}  // namespace rclcpp::dds
