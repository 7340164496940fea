// Drives a fuzz target without libFuzzer, built with the workspace's own
// compiler (with AddressSanitizer and UBSan where it has them):
//   --write-seeds DIR         writes the target's seeds
//   --mutate RUNS SEED        a seeded mutation loop over the seeds
//   FILE_OR_DIR...            runs saved inputs once each
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace fs = std::filesystem;

namespace
{

// Feeds inputs to the linked target's LLVMFuzzerTestOneInput(), either from saved files or from a
// mutation loop over what fuzz_seeds() returns. main() collects the seeds first and then picks one
// mode from the arguments. A broken rule shows as the target aborting the process, so reaching the
// closing count means that no input did.
void run_file(const fs::path & path)
{
  std::ifstream in(path, std::ios::binary);
  const FuzzInput input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

// Bytes the parsers give meaning to, so that mutations reach their branches.
const uint8_t kInteresting[] = {0x3F, 0xA5, 0x23, 0xCF, 0x00, 0xFF, '{', '}', '"',
                                ':',  ',',  '[',  ']',  '-',  'e',  '.', '0', '9'};

// Applies 1 to 8 random edits in place: bit flip, random insert, erase, insert of a meaningful
// byte, chunk copy or overwrite. The random draws come from rng alone, so the same seed repeats
// the same inputs. Edits that need an existing byte do nothing on an empty input, while the
// inserts can grow it again.
void mutate(FuzzInput & in, std::mt19937 & rng)
{
  const int steps = 1 + static_cast<int>(rng() % 8);
  for (int s = 0; s < steps; ++s) {
    const size_t at = in.empty() ? 0 : rng() % in.size();
    switch (rng() % 6) {
      case 0:
        if (!in.empty()) { in[at] ^= static_cast<uint8_t>(1U << (rng() % 8)); }
        break;
      case 1:
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
        break;
      case 2:
        if (!in.empty()) { in.erase(in.begin() + static_cast<std::ptrdiff_t>(at)); }
        break;
      case 3:
        in.insert(
          in.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[rng() % sizeof kInteresting]);
        break;
      case 4:
        if (!in.empty()) {
          // The length is cut at the end of the input: at offset 10 of 12 bytes, at most 2 are
          // copied.
          const size_t len = std::min<size_t>(1 + rng() % 16, in.size() - at);
          // The chunk is copied out first, because a vector may not insert a range of its own
          // elements into itself.
          const FuzzInput chunk(
            in.begin() + static_cast<std::ptrdiff_t>(at),
            in.begin() + static_cast<std::ptrdiff_t>(at + len));
          in.insert(
            in.begin() + static_cast<std::ptrdiff_t>(rng() % (in.size() + 1)), chunk.begin(),
            chunk.end());
        }
        break;
      default:
        if (!in.empty()) { in[at] = static_cast<uint8_t>(rng()); }
        break;
    }
  }
  // Mutants carry over from run to run, so without this cap repeated inserts could keep growing
  // them.
  if (in.size() > 8192) { in.resize(8192); }
}

}  // namespace

int main(int argc, char ** argv)
{
  std::vector<FuzzInput> seeds;
  fuzz_seeds(seeds);
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
    fs::create_directories(argv[2]);
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(fs::path(argv[2]) / ("seed-" + std::to_string(i)), std::ios::binary);
      out.write(
        reinterpret_cast<const char *>(seeds[i].data()),
        static_cast<std::streamsize>(seeds[i].size()));
    }
    std::printf("%zu seeds written to %s\n", seeds.size(), argv[2]);
    return seeds.empty() ? 1 : 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--mutate") == 0) {
    const long runs = std::atol(argv[2]);
    std::mt19937 rng(static_cast<uint32_t>(std::atol(argv[3])));
    // The unmodified seeds run first, so a target that fails on a seed is caught before mutation
    // starts.
    for (const auto & s : seeds) { LLVMFuzzerTestOneInput(s.data(), s.size()); }
    // Mutants build on each other for a while before starting over from a seed.
    FuzzInput current;
    for (long i = 0; i < runs; ++i) {
      // Runs 0, 32, 64 and so on start from a random seed; run 0 also gives current its first
      // content.
      if (i % 32 == 0) { current = seeds[rng() % seeds.size()]; }
      mutate(current, rng);
      LLVMFuzzerTestOneInput(current.data(), current.size());
    }
    std::printf("%ld mutated inputs run\n", runs);
    return 0;
  }
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::printf(
      "Usage: %s --write-seeds DIR | --mutate RUNS SEED | INPUT_FILE_OR_DIR...\n", argv[0]);
    return argc < 2 ? 2 : 0;
  }
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
      for (const auto & e : fs::directory_iterator(arg)) {
        if (e.is_regular_file()) { files.push_back(e.path()); }
      }
      // Directory iteration order is unspecified; sorting makes the runs repeat in the same order.
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto & f : files) {
      run_file(f);
      ++count;
    }
  }
  std::printf("%zu inputs run\n", count);
  // Running nothing is a failure, so an empty directory cannot pass for a successful run.
  return count == 0 ? 1 : 0;
}
