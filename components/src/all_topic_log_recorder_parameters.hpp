// blackreel's parameters: what its node declares and what --help prints.
#pragma once

#include "log_recorder/all_topic_log_recorder.hpp"
#include "program_parameters/parameter_table.hpp"

namespace log_recorder
{

// Each parameter whose default RecorderParams holds, with the member it is read
// into: visit(name, member, description), in the order they are declared.
template <typename Visit>
void for_each_recorder_parameter(Visit && visit)
{
  visit(
    "core_allowed_topics", &RecorderParams::core_allowed_topics,
    "relative; allowed as they are and under ros_namespace");
  visit("global_tool_topics", &RecorderParams::global_tool_topics, "allowed as they are");
  visit("log_storage_dir", &RecorderParams::log_storage_dir, "the blackbox root lies inside it");
  visit("buffer_storage_dir", &RecorderParams::buffer_storage_dir, "accepted, unused");
  visit("buffer_duration_sec", &RecorderParams::buffer_duration_sec, "");
  visit("segment_duration_sec", &RecorderParams::segment_duration_sec, "");
  visit("segment_max_bytes", &RecorderParams::segment_max_bytes, "");
  visit("max_disk_bytes", &RecorderParams::max_disk_bytes, "quota of every file under the root");
  visit("min_free_disk_bytes", &RecorderParams::min_free_disk_bytes, "");
  visit("max_buffer_bytes", &RecorderParams::max_buffer_bytes, "bound of the queued messages");
  visit("max_log_bags", &RecorderParams::max_log_bags, "0 or less: no segment count limit");
  visit("scan_interval_sec", &RecorderParams::scan_interval_sec, "period of the topic scan");
  visit("storage_id", &RecorderParams::storage_id, "");
  visit(
    "retry_interval_sec", &RecorderParams::retry_interval_sec,
    "after a disk failure, the next attempt to write");
}

const program_parameters::ParameterTable & all_topic_log_recorder_parameters();

}  // namespace log_recorder
