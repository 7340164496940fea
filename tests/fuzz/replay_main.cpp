// A fuzz target without libFuzzer: `--write-seeds DIR` writes its seed
// inputs, any other arguments are files or folders of inputs run once each.
// Built with the workspace's own compiler, so that the seeds and every saved
// finding are checked even where clang is missing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

namespace fs = std::filesystem;

namespace
{

void run_file(const fs::path & path)
{
  std::ifstream in(path, std::ios::binary);
  const FuzzInput input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::printf("%s (%zu bytes)\n", path.c_str(), input.size());
  std::fflush(stdout);
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace

int main(int argc, char ** argv)
{
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
    std::vector<FuzzInput> seeds;
    fuzz_seeds(seeds);
    fs::create_directories(argv[2]);
    for (size_t i = 0; i < seeds.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "seed-%03zu", i);
      fuzz_write_file(fs::path(argv[2]) / name, seeds[i].data(), seeds[i].size());
    }
    std::printf("%zu seeds written to %s\n", seeds.size(), argv[2]);
    return seeds.empty() ? 1 : 0;
  }
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("Usage: %s --write-seeds DIR | INPUT_FILE_OR_DIR...\n", argv[0]);
    return argc < 2 ? 2 : 0;
  }
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      std::vector<fs::path> files;
      for (const auto & e : fs::directory_iterator(arg)) {
        if (e.is_regular_file()) { files.push_back(e.path()); }
      }
      std::sort(files.begin(), files.end());
      for (const auto & f : files) {
        run_file(f);
        ++runs;
      }
    } else {
      run_file(arg);
      ++runs;
    }
  }
  std::printf("%zu inputs run\n", runs);
  return runs == 0 ? 1 : 0;
}
