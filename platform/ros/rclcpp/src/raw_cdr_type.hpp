// A Cyclone DDS type that carries finished CDR bytes unchanged: the layer
// serialises messages itself, so the DDS side only moves byte buffers.
#pragma once

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rclcpp::dds
{

struct RawSerdata
{
  ddsi_serdata c;              // must stay first: Cyclone sees only this part
  std::vector<uint8_t> bytes;  // encapsulation header + body
  int64_t received_ns = 0;     // system time of arrival from the network, 0 when local
  // The writer's sequence number of this sample (1, 2, ... per writer); 0
  // when unknown.
  uint64_t publication_sequence = 0;
};

// A new keyless sertype named `type_name` (the DDS type name); Cyclone owns it
// once a topic is created from it.
ddsi_sertype * make_raw_sertype(const std::string & type_name);

// A sample of `type` holding `bytes` and the writer's `sequence` number; the
// caller hands the one reference to dds_writecdr. The bytes are padded with
// zeros to a multiple of 4, which is what the transport sends: it rounds
// every payload up to 4 bytes.
ddsi_serdata * make_raw_serdata(
  const ddsi_sertype * type, std::vector<uint8_t> && bytes, uint64_t sequence = 0);

inline const RawSerdata * as_raw(const ddsi_serdata * d)
{
  return reinterpret_cast<const RawSerdata *>(d);
}

}  // namespace rclcpp::dds
