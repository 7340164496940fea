// Seeds: files of our writer (chunked with each compression, unchunked, cut
// before the summary) and the hand-made files of faults found before.
#include <filesystem>

#include "fuzz_support.hpp"
#include "hostile_mcap_fixtures.hpp"

// Each seed is a whole file image, since the target writes its input to disk unchanged.
void fuzz_seeds(std::vector<FuzzInput> & out)
{
  using namespace mcap_fixtures;
  for (const auto compression :
       {mcap_io::Compression::None, mcap_io::Compression::Lz4, mcap_io::Compression::Zstd}) {
    out.push_back(messages_at({1, 2, 3}, true, compression));
  }
  out.push_back(messages_at({1, 2, 3}, false));
  Bytes cut = messages_at({1, 2});
  // The size is unsigned: a file under 40 bytes would wrap here and ask for a huge resize.
  cut.resize(cut.size() - 40);
  out.push_back(cut);
  for (const auto kind :
       {HeaderOverrun::to_the_end, HeaderOverrun::three_bytes_left, HeaderOverrun::chosen_length}) {
    out.push_back(header_over_footer(kind));
  }
  const Bytes records = one_message_records();
  for (const char * compression : {"", "lz4", "zstd"}) {
    out.push_back(chunk_file(compression, records, records.size()));
    // One more than the records' length, so the size passed and the real one disagree.
    out.push_back(chunk_file(compression, records, records.size() + 1));
  }
  out.push_back(chunk_file("zstd", records, uint64_t(1) << 30));
  // max + 1 is 2^63, one past what a signed 64-bit time holds; unsigned arithmetic keeps the sum
  // defined.
  const uint64_t max = static_cast<uint64_t>(INT64_MAX);
  out.push_back(messages_at({uint64_t(1) << 62, max + 1}));
}
