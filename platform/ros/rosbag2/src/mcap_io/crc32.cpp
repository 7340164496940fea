#include "mcap_io/crc32.hpp"

#include <array>
#include <cstring>

namespace mcap_io
{
namespace
{

// Slicing-by-8 tables: eight bytes per step keep the checksum well above
// disk speed, since every written byte of a bag passes through it.
struct Tables
{
  std::array<std::array<uint32_t, 256>, 8> t{};
  Tables()
  {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) {c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;}
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (size_t s = 1; s < 8; ++s) {t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];}
    }
  }
};

const Tables & tables()
{
  static const Tables instance;
  return instance;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const void * data, size_t size)
{
  const auto & t = tables().t;
  const auto * p = static_cast<const uint8_t *>(data);
  uint32_t c = ~crc;
  while (size >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);  // host is little endian
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
      t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) {c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];}
  return ~c;
}

}  // namespace mcap_io
