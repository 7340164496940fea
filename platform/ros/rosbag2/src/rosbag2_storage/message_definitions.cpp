/*
 * Builds the text that describes a message type: its own definition followed by that of each type
 * it refers to, directly or through others. A lookup first tries the texts registered in memory,
 * which a mutex guards, and then reads .msg files below the search prefixes. The names found in
 * one file lead to the next files until none are left. An empty result stands for a malformed type
 * name, a root that was not found or a missing dependency, so callers get a complete text or
 * nothing.
 */
#include "rosbag2_storage/message_definitions.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace rosbag2_storage
{

namespace
{

std::mutex & registry_mutex()
{
  // Built on the first call, so registering from another file's static initializer works whatever
  // the initialization order.
  static std::mutex m;
  return m;
}

std::map<std::string, std::string> & registry()
{
  static std::map<std::string, std::string> r;
  return r;
}

bool is_primitive(const std::string & t)
{
  // Matches whole names only; callers cut array and length bounds first, so "string<=10" arrives
  // here as "string".
  static const std::set<std::string> kPrimitives = {
    "bool",  "byte",   "char",  "float32", "float64", "int8",    "uint8", "int16",   "uint16",
    "int32", "uint32", "int64", "uint64",  "string",  "wstring", "time",  "duration"};
  return kPrimitives.count(t) > 0;
}

// "pkg/msg/Name" or "pkg/Name" -> {pkg, Name}
bool split_type(const std::string & type, std::string & pkg, std::string & name)
{
  const auto first = type.find('/');
  const auto last = type.rfind('/');
  // Rejects a name without a slash, with an empty package or with nothing after the last slash.
  // The middle part is dropped: "a/msg/B" and "a/B" both give {a, B}.
  if (first == std::string::npos || first == 0 || last + 1 >= type.size()) { return false; }
  pkg = type.substr(0, first);
  name = type.substr(last + 1);
  return true;
}

// The prefix this library is installed in (<prefix>/lib/librosbag2_storage.so),
// so that a program started without a sourced setup.bash still finds the
// definitions installed next to it.
std::string own_prefix()
{
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void *>(&own_prefix), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::error_code ec;
  // Symlinks are resolved before going up two levels, and the error_code form turns a failure into
  // an empty prefix instead of an exception.
  const std::filesystem::path library = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::string() : library.parent_path().parent_path().string();
}

// AMENT_PREFIX_PATH first, then this library's own prefix.
std::vector<std::string> search_prefixes()
{
  std::vector<std::string> out;
  if (const char * env = std::getenv("AMENT_PREFIX_PATH")) {
    std::stringstream prefixes(env);
    std::string prefix;
    while (std::getline(prefixes, prefix, ':')) {
      if (!prefix.empty()) { out.push_back(prefix); }
    }
  }
  // Worked out once per process, while the environment variable is read again on each call.
  static const std::string own = own_prefix();
  if (!own.empty()) { out.push_back(own); }
  return out;
}

std::string read_msg_file(const std::string & pkg, const std::string & name)
{
  for (const std::string & prefix : search_prefixes()) {
    const std::filesystem::path file =
      std::filesystem::path(prefix) / "share" / pkg / "msg" / (name + ".msg");
    std::ifstream in(file);
    // The first prefix that has the file wins, so earlier entries of AMENT_PREFIX_PATH overlay
    // later ones.
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }
  return {};
}

// Types named by the fields of a .msg text, as "pkg/Name", sorted and
// without repeats: the order in which the generated definitions list them.
std::vector<std::string> field_types(const std::string & text, const std::string & own_pkg)
{
  std::set<std::string> types;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) { line.resize(hash); }
    std::istringstream words(line);
    std::string type;
    std::string field;
    if (!(words >> type >> field)) { continue; }
    // An '=' alone does not prove a constant, because bounds contain it too: "Foo[<=3] items" must
    // still yield Foo. Only primitive types are dropped here.
    if (field.find('=') != std::string::npos || line.find('=') != std::string::npos) {
      if (is_primitive(type.substr(0, type.find_first_of("[<")))) { continue; }  // constant
    }
    type = type.substr(0, type.find_first_of("[<"));
    if (type.empty() || is_primitive(type)) { continue; }
    if (type == "Header") {
      types.insert("std_msgs/Header");
    } else if (type.find('/') == std::string::npos) {
      // A bare name belongs to the package of the file that uses it.
      types.insert(own_pkg + "/" + type);
    } else {
      std::string pkg, name;
      // Rebuilt as "pkg/Name", so both spellings of a type collapse into one set entry.
      if (split_type(type, pkg, name)) { types.insert(pkg + "/" + name); }
    }
  }
  return {types.begin(), types.end()};
}

}  // namespace

void register_message_definition(const std::string & type, const std::string & definition)
{
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry()[type] = definition;
}

std::string find_message_definition(const std::string & type)
{
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    const auto it = registry().find(type);
    // A registered text is returned as it stands, without adding dependencies, and the lock is
    // released before files are read.
    if (it != registry().end()) { return it->second; }
  }
  std::string pkg, name;
  if (!split_type(type, pkg, name)) { return {}; }
  const std::string root = read_msg_file(pkg, name);
  if (root.empty()) { return {}; }

  // Dependencies depth first, each once, as the generated definitions have them.
  std::string out = root;
  // Holds the root from the start, so a type that leads back to it ends there instead of looping.
  std::set<std::string> done = {pkg + "/" + name};
  std::vector<std::pair<std::string, std::string>> stack;  // {pkg/Name, its package}
  auto push_deps = [&](const std::string & text, const std::string & owner) {
    auto deps = field_types(text, owner);
    // Pushed in reverse so that they pop in sorted order: for {a/A, b/B}, a/A and its own
    // dependencies are written before b/B.
    for (auto it = deps.rbegin(); it != deps.rend(); ++it) { stack.emplace_back(*it, owner); }
  };
  push_deps(root, pkg);
  while (!stack.empty()) {
    const std::string dep = stack.back().first;
    stack.pop_back();
    // Checked when popped, since a type can be on the stack several times before its first turn.
    if (!done.insert(dep).second) { continue; }
    std::string dpkg, dname;
    if (!split_type(dep, dpkg, dname)) { continue; }
    const std::string text = read_msg_file(dpkg, dname);
    if (text.empty()) { return {}; }  // an incomplete text would mislead decoders
    out += "\n" + std::string(80, '=') + "\nMSG: " + dep + "\n" + text;
    push_deps(text, dpkg);
  }
  return out;
}

}  // namespace rosbag2_storage
