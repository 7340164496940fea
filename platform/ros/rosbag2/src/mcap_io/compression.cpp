/*
 * Packs and inflates the record data of one MCAP chunk, choosing zstd or the LZ4 frame format by
 * the chunk's compression name. Packing sizes the buffer for the worst case and trims it
 * afterwards. Inflating treats the declared size as a claim, held first against a fixed cap and
 * the amount of compressed data, and at the end against the bytes really produced. The empty name
 * of an uncompressed chunk is not handled here; Reader deals with it before calling.
 */
#include "compression.hpp"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "mcap_io/records.hpp"

namespace mcap_io
{

void compress_chunk(
  const std::string & compression, int level, const uint8_t * data, size_t size,
  std::vector<uint8_t> & out)
{
  if (compression == "zstd") {
    // The bound covers incompressible input, so compression cannot run out of room; the resize
    // afterwards trims the buffer to the real length.
    out.resize(ZSTD_compressBound(size));
    // One context per thread: creating a context per chunk costs more than
    // compressing a small chunk.
    thread_local std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> ctx(
      ZSTD_createCCtx(), ZSTD_freeCCtx);
    // Each call writes one complete frame, so nothing of the previous chunk carries over in the
    // reused context.
    const size_t n = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), data, size, level);
    if (ZSTD_isError(n)) {
      throw McapError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
    }
    out.resize(n);
  } else if (compression == "lz4") {
    LZ4F_preferences_t prefs{};
    // Goes into the frame header. The bound and the compression below must be given the same
    // preferences, since the space needed depends on them.
    prefs.frameInfo.contentSize = size;
    prefs.compressionLevel = level;
    out.resize(LZ4F_compressFrameBound(size, &prefs));
    const size_t n = LZ4F_compressFrame(out.data(), out.size(), data, size, &prefs);
    if (LZ4F_isError(n)) {
      throw McapError(std::string("lz4 compression failed: ") + LZ4F_getErrorName(n));
    }
    out.resize(n);
  } else {
    throw McapError("unsupported chunk compression '" + compression + "'");
  }
}

void decompress_chunk(
  const std::string & compression, const uint8_t * data, size_t size, uint64_t uncompressed_size,
  std::vector<uint8_t> & out)
{
  if (uncompressed_size > kMaxUncompressedChunk) {
    throw McapError(
      "chunk declares " + std::to_string(uncompressed_size) +
      " uncompressed bytes, more than the reader accepts");
  }
  if (compression == "zstd") {
    // 100 bytes of data may claim at most 100 * 65536 + 1024 = 6,554,624 bytes; the 1024 leaves
    // slack for very short data.
    if (uncompressed_size > uint64_t(size) * kMaxZstdRatio + 1024) {
      throw McapError("zstd chunk declares an impossible uncompressed size");
    }
    const unsigned long long framed = ZSTD_getFrameContentSize(data, size);
    if (framed == ZSTD_CONTENTSIZE_ERROR) {
      throw McapError("zstd chunk data is not a zstd frame");
    }
    // A frame may leave its size out; then only the inflated length can be compared, after the
    // loop.
    if (framed != ZSTD_CONTENTSIZE_UNKNOWN && framed != uncompressed_size) {
      throw McapError("zstd chunk frame size differs from the chunk's uncompressed size");
    }
    // The output grows with what the data really inflates to, so that a
    // declared size is never allocated before the data backs it. One byte
    // beyond the declared size shows a chunk that inflates too far.
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) { throw McapError("zstd decompression context unavailable"); }
    const uint64_t capacity = uncompressed_size + 1;
    // 1000 bytes that claim 1,000,000 start with a buffer of 65,536, which doubles as needed; a
    // claim of 10,000 starts at its full capacity of 10,001.
    out.resize(std::min<uint64_t>(capacity, std::max<uint64_t>(uint64_t(size) * 4, 1 << 16)));
    ZSTD_inBuffer in{data, size, 0};
    size_t out_pos = 0;
    size_t rc = 1;  // 0 once the last frame is complete
    // The input can be used up while zstd still holds output that did not fit, so a full buffer
    // with an unfinished frame needs another round.
    while (in.pos < in.size || (rc != 0 && out_pos == out.size())) {
      if (out_pos == out.size()) {
        // out_pos is at most uncompressed_size here, one below capacity, so this resize gains at
        // least one byte.
        out.resize(std::min<uint64_t>(capacity, uint64_t(out.size()) * 2));
      }
      ZSTD_outBuffer o{out.data(), out.size(), out_pos};
      const size_t in_before = in.pos;
      rc = ZSTD_decompressStream(dctx.get(), &o, &in);
      if (ZSTD_isError(rc)) {
        throw McapError(std::string("zstd chunk damaged: ") + ZSTD_getErrorName(rc));
      }
      if (o.pos > uncompressed_size) {
        throw McapError("zstd chunk inflates past its declared size");
      }
      if (o.pos == out_pos && in.pos == in_before) {
        throw McapError("zstd chunk data makes no progress");
      }
      out_pos = o.pos;
    }
    if (rc != 0) { throw McapError("zstd chunk ends inside a frame"); }
    out.resize(out_pos);
    if (out_pos != uncompressed_size) {
      throw McapError("zstd chunk inflated to a size other than declared");
    }
  } else if (compression == "lz4") {
    // LZ4 cannot shrink data by more than about 255:1.
    if (uncompressed_size > uint64_t(size) * 256 + 1024) {
      throw McapError("lz4 chunk declares an impossible uncompressed size");
    }
    // The ratio check bounds this up-front allocation: 1000 bytes of data can ask for at most
    // 257,024.
    out.resize(uncompressed_size);
    LZ4F_dctx * raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
      throw McapError("lz4 decompression context unavailable");
    }
    std::unique_ptr<LZ4F_dctx, size_t (*)(LZ4F_dctx *)> dctx(raw, LZ4F_freeDecompressionContext);
    size_t in_pos = 0;
    size_t out_pos = 0;
    while (in_pos < size) {
      // In: the bytes available on each side. Out: the bytes LZ4F_decompress consumed and
      // produced.
      size_t in_n = size - in_pos;
      size_t out_n = out.size() - out_pos;
      const size_t rc =
        LZ4F_decompress(dctx.get(), out.data() + out_pos, &out_n, data + in_pos, &in_n, nullptr);
      if (LZ4F_isError(rc)) {
        throw McapError(std::string("lz4 chunk damaged: ") + LZ4F_getErrorName(rc));
      }
      in_pos += in_n;
      out_pos += out_n;
      if (rc == 0) { break; }  // frame complete
      if (in_n == 0 && out_n == 0) { throw McapError("lz4 chunk inflates past its declared size"); }
    }
    if (out_pos != uncompressed_size) {
      throw McapError("lz4 chunk inflated to a size other than declared");
    }
  } else {
    throw McapError("unsupported chunk compression '" + compression + "'");
  }
}

}  // namespace mcap_io
