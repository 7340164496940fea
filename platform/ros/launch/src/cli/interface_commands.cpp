// `ros2 interface list|packages|package|show`: the interface types that the
// installed packages register in the resource index, and their definitions.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "ament_index_cpp/get_search_paths.hpp"
#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "interfaces/type_library.hpp"

namespace ros2cli
{

namespace
{

// Package -> its types ("pkg/msg/Name", "pkg/srv/Name"), over every prefix on
// AMENT_PREFIX_PATH; a package found in an earlier prefix hides later ones.
std::map<std::string, std::set<std::string>> installed_interfaces()
{
  std::map<std::string, std::set<std::string>> out;
  for (const auto & prefix : ament_index_cpp::get_search_paths()) {
    const std::filesystem::path index =
      std::filesystem::path(prefix) / "share/ament_index/resource_index/rosidl_interfaces";
    // With the error code overload a prefix that has no such folder yields an empty loop; the
    // throwing form would end the command at the first one.
    std::error_code error;
    for (const auto & entry : std::filesystem::directory_iterator(index, error)) {
      const std::string package = entry.path().filename().string();
      // Prefixes come in search order, so the first one to list a package wins.
      if (out.count(package)) { continue; }
      // The entry is made before the file is read, so a package that lists no usable types still
      // hides the same package in later prefixes.
      auto & types = out[package];
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        // "msg/Bool.msg" (or ".idl"): kind and name.
        const auto slash = line.find('/');
        const auto dot = line.rfind('.');
        // Lines without both marks, or with the last dot before the first slash, are skipped;
        // otherwise the length computed below would wrap.
        if (slash == std::string::npos || dot == std::string::npos || dot < slash) { continue; }
        const std::string kind = line.substr(0, slash);
        if (kind != "msg" && kind != "srv" && kind != "action") { continue; }
        // In "msg/Bool.msg" the slash is at 3 and the dot at 8, so four characters from position 4
        // give "Bool".
        types.insert(package + "/" + kind + "/" + line.substr(slash + 1, dot - slash - 1));
      }
    }
  }
  return out;
}

// Takes the part between the first two slashes: for "pkg/msg/Name" these are at 3 and 7, which
// gives "msg". The names built by installed_interfaces() have this form.
std::string kind_of(const std::string & type)
{
  const auto first = type.find('/');
  return type.substr(first + 1, type.find('/', first + 1) - first - 1);
}

int list(const std::vector<std::string> & args)
{
  const Options o(args, {"--only-msgs|-m", "--only-srvs|-s", "--only-actions|-a"}, {});
  // With no flag all three sections are printed; with flags, only those asked for, and they can be
  // combined.
  const bool any = o.has("--only-msgs") || o.has("--only-srvs") || o.has("--only-actions");
  std::map<std::string, std::set<std::string>> by_kind;
  for (const auto & [package, types] : installed_interfaces()) {
    // Regrouping by kind in sets sorts the types of all packages together.
    for (const auto & t : types) { by_kind[kind_of(t)].insert(t); }
  }
  const std::pair<const char *, const char *> sections[] = {
    {"msg", "--only-msgs"}, {"srv", "--only-srvs"}, {"action", "--only-actions"}};
  const std::map<std::string, const char *> titles = {
    {"msg", "Messages:"}, {"srv", "Services:"}, {"action", "Actions:"}};
  for (const auto & [kind, flag] : sections) {
    if (any && !o.has(flag)) { continue; }
    std::cout << titles.at(kind) << "\n";
    // operator[] makes an empty set for a kind without types, so its title still prints with
    // nothing below.
    for (const auto & t : by_kind[kind]) { std::cout << "    " << t << "\n"; }
  }
  return 0;
}

int packages(const std::vector<std::string> & args)
{
  const Options o(args, {"--only-msgs|-m", "--only-srvs|-s", "--only-actions|-a"}, {});
  // Unlike in list(), the flags do not add up: messages win over services, and services over
  // actions.
  const std::string only = o.has("--only-msgs")      ? "msg"
                           : o.has("--only-srvs")    ? "srv"
                           : o.has("--only-actions") ? "action"
                                                     : "";
  for (const auto & [package, types] : installed_interfaces()) {
    // Without a flag, one type of whichever kind is enough. The loop below then changes nothing,
    // because no kind is an empty string.
    bool shown = only.empty() && !types.empty();
    for (const auto & t : types) { shown = shown || kind_of(t) == only; }
    if (shown) { std::cout << package << "\n"; }
  }
  return 0;
}

int package(const std::vector<std::string> & args)
{
  const Options o(args, {}, {});
  if (o.positional().size() != 1) { throw UsageError("usage: ros2 interface package <package_name>"); }
  const auto all = installed_interfaces();
  const auto it = all.find(o.positional()[0]);
  // A package that is registered but lists no types is known: it prints nothing and returns 0.
  if (it == all.end()) {
    std::cerr << "Unknown package '" << o.positional()[0] << "'\n";
    return 1;
  }
  for (const auto & t : it->second) { std::cout << t << "\n"; }
  return 0;
}

std::string rtrim(const std::string & s)
{
  // "\r" is in the set so that definitions with CRLF line ends print cleanly; a blank line becomes
  // an empty string.
  const auto e = s.find_last_not_of(" \t\r\n");
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Handed down unchanged through the recursion of show_lines(). If both are set, no_comments wins.
struct ShowOptions
{
  bool all_comments = false;
  bool no_comments = false;
};

// Prints the lines of one definition (a message, or one side of a service),
// each field of a message type followed by that type's own definition one
// tab further in. Comments show at the top level only, unless asked.
void show_lines(
  const std::string & text, const std::string & package, int depth, const ShowOptions & options)
{
  std::istringstream lines(text);
  for (std::string raw; std::getline(lines, raw);) {
    const std::string code = rtrim(strip_comment(raw));
    const bool keep_comments = !options.no_comments && (depth == 0 || options.all_comments);
    const std::string shown = keep_comments ? rtrim(raw) : code;
    // Where comments are not shown, blank lines go as well; at the top level they otherwise stay
    // as part of the layout.
    if (!keep_comments && code.find_first_not_of(" \t") == std::string::npos) { continue; }
    std::cout << std::string(depth, '\t') << shown << "\n";
    if (code.find_first_not_of(" \t") == std::string::npos) { continue; }
    std::string nested;
    try {
      // The single line is parsed as if it were a whole message, so the codec does the work of
      // telling a field of a message type from other lines and of giving its type name.
      const MessageDef def = TypeLibrary::parse(package + "/msg/_line", package, code);
      if (def.fields.size() == 1 && def.fields[0].kind == FieldKind::Message) {
        nested = def.fields[0].type;
      }
    } catch (const TypeError &) {
      // A line the codec does not take is shown as written, with nothing below it.
    }
    if (nested.empty()) { continue; }
    // The nested type's own package goes along, so that short type names inside it are looked up
    // there: for "std_msgs/msg/Header" that is "std_msgs", not the package of the outer message.
    show_lines(
      TypeLibrary::definition_text(nested), nested.substr(0, nested.find('/')), depth + 1,
      options);
  }
}

int show(const std::vector<std::string> & args)
{
  const Options o(args, {"--all-comments", "--no-comments"}, {});
  if (o.positional().size() != 1) { throw UsageError("usage: ros2 interface show <type>"); }
  // The same name then supplies the definition text and, up to its first slash, the package for
  // short type names.
  const std::string type = canonical_message_type(o.positional()[0]);
  ShowOptions options;
  options.all_comments = o.has("--all-comments");
  options.no_comments = o.has("--no-comments");
  show_lines(TypeLibrary::definition_text(type), type.substr(0, type.find('/')), 0, options);
  return 0;
}

}  // namespace

int run_interface_command(const std::vector<std::string> & args)
{
  const std::string verb = args.empty() ? "" : args[0];
  // With no arguments the offset is 0, since begin() + 1 would lie past the end; the empty verb
  // then falls through to the usage error.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (verb == "list") { return list(rest); }
  if (verb == "packages") { return packages(rest); }
  if (verb == "package") { return package(rest); }
  if (verb == "show") { return show(rest); }
  throw UsageError("usage: ros2 interface {list,package,packages,show} ...");
}

}  // namespace ros2cli
