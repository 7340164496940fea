// The bag writer that nodes use, over a sequential writer; rosbag2's calls.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "rosbag2_cpp/converter_options.hpp"
#include "rosbag2_cpp/writer_interfaces/base_writer_interface.hpp"
#include "rosbag2_cpp/writers/sequential_writer.hpp"
#include "rosbag2_storage/message_definitions.hpp"
#include "rosbag2_storage/ros_helper.hpp"
#include "rosbag2_storage/serialized_bag_message.hpp"
#include "rosbag2_storage/storage_options.hpp"
#include "rosbag2_storage/topic_metadata.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace rosbag2_cpp
{

namespace detail
{
template <class T, class = void>
struct is_serialized_message : std::false_type
{};
template <class T>
struct is_serialized_message<
  T, std::void_t<decltype(std::declval<const T &>().get_rcl_serialized_message().buffer_length)>>
: std::true_type
{};
template <class T, class = void>
struct is_time : std::false_type
{};
template <class T>
struct is_time<T, std::void_t<decltype(int64_t(std::declval<const T &>().nanoseconds()))>>
: std::true_type
{};
}  // namespace detail

class Writer
{
public:
  explicit Writer(
    std::unique_ptr<writer_interfaces::BaseWriterInterface> writer_impl =
      std::make_unique<writers::SequentialWriter>());
  ~Writer();

  // A bag folder at `uri` with storage "mcap", messages stored as given.
  void open(const std::string & uri);
  void open(
    const rosbag2_storage::StorageOptions & storage_options,
    const ConverterOptions & converter_options = ConverterOptions());
  void close();

  void create_topic(const rosbag2_storage::TopicMetadata & topic_with_type);

  // The topic must have been created. The message is stored before the call
  // returns and is not referenced after it.
  void write(const std::shared_ptr<const rosbag2_storage::SerializedBagMessage> & message)
  {
    writer_impl_->write(message);
  }
  void write(const std::shared_ptr<rosbag2_storage::SerializedBagMessage> & message)
  {
    writer_impl_->write(message);
  }
  // Creates the topic {topic_name, type_name, serialization_format} when new.
  void write(
    std::shared_ptr<const rosbag2_storage::SerializedBagMessage> message,
    const std::string & topic_name, const std::string & type_name,
    const std::string & serialization_format = "cdr");
  // Serialized bytes (copied) on a topic created when new, stamped `time_ns`.
  void write(
    const rcutils_uint8_array_t & serialized, const std::string & topic_name,
    const std::string & type_name, rosbag2_storage::rcutils_time_point_value_t time_ns);

  // A generated message, stored as CDR on a topic of its type created when
  // new; its schema is the type's full definition text.
  template <class MessageT>
  void write(
    const MessageT & message, const std::string & topic_name,
    rosbag2_storage::rcutils_time_point_value_t time_ns)
  {
    using Support = rosidl_runtime_cpp::MessageTypeSupport<MessageT>;
    rosbag2_storage::register_message_definition(Support::ros_name, Support::definition());
    std::vector<uint8_t> cdr = rosidl_runtime_cpp::to_cdr(message);
    const rcutils_uint8_array_t bytes{cdr.data(), cdr.size(), cdr.size(), {nullptr}};
    write(bytes, topic_name, Support::ros_name, time_ns);
  }

  // The client layer's overloads, for rclcpp::SerializedMessage and
  // rclcpp::Time. They are templates over anything shaped like those (a
  // get_rcl_serialized_message() and a nanoseconds()), so this library needs
  // no link to the client layer and one class definition serves everyone.
  template <
    class SerializedT, class TimeT,
    typename = std::enable_if_t<
      detail::is_serialized_message<SerializedT>::value && detail::is_time<TimeT>::value>>
  void write(
    const std::shared_ptr<SerializedT> & message, const std::string & topic_name,
    const std::string & type_name, const TimeT & time)
  {
    if (!message) { throw std::invalid_argument("cannot write a null serialized message"); }
    write(*message, topic_name, type_name, time);
  }
  template <
    class SerializedT, class TimeT,
    typename = std::enable_if_t<
      detail::is_serialized_message<SerializedT>::value && detail::is_time<TimeT>::value>>
  void write(
    const SerializedT & message, const std::string & topic_name, const std::string & type_name,
    const TimeT & time)
  {
    write(
      message.get_rcl_serialized_message(), topic_name, type_name,
      static_cast<rosbag2_storage::rcutils_time_point_value_t>(time.nanoseconds()));
  }
  template <class MessageT, class TimeT, typename = std::enable_if_t<detail::is_time<TimeT>::value>>
  void write(const MessageT & message, const std::string & topic_name, const TimeT & time)
  {
    write(
      message, topic_name,
      static_cast<rosbag2_storage::rcutils_time_point_value_t>(time.nanoseconds()));
  }

  writer_interfaces::BaseWriterInterface & get_implementation_handle() const
  {
    return *writer_impl_;
  }

private:
  void create_topic_once(
    const std::string & topic_name, const std::string & type_name,
    const std::string & serialization_format);
  void write_by_topic(
    const rcutils_uint8_array_t * serialized, const std::string & topic_name,
    rosbag2_storage::rcutils_time_point_value_t time_ns);

  std::unique_ptr<writer_interfaces::BaseWriterInterface> writer_impl_;
  // The by-topic writes: the last topic they created (or found created), and
  // one message reused for every call, pointing at the caller's bytes.
  std::string created_topic_;
  rosbag2_storage::SerializedBagMessage by_topic_;
};

}  // namespace rosbag2_cpp
