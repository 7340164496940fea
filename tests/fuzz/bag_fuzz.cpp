// The bag reader on a folder made of the input: an input that starts with
// the MCAP magic is the folder's only MCAP file (a bag whose writer never
// closed); any other is its metadata.yaml, a NUL byte and then the MCAP file
// "bag_0.mcap". Only std::runtime_error may leave the reader.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "mcap_io/records.hpp"
#include "rosbag2_cpp/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const std::filesystem::path folder = fuzz_scratch_dir() / "bag";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  const bool bare =
    size >= mcap_io::kMagicSize && std::memcmp(data, mcap_io::kMagic, mcap_io::kMagicSize) == 0;
  const uint8_t * mcap = data;
  if (!bare) {
    mcap = std::find(data, data + size, uint8_t(0));
    fuzz_write_file(folder / "metadata.yaml", data, static_cast<size_t>(mcap - data));
    if (mcap != data + size) { ++mcap; }
  }
  fuzz_write_file(folder / "bag_0.mcap", mcap, static_cast<size_t>(data + size - mcap));
  try {
    rosbag2_cpp::Reader reader;
    reader.open(folder.string());
    (void)reader.get_all_topics_and_types();
    size_t bytes = 0;
    while (reader.has_next()) {
      const auto message = reader.read_next();
      bytes += message->serialized_data ? message->serialized_data->buffer_length : 0;
    }
    (void)bytes;
  } catch (const std::runtime_error &) {}
  return 0;
}
