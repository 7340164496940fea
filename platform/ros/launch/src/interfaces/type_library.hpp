// Message and service definitions read at run time from the installed
// interface files (share/<pkg>/msg/<Name>.msg, share/<pkg>/srv/<Name>.srv of
// the prefixes on AMENT_PREFIX_PATH), for tools that handle any type by name.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ros2cli
{

// An unknown type, a missing or malformed definition file.
class TypeError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

enum class FieldKind
{
  Primitive,
  String,
  Message
};
enum class ArrayKind
{
  None,
  Fixed,
  Sequence
};

struct FieldDef
{
  std::string name;
  FieldKind kind = FieldKind::Primitive;
  std::string type;  // "float64", "string", or "pkg/msg/Name"
  ArrayKind array = ArrayKind::None;
  size_t array_size = 0;     // fixed arrays: the element count
  size_t array_bound = 0;    // bounded sequences; 0: unbounded
  size_t string_bound = 0;   // bounded strings; 0: unbounded
  std::string default_text;  // as written in the file; empty: none
};

struct MessageDef
{
  std::string type;              // "pkg/msg/Name", "pkg/srv/Name_Request"
  std::vector<FieldDef> fields;  // an empty definition holds the placeholder field
};

struct ServiceDef
{
  std::string type;           // "pkg/srv/Name"
  std::string request_type;   // "pkg/srv/Name_Request"
  std::string response_type;  // "pkg/srv/Name_Response"
};

// Field name that an empty structure carries on the wire, one uint8.
inline constexpr const char * kPlaceholderField = "structure_needs_at_least_one_member";

// A definition line without its comment; a '#' inside a quoted default stays.
std::string strip_comment(const std::string & line);

// Bytes of a primitive on the wire; 0 for a name that is no primitive.
size_t primitive_size(const std::string & type);

// Loads definitions on first use and keeps them; not thread-safe.
class TypeLibrary
{
public:
  // "pkg/msg/Name" (or "pkg/Name"); the types of its fields are loaded too.
  // Throws TypeError.
  const MessageDef & message(const std::string & type);
  // "pkg/srv/Name"; its request and response become messages of this library.
  const ServiceDef & service(const std::string & type);

  // The definition file of "pkg/msg/Name" or "pkg/srv/Name" as written. Throws TypeError.
  static std::string definition_text(const std::string & type);

  // Parses one definition text (a .msg file or one side of a .srv file).
  static MessageDef parse(
    const std::string & type, const std::string & package, const std::string & text);

private:
  void load_fields_of(const MessageDef & def);

  std::map<std::string, std::unique_ptr<MessageDef>> messages_;
  std::map<std::string, ServiceDef> services_;
};

// "pkg/Name" -> "pkg/msg/Name"; other forms unchanged.
std::string canonical_message_type(const std::string & type);

}  // namespace ros2cli
