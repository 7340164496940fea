#!/usr/bin/python3
"""Lays out the MCAP conformance files in a folder of the build tree.

The conformance data may come as Git LFS pointers instead of the files. Each
.json lists every record of its file in order, and the variant name says how
the records were laid out (chunks, message indexes, padding, summary groups),
so the file is rebuilt from them; it counts only when its SHA-256 and size
equal the pointer's, i.e. when it is byte for byte the suite's own file.
Real .mcap files are copied as they are.

Usage: materialize_conformance.py <conformance data dir> <output dir>
Exit status 1 when any file cannot be reproduced exactly.
"""
import hashlib
import json
import os
import shutil
import struct
import sys
import zlib

MAGIC = b"\x89MCAP0\r\n"
OP = {"Header": 1, "Footer": 2, "Schema": 3, "Channel": 4, "Message": 5, "Chunk": 6,
      "MessageIndex": 7, "ChunkIndex": 8, "Attachment": 9, "AttachmentIndex": 10,
      "Statistics": 11, "Metadata": 12, "MetadataIndex": 13, "SummaryOffset": 14, "DataEnd": 15}
PAD = b"\x01\xff\xff"  # what the suite's padded variants append to a record


def u8(v): return struct.pack("<B", int(v))
def u16(v): return struct.pack("<H", int(v))
def u32(v): return struct.pack("<I", int(v))
def u64(v): return struct.pack("<Q", int(v))
def string(s): b = s.encode(); return u32(len(b)) + b
def raw(a): return bytes(int(x) for x in a)
def smap(m): body = b"".join(string(k) + string(v) for k, v in sorted(m.items())); return u32(len(body)) + body
def nmap(m, key): body = b"".join(key(k) + u64(v) for k, v in sorted(m.items(), key=lambda kv: int(kv[0]))); return u32(len(body)) + body


def body(rtype, f):
    if rtype == "Header": return string(f["profile"]) + string(f["library"])
    if rtype == "Footer": return u64(f["summary_start"]) + u64(f["summary_offset_start"]) + u32(f["summary_crc"])
    if rtype == "Schema": d = raw(f["data"]); return u16(f["id"]) + string(f["name"]) + string(f["encoding"]) + u32(len(d)) + d
    if rtype == "Channel":
        return u16(f["id"]) + u16(f["schema_id"]) + string(f["topic"]) + string(f["message_encoding"]) + smap(f["metadata"])
    if rtype == "Message":
        return u16(f["channel_id"]) + u32(f["sequence"]) + u64(f["log_time"]) + u64(f["publish_time"]) + raw(f["data"])
    if rtype == "Attachment":
        d = raw(f["data"])
        b = u64(f["log_time"]) + u64(f["create_time"]) + string(f["name"]) + string(f["media_type"]) + u64(len(d)) + d
        return b + u32(zlib.crc32(b))
    if rtype == "Metadata": return string(f["name"]) + smap(f["metadata"])
    if rtype == "DataEnd": return u32(f["data_section_crc"])
    if rtype == "Statistics":
        return (u64(f["message_count"]) + u16(f["schema_count"]) + u32(f["channel_count"]) + u32(f["attachment_count"]) +
                u32(f["metadata_count"]) + u32(f["chunk_count"]) + u64(f["message_start_time"]) +
                u64(f["message_end_time"]) + nmap(f["channel_message_counts"], u16))
    if rtype == "ChunkIndex":
        return (u64(f["message_start_time"]) + u64(f["message_end_time"]) + u64(f["chunk_start_offset"]) +
                u64(f["chunk_length"]) + nmap(f["message_index_offsets"], u16) + u64(f["message_index_length"]) +
                string(f["compression"]) + u64(f["compressed_size"]) + u64(f["uncompressed_size"]))
    if rtype == "AttachmentIndex":
        return (u64(f["offset"]) + u64(f["length"]) + u64(f["log_time"]) + u64(f["create_time"]) +
                u64(f["data_size"]) + string(f["name"]) + string(f["media_type"]))
    if rtype == "MetadataIndex": return u64(f["offset"]) + u64(f["length"]) + string(f["name"])
    if rtype == "SummaryOffset": return u8(f["group_opcode"]) + u64(f["group_start"]) + u64(f["group_length"])
    raise ValueError("unknown record type " + rtype)


def record(rtype, payload, pad):
    if pad and rtype not in ("Message", "Footer", "DataEnd", "Chunk"):
        payload += PAD
    return u8(OP[rtype]) + u64(len(payload)) + payload


def rebuild(records, features):
    pad = "pad" in features
    chunked = "ch" in features
    out = bytearray(MAGIC)
    chunk = []  # records of the open chunk
    index = {}  # channel id -> [(log_time, offset in chunk)]

    def flush_chunk():
        if not chunk:
            return
        data = b"".join(chunk)
        times = [t for entries in index.values() for t, _ in entries]
        start, end = (min(times), max(times)) if times else (0, 0)
        payload = u64(start) + u64(end) + u64(len(data)) + u32(zlib.crc32(data)) + string("") + u64(len(data)) + data
        out.extend(record("Chunk", payload, pad))
        if "mx" in features:
            for cid in sorted(index):
                entries = b"".join(u64(t) + u64(o) for t, o in index[cid])
                out.extend(record("MessageIndex", u16(cid) + u32(len(entries)) + entries, pad))
        chunk.clear()
        index.clear()

    in_summary = False
    for r in records:
        rtype, f = r["type"], dict(r["fields"])
        if chunked and not in_summary and rtype in ("Schema", "Channel", "Message"):
            if rtype == "Message":
                index.setdefault(int(f["channel_id"]), []).append((int(f["log_time"]), sum(map(len, chunk))))
            chunk.append(record(rtype, body(rtype, f), False))
            continue
        flush_chunk()
        out.extend(record(rtype, body(rtype, f), pad))
        in_summary = in_summary or rtype == "DataEnd"
    flush_chunk()
    out.extend(MAGIC)
    return bytes(out)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    if not os.path.isdir(src):
        print(f"conformance data folder {src} does not exist", file=sys.stderr)
        return 1
    os.makedirs(dst, exist_ok=True)
    done = failed = 0
    for root, _dirs, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(".mcap"):
                continue
            path = os.path.join(root, name)
            target = os.path.join(dst, os.path.relpath(path, src))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(path[:-5] + ".json", target[:-5] + ".json")
            with open(path, "rb") as fh:
                head = fh.read()
            if not head.startswith(b"version https://git-lfs"):
                shutil.copyfile(path, target)
                done += 1
                continue
            pointer = dict(line.split(" ", 1) for line in head.decode().splitlines() if " " in line)
            want_sha = pointer["oid"].split(":", 1)[1].strip()
            want_size = int(pointer["size"])
            with open(path[:-5] + ".json") as fh:
                spec = json.load(fh)
            data = rebuild(spec["records"], set(spec["meta"]["variant"]["features"]))
            if len(data) != want_size or hashlib.sha256(data).hexdigest() != want_sha:
                print(f"cannot reproduce {name}: {len(data)} bytes, want {want_size}", file=sys.stderr)
                failed += 1
                continue
            with open(target, "wb") as fh:
                fh.write(data)
            done += 1
    print(f"{done} conformance files laid out, {failed} not reproduced")
    if done == 0:
        print(f"no conformance files found in {src}", file=sys.stderr)
    return 1 if failed or done == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
