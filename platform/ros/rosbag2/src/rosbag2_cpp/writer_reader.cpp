#include <stdexcept>

#include "rosbag2_cpp/reader.hpp"
#include "rosbag2_cpp/writer.hpp"

namespace rosbag2_cpp
{

Writer::Writer(std::unique_ptr<writer_interfaces::BaseWriterInterface> writer_impl)
: writer_impl_(std::move(writer_impl))
{}

Writer::~Writer()
{
  try {
    close();
  } catch (...) {
    // a destructor cannot report; close() does
  }
}

void Writer::open(const std::string & uri)
{
  rosbag2_storage::StorageOptions options;
  options.uri = uri;
  options.storage_id = "mcap";
  open(options);
}

void Writer::open(
  const rosbag2_storage::StorageOptions & storage_options,
  const ConverterOptions & converter_options)
{
  writer_impl_->open(storage_options, converter_options);
}

void Writer::close()
{
  writer_impl_->close();
}

void Writer::create_topic(const rosbag2_storage::TopicMetadata & topic_with_type)
{
  writer_impl_->create_topic(topic_with_type);
}

void Writer::write(std::shared_ptr<const rosbag2_storage::SerializedBagMessage> message)
{
  writer_impl_->write(std::move(message));
}

void Writer::write(
  std::shared_ptr<const rosbag2_storage::SerializedBagMessage> message,
  const std::string & topic_name, const std::string & type_name,
  const std::string & serialization_format)
{
  if (!message) { throw std::invalid_argument("cannot write a null bag message"); }
  rosbag2_storage::TopicMetadata topic;
  topic.name = topic_name;
  topic.type = type_name;
  topic.serialization_format = serialization_format;
  create_topic(topic);
  if (message->topic_name == topic_name) {
    write(std::move(message));
    return;
  }
  auto copy = std::make_shared<rosbag2_storage::SerializedBagMessage>(*message);
  copy->topic_name = topic_name;
  write(std::shared_ptr<const rosbag2_storage::SerializedBagMessage>(std::move(copy)));
}

void Writer::write(
  const rcutils_uint8_array_t & serialized, const std::string & topic_name,
  const std::string & type_name, rosbag2_storage::rcutils_time_point_value_t time_ns)
{
  auto message = std::make_shared<rosbag2_storage::SerializedBagMessage>();
  message->serialized_data =
    rosbag2_storage::make_serialized_message(serialized.buffer, serialized.buffer_length);
  message->time_stamp = time_ns;
  message->topic_name = topic_name;
  write(
    std::shared_ptr<const rosbag2_storage::SerializedBagMessage>(std::move(message)), topic_name,
    type_name, "cdr");
}

Reader::Reader(std::unique_ptr<reader_interfaces::BaseReaderInterface> reader_impl)
: reader_impl_(std::move(reader_impl))
{}

Reader::~Reader()
{
  reader_impl_->close();
}

void Reader::open(const std::string & uri)
{
  rosbag2_storage::StorageOptions options;
  options.uri = uri;
  options.storage_id = "mcap";
  open(options);
}

void Reader::open(
  const rosbag2_storage::StorageOptions & storage_options,
  const ConverterOptions & converter_options)
{
  reader_impl_->open(storage_options, converter_options);
}

void Reader::close()
{
  reader_impl_->close();
}
bool Reader::has_next()
{
  return reader_impl_->has_next();
}
std::shared_ptr<rosbag2_storage::SerializedBagMessage> Reader::read_next()
{
  return reader_impl_->read_next();
}
reader_interfaces::ReadReport Reader::read_report() const
{
  return reader_impl_->read_report();
}

const rosbag2_storage::BagMetadata & Reader::get_metadata() const
{
  return reader_impl_->get_metadata();
}
std::vector<rosbag2_storage::TopicMetadata> Reader::get_all_topics_and_types() const
{
  return reader_impl_->get_all_topics_and_types();
}
void Reader::set_filter(const rosbag2_storage::StorageFilter & storage_filter)
{
  reader_impl_->set_filter(storage_filter);
}
void Reader::reset_filter()
{
  reader_impl_->reset_filter();
}

}  // namespace rosbag2_cpp
