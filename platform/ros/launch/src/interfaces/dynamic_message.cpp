/*
 * Turns YAML text into CDR bytes, and CDR bytes back into printable text, from message definitions
 * looked up in a TypeLibrary at run time. Encoding runs from encode_yaml through write_field and
 * write_element, which returns to encode_yaml for nested messages. Decoding mirrors that walk:
 * decode and read_element build a Value tree, which to_yaml and to_repr print without the library.
 * CDR carries no field names or types, so both directions must visit fields in definition order
 * and agree on widths. The position of the writer or reader is the state that nested calls share.
 */
#include "interfaces/dynamic_message.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <regex>

namespace ros2cli
{

using rosidl_runtime_cpp::CdrError;
using rosidl_runtime_cpp::CdrReader;
using rosidl_runtime_cpp::CdrWriter;

namespace
{

// ---- encoding ----

std::string describe(const YAML::Node & node)
{
  // Quotes a scalar's text so that the error shows what was given; a null node falls through to
  // "nothing".
  if (node.IsScalar()) { return "'" + node.Scalar() + "'"; }
  if (node.IsSequence()) { return "a list"; }
  if (node.IsMap()) { return "a mapping"; }
  return "nothing";
}

// Whole-text integer in [lo, hi]; accepts the decimal and 0x forms YAML knows.
template <typename T>
T parse_integer(const YAML::Node & node, const std::string & where)
{
  if (!node.IsScalar()) { throw TypeError(where + ": expected an integer, got " + describe(node)); }
  const std::string & text = node.Scalar();
  // strtoll and strtoull set errno on overflow but do not clear it on success, so a stale value
  // would look like a range error.
  errno = 0;
  char * end = nullptr;
  T value{};
  if (std::is_signed<T>::value) {
    // Base 0 picks the radix from the prefix: 0x1F gives 31, and a leading 0 means octal, so 010
    // gives 8.
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (
      errno == 0 && v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
      v <= static_cast<long long>(std::numeric_limits<T>::max())) {
      value = static_cast<T>(v);
    } else {
      // A value that fits long long but not T gets the same mark as a real overflow: 300 for int8
      // parses, exceeds 127 and is reported as out of range.
      errno = ERANGE;
    }
  } else {
    // strtoull accepts a minus sign and wraps, so -1 would come back as the largest value; the
    // sign has to be found in the text.
    const bool negative = text.find('-') != std::string::npos;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (
      errno == 0 && !negative &&
      v <= static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
      value = static_cast<T>(v);
    } else {
      errno = ERANGE;
    }
  }
  // Syntax is judged before range, because unusable text may have set ERANGE too. "5-3" in an
  // unsigned field sets it for the '-', yet parsing stops at that character, so the error says it
  // is not an integer.
  if (text.empty() || end == nullptr || *end != '\0') {
    throw TypeError(where + ": expected an integer, got " + describe(node));
  }
  if (errno == ERANGE) { throw TypeError(where + ": " + text + " is out of range"); }
  return value;
}

// yaml-cpp's conversion also takes .inf and .nan, so the result need not be finite.
double parse_float(const YAML::Node & node, const std::string & where)
{
  double v = 0.0;
  if (!node.IsScalar() || !YAML::convert<double>::decode(node, v)) {
    throw TypeError(where + ": expected a number, got " + describe(node));
  }
  return v;
}

// The type name selects the C++ type handed to the writer, and with it the width on the wire,
// which must match read_primitive. Names not listed reach the last branch and are written as a
// double; float64 takes that path.
void write_primitive(
  const FieldDef & f, const YAML::Node & node, CdrWriter & w, const std::string & where)
{
  const std::string & t = f.type;
  if (t == "bool") {
    bool v = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, v)) {
      throw TypeError(where + ": expected true or false, got " + describe(node));
    }
    w.write(v);
  } else if (t == "byte" || t == "char" || t == "uint8") {
    w.write(parse_integer<uint8_t>(node, where));
  } else if (t == "int8") {
    w.write(parse_integer<int8_t>(node, where));
  } else if (t == "int16") {
    w.write(parse_integer<int16_t>(node, where));
  } else if (t == "uint16") {
    w.write(parse_integer<uint16_t>(node, where));
  } else if (t == "int32") {
    w.write(parse_integer<int32_t>(node, where));
  } else if (t == "uint32") {
    w.write(parse_integer<uint32_t>(node, where));
  } else if (t == "int64") {
    w.write(parse_integer<int64_t>(node, where));
  } else if (t == "uint64") {
    w.write(parse_integer<uint64_t>(node, where));
  } else if (t == "float32") {
    const double v = parse_float(node, where);
    // Converting a finite double beyond float's range is undefined in C++, so 1e39 is refused
    // here. Infinity and NaN have float forms and pass.
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
      throw TypeError(where + ": " + node.Scalar() + " is out of range for float32");
    }
    w.write(static_cast<float>(v));
  } else {
    w.write(parse_float(node, where));
  }
}

// Writes a single value and ignores f.array, which lets write_field pass an array's own FieldDef
// for its items.
void write_element(
  TypeLibrary & lib, const FieldDef & f, const YAML::Node & node, CdrWriter & w,
  const std::string & where)
{
  switch (f.kind) {
    case FieldKind::Primitive:
      write_primitive(f, node, w, where);
      break;
    case FieldKind::String: {
      if (!node.IsScalar()) {
        throw TypeError(where + ": expected a string, got " + describe(node));
      }
      // The scalar's text is used whatever YAML would make of it, so 42 or true given to a string
      // field is written as "42" or "true". The bound counts bytes.
      const std::string & s = node.Scalar();
      if (f.string_bound > 0 && s.size() > f.string_bound) {
        throw TypeError(where + ": string longer than " + std::to_string(f.string_bound));
      }
      w.write(s);
      break;
    }
    case FieldKind::Message:
      encode_yaml(lib, f.type, node, w);
      break;
  }
}

// The value a field has when the YAML leaves it out.
YAML::Node default_of(const FieldDef & f)
{
  // Defaults are read as YAML, so [1, 2] becomes a list and quotes around a string are removed.
  // Text that YAML rejects is kept as a plain string.
  if (!f.default_text.empty()) {
    try {
      return YAML::Load(f.default_text);
    } catch (const YAML::Exception &) {
      return YAML::Node(f.default_text);
    }
  }
  // encode_yaml takes a null node as a request for all defaults, so the nested message fills
  // itself in.
  if (f.kind == FieldKind::Message) { return YAML::Node(); }
  if (f.kind == FieldKind::String) { return YAML::Node(std::string()); }
  if (f.type == "bool") { return YAML::Node("false"); }
  return YAML::Node("0");
}

// Chooses between the given value and the default, checks the element count and writes the items.
// A sequence is preceded by its length; a fixed array is not, since the reader knows its size from
// the definition.
void write_field(
  TypeLibrary & lib, const FieldDef & f, const YAML::Node & given, CdrWriter & w,
  const std::string & where)
{
  // A missing key gives an invalid node, and yaml-cpp throws when such a node is asked for its
  // type, so IsDefined must be tested first. An explicit null counts as left out.
  const bool defaulted = !given.IsDefined() || given.IsNull();
  if (f.array == ArrayKind::None) {
    write_element(lib, f, defaulted ? default_of(f) : given, w, where);
    return;
  }
  // An omitted array without default text starts as an empty list: right for a sequence, while a
  // fixed array is filled in below.
  const YAML::Node items = !defaulted               ? given
                           : f.default_text.empty() ? YAML::Node(YAML::NodeType::Sequence)
                                                    : default_of(f);
  if (!items.IsSequence()) { throw TypeError(where + ": expected a list, got " + describe(items)); }
  const size_t n = items.size();
  if (f.array == ArrayKind::Fixed) {
    // A fixed array must put all its elements on the wire even when none were given, so int32[3]
    // writes three zeros.
    if (defaulted && f.default_text.empty()) {
      const FieldDef one = [&] {
        FieldDef e = f;
        e.array = ArrayKind::None;
        return e;
      }();
      for (size_t i = 0; i < f.array_size; ++i) {
        write_element(lib, one, default_of(one), w, where + "[" + std::to_string(i) + "]");
      }
      return;
    }
    // Given lists and default lists are held to the same count; nothing is padded or cut.
    if (n != f.array_size) {
      throw TypeError(
        where + ": expected " + std::to_string(f.array_size) + " elements, got " +
        std::to_string(n));
    }
  } else {
    if (f.array_bound > 0 && n > f.array_bound) {
      throw TypeError(where + ": more than " + std::to_string(f.array_bound) + " elements");
    }
    w.write_length(n);
  }
  for (size_t i = 0; i < n; ++i) {
    write_element(lib, f, items[i], w, where + "[" + std::to_string(i) + "]");
  }
}

// ---- decoding ----

Value read_primitive(const std::string & t, CdrReader & r)
{
  // The argument's type sets how many bytes are read, and the result is then widened to int64 or
  // uint64. The branches must stay in step with write_primitive.
  Value v;
  auto as_int = [&](auto x) {
    r.read(x);
    v.kind = Value::Kind::Int;
    v.i = x;
  };
  auto as_uint = [&](auto x) {
    r.read(x);
    v.kind = Value::Kind::UInt;
    v.u = x;
  };
  if (t == "bool") {
    v.kind = Value::Kind::Bool;
    r.read(v.b);
  } else if (t == "byte" || t == "char" || t == "uint8") {
    as_uint(uint8_t{});
  } else if (t == "int8") {
    as_int(int8_t{});
  } else if (t == "int16") {
    as_int(int16_t{});
  } else if (t == "uint16") {
    as_uint(uint16_t{});
  } else if (t == "int32") {
    as_int(int32_t{});
  } else if (t == "uint32") {
    as_uint(uint32_t{});
  } else if (t == "int64") {
    as_int(int64_t{});
  } else if (t == "uint64") {
    as_uint(uint64_t{});
  } else if (t == "float32") {
    // Read at its wire width, then widened. A float32 of 0.1 therefore prints as
    // 0.10000000149011612, the exact value's shortest double form.
    float x = 0;
    r.read(x);
    v.kind = Value::Kind::Float;
    v.f = x;
  } else {
    v.kind = Value::Kind::Float;
    r.read(v.f);
  }
  return v;
}

// Declared ahead because the two overloads reach each other through element_min_size.
size_t min_wire_size(TypeLibrary & lib, const FieldDef & f);

// Adds up a lower bound that ignores alignment padding: a uint8, a float64 and a string give 1 + 8
// + 4 = 13.
size_t min_wire_size(TypeLibrary & lib, const MessageDef & def)
{
  size_t n = 0;
  for (const auto & f : def.fields) { n += min_wire_size(lib, f); }
  return n;
}

// An empty string still has its 4-byte length on the wire, so 4 is its minimum.
size_t element_min_size(TypeLibrary & lib, const FieldDef & f)
{
  if (f.kind == FieldKind::Primitive) { return primitive_size(f.type); }
  if (f.kind == FieldKind::String) { return 4; }
  return min_wire_size(lib, lib.message(f.type));
}

// A sequence may be empty, which leaves just its 4-byte length; its element type does not matter.
// A float64[3] counts 8 * 3 = 24.
size_t min_wire_size(TypeLibrary & lib, const FieldDef & f)
{
  if (f.array == ArrayKind::Sequence) { return 4; }
  const size_t one = element_min_size(lib, f);
  return f.array == ArrayKind::Fixed ? one * f.array_size : one;
}

// The counterpart of write_element: it reads one value whatever f.array says. keep_items is handed
// on, so arrays inside nested messages are limited too.
Value read_element(
  TypeLibrary & lib, const FieldDef & f, CdrReader & r, const std::string & where,
  size_t keep_items)
{
  if (f.kind == FieldKind::Primitive) { return read_primitive(f.type, r); }
  if (f.kind == FieldKind::Message) { return decode(lib, f.type, r, keep_items); }
  Value v;
  v.kind = Value::Kind::String;
  r.read(v.s);
  // The bound is applied to received data as well, but as a CdrError, since here the bytes are at
  // fault and not the user's text.
  if (f.string_bound > 0 && v.s.size() > f.string_bound) {
    throw CdrError(where + ": string longer than " + std::to_string(f.string_bound));
  }
  return v;
}

// Element type as the interface language names it ("double" for float64).
std::string idl_type_name(const FieldDef & f)
{
  // Types not in the table, message types included, keep their own name.
  static const std::map<std::string, std::string> kNames = {
    {"float64", "double"},
    {"float32", "float"},
    {"bool", "boolean"},
    {"byte", "octet"},
    {"char", "uint8"}};
  const auto it = kNames.find(f.type);
  return it == kNames.end() ? f.type : it->second;
}

// ---- printing ----

bool needs_quotes(const std::string & s)
{
  // A plain empty scalar would read back as null.
  if (s.empty()) { return true; }
  static const std::regex special(
    R"(^(?:~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF|y|Y|n|N|=)$)");
  // Covers more than ordinary decimals: underscores, 0x forms, .inf, .nan and base-60 values. The
  // string 12:30 must be quoted because YAML 1.1 reads it as a number.
  static const std::regex number(
    R"(^[-+]?(?:\.[0-9]+|[0-9][0-9_]*(?:\.[0-9_]*)?)(?:[eE][-+]?[0-9]+)?$|^0[xob][0-9a-fA-F_]+$|^[-+]?\.(?:inf|Inf|INF)$|^\.(?:nan|NaN|NAN)$|^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$)");
  if (std::regex_match(s, special) || std::regex_match(s, number)) { return true; }
  // These characters have a meaning at the start of a YAML value. A leading '-', '?' or ':' is
  // harmless when a non-space follows, so -abc stays plain while "- a" is quoted.
  if (std::string("-?:,[]{}#&*!|>'\"%@`").find(s[0]) != std::string::npos) {
    if (!((s[0] == '-' || s[0] == '?' || s[0] == ':') && s.size() > 1 && s[1] != ' ')) {
      return true;
    }
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') { return true; }
  // Inside plain text, ": " would start a mapping value and " #" a comment.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) { return true; }
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) { return true; }
  }
  return false;
}

// Picks the lightest style that reads back the same: plain, then single quotes, then double quotes
// when there are control characters, which need escapes that single quotes lack.
std::string yaml_string(const std::string & s)
{
  if (!needs_quotes(s)) { return s; }
  bool printable = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) { printable = false; }
  }
  if (printable) {
    std::string out = "'";
    // A single quote is doubled inside single quotes: 'tis becomes '''tis'.
    for (char c : s) { out += c == '\'' ? std::string("''") : std::string(1, c); }
    return out + "'";
  }
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02X", c);
          out += buf;
        } else {
          // Bytes of 0x80 and above are copied as they are, so UTF-8 text stays readable.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// YAML 1.1 wants a dot in a float with an exponent, so 1e+16 from float_repr becomes 1.0e+16.
std::string yaml_float(double v)
{
  if (std::isnan(v)) { return ".nan"; }
  if (std::isinf(v)) { return v > 0 ? ".inf" : "-.inf"; }
  std::string text = float_repr(v);
  const auto e = text.find('e');
  if (e != std::string::npos && text.find('.') == std::string::npos) { text.insert(e, ".0"); }
  return text;
}

std::string scalar_yaml(const Value & v, const PrintOptions & o)
{
  switch (v.kind) {
    case Value::Kind::Bool:
      return v.b ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(v.i);
    case Value::Kind::UInt:
      return std::to_string(v.u);
    case Value::Kind::Float:
      return yaml_float(v.f);
    case Value::Kind::String:
      // The cut comes before quoting, so it cannot split an escape or lose the closing quote.
      if (o.truncate_length > 0 && v.s.size() > o.truncate_length) {
        return yaml_string(v.s.substr(0, o.truncate_length) + "...");
      }
      return yaml_string(v.s);
    default:
      return {};
  }
}

bool is_scalar(const Value & v)
{
  return v.kind != Value::Kind::List && v.kind != Value::Kind::Map;
}

// Declared ahead because emit and emit_after_key call each other down the tree.
void emit(const Value & v, int indent, const PrintOptions & o, std::string & out);

// A value after "key:" or "- ": inline when scalar or empty, else on new lines.
void emit_after_key(
  const Value & v, int indent, bool in_list_item, const PrintOptions & o, std::string & out)
{
  if (is_scalar(v)) {
    out += " " + scalar_yaml(v, o) + "\n";
  } else if (v.kind == Value::Kind::List && o.hide_arrays) {
    // Adds the dropped elements back, so the printed length is that of the message and not of the
    // part kept.
    const size_t n = v.items.size() + v.omitted;
    out += v.fixed ? " '<array type: " + v.type + "[" + std::to_string(n) + "]>'\n"
                   : " '<sequence type: " + v.type + ", length: " + std::to_string(n) + ">'\n";
  } else if (v.kind == Value::Kind::List && v.items.empty()) {
    out += " []\n";
  } else if (v.kind == Value::Kind::Map && v.members.empty()) {
    out += " {}\n";
  } else {
    out += "\n";
    // Lists under a key stay at the key's indent, as PyYAML writes them.
    emit(v, v.kind == Value::Kind::List && !in_list_item ? indent : indent + 2, o, out);
  }
}

// Appends v as block YAML, with `indent` spaces before its lines. It writes nothing for an empty
// map or list, so emit_after_key and to_yaml handle those beforehand.
void emit(const Value & v, int indent, const PrintOptions & o, std::string & out)
{
  const std::string pad(indent, ' ');
  if (v.kind == Value::Kind::Map) {
    for (const auto & [name, member] : v.members) {
      out += pad + name + ":";
      emit_after_key(member, indent, false, o, out);
    }
    return;
  }
  if (v.kind == Value::Kind::List) {
    const size_t shown = o.truncate_length > 0 && v.items.size() > o.truncate_length
                           ? o.truncate_length
                           : v.items.size();
    for (size_t i = 0; i < shown; ++i) {
      const Value & item = v.items[i];
      if (item.kind == Value::Kind::Map && !item.members.empty()) {
        // The first member shares the dash's line.
        std::string block;
        // The item is printed two columns deeper, then its first pad is replaced by the equally
        // wide "- ". With indent 0, {x: 1, y: 2} gives "- x: 1" and below it "  y: 2".
        emit(item, indent + 2, o, block);
        out += pad + "- " + block.substr(indent + 2);
      } else {
        out += pad + "-";
        emit_after_key(item, indent, true, o, out);
      }
    }
    // Elements dropped by decode count as well: 200 elements with 128 kept and 128 shown still end
    // in the '...' line.
    if (shown < v.items.size() + v.omitted) { out += pad + "- '...'\n"; }
    return;
  }
  out += pad + scalar_yaml(v, o) + "\n";
}

// Recurses through lists and maps on one line, with Python's spellings for booleans and floats.
void repr(const Value & v, std::string & out)
{
  switch (v.kind) {
    case Value::Kind::Bool:
      out += v.b ? "True" : "False";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.i);
      return;
    case Value::Kind::UInt:
      out += std::to_string(v.u);
      return;
    case Value::Kind::Float:
      out += std::isnan(v.f)   ? "nan"
             : std::isinf(v.f) ? (v.f > 0 ? "inf" : "-inf")
                               : float_repr(v.f);
      return;
    case Value::Kind::String:
      out += string_repr(v.s);
      return;
    case Value::Kind::List:
      out += "[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) { out += ", "; }
        repr(v.items[i], out);
      }
      out += "]";
      return;
    case Value::Kind::Map: {
      std::string type = v.type;
      // Turns std_msgs/msg/String into std_msgs.msg.String.
      for (auto & c : type) {
        if (c == '/') { c = '.'; }
      }
      out += type + "(";
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) { out += ", "; }
        out += v.members[i].first + "=";
        repr(v.members[i].second, out);
      }
      out += ")";
      return;
    }
  }
}

}  // namespace

// Called for the top message and again for nested ones, on the same writer. If it throws partway,
// what was already written stays in the writer's buffer.
void encode_yaml(
  TypeLibrary & lib, const std::string & type, const YAML::Node & yaml, CdrWriter & w)
{
  const MessageDef & def = lib.message(type);
  if (yaml.IsDefined() && !yaml.IsNull() && !yaml.IsMap()) {
    throw TypeError(def.type + ": expected a mapping of field names, got " + describe(yaml));
  }
  if (yaml.IsMap()) {
    // Checks the keys before this message's first field is written. The placeholder counts as
    // unknown, because it stands for no field of the definition.
    for (const auto & kv : yaml) {
      const std::string key = kv.first.Scalar();
      bool known = false;
      for (const auto & f : def.fields) {
        known = known || (f.name == key && f.name != kPlaceholderField);
      }
      if (!known) { throw TypeError(def.type + " has no field '" + key + "'"); }
    }
  }
  for (const auto & f : def.fields) {
    // Goes by the definition, not by the YAML, so the order of keys in the text has no effect on
    // the bytes. On a const node, operator[] does not insert a missing key.
    const YAML::Node given = yaml.IsMap() ? yaml[f.name] : YAML::Node();
    write_field(lib, f, given, w, def.type + "." + f.name);
  }
}

std::vector<uint8_t> encode_yaml_text(
  TypeLibrary & lib, const std::string & type, const std::string & text)
{
  YAML::Node yaml;
  try {
    // Empty text loads as a null node, which encode_yaml takes as all defaults. Just the parsing
    // sits in the try, so its TypeErrors pass through unchanged.
    yaml = YAML::Load(text);
  } catch (const YAML::Exception & e) {
    throw TypeError("the passed value is not valid YAML: " + std::string(e.what()));
  }
  std::vector<uint8_t> out;
  CdrWriter w(out);
  encode_yaml(lib, type, yaml, w);
  return out;
}

// Reads the fields in definition order from the reader's current position and leaves it after the
// last one, which is what lets nested messages and array elements follow one another.
Value decode(TypeLibrary & lib, const std::string & type, CdrReader & r, size_t keep_items)
{
  const MessageDef & def = lib.message(type);
  Value msg;
  msg.kind = Value::Kind::Map;
  msg.type = def.type;
  for (const auto & f : def.fields) {
    const std::string where = def.type + "." + f.name;
    Value field;
    if (f.array == ArrayKind::None) {
      field = read_element(lib, f, r, where, keep_items);
    } else {
      field.kind = Value::Kind::List;
      field.type = idl_type_name(f);
      field.fixed = f.array == ArrayKind::Fixed;
      size_t n = f.array_size;
      if (f.array == ArrayKind::Sequence) {
        // Passes a lower bound for the bytes of one element, kept at 1 or more.
        n = r.read_length(std::max<size_t>(element_min_size(lib, f), 1));
        if (f.array_bound > 0 && n > f.array_bound) {
          throw CdrError(where + ": more than " + std::to_string(f.array_bound) + " elements");
        }
      }
      // Limited by keep_items, so a long array does not reserve room for elements that will be
      // dropped.
      field.items.reserve(std::min(n, keep_items));
      for (size_t i = 0; i < n; ++i) {
        // Elements past the limit must still be read, since the next field starts after them. With
        // n = 1000 and keep_items = 128, 128 are stored and omitted ends at 872.
        Value item = read_element(lib, f, r, where, keep_items);
        if (field.items.size() < keep_items) {
          field.items.push_back(std::move(item));
        } else {
          ++field.omitted;
        }
      }
    }
    // Skipped after reading, not before: its byte is on the wire and has to be consumed.
    if (f.name == kPlaceholderField) { continue; }
    msg.members.emplace_back(f.name, std::move(field));
  }
  return msg;
}

Value decode_cdr(
  TypeLibrary & lib, const std::string & type, const uint8_t * data, size_t size, size_t keep_items)
{
  CdrReader r(data, size);
  return decode(lib, type, r, keep_items);
}

std::string to_yaml(const Value & message, const PrintOptions & options)
{
  // emit would print nothing for a message without fields.
  if (message.kind == Value::Kind::Map && message.members.empty()) { return "{}\n"; }
  std::string out;
  emit(message, 0, options, out);
  return out;
}

std::string to_repr(const Value & message)
{
  std::string out;
  repr(message, out);
  return out;
}

std::string string_repr(const std::string & s)
{
  // Python's rule: double quotes just when the text has a single quote and no double quote. So
  // it's becomes "it's", and text with both kinds gets single quotes with \' inside.
  const char q = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == q) {
      out += std::string("\\") + static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + q;
}

std::string float_repr(double v)
{
  if (std::isnan(v)) { return "nan"; }
  if (std::isinf(v)) { return v > 0 ? "inf" : "-inf"; }
  // Zero is handled apart to keep the sign of negative zero.
  if (v == 0) { return std::signbit(v) ? "-0.0" : "0.0"; }
  // Shortest digits that read back exactly.
  char buf[40];
  // Precision 0 to 16 means 1 to 17 significant digits, and 17 are enough to restore any finite
  // double. For 0.1 the first try, 1e-01, already reads back equal.
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buf, sizeof(buf), "%.*e", precision, v);
    if (std::strtod(buf, nullptr) == v) { break; }
  }
  std::string text(buf);
  const bool negative = text[0] == '-';
  if (negative) { text.erase(0, 1); }
  // Splits the text into bare digits and a decimal exponent: 1.2345e+03 becomes 12345 and 3. The
  // layouts below are built from those two.
  const auto e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string digits = text.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') { digits.pop_back(); }
  std::string out;
  // Python's limits for switching to an exponent: 0.0001 is written out, 0.000015 becomes 1.5e-05
  // and 10 to the 16th becomes 1e+16.
  if (exponent < -4 || exponent >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) { out += "." + digits.substr(1); }
    char exp[16];
    std::snprintf(exp, sizeof(exp), "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  } else if (exponent < 0) {
    // For 0.05, digit 5 and exponent -2, this puts one zero after the point.
    out = "0." + std::string(-exponent - 1, '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exponent + 1) {
    // Whole numbers are padded and end in ".0": for 100, digit 1 and exponent 2 give 1, 00 and .0.
    out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
  } else {
    // The point falls inside the digits: 12345 with exponent 3 gives 1234.5.
    out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
  }
  return negative ? "-" + out : out;
}

}  // namespace ros2cli
