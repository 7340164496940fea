// Button frames: the frame check on any bytes, and a frame that passes must
// have the size, the magic and the checksum.
#include <cstdlib>
#include <cstring>

#include "fuzz_target.hpp"
#include "headset_protocol.hpp"
#include "rtudp_receiver.hpp"

using namespace tobrin_teleop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  // Fix the checksum half of the time, so that the valid path is reached.
  FuzzInput frame(data, data + size);
  if (!frame.empty() && (frame[0] & 1) && frame.size() == kButtonFrameSize) {
    const uint16_t crc = crc16_modbus(frame.data(), kButtonCrcOffset);
    frame[743] = static_cast<uint8_t>(crc);
    frame[744] = static_cast<uint8_t>(crc >> 8);
  }
  if (RtudpReceiver::valid_frame(frame.data(), frame.size())) {
    if (
      frame.size() != kButtonFrameSize || std::memcmp(frame.data(), "PICO9", 5) != 0 ||
      crc16_modbus(frame.data(), kButtonCrcOffset) !=
        RtudpReceiver::read_little_u16(frame.data() + 743)) {
      std::abort();
    }
  }
  return 0;
}

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  FuzzInput f(kButtonFrameSize, 0);
  std::memcpy(f.data(), "PICO9", 5);
  f[701] = 1;
  const uint16_t crc = crc16_modbus(f.data(), kButtonCrcOffset);
  f[743] = static_cast<uint8_t>(crc);
  f[744] = static_cast<uint8_t>(crc >> 8);
  out.push_back(f);
  out.push_back(FuzzInput(f.begin(), f.end() - 1));
  out.push_back(fuzz_bytes("PICO9"));
}
