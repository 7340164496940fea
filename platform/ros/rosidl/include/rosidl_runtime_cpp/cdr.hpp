// CDR (XCDR1, little endian) encoding of ROS 2 messages: the byte form that
// ROS 2 Humble puts on the wire and into bags. A buffer starts with the
// 4-byte encapsulation header 00 01 00 00; every primitive is aligned to its
// own size (at most 8) counted from the end of that header.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace rosidl_runtime_cpp
{

// Thrown for truncated or malformed input; never for valid messages.
class CdrError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

class CdrWriter
{
public:
  // Appends to `out`, starting with the encapsulation header.
  explicit CdrWriter(std::vector<uint8_t> & out) : out_(out), origin_(out.size() + 4)
  {
    // CDR little endian, no options; byte by byte, which GCC 12 does not
    // mistake for an overflow when this is inlined behind an empty vector.
    for (const uint8_t byte : {0x00, 0x01, 0x00, 0x00}) { out_.push_back(byte); }
  }

  template <typename T>
  typename std::enable_if<std::is_arithmetic<T>::value>::type write(T value)
  {
    align(sizeof(T));
    const size_t at = out_.size();
    out_.resize(at + sizeof(T));
    std::memcpy(out_.data() + at, &value, sizeof(T));  // host is little endian
  }

  void write(bool value) { out_.push_back(value ? 1 : 0); }

  void write(const std::string & value)
  {
    write(static_cast<uint32_t>(value.size() + 1));
    // One resize and one memcpy: large strings dominate big payloads.
    const size_t at = out_.size();
    out_.resize(at + value.size() + 1);
    std::memcpy(out_.data() + at, value.data(), value.size());
    out_[at + value.size()] = 0;
  }

  // Length prefix of an unbounded sequence.
  void write_length(size_t n) { write(static_cast<uint32_t>(n)); }

  // Contiguous primitives (fixed arrays and sequences of numbers).
  template <typename T>
  typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value>::type
  write_array(const T * values, size_t n)
  {
    if (n == 0) { return; }
    align(sizeof(T));
    const size_t at = out_.size();
    out_.resize(at + n * sizeof(T));
    std::memcpy(out_.data() + at, values, n * sizeof(T));
  }

  size_t size() const { return out_.size() - origin_; }

private:
  void align(size_t a)
  {
    const size_t pad = (a - (size() % a)) % a;
    out_.insert(out_.end(), pad, 0);
  }

  std::vector<uint8_t> & out_;
  size_t origin_;
};

class CdrReader
{
public:
  // Checks the encapsulation header; only little-endian plain CDR is read.
  CdrReader(const uint8_t * data, size_t size) : data_(data), size_(size)
  {
    if (size < 4) { throw CdrError("CDR buffer shorter than its encapsulation header"); }
    if (data[0] != 0x00 || data[1] != 0x01) {
      throw CdrError("unsupported CDR encapsulation (only little-endian XCDR1 is read)");
    }
    pos_ = 4;
  }

  template <typename T>
  typename std::enable_if<std::is_arithmetic<T>::value>::type read(T & value)
  {
    align(sizeof(T));
    need(sizeof(T));
    std::memcpy(&value, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
  }

  // A boolean is one byte, 0 or 1; anything else marks corrupt input.
  void read(bool & value)
  {
    need(1);
    const uint8_t byte = data_[pos_++];
    if (byte > 1) { throw CdrError("CDR boolean is neither 0 nor 1"); }
    value = byte != 0;
  }

  void read(std::string & value)
  {
    uint32_t n = 0;
    read(n);
    if (n == 0) {
      value.clear();
      return;
    }
    need(n);
    if (data_[pos_ + n - 1] != 0) { throw CdrError("CDR string is not terminated"); }
    value.assign(reinterpret_cast<const char *>(data_ + pos_), n - 1);
    pos_ += n;
  }

  // Length of an unbounded sequence whose elements take at least
  // `min_element_size` bytes each; refuses lengths the buffer cannot hold, so
  // a corrupt length never makes us allocate.
  size_t read_length(size_t min_element_size)
  {
    uint32_t n = 0;
    read(n);
    const size_t per = min_element_size == 0 ? 1 : min_element_size;
    if (n > remaining() / per) {
      throw CdrError("CDR sequence length " + std::to_string(n) + " exceeds the buffer");
    }
    return n;
  }

  template <typename T>
  typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value>::type
  read_array(T * values, size_t n)
  {
    if (n == 0) { return; }
    align(sizeof(T));
    if (n > remaining() / sizeof(T)) { throw CdrError("CDR buffer truncated"); }
    std::memcpy(values, data_ + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
  }

  size_t remaining() const { return size_ - pos_; }

private:
  void align(size_t a)
  {
    const size_t offset = pos_ - 4;
    const size_t pad = (a - (offset % a)) % a;
    // Trailing padding may be cut off at the very end; only data must exist.
    pos_ = pos_ + pad > size_ ? size_ : pos_ + pad;
  }

  void need(size_t n) const
  {
    if (n > remaining()) { throw CdrError("CDR buffer truncated"); }
  }

  const uint8_t * data_;
  size_t size_;
  size_t pos_ = 0;
};

// Specialised by the generated code of every message type T:
//   static constexpr const char * ros_name;   // "std_msgs/msg/String"
//   static constexpr const char * dds_name;   // "std_msgs::msg::dds_::String_"
//   static const std::string & definition();  // full ros2msg text with dependencies
//   static void serialize(CdrWriter &, const T &);
//   static void deserialize(CdrReader &, T &);
template <typename T>
struct MessageTypeSupport;

// Specialised by the generated code of every service type S:
//   using Request = ...; using Response = ...;
//   static constexpr const char * ros_name;           // "std_srvs/srv/Trigger"
//   static constexpr const char * request_dds_name;   // "std_srvs::srv::dds_::Trigger_Request_"
//   static constexpr const char * response_dds_name;  // "std_srvs::srv::dds_::Trigger_Response_"
template <typename S>
struct ServiceTypeSupport;

template <typename T>
std::vector<uint8_t> to_cdr(const T & message)
{
  std::vector<uint8_t> out;
  out.reserve(256);  // most messages fit; spares the first reallocations
  CdrWriter writer(out);
  MessageTypeSupport<T>::serialize(writer, message);
  return out;
}

// Throws CdrError on truncated or malformed input.
template <typename T>
void from_cdr(const uint8_t * data, size_t size, T & message)
{
  CdrReader reader(data, size);
  MessageTypeSupport<T>::deserialize(reader, message);
}

}  // namespace rosidl_runtime_cpp
