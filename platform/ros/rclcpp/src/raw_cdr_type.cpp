#include "raw_cdr_type.hpp"

#include <dds/ddsi/q_protocol.h>
#include <dds/ddsi/q_radmin.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>

namespace rclcpp::dds
{
namespace
{

struct RawSertype
{
  ddsi_sertype c;
};

int64_t system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

// The writer's sequence number from the DATA or DATA_FRAG submessage that
// carried the sample; 0 when the submessage is not at hand.
uint64_t writer_sequence_number(const nn_rdata * rdata)
{
  if (rdata == nullptr || rdata->submsg_zoff == 0) { return 0; }
  const unsigned char * sm = NN_RMSG_PAYLOADOFF(rdata->rmsg, NN_RDATA_SUBMSG_OFF(rdata));
  if (sm[0] != SMID_DATA && sm[0] != SMID_DATA_FRAG) { return 0; }
  const bool little = (sm[1] & SMFLAG_ENDIANNESS) != 0;
  const auto word = [&](size_t at) {
    const unsigned char * b = sm + at;
    return little ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                      uint32_t(b[3]) << 24
                  : uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 |
                      uint32_t(b[0]) << 24;
  };
  const size_t at = offsetof(Data_DataFrag_common_t, writerSN);
  const uint64_t high = word(at);
  const uint64_t low = word(at + 4);
  return high << 32 | low;
}

// Small samples for reuse. In a stream of them the receive thread would
// otherwise ask malloc for two blocks per sample while the executor's thread
// frees the previous ones into the same arena, and the two queue on its lock.
// A block keeps its buffer; big buffers go back to malloc, whose cost is small
// beside copying them.
class SerdataPool
{
public:
  RawSerdata * pop()
  {
    Hold hold(lock_);
    return count_ > 0 ? free_[--count_] : nullptr;
  }

  // False when the pool is full or the buffer too big to keep.
  bool push(RawSerdata * d)
  {
    if (d->bytes.capacity() > kMaxBytes) { return false; }
    Hold hold(lock_);
    if (count_ == kMaxCount) { return false; }
    free_[count_++] = d;
    return true;
  }

private:
  static constexpr size_t kMaxCount = 256;
  static constexpr size_t kMaxBytes = 4096 + 64;

  // A few instructions are held under it: spinning beats sleeping.
  struct Hold
  {
    explicit Hold(std::atomic_flag & f) : flag(f)
    {
      while (flag.test_and_set(std::memory_order_acquire)) { std::this_thread::yield(); }
    }
    ~Hold() { flag.clear(std::memory_order_release); }
    std::atomic_flag & flag;
  };

  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  RawSerdata * free_[kMaxCount] = {};
  size_t count_ = 0;
};

// Never destroyed: Cyclone frees samples until its own exit.
SerdataPool & serdata_pool()
{
  static SerdataPool * pool = new SerdataPool();
  return *pool;
}

RawSerdata * new_serdata(const ddsi_sertype * type, ddsi_serdata_kind kind)
{
  RawSerdata * d = serdata_pool().pop();
  if (d == nullptr) {
    d = new RawSerdata();
  } else {
    std::memset(static_cast<void *>(&d->c), 0, sizeof d->c);
    d->bytes.clear();
    d->received_ns = 0;
    d->publication_sequence = 0;
  }
  ddsi_serdata_init(&d->c, type, kind);
  return d;
}

// ---- serdata operations -------------------------------------------------

bool sd_eqkey(const ddsi_serdata *, const ddsi_serdata *)
{
  return true;
}  // keyless

uint32_t sd_get_size(const ddsi_serdata * d)
{
  return static_cast<uint32_t>(as_raw(d)->bytes.size());
}

ddsi_serdata * sd_from_ser(
  const ddsi_sertype * type, ddsi_serdata_kind kind, const nn_rdata * fragchain, size_t size)
{
  auto * d = new_serdata(type, kind);
  d->bytes.reserve(size);
  d->publication_sequence = writer_sequence_number(fragchain);
  // Fragments come in offset order and may overlap: append what each adds.
  uint32_t off = 0;
  while (fragchain != nullptr) {
    if (fragchain->maxp1 > off) {
      const unsigned char * payload =
        NN_RMSG_PAYLOADOFF(fragchain->rmsg, NN_RDATA_PAYLOAD_OFF(fragchain));
      const uint32_t end = fragchain->maxp1 > size ? static_cast<uint32_t>(size) : fragchain->maxp1;
      if (end > off) {
        d->bytes.insert(
          d->bytes.end(), payload + (off - fragchain->min), payload + (end - fragchain->min));
        off = end;
      }
    }
    fragchain = fragchain->nextfrag;
  }
  d->received_ns = system_now_ns();
  return &d->c;
}

ddsi_serdata * sd_from_ser_iov(
  const ddsi_sertype * type, ddsi_serdata_kind kind, ddsrt_msg_iovlen_t niov,
  const ddsrt_iovec_t * iov, size_t size)
{
  auto * d = new_serdata(type, kind);
  d->bytes.reserve(size);
  for (ddsrt_msg_iovlen_t i = 0; i < niov && d->bytes.size() < size; i++) {
    const auto * p = static_cast<const uint8_t *>(iov[i].iov_base);
    const size_t n = std::min<size_t>(iov[i].iov_len, size - d->bytes.size());
    d->bytes.insert(d->bytes.end(), p, p + n);
  }
  d->received_ns = system_now_ns();
  return &d->c;
}

ddsi_serdata * sd_from_keyhash(const ddsi_sertype * type, const ddsi_keyhash *)
{
  return &new_serdata(type, SDK_KEY)->c;
}

// Samples of this type, as the application sees them, are byte vectors.
ddsi_serdata * sd_from_sample(
  const ddsi_sertype * type, ddsi_serdata_kind kind, const void * sample)
{
  auto * d = new_serdata(type, kind);
  if (kind == SDK_DATA) {
    d->bytes = *static_cast<const std::vector<uint8_t> *>(sample);
    d->bytes.resize((d->bytes.size() + 3) / 4 * 4, 0);
  }
  return &d->c;
}

void sd_to_ser(const ddsi_serdata * d, size_t off, size_t sz, void * buf)
{
  const auto & b = as_raw(d)->bytes;
  const size_t avail = off < b.size() ? b.size() - off : 0;
  const size_t n = sz < avail ? sz : avail;
  if (n > 0) { std::memcpy(buf, b.data() + off, n); }
  if (n < sz) { std::memset(static_cast<char *>(buf) + n, 0, sz - n); }  // alignment tail
}

// The transport asks for the payload rounded up to 4 bytes; our samples are
// padded to that, so the reference never reaches past the bytes we own.
ddsi_serdata * sd_to_ser_ref(const ddsi_serdata * d, size_t off, size_t sz, ddsrt_iovec_t * ref)
{
  const auto & b = as_raw(d)->bytes;
  const size_t avail = off < b.size() ? b.size() - off : 0;
  ref->iov_base = const_cast<uint8_t *>(b.data()) + (off < b.size() ? off : b.size());
  ref->iov_len = static_cast<ddsrt_iov_len_t>(sz < avail ? sz : avail);
  return ddsi_serdata_ref(d);
}

void sd_to_ser_unref(ddsi_serdata * d, const ddsrt_iovec_t *)
{
  ddsi_serdata_unref(d);
}

bool sd_to_sample(const ddsi_serdata * d, void * sample, void **, void *)
{
  *static_cast<std::vector<uint8_t> *>(sample) = as_raw(d)->bytes;
  return true;
}

// Keyless: the key-to-instance map only needs an empty key.
ddsi_serdata * sd_to_untyped(const ddsi_serdata * d)
{
  auto * u = new_serdata(d->type, SDK_KEY);
  u->c.type = nullptr;
  return &u->c;
}

bool sd_untyped_to_sample(const ddsi_sertype *, const ddsi_serdata *, void *, void **, void *)
{
  return true;
}

void sd_free(ddsi_serdata * d)
{
  auto * raw = reinterpret_cast<RawSerdata *>(d);
  if (!serdata_pool().push(raw)) { delete raw; }
}

size_t sd_print(const ddsi_sertype *, const ddsi_serdata *, char * buf, size_t size)
{
  if (size > 0) { buf[0] = 0; }
  return 0;
}

void sd_get_keyhash(const ddsi_serdata *, ddsi_keyhash * buf, bool)
{
  std::memset(buf, 0, sizeof(*buf));
}

const ddsi_serdata_ops kSerdataOps = [] {
  ddsi_serdata_ops ops{};
  ops.eqkey = sd_eqkey;
  ops.get_size = sd_get_size;
  ops.from_ser = sd_from_ser;
  ops.from_ser_iov = sd_from_ser_iov;
  ops.from_keyhash = sd_from_keyhash;
  ops.from_sample = sd_from_sample;
  ops.to_ser = sd_to_ser;
  ops.to_ser_ref = sd_to_ser_ref;
  ops.to_ser_unref = sd_to_ser_unref;
  ops.to_sample = sd_to_sample;
  ops.to_untyped = sd_to_untyped;
  ops.untyped_to_sample = sd_untyped_to_sample;
  ops.free = sd_free;
  ops.print = sd_print;
  ops.get_keyhash = sd_get_keyhash;
  return ops;
}();

// ---- sertype operations -------------------------------------------------

void st_free(ddsi_sertype * t)
{
  ddsi_sertype_fini(t);
  delete reinterpret_cast<RawSertype *>(t);
}

void st_zero_samples(const ddsi_sertype *, void * samples, size_t count)
{
  auto * v = static_cast<std::vector<uint8_t> *>(samples);
  for (size_t i = 0; i < count; i++) { v[i].clear(); }
}

void st_realloc_samples(
  void ** ptrs, const ddsi_sertype *, void * old, size_t oldcount, size_t count)
{
  auto * fresh = new std::vector<uint8_t>[count];
  auto * previous = static_cast<std::vector<uint8_t> *>(old);
  for (size_t i = 0; i < oldcount && i < count; i++) { fresh[i] = std::move(previous[i]); }
  delete[] previous;
  for (size_t i = 0; i < count; i++) { ptrs[i] = &fresh[i]; }
}

void st_free_samples(const ddsi_sertype *, void ** ptrs, size_t count, dds_free_op_t op)
{
  if (count == 0 || ptrs[0] == nullptr) { return; }
  auto * v = static_cast<std::vector<uint8_t> *>(ptrs[0]);
  if (op & DDS_FREE_ALL_BIT) {
    delete[] v;
  } else {
    for (size_t i = 0; i < count; i++) { static_cast<std::vector<uint8_t> *>(ptrs[i])->clear(); }
  }
}

bool st_equal(const ddsi_sertype *, const ddsi_sertype *)
{
  return true;
}
uint32_t st_hash(const ddsi_sertype *)
{
  return 0;
}

const ddsi_sertype_ops kSertypeOps = [] {
  ddsi_sertype_ops ops{};
  ops.version = ddsi_sertype_v0;
  ops.free = st_free;
  ops.zero_samples = st_zero_samples;
  ops.realloc_samples = st_realloc_samples;
  ops.free_samples = st_free_samples;
  ops.equal = st_equal;
  ops.hash = st_hash;
  return ops;
}();

}  // namespace

ddsi_sertype * make_raw_sertype(const std::string & type_name)
{
  auto * t = new RawSertype();
  ddsi_sertype_init_flags(
    &t->c, type_name.c_str(), &kSertypeOps, &kSerdataOps, DDSI_SERTYPE_FLAG_TOPICKIND_NO_KEY);
  t->c.allowed_data_representation = DDS_DATA_REPRESENTATION_FLAG_XCDR1;
  return &t->c;
}

ddsi_serdata * make_raw_serdata(
  const ddsi_sertype * type, std::vector<uint8_t> && bytes, uint64_t sequence)
{
  auto * d = new_serdata(type, SDK_DATA);
  d->bytes = std::move(bytes);
  d->bytes.resize((d->bytes.size() + 3) / 4 * 4, 0);
  d->publication_sequence = sequence;
  return &d->c;
}

}  // namespace rclcpp::dds
