// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), the checksum that
// MCAP stores for chunks, attachments, the data section and the summary.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mcap_io
{

// Continues a running CRC: crc32_update(crc32_update(0, a), b) is the CRC of a+b.
uint32_t crc32_update(uint32_t crc, const void * data, size_t size);

// The CRC of a+b from crc_a = crc32(a), crc_b = crc32(b) and b's size,
// without reading a or b again.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b);

inline uint32_t crc32(const void * data, size_t size)
{
  return crc32_update(0, data, size);
}

}  // namespace mcap_io
