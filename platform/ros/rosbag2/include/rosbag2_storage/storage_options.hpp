// Where and how a bag is stored; the field names are rosbag2's.
#pragma once

#include <cstdint>
#include <string>

namespace rosbag2_storage
{

struct StorageOptions
{
  // The bag folder. A writer creates it and fails when it already exists.
  std::string uri;
  // Only "mcap" is built in.
  std::string storage_id;
  // Start a new MCAP file after this many bytes; 0: never split by size.
  uint64_t max_bagfile_size = 0;
  // Start a new MCAP file after this many seconds of message time; 0: never.
  uint64_t max_bagfile_duration = 0;
  // rosbag2 buffers messages in a cache of this size; here the MCAP chunk
  // buffer does that job and the value is accepted and not used.
  uint64_t max_cache_size = 0;
  // MCAP writer presets: "" (chunked, zstd level 1), "none" (chunked,
  // uncompressed), "fastwrite" (unchunked), "lz4", "zstd_fast", "zstd_small".
  std::string storage_preset_profile;
  // YAML file with MCAP writer settings applied after the preset:
  // compression ("None", "Lz4", "Zstd"), compressionLevel, chunkSize, noChunking.
  std::string storage_config_uri;
  // Snapshot mode keeps messages in memory until asked; not supported here,
  // so a writer refuses to open with it.
  bool snapshot_mode = false;
};

}  // namespace rosbag2_storage
