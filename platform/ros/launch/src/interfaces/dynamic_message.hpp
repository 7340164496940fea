// Messages of a type known only by name: CDR (the byte form the generated
// types write) from YAML text, and decoded values printed as the ROS 2 tools
// print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/type_library.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace YAML
{
class Node;
}

namespace ros2cli
{

// A decoded message: a tree of fields with typed leaves.
struct Value
{
  enum class Kind
  {
    Bool,
    Int,
    UInt,
    Float,
    String,
    List,
    Map
  };
  Kind kind = Kind::Map;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0.0;
  std::string s;
  std::vector<Value> items;                            // List: the elements kept
  size_t omitted = 0;                                  // List: elements read but not kept
  std::vector<std::pair<std::string, Value>> members;  // Map, in definition order
  std::string type;                                    // Map: "pkg/msg/Name"; List: element type
  bool fixed = false;                                  // List: a fixed-size array
};

// Writes the message of `type` that `yaml` describes into `w`: fields the
// YAML leaves out keep their defaults. `yaml` is a mapping, or null for all
// defaults. Throws TypeError naming the field for an unknown field, a value
// of the wrong kind or out of range, or a wrong array length.
void encode_yaml(
  TypeLibrary & lib, const std::string & type, const YAML::Node & yaml,
  rosidl_runtime_cpp::CdrWriter & w);

// Parses `text` ("{data: 1}", "data: 1", "" for defaults) and encodes it as a
// whole CDR buffer with its encapsulation header. Throws TypeError for bad YAML.
std::vector<uint8_t> encode_yaml_text(
  TypeLibrary & lib, const std::string & type, const std::string & text);

// Decodes one message; throws rosidl_runtime_cpp::CdrError on short or corrupt
// input. Arrays keep at most `keep_items` elements (the rest is read and
// counted), so that printing a cut image or point cloud costs little memory.
Value decode(
  TypeLibrary & lib, const std::string & type, rosidl_runtime_cpp::CdrReader & r,
  size_t keep_items = SIZE_MAX);
Value decode_cdr(
  TypeLibrary & lib, const std::string & type, const uint8_t * data, size_t size,
  size_t keep_items = SIZE_MAX);

struct PrintOptions
{
  // Strings, and arrays of more elements, are cut to this length and marked
  // with "..."; 0 prints everything.
  size_t truncate_length = 128;
  bool hide_arrays = false;  // arrays as "'<sequence type: double, length: 3>'"
};

// Block-style YAML as `ros2 topic echo` prints a message (no trailing "---").
std::string to_yaml(const Value & message, const PrintOptions & options = PrintOptions());
// Python-style text, "std_msgs.msg.String(data='hi')", as the pub and call tools print.
std::string to_repr(const Value & message);

// Shortest text that reads back as `v`, written as Python's repr() writes floats.
std::string float_repr(double v);
// A string as Python's repr() writes it: quoted, with escapes.
std::string string_repr(const std::string & s);

}  // namespace ros2cli
