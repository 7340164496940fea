// Independent check of an MCAP file with the format's reference TypeScript
// readers: a streaming pass and an indexed pass, both validating CRCs, then
// CDR decoding of the first messages of each ros2msg channel with the
// schema text found in the file. Prints one JSON report on stdout; exits 1
// with the error on stderr when a reader refuses the file.
// Usage: node validate_mcap.cjs <file.mcap> [messages to decode per channel]
"use strict";
const fs = require("fs");
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const { loadDecompressHandlers } = require("@mcap/support");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader } = require("@foxglove/rosmsg2-serialization");

function plain(value) {
  return JSON.parse(JSON.stringify(value, (_k, v) =>
    typeof v === "bigint" ? v.toString() : ArrayBuffer.isView(v) ? Array.from(v) : v));
}

async function main() {
  const [path, perChannelArg] = process.argv.slice(2);
  const perChannel = Number(perChannelArg ?? 3);
  const bytes = new Uint8Array(fs.readFileSync(path));
  const decompressHandlers = await loadDecompressHandlers();

  // Streaming pass: every record, chunk CRCs checked.
  const stream = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  stream.append(bytes);
  const streamCounts = {};
  const schemas = new Map();
  const channels = new Map();
  const decoders = new Map();
  const decoded = {};
  const perTopic = {};
  let streamMessages = 0;
  let sawFooter = false;
  for (let rec; (rec = stream.nextRecord()) != undefined; ) {
    streamCounts[rec.type] = (streamCounts[rec.type] ?? 0) + 1;
    if (rec.type === "Schema") schemas.set(rec.id, rec);
    if (rec.type === "Channel") channels.set(rec.id, rec);
    if (rec.type === "Footer") sawFooter = true;
    if (rec.type !== "Message") continue;
    streamMessages++;
    const channel = channels.get(rec.channelId);
    perTopic[channel.topic] = (perTopic[channel.topic] ?? 0) + 1;
    const schema = schemas.get(channel.schemaId);
    if (!schema || schema.encoding !== "ros2msg" || channel.messageEncoding !== "cdr" || schema.data.length === 0) continue;
    if (!decoders.has(schema.id)) {
      const text = new TextDecoder().decode(schema.data);
      decoders.set(schema.id, new MessageReader(parse(text, { ros2: true })));
    }
    decoded[channel.topic] ??= [];
    if (decoded[channel.topic].length < perChannel) {
      decoded[channel.topic].push(plain(decoders.get(schema.id).readMessage(rec.data)));
    }
  }
  if (!stream.done() || !sawFooter) throw new Error("stream reader did not reach the end of the file");

  // Indexed pass: summary CRC checked on open, chunk CRCs while reading.
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  // Only chunked files are indexed; an unchunked one yields no messages here.
  let indexedMessages = 0;
  for await (const m of reader.readMessages({ validateCrcs: true })) {
    if (!reader.channelsById.has(m.channelId)) throw new Error(`message on unknown channel ${m.channelId}`);
    indexedMessages++;
  }
  const report = {
    profile: reader.header.profile,
    streamRecords: streamCounts,
    streamMessages,
    indexedMessages,
    statistics: plain(reader.statistics),
    chunkIndexes: reader.chunkIndexes.length,
    channels: [...reader.channelsById.values()].map((c) => ({
      id: c.id, topic: c.topic, messageEncoding: c.messageEncoding, metadata: Object.fromEntries(c.metadata),
      schemaName: reader.schemasById.get(c.schemaId)?.name ?? "",
      schemaEncoding: reader.schemasById.get(c.schemaId)?.encoding ?? "",
    })),
    perTopic,
    decoded,
  };
  process.stdout.write(JSON.stringify(report) + "\n");
}

main().catch((err) => {
  process.stderr.write(`validate_mcap: ${err?.stack ?? err}\n`);
  process.exit(1);
});
