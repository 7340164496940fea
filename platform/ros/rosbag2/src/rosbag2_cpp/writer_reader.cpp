/*
 * Puts a small front on a writer and a reader implementation, each owned through an interface
 * pointer. Reader passes its calls straight on. Writer adds convenience: its write() calls create
 * the topic themselves, remembering the last one created, and can store a message under a
 * different topic name without copying its bytes. That memory belongs to one bag, so open() and
 * close() both clear it.
 */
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
  // The next bag knows none of the earlier topics; a name kept here would make create_topic_once()
  // skip a topic that bag still needs.
  created_topic_.clear();
  writer_impl_->open(storage_options, converter_options);
}

void Writer::close()
{
  created_topic_.clear();
  writer_impl_->close();
}

void Writer::create_topic(const rosbag2_storage::TopicMetadata & topic_with_type)
{
  writer_impl_->create_topic(topic_with_type);
}

void Writer::create_topic_once(
  const std::string & topic_name, const std::string & type_name,
  const std::string & serialization_format)
{
  // Creating a topic that exists does nothing: a run of writes on one topic
  // asks only once.
  if (!created_topic_.empty() && created_topic_ == topic_name) { return; }
  rosbag2_storage::TopicMetadata topic;
  topic.name = topic_name;
  topic.type = type_name;
  topic.serialization_format = serialization_format;
  create_topic(topic);
  // Remembered only after success, so a topic whose creation threw is tried again on the next
  // write.
  created_topic_ = topic_name;
}

void Writer::write_by_topic(
  const rcutils_uint8_array_t * serialized, const std::string & topic_name,
  rosbag2_storage::rcutils_time_point_value_t time_ns)
{
  // The bytes are the caller's: the message points at them without owning
  // them, and nothing keeps it past the write.
  by_topic_.serialized_data = std::shared_ptr<rcutils_uint8_array_t>(
    std::shared_ptr<void>(), const_cast<rcutils_uint8_array_t *>(serialized));
  by_topic_.time_stamp = time_ns;
  by_topic_.topic_name = topic_name;  // reuses the string's room
  try {
    writer_impl_->write(by_topic_);
  } catch (...) {
    // Dropped on failure as on success, so that by_topic_ does not keep a pointer to bytes the
    // caller may free.
    by_topic_.serialized_data.reset();
    throw;
  }
  by_topic_.serialized_data.reset();
}

void Writer::write(
  std::shared_ptr<const rosbag2_storage::SerializedBagMessage> message,
  const std::string & topic_name, const std::string & type_name,
  const std::string & serialization_format)
{
  if (!message) { throw std::invalid_argument("cannot write a null bag message"); }
  create_topic_once(topic_name, type_name, serialization_format);
  // A message already under the wanted name goes through as it is; otherwise only its name is
  // replaced, in by_topic_, and the caller's message stays unchanged.
  if (message->topic_name == topic_name) {
    writer_impl_->write(*message);
    return;
  }
  write_by_topic(message->serialized_data.get(), topic_name, message->time_stamp);
}

void Writer::write(
  const rcutils_uint8_array_t & serialized, const std::string & topic_name,
  const std::string & type_name, rosbag2_storage::rcutils_time_point_value_t time_ns)
{
  // Raw bytes carry no format of their own, so this overload declares the topic as "cdr".
  create_topic_once(topic_name, type_name, "cdr");
  write_by_topic(&serialized, topic_name, time_ns);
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
