// The TCP frame reader: the input is cut into chunks (each chunk's first
// byte gives its length and how far the clock moves), as a stream arrives in
// reads of any size.  Every frame must come from inside the bytes given and
// respect the body bound; the buffer stays bounded.
#include <algorithm>
#include <cstdlib>

#include "fuzz_target.hpp"
#include "headset_protocol.hpp"

using tobrin_teleop::HeadsetFrameReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  HeadsetFrameReader reader(256, 1000);
  int64_t now = 0;
  size_t fed = 0;
  size_t i = 0;
  while (i < size) {
    const size_t chunk = 1 + data[i] % 64;
    now += data[i] >> 6;  // 0..3 clock steps, so stalled frames expire
    ++i;
    const size_t n = std::min(chunk, size - i);
    reader.append(data + i, n);
    fed += n;
    i += n;
    while (auto f = reader.next(now * 400)) {
      if (f->body.size() > 256 || f->body.size() + 7 > fed) { std::abort(); }
    }
    if (reader.buffered() > fed || reader.buffered() > 256 + 15 + 64) { std::abort(); }
  }
  return 0;
}

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  const FuzzInput hb = {0x3F, 0x23, 0, 0, 0, 0, 0xA5};
  FuzzInput one = {7};
  one.insert(one.end(), hb.begin(), hb.end());
  out.push_back(one);
  FuzzInput two = {14};
  two.insert(two.end(), hb.begin(), hb.end());
  two.insert(two.end(), hb.begin(), hb.end());
  out.push_back(two);
  out.push_back(
    {20, 0x3F, 0x19, 2, 0, 0, 0, 'h', 'i', 1, 2, 3, 4, 5, 6, 7, 8, 0xA5, 0x3F, 0x23, 0, 0});
  // A stray header with a large length, then heartbeats that must still come out.
  out.push_back({6, 0x3F, 0x23, 0xFF, 0, 0, 0, 0xC7, 0x3F, 0x23, 0, 0, 0, 0, 0xA5});
}
