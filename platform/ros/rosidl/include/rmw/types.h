// Middleware-level identities that cross from the DDS layer into node code,
// with the field names and sizes of ROS 2's rmw so node code reads the same.
#pragma once

#include <cstdint>

extern "C" {

#define RMW_GID_STORAGE_SIZE 24u

// Identity of one service request: the client's writer GUID and its
// per-client increasing sequence number.
typedef struct rmw_request_id_s
{
  int8_t writer_guid[16];
  int64_t sequence_number;
} rmw_request_id_t;

// Global identity of a publisher or subscription (the DDS GUID, zero padded).
typedef struct rmw_gid_s
{
  const char * implementation_identifier;
  uint8_t data[RMW_GID_STORAGE_SIZE];
} rmw_gid_t;

}
