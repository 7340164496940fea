// Small helpers between rclcpp's QoS and names and Cyclone DDS.
#pragma once

#include <dds/dds.h>

#include <array>
#include <string>

#include "rclcpp/detail/raw_endpoint.hpp"
#include "rclcpp/qos.hpp"

namespace rclcpp::dds
{

// Caller owns the result (dds_delete_qos).
dds_qos_t * to_dds_qos(const QoS & qos);
QoS from_dds_qos(const dds_qos_t * qos);

// A topic of the raw CDR type; throws std::runtime_error naming the topic.
dds_entity_t create_raw_topic(
  dds_entity_t participant, const std::string & name, const std::string & type_name,
  const ddsi_sertype ** sertype_out = nullptr);

rclcpp::detail::Gid gid_of(const dds_guid_t & guid);
rclcpp::detail::Gid gid_of_entity(dds_entity_t entity);

int64_t system_now_ns();

}  // namespace rclcpp::dds
