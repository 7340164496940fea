// Each of the reader's per-record checks on its own, in files where no
// whole-file CRC can catch the damage first (unfinished files, or damage
// the data-section CRC does not cover), and the writer's side of them.
#include <gtest/gtest.h>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bag_test_support.hpp"
#include "hostile_mcap_fixtures.hpp"
#include "mcap_io/crc32.hpp"
#include "mcap_io/reader.hpp"
#include "mcap_io/writer.hpp"

using namespace mcap_io;
using namespace mcap_fixtures;
using bag_test::ScratchDir;

namespace
{

struct Scan
{
  bool finished = false;
  size_t messages = 0;
  std::string stop_reason;
  uint64_t unread = 0;
};

// Every message of the file; a McapError fails the test.
Scan scan(const std::string & path, bool check_crcs = true)
{
  Reader r({check_crcs});
  r.open(path);
  Scan s;
  s.finished = r.finished();
  MessageView m;
  while (r.next_message(m)) { ++s.messages; }
  s.stop_reason = r.stop_reason();
  s.unread = r.unread_bytes();
  return s;
}

// Offsets of the top-level records of a file, in file order.
std::vector<Record> top_level_records(const std::string & path)
{
  Reader r;
  r.open(path);
  std::vector<Record> out;
  Record rec;
  while (r.next_record(rec)) {
    if (!rec.in_chunk) { out.push_back(rec); }
  }
  return out;
}

// 100 messages in uncompressed chunks of about 1 KiB (several chunks).
Bytes chunked_file(Compression compression = Compression::None)
{
  ScratchDir dir;
  WriterOptions o;
  o.compression = compression;
  o.chunk_size = 1024;
  Writer w;
  w.open(dir / "f.mcap", o);
  const uint16_t s = w.add_schema("std_msgs/msg/String", "ros2msg", "string data\n");
  const uint16_t c = w.add_channel("/t", "cdr", s);
  std::vector<uint8_t> data(60);
  for (uint64_t i = 0; i < 100; ++i) {
    for (size_t k = 0; k < data.size(); ++k) { data[k] = static_cast<uint8_t>(i * 7 + k); }
    w.write(c, i, i, data.data(), data.size());
  }
  w.close();
  return read_file(dir / "f.mcap");
}

// One schema, one channel and `messages` messages, unchunked; with the
// channel's record after the messages when not `channel_first`.
Bytes loose_records(size_t messages, bool channel_first = true)
{
  Bytes out = concat({schema_record(), channel_first ? channel_record() : Bytes()});
  for (size_t i = 0; i < messages; ++i) { out = concat({out, message_record()}); }
  return channel_first ? out : concat({out, channel_record()});
}

}  // namespace

// A file cut before its data end: only each chunk's CRC can catch a flipped
// byte, so the scan stops at that chunk and keeps the chunks before it.
TEST(McapRecordChecks, ChunkCrcAloneCatchesDamageInAFileCutBeforeItsSummary)
{
  ScratchDir dir;
  write_file(dir / "full.mcap", chunked_file());
  const auto records = top_level_records(dir / "full.mcap");
  std::vector<Record> chunks;
  uint64_t data_end = 0;
  for (const auto & r : records) {
    if (r.opcode == static_cast<uint8_t>(Opcode::Chunk)) { chunks.push_back(r); }
    if (r.opcode == static_cast<uint8_t>(Opcode::DataEnd)) { data_end = r.offset; }
  }
  ASSERT_GE(chunks.size(), 3u);
  Bytes cut = read_file(dir / "full.mcap");
  cut.resize(data_end);
  write_file(dir / "intact.mcap", cut);
  const size_t per_chunk = scan(dir / "intact.mcap").messages / chunks.size();
  // The last byte of the second chunk's records is message data.
  cut[chunks[1].offset + kRecordPrefixSize + chunks[1].size - 1] ^= 0x40;
  write_file(dir / "cut.mcap", cut);
  const Scan s = scan(dir / "cut.mcap");
  EXPECT_FALSE(s.finished);
  EXPECT_EQ(
    s.stop_reason,
    "chunk at offset " + std::to_string(chunks[1].offset) + " is damaged: CRC mismatch");
  EXPECT_EQ(s.messages, per_chunk);
  EXPECT_EQ(scan(dir / "cut.mcap", false).messages, 100u)
    << "without CRC checks the flip goes unseen";
}

// A record whose length reaches exactly the end of what remains is read; one
// byte more is refused as cut off, at the top level and inside a chunk.
TEST(McapRecordChecks, RecordLengthsAtTheExactBoundary)
{
  ScratchDir dir;
  const Bytes records = loose_records(1);
  for (const int over : {0, 1}) {
    SCOPED_TRACE(over ? "one byte over" : "exact");
    // Top level: the last record ends the (unfinished) file.
    const uint64_t payload = message_record().size() - kRecordPrefixSize;
    Bytes top = concat({start(), records});
    const size_t message_at = top.size() - kRecordPrefixSize - payload;
    uint64_t len = payload + static_cast<uint64_t>(over);
    std::memcpy(top.data() + message_at + 1, &len, 8);
    write_file(dir / "top.mcap", top);
    const Scan s = scan(dir / "top.mcap");
    EXPECT_EQ(s.messages, over ? 0u : 1u);
    EXPECT_EQ(
      s.stop_reason, over ? "Message record at offset " + std::to_string(message_at) +
                              " is cut off (" + std::to_string(payload + 1) + " bytes declared, " +
                              std::to_string(payload) + " left)"
                          : "file ends without data end, summary or footer");
    EXPECT_EQ(s.unread, over ? kRecordPrefixSize + payload : 0u);

    // Inside an uncompressed chunk: the last record ends the chunk.
    Bytes inner = records;
    std::memcpy(inner.data() + inner.size() - payload - 8, &len, 8);
    write_file(dir / "chunk.mcap", chunk_file("", inner, inner.size()));
    const Scan c = scan(dir / "chunk.mcap");
    EXPECT_EQ(c.messages, over ? 0u : 1u);
    if (over) {
      EXPECT_EQ(c.stop_reason, "record inside the chunk at offset 25 runs past the chunk end");
    }
  }
}

// The last length-prefixed field of a record that claims one byte more than
// the record holds is refused, not read from the next record's bytes.
TEST(McapRecordChecks, LastFieldOverrunningItsRecordByOneByte)
{
  ScratchDir dir;
  for (const uint32_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra ? "one byte over" : "exact");
    Bytes schema = schema_record();  // ends with its data: a uint32 length, no bytes
    const uint32_t length = extra;
    std::memcpy(schema.data() + schema.size() - 4, &length, 4);
    write_file(dir / "f.mcap", concat({start(), schema, channel_record(), message_record()}));
    const Scan s = scan(dir / "f.mcap");
    EXPECT_EQ(s.messages, extra ? 0u : 1u);
    if (extra) {
      EXPECT_NE(s.stop_reason.find("runs past the record end (0 bytes left)"), std::string::npos)
        << s.stop_reason;
    }
  }
}

// A summary record whose length runs 1 to 9 bytes past the summary's end
// (up to one record prefix) is refused when the file opens.
TEST(McapRecordChecks, SummaryRecordRunningPastTheSummaryEnd)
{
  ScratchDir dir;
  Bytes full = messages_at({1, 2, 3});
  const size_t footer_at = full.size() - kMagicSize - kFooterRecordSize;
  std::memset(full.data() + footer_at + 25, 0, 4);  // no summary CRC: the lengths alone decide
  uint64_t summary_start = 0;
  std::memcpy(&summary_start, full.data() + footer_at + 9, 8);
  ASSERT_GT(summary_start, 0u);
  write_file(dir / "intact.mcap", full);
  EXPECT_EQ(scan(dir / "intact.mcap").messages, 3u);
  const uint64_t summary_size = footer_at - summary_start;
  for (uint64_t over = 1; over <= kRecordPrefixSize; ++over) {
    SCOPED_TRACE(over);
    Bytes bad = full;
    put_u64(bad, summary_start + 1, summary_size - kRecordPrefixSize + over);
    write_file(dir / "bad.mcap", bad);
    Reader r;
    try {
      r.open(dir / "bad.mcap");
      ADD_FAILURE() << "opened";
    } catch (const McapError & e) {
      EXPECT_NE(std::string(e.what()).find("summary record runs past the footer"), std::string::npos)
        << e.what();
    }
  }
}

// A footer with a wrong length field is no footer (the file reads as
// unfinished); summary pointers before the data section or past the footer
// are refused.
TEST(McapRecordChecks, FooterWithAWrongLengthOrSummaryPointer)
{
  ScratchDir dir;
  const Bytes full = messages_at({1, 2, 3});
  const size_t footer_at = full.size() - kMagicSize - kFooterRecordSize;
  {
    Bytes bad = full;
    bad[footer_at + 1] = 21;
    write_file(dir / "len.mcap", bad);
    const Scan s = scan(dir / "len.mcap");
    EXPECT_FALSE(s.finished);
    EXPECT_EQ(s.messages, 3u);
  }
  const struct
  {
    const char * name;
    size_t field;
    uint64_t value;
  } pointers[] = {
    {"summary inside the header", 9, 12},
    {"summary past the footer", 9, footer_at + 1},
    {"summary offsets before the summary", 17, 30},
  };
  for (const auto & p : pointers) {
    SCOPED_TRACE(p.name);
    Bytes bad = full;
    std::memcpy(bad.data() + footer_at + p.field, &p.value, 8);
    write_file(dir / "ptr.mcap", bad);
    Reader r;
    try {
      r.open(dir / "ptr.mcap");
      ADD_FAILURE() << "opened";
    } catch (const McapError & e) {
      EXPECT_NE(std::string(e.what()).find("footer points outside the file"), std::string::npos)
        << e.what();
    }
  }
}

// Damage in an unfinished file stops the scan with a reason naming the
// record and keeps what came before: a zero-filled tail (a crash before the
// page was written), a message before its channel, a footer record inside
// the data section, an attachment whose CRC is wrong.
TEST(McapRecordChecks, DamageInTheDataSectionIsReportedWithWhatCameBefore)
{
  ScratchDir dir;
  const Bytes two = loose_records(2);
  Attachment a;
  a.name = "calibration";
  a.data = {1, 2, 3, 4};
  Bytes attachment;
  append_attachment(attachment, a);
  Bytes bad_attachment = attachment;
  bad_attachment[attachment.size() - 5] ^= 1;  // last data byte
  Bytes footer;
  append_footer(footer, {});

  const struct
  {
    const char * name;
    Bytes tail;
    size_t messages;
    std::string reason;
  } cases[] = {
    {"zero-filled tail", Bytes(4096, 0), 2, "invalid record (opcode 0) at offset "},
    {"footer record inside the data section", footer, 2,
     "footer record inside the data section at offset "},
    {"attachment with a wrong CRC", bad_attachment, 2,
     "is damaged: Attachment record 'calibration': CRC mismatch"},
    {"intact attachment", attachment, 2, "file ends without data end, summary or footer"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = concat({start(), two});
    const size_t tail_at = file.size();
    file = concat({file, c.tail, message_record()});
    write_file(dir / "f.mcap", file);
    const Scan s = scan(dir / "f.mcap");
    EXPECT_EQ(s.messages, c.messages + (c.tail == attachment ? 1 : 0));
    EXPECT_NE(s.stop_reason.find(c.reason), std::string::npos) << s.stop_reason;
    if (c.tail != attachment) {
      EXPECT_NE(s.stop_reason.find(std::to_string(tail_at)), std::string::npos) << s.stop_reason;
      EXPECT_EQ(s.unread, file.size() - tail_at) << "the damaged record counts as unread";
    }
  }

  // A message before its channel's record.
  Bytes early = concat({start(), loose_records(1, false)});
  write_file(dir / "early.mcap", early);
  const Scan s = scan(dir / "early.mcap");
  EXPECT_EQ(s.messages, 0u);
  EXPECT_NE(
    s.stop_reason.find("message on channel 1 before that channel's record"), std::string::npos)
    << s.stop_reason;
  // In a finished file the same is an error.
  Bytes finished = early;
  finish(finished);
  write_file(dir / "early_finished.mcap", finished);
  EXPECT_THROW(scan(dir / "early_finished.mcap"), McapError);
}

// Every chunk the writer closes carries the CRC of its uncompressed records,
// and the reader checks it.
TEST(McapRecordChecks, WriterChunkCrcsAreRightAndChecked)
{
  for (const auto compression : {Compression::None, Compression::Lz4, Compression::Zstd}) {
    SCOPED_TRACE(compression_name(compression));
    ScratchDir dir;
    write_file(dir / "f.mcap", chunked_file(compression));
    size_t chunks = 0;
    for (const auto & r : top_level_records(dir / "f.mcap")) {
      if (r.opcode != static_cast<uint8_t>(Opcode::Chunk)) { continue; }
      const Bytes file = read_file(dir / "f.mcap");
      const ChunkView c = parse_chunk(file.data() + r.offset + kRecordPrefixSize, r.size);
      EXPECT_NE(c.uncompressed_crc, 0u);
      if (compression == Compression::None) {
        EXPECT_EQ(crc32(c.records, c.records_size), c.uncompressed_crc);
      }
      ++chunks;
    }
    EXPECT_GE(chunks, 3u);
    // A wrong CRC in the chunk header (outside the compressed data) is caught.
    Bytes file = read_file(dir / "f.mcap");
    const auto records = top_level_records(dir / "f.mcap");
    uint64_t data_end = 0;
    uint64_t first_chunk = 0;
    for (const auto & r : records) {
      if (r.opcode == static_cast<uint8_t>(Opcode::DataEnd)) { data_end = r.offset; }
      if (r.opcode == static_cast<uint8_t>(Opcode::Chunk) && first_chunk == 0) {
        first_chunk = r.offset;
      }
    }
    file[first_chunk + kRecordPrefixSize + 24] ^= 1;  // uncompressed_crc of the first chunk
    file.resize(data_end);
    write_file(dir / "bad.mcap", file);
    EXPECT_NE(scan(dir / "bad.mcap").stop_reason.find("CRC mismatch"), std::string::npos);
  }
}

// Channel 0 (and any channel never added) takes no message.
TEST(McapRecordChecks, WriterRefusesChannelZero)
{
  ScratchDir dir;
  Writer w;
  w.open(dir / "f.mcap");
  const uint16_t c = w.add_channel("/t", "cdr", 0);
  EXPECT_EQ(c, 1u);
  const uint8_t data[] = {1};
  EXPECT_THROW(w.write(0, 1, 1, data, 1), McapError);
  EXPECT_THROW(w.write(2, 1, 1, data, 1), McapError);
  w.write(c, 1, 1, data, 1);
  w.close();
  EXPECT_EQ(scan(dir / "f.mcap").messages, 1u);
}

// A writer reopened on a second file starts that file's data CRC afresh:
// the second file is finished and its data-section CRC holds.
TEST(McapRecordChecks, ReopenedWriterStartsAFreshDataCrc)
{
  ScratchDir dir;
  Writer w;
  WriterOptions o;
  o.compression = Compression::None;
  const uint8_t data[] = {1, 2, 3};
  for (const char * name : {"first.mcap", "second.mcap"}) {
    w.open(dir / name, o);
    const uint16_t c = w.add_channel("/t", "cdr", 0);
    w.write(c, 1, 1, data, sizeof(data));
    w.close();
  }
  for (const char * name : {"first.mcap", "second.mcap"}) {
    SCOPED_TRACE(name);
    Scan s;
    ASSERT_NO_THROW(s = scan(dir / name));
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.messages, 1u);
  }
}

// Writes messages of `size` bytes until one fails: how many were tried, or
// none when all `count` went through.
std::optional<uint64_t> write_until_error(Writer & w, uint16_t channel, size_t size, uint64_t count)
{
  const std::vector<uint8_t> data(size, 7);
  for (uint64_t i = 0; i < count; ++i) {
    try {
      w.write(channel, i, i, data.data(), data.size());
    } catch (const McapError &) {
      return i + 1;
    }
  }
  return std::nullopt;
}

// After a write error every later write fails too, even once the disk has
// room again and whether or not the message would only have gone into a
// buffer: a caller counts each message it lost, and none is kept behind the
// bytes that never reached the file.
TEST(McapRecordChecks, EveryWriteAfterAWriteErrorFails)
{
  struct Case
  {
    const char * name;
    bool chunked;
  };
  for (const Case & c : {Case{"chunked", true}, Case{"unchunked", false}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "f.mcap";
    // below the unchunked writer's 1 MiB output buffer
    const int code = bag_test::exit_code_with_file_size_limit(64 * 1024, [&] {
      WriterOptions o;
      o.chunked = c.chunked;
      o.compression = Compression::None;
      o.chunk_size = 16 * 1024;
      Writer w;
      w.open(path, o);
      const uint16_t channel = w.add_channel("/t", "cdr", 0);
      const std::optional<uint64_t> tried = write_until_error(w, channel, 1000, 5000);
      bag_test::lift_file_size_limit();
      if (!tried) { return 2; }
      // small messages that would fit in any buffer
      const uint8_t small[10] = {};
      for (uint64_t k = 0; k < 100; ++k) {
        try {
          w.write(channel, *tried + k, *tried + k, small, sizeof(small));
          return 3;  // taken in silently
        } catch (const McapError &) {}
      }
      try {
        w.add_channel("/u", "cdr", 0);
        return 4;
      } catch (const McapError &) {}
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
}

// close() after a write error leaves the file unfinished and says so, even
// when writing has become possible again: the summary would claim data that
// never reached the disk.
TEST(McapRecordChecks, CloseAfterAWriteErrorLeavesTheFileUnfinished)
{
  ScratchDir dir;
  const std::string path = dir / "f.mcap";
  const int code = bag_test::exit_code_with_file_size_limit(8192, [&] {
    WriterOptions o;
    o.compression = Compression::None;
    o.chunk_size = 1024;
    Writer w;
    w.open(path, o);
    const uint16_t channel = w.add_channel("/t", "cdr", 0);
    const bool failed = write_until_error(w, channel, 500, 200).has_value();
    bag_test::lift_file_size_limit();
    if (!failed) { return 2; }
    try {
      w.close();
      return 3;
    } catch (const McapError & e) {
      return std::strstr(e.what(), "left unfinished") != nullptr ? 0 : 4;
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(scan(path).finished);
}
