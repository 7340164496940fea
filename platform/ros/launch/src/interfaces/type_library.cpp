/*
 * Finds .msg and .srv files in the share directories of installed packages, parses them into field
 * lists and caches these under full names such as std_msgs/msg/String. message and service look in
 * the cache first; on a miss they read, parse and then load the message types that the fields
 * name, so a finished load leaves the nested types cached too. A service is stored as two ordinary
 * messages, its request and its response, which message can then return. Bad names, missing files
 * and bad syntax are reported as TypeError.
 */
#include "interfaces/type_library.hpp"

#include <fstream>
#include <regex>
#include <sstream>

#include "ament_index_cpp/get_package_share_directory.hpp"

namespace ros2cli
{

namespace
{

// The parts of an interface name, as split fills them in; kind is also the directory that the file
// is looked up in.
struct TypeName
{
  std::string package;
  std::string kind;  // "msg" or "srv"
  std::string name;
  bool kind_given = false;  // "pkg/Name" leaves the kind to the caller
};

// "pkg/msg/Name", "pkg/srv/Name" or "pkg/Name" (a message).
bool split(const std::string & type, TypeName & out)
{
  // The whole text must match, so a path with extra parts is refused, and `out` is then left
  // untouched. std_msgs/String gives kind "msg" with kind_given false.
  static const std::regex re(R"(^([a-z][a-z0-9_]*)/(?:(msg|srv)/)?([A-Z][A-Za-z0-9_]*)$)");
  std::smatch m;
  if (!std::regex_match(type, m, re)) { return false; }
  out.package = m[1];
  out.kind = m[2].matched ? std::string(m[2]) : "msg";
  out.kind_given = m[2].matched;
  out.name = m[3];
  return true;
}

std::string read_definition_file(const TypeName & t, const std::string & ext)
{
  std::string share;
  try {
    // The lookup throws for a package that is not installed; it is turned into a TypeError so that
    // callers have one error type to handle.
    share = ament_index_cpp::get_package_share_directory(t.package);
  } catch (const std::exception &) {
    throw TypeError(
      "The passed message type is invalid: package '" + t.package +
      "' is not installed (AMENT_PREFIX_PATH)");
  }
  const std::string path = share + "/" + t.kind + "/" + t.name + ext;
  std::ifstream in(path);
  if (!in) {
    throw TypeError(
      "The passed " + std::string(t.kind == "srv" ? "service" : "message") +
      " type is invalid: no " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trim(const std::string & s)
{
  // '\r' is in the set, so files with Windows line ends parse the same.
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) { return {}; }
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string strip_comment(const std::string & line)
{
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      // Skips the escaped character, so \" does not end the string. A '#' inside quotes is kept:
      // "a#b" # note loses just the note.
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == quote) { quote = 0; }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

// The wire size in bytes, or 0 for anything that is not a primitive; parse relies on that 0 to
// tell primitives from other types.
size_t primitive_size(const std::string & type)
{
  static const std::map<std::string, size_t> kSizes = {
    {"bool", 1},   {"byte", 1},    {"char", 1},   {"int8", 1},   {"uint8", 1},
    {"int16", 2},  {"uint16", 2},  {"int32", 4},  {"uint32", 4}, {"int64", 8},
    {"uint64", 8}, {"float32", 4}, {"float64", 8}};
  const auto it = kSizes.find(type);
  return it == kSizes.end() ? 0 : it->second;
}

std::string canonical_message_type(const std::string & type)
{
  TypeName t;
  // Text that is not a valid name comes back unchanged instead of throwing.
  if (!split(type, t)) { return type; }
  return t.package + "/" + t.kind + "/" + t.name;
}

MessageDef TypeLibrary::parse(
  const std::string & type, const std::string & package, const std::string & text)
{
  // Groups: package, base name, string bound, "<=" of an array bound, array number.
  // string<=10[<=5] gives a string bound of 10 and a sequence of at most 5.
  static const std::regex type_re(
    R"(^(?:([a-z][a-z0-9_]*)/)?([A-Za-z][A-Za-z0-9_]*)(?:<=(\d+))?(?:\[(<=)?(\d*)\])?$)");
  static const std::regex constant_re(R"(^([A-Za-z][A-Za-z0-9_]*)\s*=.*$)");
  static const std::regex name_re(R"(^[a-z][a-z0-9_]*$)");
  MessageDef def;
  def.type = type;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    // Counts blank and comment lines too, so that error messages point at the right line of the
    // text.
    ++number;
    const std::string line = trim(strip_comment(raw));
    if (line.empty()) { continue; }
    const std::string where = type + " line " + std::to_string(number);
    const auto space = line.find_first_of(" \t");
    if (space == std::string::npos) { throw TypeError(where + ": expected \"<type> <name>\""); }
    const std::string type_text = line.substr(0, space);
    const std::string rest = trim(line.substr(space));
    std::smatch m;
    if (!std::regex_match(type_text, m, type_re)) {
      throw TypeError(where + ": invalid type '" + type_text + "'");
    }
    FieldDef f;
    const std::string pkg = m[1];
    const std::string base = m[2];
    // A package prefix rules out the built-in types.
    if (pkg.empty() && (primitive_size(base) > 0 || base == "string")) {
      f.kind = base == "string" ? FieldKind::String : FieldKind::Primitive;
      f.type = base;
    } else if (pkg.empty() && (base == "wstring" || base == "time" || base == "duration")) {
      throw TypeError(where + ": type '" + base + "' is not supported");
    } else {
      f.kind = FieldKind::Message;
      if (pkg.empty() && base == "Header") {
        f.type = "std_msgs/msg/Header";
      } else {
        // A bare name belongs to the package of the file it appears in.
        f.type = (pkg.empty() ? package : pkg) + "/msg/" + base;
      }
    }
    if (m[3].matched) {
      if (f.kind != FieldKind::String) { throw TypeError(where + ": only strings take a bound"); }
      f.string_bound = std::stoul(m[3]);
    }
    // Group 5 can match empty text, which tells [] from no brackets at all: [] is matched but
    // empty, and means an unbounded sequence.
    if (m[4].matched || m[5].matched) {
      const std::string size = m[5];
      if (m[4].matched) {
        if (size.empty()) { throw TypeError(where + ": bounded array without bound"); }
        f.array = ArrayKind::Sequence;
        f.array_bound = std::stoul(size);
      } else if (size.empty()) {
        f.array = ArrayKind::Sequence;
      } else {
        f.array = ArrayKind::Fixed;
        f.array_size = std::stoul(size);
        if (f.array_size == 0) { throw TypeError(where + ": array of size zero"); }
      }
    }
    // Has to come before the field name check, since a constant such as FOO=1 would fail it for
    // its capitals.
    if (
      f.kind != FieldKind::Message && f.array == ArrayKind::None &&
      std::regex_match(rest, constant_re)) {
      continue;  // a constant: not on the wire
    }
    const auto name_end = rest.find_first_of(" \t");
    f.name = rest.substr(0, name_end);
    if (!std::regex_match(f.name, name_re)) {
      throw TypeError(where + ": invalid field name '" + f.name + "'");
    }
    // What follows the name is the default: "int32 count 5" gives name count and default 5. It is
    // kept as text and interpreted at encoding time.
    if (name_end != std::string::npos) { f.default_text = trim(rest.substr(name_end)); }
    def.fields.push_back(std::move(f));
  }
  // A message without fields still takes one byte in CDR, so it gets a uint8 that the encoder
  // writes as 0 and the decoder reads and hides.
  if (def.fields.empty()) {
    FieldDef placeholder;
    placeholder.name = kPlaceholderField;
    placeholder.type = "uint8";
    def.fields.push_back(placeholder);
  }
  return def;
}

// Returns the file's text as it stands, comments included, and does not use the cache. A name
// without a kind is taken as a message.
std::string TypeLibrary::definition_text(const std::string & type)
{
  TypeName t;
  if (!split(type, t)) { throw TypeError("The passed interface type is invalid: '" + type + "'"); }
  return read_definition_file(t, t.kind == "srv" ? ".srv" : ".msg");
}

const MessageDef & TypeLibrary::message(const std::string & type)
{
  TypeName t;
  if (!split(type, t)) { throw TypeError("The passed message type is invalid: '" + type + "'"); }
  const std::string full = t.package + "/" + t.kind + "/" + t.name;
  const auto it = messages_.find(full);
  if (it != messages_.end()) { return *it->second; }
  if (t.kind == "srv") {
    // One side of a service: loading the service defines both.
    for (const char * side : {"_Request", "_Response"}) {
      const std::string suffix(side);
      // For AddTwoInts_Request this loads the service AddTwoInts, which puts both sides into
      // messages_. The name must be longer than the suffix, so a bare _Request does not count.
      if (
        t.name.size() > suffix.size() &&
        t.name.compare(t.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        service(t.package + "/srv/" + t.name.substr(0, t.name.size() - suffix.size()));
        return *messages_.at(full);
      }
    }
    throw TypeError("The passed message type is invalid: '" + type + "'");
  }
  auto def = std::make_unique<MessageDef>(parse(full, t.package, read_definition_file(t, ".msg")));
  // The definition lives on the heap, so this reference stays good while nested loads add entries
  // to messages_.
  const MessageDef & ref = *def;
  messages_[full] = std::move(def);
  try {
    load_fields_of(ref);
  } catch (...) {
    // The entry went in before its fields were loaded; removing it on failure keeps a later call
    // from finding a half-loaded type.
    messages_.erase(full);
    throw;
  }
  return ref;
}

void TypeLibrary::load_fields_of(const MessageDef & def)
{
  for (const auto & f : def.fields) {
    if (f.kind != FieldKind::Message) { continue; }
    // Must be tested before the call below, which would find this type already in messages_ and
    // return it without an error.
    if (f.type == def.type) { throw TypeError(def.type + " contains itself"); }
    message(f.type);
  }
}

const ServiceDef & TypeLibrary::service(const std::string & type)
{
  TypeName t;
  // kind_given separates pkg/Name, which is accepted here as a service, from pkg/msg/Name, which
  // is refused.
  if (!split(type, t) || (t.kind_given && t.kind != "srv")) {
    throw TypeError("The passed service type is invalid: '" + type + "'");
  }
  t.kind = "srv";
  const std::string full = t.package + "/srv/" + t.name;
  const auto it = services_.find(full);
  if (it != services_.end()) { return it->second; }
  const std::string text = read_definition_file(t, ".srv");
  // getline leaves the '\r' of Windows line ends in place, so the pattern allows it.
  static const std::regex separator(R"(^---[ \t]*\r?$)");
  std::istringstream lines(text);
  std::string line;
  std::string sides[2];
  int side = 0;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, separator)) {
      // Throwing here also keeps `side` within the two entries of `sides`.
      if (++side > 1) { throw TypeError(full + ": more than one '---' line"); }
      continue;
    }
    sides[side] += line + "\n";
  }
  if (side != 1) { throw TypeError(full + ": no '---' line between request and response"); }
  ServiceDef srv{full, full + "_Request", full + "_Response"};
  for (int i = 0; i < 2; ++i) {
    const std::string & name = i == 0 ? srv.request_type : srv.response_type;
    auto def = std::make_unique<MessageDef>(parse(name, t.package, sides[i]));
    // Loads the nested types while `def` still owns the definition; it is null after the move.
    load_fields_of(*def);
    messages_[name] = std::move(def);
  }
  // Stored last, so a service with a failing half is not cached and the next call reads its file
  // again.
  return services_[full] = srv;
}

}  // namespace ros2cli
