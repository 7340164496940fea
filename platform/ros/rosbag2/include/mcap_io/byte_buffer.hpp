// A growable byte buffer that, unlike std::vector<uint8_t>, leaves new bytes
// uninitialised: the writer fills every byte it appends, so zeroing them
// first would touch each recorded byte once more for nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace mcap_io
{

class ByteBuffer
{
public:
  const uint8_t * data() const { return data_.get(); }
  uint8_t * data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }  // keeps the capacity

  void reserve(size_t n)
  {
    if (n <= capacity_) { return; }
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[n]);
    if (size_ > 0) { std::memcpy(bigger.get(), data_.get(), size_); }
    data_ = std::move(bigger);
    capacity_ = n;
  }

  // Room for `n` more bytes at the end, for the caller to fill.
  uint8_t * grow(size_t n)
  {
    if (capacity_ - size_ < n) { reserve(std::max(size_ + n, 2 * capacity_)); }
    uint8_t * at = data_.get() + size_;
    size_ += n;
    return at;
  }

  void append(const uint8_t * bytes, size_t n)
  {
    if (n > 0) { std::memcpy(grow(n), bytes, n); }
  }

private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace mcap_io
