// Helpers of the CDR tests: expected bytes written as annotated hex.
#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace cdr_test
{

// "00 01 00 00 | 06000000" -> bytes; spaces and '|' only separate.
inline std::vector<uint8_t> hex(const std::string & text)
{
  // Needs an even count of digits overall; an empty text gives an empty vector.
  std::vector<uint8_t> out;
  // First digit of an unfinished pair, or -1 if none is pending. It survives separators, so "0 6"
  // still makes one byte.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '|' || c == '\n') { continue; }
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw std::invalid_argument("bad hex digit");
    }
    const int v =
      std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      // For "6f" high is 6 and v is 15, giving 6 * 16 + 15 = 111.
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) { throw std::invalid_argument("odd number of hex digits"); }
  return out;
}

// Two lower-case digits per byte without separators, so expected strings must be written the same
// way.
inline std::string to_hex(const std::vector<uint8_t> & bytes)
{
  static const char * digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace cdr_test
