// Small hand-made MCAP files that once broke the reader: each is the
// smallest shape of one fault. The reader tests assert what the reader does
// with them, and the fuzz targets start from them.
#pragma once

#include <lz4frame.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcap_io/records.hpp"
#include "mcap_io/writer.hpp"

namespace mcap_fixtures
{

using Bytes = std::vector<uint8_t>;

inline void put_u64(Bytes & b, size_t at, uint64_t v)
{
  std::memcpy(b.data() + at, &v, 8);
}

inline void append_magic(Bytes & b)
{
  b.insert(b.end(), mcap_io::kMagic, mcap_io::kMagic + mcap_io::kMagicSize);
}

// Magic and an empty header record (17 + 8 bytes).
inline Bytes start()
{
  Bytes b;
  append_magic(b);
  mcap_io::append_header(b, {});
  return b;
}

// A footer with the given fields and the closing magic.
inline void finish(Bytes & b, uint64_t summary_start = 0, uint64_t summary_offset_start = 0)
{
  mcap_io::append_footer(b, {summary_start, summary_offset_start, 0});
  append_magic(b);
}

// A finished 62-byte file without summary (summary_start 0) whose header
// record declares a length that runs into its footer.
enum class HeaderOverrun
{
  to_the_end,        // the header covers the rest of the file
  three_bytes_left,  // 3 bytes remain after the header
  chosen_length,     // the footer bytes after the header read as a 64 GiB record
};

inline Bytes header_over_footer(HeaderOverrun kind)
{
  Bytes b = start();
  const size_t footer_at = b.size();
  uint64_t offset_start = 0;
  if (kind == HeaderOverrun::chosen_length) {
    // Low byte: opcode Message; the next seven and the CRC's first: 2^36.
    offset_start = static_cast<uint64_t>(mcap_io::Opcode::Message) | (uint64_t(1) << 44);
  }
  finish(b, 0, offset_start);
  const uint64_t header_end =
    kind == HeaderOverrun::to_the_end ? b.size()
    : kind == HeaderOverrun::three_bytes_left
      ? b.size() - 3
      : footer_at + mcap_io::kRecordPrefixSize + 8;  // at summary_offset_start
  put_u64(
    b, mcap_io::kMagicSize + 1, header_end - mcap_io::kMagicSize - mcap_io::kRecordPrefixSize);
  return b;
}

// Schema 1, channel 1 on it, and a message on channel 1 (a CDR string).
inline Bytes schema_record()
{
  Bytes r;
  mcap_io::Schema s;
  s.id = 1;
  s.name = "std_msgs/msg/String";
  s.encoding = "ros2msg";
  mcap_io::append_schema(r, s);
  return r;
}

inline Bytes channel_record()
{
  Bytes r;
  mcap_io::Channel c;
  c.id = 1;
  c.schema_id = 1;
  c.topic = "/t";
  c.message_encoding = "cdr";
  mcap_io::append_channel(r, c);
  return r;
}

inline Bytes message_record()
{
  Bytes r;
  const uint8_t data[] = {0, 1, 0, 0, 2, 0, 0, 0, 'a', 0};
  mcap_io::append_message(r, 1, 0, 5, 5, data, sizeof(data));
  return r;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes & p : parts) { out.insert(out.end(), p.begin(), p.end()); }
  return out;
}

// The records of one message on channel 1 (schema 1), as a chunk holds them.
inline Bytes one_message_records()
{
  return concat({schema_record(), channel_record(), message_record()});
}

// An unfinished file (no footer) of one chunk that holds `records`
// compressed as given, declaring `declared` uncompressed bytes and no CRC.
inline Bytes chunk_file(const std::string & compression, const Bytes & records, uint64_t declared)
{
  Bytes packed;
  if (compression == "zstd") {
    // No content size in the frame, so only the chunk says how big it is.
    ZSTD_CCtx * ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
    packed.resize(ZSTD_compressBound(records.size()));
    const size_t n =
      ZSTD_compress2(ctx, packed.data(), packed.size(), records.data(), records.size());
    ZSTD_freeCCtx(ctx);
    if (ZSTD_isError(n)) { throw std::runtime_error("zstd compression failed"); }
    packed.resize(n);
  } else if (compression == "lz4") {
    LZ4F_preferences_t prefs{};  // content size 0: not in the frame
    packed.resize(LZ4F_compressFrameBound(records.size(), &prefs));
    const size_t n =
      LZ4F_compressFrame(packed.data(), packed.size(), records.data(), records.size(), &prefs);
    if (LZ4F_isError(n)) { throw std::runtime_error("lz4 compression failed"); }
    packed.resize(n);
  } else {
    packed = records;
  }
  Bytes b = start();
  mcap_io::append_chunk_prefix(b, 5, 5, declared, 0, compression, packed.size());
  b.insert(b.end(), packed.begin(), packed.end());
  return b;
}

inline Bytes read_file(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string & path, const Bytes & bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(
    reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A finished file written by our writer with one message per log time.
inline Bytes messages_at(
  const std::vector<uint64_t> & log_times, bool chunked = true,
  mcap_io::Compression compression = mcap_io::Compression::None)
{
  std::string tmpl = (std::filesystem::temp_directory_path() / "mcapfix-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const std::string path = (dir / "f.mcap").string();
  {
    mcap_io::WriterOptions o;
    o.chunked = chunked;
    o.compression = compression;
    mcap_io::Writer w;
    w.open(path, o);
    const uint16_t s = w.add_schema("std_msgs/msg/String", "ros2msg", "string data\n");
    const uint16_t c = w.add_channel("/t", "cdr", s, {{"offered_qos_profiles", ""}});
    const uint8_t data[] = {0, 1, 0, 0, 2, 0, 0, 0, 'a', 0};
    for (const uint64_t t : log_times) { w.write(c, t, t, data, sizeof(data)); }
    w.close();
  }
  Bytes bytes = read_file(path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return bytes;
}

}  // namespace mcap_fixtures
