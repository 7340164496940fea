/*
 * Converts bag metadata to and from YAML text and stores that text as one file in the bag folder.
 * Writing serializes the whole structure first and then replaces the file; reading loads the file,
 * checks the layout version and fills the structure key by key. Problems with the YAML or with
 * required keys surface as std::runtime_error, and the file functions add the path to read and
 * write errors. Times and durations travel as integer nanoseconds in both directions.
 */
#include "rosbag2_storage/metadata_io.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rosbag2_storage
{

namespace
{

const char * kRoot = "rosbag2_bagfile_information";
// Newest layout this reader knows; later ones may add keys, which are ignored.
constexpr int kNewestKnownVersion = 9;

int64_t to_ns(const time_point & t)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

time_point from_ns(int64_t ns)
{
  // The clock's own tick may be coarser than a nanosecond, in which case the cast truncates; it
  // also makes the conversion compile for such clocks.
  return time_point(std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(ns)));
}

void emit_times(YAML::Emitter & out, const time_point & start, std::chrono::nanoseconds duration)
{
  // Emits two key/value pairs and opens no map around them, so the caller must already be inside
  // one, as the loop over files is.
  out << YAML::Key << "starting_time" << YAML::Value << YAML::BeginMap << YAML::Key
      << "nanoseconds_since_epoch" << YAML::Value << to_ns(start) << YAML::EndMap;
  out << YAML::Key << "duration" << YAML::Value << YAML::BeginMap << YAML::Key << "nanoseconds"
      << YAML::Value << duration.count() << YAML::EndMap;
}

YAML::Node need(const YAML::Node & node, const char * key)
{
  // Works on a const node, so looking up an absent key yields an invalid node and adds nothing to
  // the tree. A key that is present but null passes this check; converting it is then up to the
  // caller.
  const YAML::Node child = node[key];
  if (!child) { throw std::runtime_error(std::string("bag metadata lacks the key '") + key + "'"); }
  return child;
}

std::string optional_string(const YAML::Node & node, const char * key)
{
  const YAML::Node child = node[key];
  // An absent key and an explicit null both become an empty string, so bags that lack the optional
  // keys still load.
  return child && !child.IsNull() ? child.as<std::string>() : std::string();
}

}  // namespace

std::string MetadataIo::serialize_metadata(const BagMetadata & m)
{
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << kRoot << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "version" << YAML::Value << m.version;
  out << YAML::Key << "storage_identifier" << YAML::Value << m.storage_identifier;
  out << YAML::Key << "duration" << YAML::Value << YAML::BeginMap << YAML::Key << "nanoseconds"
      << YAML::Value << m.duration.count() << YAML::EndMap;
  out << YAML::Key << "starting_time" << YAML::Value << YAML::BeginMap << YAML::Key
      << "nanoseconds_since_epoch" << YAML::Value << to_ns(m.starting_time) << YAML::EndMap;
  out << YAML::Key << "message_count" << YAML::Value << m.message_count;
  out << YAML::Key << "topics_with_message_count" << YAML::Value << YAML::BeginSeq;
  for (const auto & t : m.topics_with_message_count) {
    // The QoS profiles are themselves YAML text with line breaks. Double quotes store them as one
    // escaped scalar, so they come back as a string and not as nested nodes. The quoting applies
    // to that one value only.
    out << YAML::BeginMap << YAML::Key << "topic_metadata" << YAML::Value << YAML::BeginMap
        << YAML::Key << "name" << YAML::Value << t.topic_metadata.name << YAML::Key << "type"
        << YAML::Value << t.topic_metadata.type << YAML::Key << "serialization_format"
        << YAML::Value << t.topic_metadata.serialization_format << YAML::Key
        << "offered_qos_profiles" << YAML::Value << YAML::DoubleQuoted
        << t.topic_metadata.offered_qos_profiles << YAML::EndMap << YAML::Key << "message_count"
        << YAML::Value << t.message_count << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "compression_format" << YAML::Value << YAML::DoubleQuoted
      << m.compression_format;
  out << YAML::Key << "compression_mode" << YAML::Value << YAML::DoubleQuoted << m.compression_mode;
  out << YAML::Key << "relative_file_paths" << YAML::Value << YAML::BeginSeq;
  for (const auto & p : m.relative_file_paths) { out << p; }
  out << YAML::EndSeq;
  out << YAML::Key << "files" << YAML::Value << YAML::BeginSeq;
  for (const auto & f : m.files) {
    out << YAML::BeginMap << YAML::Key << "path" << YAML::Value << f.path;
    emit_times(out, f.starting_time, f.duration);
    out << YAML::Key << "message_count" << YAML::Value << f.message_count << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::EndMap << YAML::EndMap;
  // The emitter records an error such as a misplaced key in its state instead of throwing, so the
  // state has to be checked before the text is used.
  if (!out.good()) {
    throw std::runtime_error("bag metadata cannot be written: " + out.GetLastError());
  }
  return std::string(out.c_str()) + "\n";
}

BagMetadata MetadataIo::deserialize_metadata(const std::string & yaml)
{
  BagMetadata m;
  try {
    const YAML::Node root = YAML::Load(yaml);
    if (!root.IsMap()) { throw std::runtime_error("bag metadata is not a YAML map"); }
    const YAML::Node info = need(root, kRoot);
    m.version = need(info, "version").as<int>();
    // Checked before the remaining keys are read, so an unsupported layout is reported as such and
    // not as a missing key. Versions 1 to 9 pass, while 0 and 10 throw.
    if (m.version < 1 || m.version > kNewestKnownVersion) {
      throw std::runtime_error(
        "bag metadata version " + std::to_string(m.version) + " is not supported");
    }
    m.storage_identifier = need(info, "storage_identifier").as<std::string>();
    m.duration =
      std::chrono::nanoseconds(need(need(info, "duration"), "nanoseconds").as<int64_t>());
    m.starting_time =
      from_ns(need(need(info, "starting_time"), "nanoseconds_since_epoch").as<int64_t>());
    m.message_count = need(info, "message_count").as<size_t>();
    // An empty sequence is valid and leaves the list empty; only an absent key is an error.
    for (const auto & t : need(info, "topics_with_message_count")) {
      TopicInformation ti;
      const YAML::Node tm = need(t, "topic_metadata");
      ti.topic_metadata.name = need(tm, "name").as<std::string>();
      ti.topic_metadata.type = need(tm, "type").as<std::string>();
      ti.topic_metadata.serialization_format = need(tm, "serialization_format").as<std::string>();
      ti.topic_metadata.offered_qos_profiles = optional_string(tm, "offered_qos_profiles");
      ti.message_count = need(t, "message_count").as<size_t>();
      m.topics_with_message_count.push_back(std::move(ti));
    }
    m.compression_format = optional_string(info, "compression_format");
    m.compression_mode = optional_string(info, "compression_mode");
    for (const auto & p : need(info, "relative_file_paths")) {
      m.relative_file_paths.push_back(p.as<std::string>());
    }
    // Optional as a whole: without it the files list stays empty. Once an entry exists, though,
    // its path, times and count are all required.
    if (info["files"]) {
      for (const auto & f : info["files"]) {
        FileInformation fi;
        fi.path = need(f, "path").as<std::string>();
        fi.starting_time =
          from_ns(need(need(f, "starting_time"), "nanoseconds_since_epoch").as<int64_t>());
        fi.duration =
          std::chrono::nanoseconds(need(need(f, "duration"), "nanoseconds").as<int64_t>());
        fi.message_count = need(f, "message_count").as<size_t>();
        m.files.push_back(std::move(fi));
      }
    }
  } catch (const YAML::Exception & e) {
    // Handles syntax errors and failed conversions, such as text where a number belongs. The
    // runtime_errors thrown above are not YAML exceptions and leave with their own message.
    throw std::runtime_error(std::string("bag metadata is malformed: ") + e.what());
  }
  return m;
}

void MetadataIo::write_metadata(const std::string & uri, const BagMetadata & metadata)
{
  // Serialized before the file is opened, because opening truncates it: if serializing throws,
  // existing metadata stays untouched.
  const std::string text = serialize_metadata(metadata);
  // Written in place: the bag folder holds nothing but the bag's own files.
  const std::filesystem::path path = std::filesystem::path(uri) / kMetadataFilename;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed explicitly because buffered bytes may reach the disk only now, and the destructor would
  // swallow a failure. The stream state then covers a failed open, write or close in one check.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  }
}

BagMetadata MetadataIo::read_metadata(const std::string & uri)
{
  const std::filesystem::path path = std::filesystem::path(uri) / kMetadataFilename;
  std::ifstream in(path, std::ios::binary);
  if (!in) { throw std::runtime_error("cannot read bag metadata " + path.string()); }
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return deserialize_metadata(text.str());
  } catch (const std::runtime_error & e) {
    // Parsing knows only the text, so the path is put in front here to tell the user which bag is
    // affected.
    throw std::runtime_error(path.string() + ": " + e.what());
  }
}

bool MetadataIo::metadata_file_exists(const std::string & uri)
{
  std::error_code ec;
  // The error_code form returns false for a missing or unreadable folder where the other overload
  // could throw. A directory of that name does not count either.
  return std::filesystem::is_regular_file(std::filesystem::path(uri) / kMetadataFilename, ec);
}

}  // namespace rosbag2_storage
