// CDR decoding of every generated message type: the first two bytes pick the
// type, the rest is decoded. Only CdrError may leave a decode, and what
// decodes must encode to bytes that decode to the same encoding again.
#include <cstdlib>
#include <iterator>
#include <vector>

#include "fuzz_cdr_types.hpp"
#include "fuzz_support.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace
{

template <class T>
void decode(const uint8_t * data, size_t size)
{
  T message;
  try {
    rosidl_runtime_cpp::from_cdr(data, size, message);
  } catch (const rosidl_runtime_cpp::CdrError &) {
    return;
  }
  const std::vector<uint8_t> bytes = rosidl_runtime_cpp::to_cdr(message);
  T again;
  rosidl_runtime_cpp::from_cdr(bytes.data(), bytes.size(), again);
  if (rosidl_runtime_cpp::to_cdr(again) != bytes) { std::abort(); }
}

using Decoder = void (*)(const uint8_t *, size_t);
#define CDR_FUZZ_DECODER(type, name) &decode<type>,
const Decoder kDecoders[] = {CDR_FUZZ_TYPES(CDR_FUZZ_DECODER)};
#undef CDR_FUZZ_DECODER

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  if (size < 2) { return 0; }
  const size_t type = (data[0] | (size_t(data[1]) << 8)) % std::size(kDecoders);
  kDecoders[type](data + 2, size - 2);
  return 0;
}
