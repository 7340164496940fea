#include "mcap_io/crc32.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define MCAP_IO_HAVE_CLMUL 1
#endif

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
      for (int k = 0; k < 8; ++k) { c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1; }
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (size_t s = 1; s < 8; ++s) { t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF]; }
    }
  }
};

const Tables & tables()
{
  static const Tables instance;
  return instance;
}

#ifdef MCAP_IO_HAVE_CLMUL
// Carry-less multiplication folding (Gopal et al., "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ Instruction", Intel 2009), constants for
// the reflected IEEE polynomial. A fold constant for a distance of D bits is
// the pair (x^(D+32), x^(D-32)) mod P, bit-reflected and shifted left by one.
// The functions take and return the CRC register without the final
// inversion; `len` is a multiple of 16.

// Folds the remaining 16-byte blocks into `x1`, the running 128-bit
// remainder, and reduces it to the 32-bit CRC register.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_finish(
  __m128i x1, const uint8_t * buf, size_t len)
{
  alignas(16) static const uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[2] = {0x01db710641, 0x01f7011641};
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
  __m128i x2, x3, x5;
  while (len >= 16) {
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    buf += 16;
    len -= 16;
  }

  // 128 -> 64 bits
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);

  // Barrett reduction to 32 bits
  x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// 16-byte lanes, four at a time; `len` at least 64.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(
  const uint8_t * buf, size_t len, uint32_t crc)
{
  alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
  __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;

  x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x00));
  x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x10));
  x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x20));
  x4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k1k2));
  buf += 64;
  len -= 64;

  // four lanes of 16 bytes folded 64 bytes ahead
  while (len >= 64) {
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    y5 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x00));
    y6 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x10));
    y7 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x20));
    y8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 0x30));
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
    buf += 64;
    len -= 64;
  }

  // four lanes into one
  x0 = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
  for (__m128i next : {x2, x3, x4}) {
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
  }
  return crc32_finish(x1, buf, len);
}

// The same folding on 64-byte registers, four at a time (256 bytes a step),
// for the processors that have it; `len` at least 256.
#define MCAP_IO_VPCLMUL_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

// v folded ahead by the distance of k, plus next
MCAP_IO_VPCLMUL_TARGET inline __m512i fold(__m512i v, __m512i k, __m512i next)
{
  return _mm512_ternarylogic_epi64(
    _mm512_clmulepi64_epi128(v, k, 0x00), _mm512_clmulepi64_epi128(v, k, 0x11), next, 0x96);
}

MCAP_IO_VPCLMUL_TARGET inline __m512i load(const uint8_t * p)
{
  return _mm512_loadu_si512(p);
}

MCAP_IO_VPCLMUL_TARGET inline __m128i fold128(__m128i v, __m128i k)
{
  return _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_clmulepi64_si128(v, k, 0x11));
}

// The same folding on 64-byte registers, four at a time (256 bytes a step),
// for the processors that have it; `len` at least 256.
MCAP_IO_VPCLMUL_TARGET uint32_t crc32_vpclmul(
  const uint8_t * buf, size_t len, uint32_t crc)
{
  const __m512i k2048 = _mm512_set_epi64(
    0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a,
    0x01322d1430, 0x011542778a);
  const __m512i k512 = _mm512_set_epi64(
    0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4,
    0x01c6e41596, 0x0154442bd4);
  __m512i z0 = _mm512_xor_si512(
    load(buf), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m512i z1 = load(buf + 64);
  __m512i z2 = load(buf + 128);
  __m512i z3 = load(buf + 192);
  buf += 256;
  len -= 256;
  while (len >= 256) {
    z0 = fold(z0, k2048, load(buf));
    z1 = fold(z1, k2048, load(buf + 64));
    z2 = fold(z2, k2048, load(buf + 128));
    z3 = fold(z3, k2048, load(buf + 192));
    buf += 256;
    len -= 256;
  }
  z0 = fold(fold(fold(z0, k512, z1), k512, z2), k512, z3);
  while (len >= 64) {
    z0 = fold(z0, k512, load(buf));
    buf += 64;
    len -= 64;
  }
  // the register's four lanes into one: folded 48, 32 and 16 bytes ahead
  alignas(64) __m128i lane[4];
  _mm512_store_si512(lane, z0);
  __m128i x1 = lane[3];
  x1 = _mm_xor_si128(x1, fold128(lane[0], _mm_set_epi64x(0x0174359406, 0x003db1ecdc)));
  x1 = _mm_xor_si128(x1, fold128(lane[1], _mm_set_epi64x(0x015a546366, 0x00f1da05aa)));
  x1 = _mm_xor_si128(x1, fold128(lane[2], _mm_set_epi64x(0x00ccaa009e, 0x01751997d0)));
  return crc32_finish(x1, buf, len);
}

bool have_clmul()
{
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}

bool have_vpclmul()
{
  static const bool yes = have_clmul() && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("vpclmulqdq");
  return yes;
}
#endif

// Polynomials over GF(2) modulo the CRC polynomial, in the CRC's reflected
// bit order: bit 31 is x^0, bit 0 is x^31.
constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr uint32_t kOne = 0x80000000u;  // x^0

uint32_t multiply_mod(uint32_t a, uint32_t b)
{
  uint32_t product = 0;
  for (uint32_t bit = kOne; bit != 0; bit >>= 1) {
    if (a & bit) { product ^= b; }
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;  // b *= x
  }
  return product;
}

// x^(2^k) for k = 0..66: enough for 2^64 - 1 bytes.
struct PowersOfX
{
  std::array<uint32_t, 67> x2k{};
  PowersOfX()
  {
    x2k[0] = kOne >> 1;  // x^1
    for (size_t k = 1; k < x2k.size(); ++k) { x2k[k] = multiply_mod(x2k[k - 1], x2k[k - 1]); }
  }
};

// x^(8 * bytes): appending `bytes` zero bytes multiplies a CRC by it.
uint32_t x_to_8n(uint64_t bytes)
{
  static const PowersOfX powers;
  uint32_t p = kOne;
  for (size_t k = 3; bytes != 0; bytes >>= 1, ++k) {
    if (bytes & 1) { p = multiply_mod(powers.x2k[k], p); }
  }
  return p;
}

}  // namespace

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b)
{
  // The initial and final inversions cancel between crc(a+b) and crc(b),
  // leaving crc(a) carried past b's bits.
  return multiply_mod(crc_a, x_to_8n(size_b)) ^ crc_b;
}

uint32_t crc32_update(uint32_t crc, const void * data, size_t size)
{
  const auto & t = tables().t;
  const auto * p = static_cast<const uint8_t *>(data);
  uint32_t c = ~crc;
#ifdef MCAP_IO_HAVE_CLMUL
  if (size >= 256 && have_vpclmul()) {
    const size_t bulk = size & ~size_t(15);
    c = crc32_vpclmul(p, bulk, c);
    p += bulk;
    size -= bulk;
  } else if (size >= 64 && have_clmul()) {
    const size_t bulk = size & ~size_t(15);
    c = crc32_clmul(p, bulk, c);
    p += bulk;
    size -= bulk;
  }
#endif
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
  while (size-- > 0) { c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF]; }
  return ~c;
}

}  // namespace mcap_io
