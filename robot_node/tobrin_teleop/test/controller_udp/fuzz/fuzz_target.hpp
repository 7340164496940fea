// Shape of headlink's fuzz targets: the libFuzzer entry point and the seed
// inputs it starts from (small valid inputs and the inputs of faults found
// before).  fuzz_runner.cpp drives the same entry point without libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using FuzzInput = std::vector<uint8_t>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size);

void fuzz_seeds(std::vector<FuzzInput> & out);

inline FuzzInput fuzz_bytes(const std::string & text)
{
  return FuzzInput(text.begin(), text.end());
}
