// The MCAP reader on a file of the input's bytes: every record of the data
// section, each parsed by its kind, and the messages without CRC checks (so
// that damage reaches the record parsers). Only McapError may leave.
#include "fuzz_support.hpp"
#include "mcap_io/reader.hpp"

namespace
{

// Picks the parser that fits the record's opcode and drops its result, since the run only checks
// how parsing ends. A McapError passes through to the caller.
void parse(const mcap_io::Record & r)
{
  using mcap_io::Opcode;
  switch (static_cast<Opcode>(r.opcode)) {
    case Opcode::Schema:
      mcap_io::parse_schema(r.payload, r.size);
      break;
    case Opcode::Channel:
      mcap_io::parse_channel(r.payload, r.size);
      break;
    case Opcode::Message:
      mcap_io::parse_message(r.payload, r.size);
      break;
    case Opcode::Chunk:
      mcap_io::parse_chunk(r.payload, r.size);
      break;
    case Opcode::MessageIndex:
      mcap_io::parse_message_index(r.payload, r.size);
      break;
    case Opcode::ChunkIndex:
      mcap_io::parse_chunk_index(r.payload, r.size);
      break;
    case Opcode::Attachment:
      mcap_io::parse_attachment(r.payload, r.size);
      break;
    case Opcode::AttachmentIndex:
      mcap_io::parse_attachment_index(r.payload, r.size);
      break;
    case Opcode::Statistics:
      mcap_io::parse_statistics(r.payload, r.size);
      break;
    case Opcode::Metadata:
      mcap_io::parse_metadata(r.payload, r.size);
      break;
    case Opcode::MetadataIndex:
      mcap_io::parse_metadata_index(r.payload, r.size);
      break;
    case Opcode::SummaryOffset:
      mcap_io::parse_summary_offset(r.payload, r.size);
      break;
    case Opcode::DataEnd:
      mcap_io::parse_data_end(r.payload, r.size);
      break;
    // The opcode comes from the input, so it can be a value with no case here; such a record is
    // skipped and the walk goes on.
    default:
      break;
  }
}

}  // namespace

// Writes the input once and reads it twice, each time with a fresh reader: first record by record,
// then message by message. A McapError that ends the first pass does not stop the second.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const auto path = (fuzz_scratch_dir() / "input.mcap").string();
  fuzz_write_file(path, data, size);
  try {
    mcap_io::Reader reader;
    reader.open(path);
    mcap_io::Record record;
    while (reader.next_record(record)) {
      // Caught per record, so one malformed payload does not hide those after it; an error from
      // open or next_record ends the pass.
      try {
        parse(record);
      } catch (const mcap_io::McapError &) {}
    }
    (void)reader.unread_bytes();
  } catch (const mcap_io::McapError &) {}
  try {
    mcap_io::Reader reader({false});
    reader.open(path);
    mcap_io::MessageView message;
    while (reader.next_message(message)) {}
  } catch (const mcap_io::McapError &) {}
  return 0;
}
