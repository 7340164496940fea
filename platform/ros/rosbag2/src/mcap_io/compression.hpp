// Chunk compression with the system's liblz4 (frame format) and libzstd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mcap_io
{

// Largest chunk we agree to inflate; a chunk header claiming more is damage,
// and refusing it keeps a corrupt size from turning into a huge allocation.
constexpr uint64_t kMaxUncompressedChunk = uint64_t(1) << 30;
// zstd inflates at most about 32768:1 (a run-length block: 4 bytes for 128
// KiB); a chunk that claims more than this ratio of its data is damage.
constexpr uint64_t kMaxZstdRatio = uint64_t(1) << 16;

// Replaces `out` with the compressed form of [data, data+size).
void compress_chunk(
  const std::string & compression, int level, const uint8_t * data, size_t size,
  std::vector<uint8_t> & out);

// Inflates into `out` (resized to `uncompressed_size`, grown as the data
// inflates rather than allocated up front); throws McapError on
// unknown compression, damaged data or a size other than the declared one.
void decompress_chunk(
  const std::string & compression, const uint8_t * data, size_t size, uint64_t uncompressed_size,
  std::vector<uint8_t> & out);

}  // namespace mcap_io
