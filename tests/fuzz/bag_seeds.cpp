// Seeds: a closed bag (metadata.yaml and its file), the bare files a crash
// leaves, and bags with log times at and past the latest bag time.
#include <cstdint>

#include "fuzz_support.hpp"
#include "hostile_mcap_fixtures.hpp"
#include "rosbag2_storage/metadata_io.hpp"

namespace
{

FuzzInput with_metadata(const mcap_fixtures::Bytes & file, size_t messages)
{
  rosbag2_storage::BagMetadata m;
  m.storage_identifier = "mcap";
  m.relative_file_paths = {"bag_0.mcap"};
  m.message_count = messages;
  rosbag2_storage::TopicInformation t;
  t.topic_metadata = {"/t", "std_msgs/msg/String", "cdr", ""};
  t.message_count = messages;
  m.topics_with_message_count = {t};
  FuzzInput seed = fuzz_bytes(rosbag2_storage::MetadataIo::serialize_metadata(m));
  seed.push_back(0);
  seed.insert(seed.end(), file.begin(), file.end());
  return seed;
}

}  // namespace

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  using namespace mcap_fixtures;
  const Bytes three = messages_at({1, 2, 3});
  out.push_back(with_metadata(three, 3));
  out.push_back(three);
  Bytes cut = three;
  cut.resize(cut.size() / 2);
  out.push_back(cut);
  const uint64_t max = static_cast<uint64_t>(INT64_MAX);
  out.push_back(messages_at({uint64_t(1) << 62, max}));
  out.push_back(messages_at({uint64_t(1) << 62, max + 1}));
  out.push_back(header_over_footer(HeaderOverrun::chosen_length));
}
