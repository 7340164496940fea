// Shared by the fuzz targets: the libFuzzer entry point, the seed inputs
// each target starts from, and a scratch folder for targets whose code
// under test reads files.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using FuzzInput = std::vector<uint8_t>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size);

// The target's seed inputs: small valid inputs and the fixtures of faults
// found before. Built only where the seeds are written, not in the fuzzer.
void fuzz_seeds(std::vector<FuzzInput> & out);

inline FuzzInput fuzz_bytes(const std::string & text)
{
  return FuzzInput(text.begin(), text.end());
}

// One folder per process, removed at exit: in memory (/dev/shm) where there
// is one, since the targets write a file or two per input, else in the temp
// folder.
inline const std::filesystem::path & fuzz_scratch_dir()
{
  static const std::filesystem::path dir = [] {
    const std::filesystem::path shm("/dev/shm");
    const bool in_memory = std::filesystem::is_directory(shm) && ::access(shm.c_str(), W_OK) == 0;
    std::string tmpl =
      ((in_memory ? shm : std::filesystem::temp_directory_path()) / "fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) { std::abort(); }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fuzz_scratch_dir(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

inline void fuzz_write_file(const std::filesystem::path & path, const uint8_t * data, size_t size)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  if (!out) { std::abort(); }  // the scratch folder itself failed: not a finding
}
