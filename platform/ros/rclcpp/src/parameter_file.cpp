/*
 * Reads a YAML parameter file into entries of node pattern, parameter name and typed value, types
 * a single value given as text, and matches node names against wildcard patterns.
 * read_parameter_file loads the text under a byte limit, runs ShapeCheck over the parser's events,
 * builds the nodes from the same text and gives them to Reader, which flattens them into a
 * ParameterFile. That order matters: ShapeCheck bounds aliases, depth and expanded size before
 * Reader follows aliases. Reader and parse_parameter_value both go through yaml_value, so a value
 * is typed by the same rules in either.
 */
#include "rclcpp/detail/parameter_file.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "arguments.hpp"

namespace rclcpp::detail
{
namespace
{

// Larger than any real parameter file by far; keeps a device or a runaway
// file from being read without end.
constexpr std::size_t kMaxParameterFileBytes = 16 * 1024 * 1024;

bool is_one_of(const std::string & text, std::initializer_list<const char *> words)
{
  for (const char * w : words) {
    if (text == w) { return true; }
  }
  return false;
}

// Plain scalars as a node types them; see the header.
ParameterValue scalar_value(const YAML::Node & node)
{
  const std::string & text = node.Scalar();
  // yaml-cpp tags a quoted scalar "!", so a quoted "12" or "yes" stays a string and never gets to
  // the tests below.
  if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") { return ParameterValue(text); }
  if (is_one_of(text, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    return ParameterValue(true);
  }
  if (is_one_of(text, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return ParameterValue(false);
  }
  // Must come before strtoll: on empty text it consumes nothing, end equals the end of the text,
  // and the value would pass as the integer 0.
  if (text.empty()) { return ParameterValue(text); }
  char * end = nullptr;
  errno = 0;
  // Base 0 takes the prefix into account: 0x1F is 31 and 010 is 8. A number beyond 64 bits sets
  // errno, so 9223372036854775808 falls through to strtod and becomes a double.
  const long long i = std::strtoll(text.c_str(), &end, 0);
  if (errno == 0 && end == text.c_str() + text.size()) {
    return ParameterValue(static_cast<int64_t>(i));
  }
  // YAML writes these with a leading dot, which strtod does not accept, so they are matched by
  // spelling.
  if (is_one_of(text, {".nan", ".NaN", ".NAN"})) { return ParameterValue(std::nan("")); }
  if (is_one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return ParameterValue(HUGE_VAL);
  }
  if (is_one_of(text, {"-.inf", "-.Inf", "-.INF"})) { return ParameterValue(-HUGE_VAL); }
  // strtoll may have left ERANGE behind and strtod does not clear it on success, so without this a
  // large number would end up as a string.
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "1.5m" stays a string, and so does 1e999, which overflows
  // and sets errno.
  if (errno == 0 && end == text.c_str() + text.size()) { return ParameterValue(d); }
  return ParameterValue(text);
}

// Converts every item to T and throws at the first one whose own type differs from `type`. The one
// widening allowed is integer to double, as yaml_value may have picked double because of a later
// item.
template <typename T>
std::vector<T> sequence_of(const YAML::Node & node, ParameterType type, const std::string & where)
{
  std::vector<T> out;
  out.reserve(node.size());
  for (const auto & item : node) {
    const ParameterValue v = scalar_value(item);
    if constexpr (std::is_same_v<T, double>) {
      if (v.get_type() == PARAMETER_INTEGER) {  // [1, 2.5] reads as doubles
        out.push_back(static_cast<double>(v.get<int64_t>()));
        continue;
      }
    }
    if (v.get_type() != type) {
      throw std::runtime_error("sequence of mixed types in parameter " + where);
    }
    out.push_back(v.get<T>());
  }
  return out;
}

// Turns a scalar or a flat sequence into a value; a map or a null throws. `where` serves only the
// error text.
ParameterValue yaml_value(const YAML::Node & node, const std::string & where)
{
  if (node.IsScalar()) { return scalar_value(node); }
  if (!node.IsSequence()) { throw std::runtime_error("unsupported value for parameter " + where); }
  // There is no item to take a type from, so an empty sequence becomes an array of strings.
  if (node.size() == 0) { return ParameterValue(std::vector<std::string>{}); }
  ParameterType type = PARAMETER_NOT_SET;
  for (const auto & item : node) {
    if (!item.IsScalar()) { throw std::runtime_error("nested sequence in parameter " + where); }
    const ParameterType t = scalar_value(item).get_type();
    // The first item sets the type and a double anywhere overrides it: [1, 2.5] goes from integer
    // to double. A mix such as [1, true] stays integer here and is refused in sequence_of when it
    // meets the bool.
    if (type == PARAMETER_NOT_SET || t == PARAMETER_DOUBLE) { type = t; }
  }
  switch (type) {
    case PARAMETER_BOOL:
      return ParameterValue(sequence_of<bool>(node, type, where));
    case PARAMETER_INTEGER:
      return ParameterValue(sequence_of<int64_t>(node, type, where));
    case PARAMETER_DOUBLE:
      return ParameterValue(sequence_of<double>(node, type, where));
    default:
      // scalar_value yields bool, integer, double or string, so what remains here is string.
      return ParameterValue(sequence_of<std::string>(node, PARAMETER_STRING, where));
  }
}

// The first pass over the file's events, before any node is built: aliases
// are counted, and what the file expands to is computed from the size and
// depth of every anchored node, so that a file of nested aliases is refused
// in time linear in its text rather than after walking its expansion.
class ShapeCheck : public YAML::EventHandler
{
public:
  explicit ShapeCheck(const std::string & path) : path_(path) {}

  void OnDocumentStart(const YAML::Mark &) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark &, YAML::anchor_t anchor) override { leaf(anchor); }
  void OnAlias(const YAML::Mark &, YAML::anchor_t anchor) override
  {
    if (++aliases_ > kMaxParameterFileAliases) {
      refuse("has more than " + std::to_string(kMaxParameterFileAliases) + " aliases");
    }
    const auto it = anchors_.find(anchor);
    // close() records an anchor only when its collection ends, so an alias met inside that
    // collection finds nothing. refuse() does not return, which keeps the iterator below valid.
    if (it == anchors_.end()) { refuse("has an alias to a node that contains it"); }
    // An alias costs as much as the node it stands for. With a sequence of 10 scalars anchored as
    // 11 nodes, a sequence of ten aliases to it counts 1 + 10 * 11 = 111.
    grow(it->second.nodes);
    reach(it->second.depth);
  }
  void OnScalar(
    const YAML::Mark &, const std::string &, YAML::anchor_t anchor, const std::string &) override
  {
    leaf(anchor);
  }
  void OnSequenceStart(
    const YAML::Mark &, const std::string &, YAML::anchor_t anchor,
    YAML::EmitterStyle::value) override
  {
    open(anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(
    const YAML::Mark &, const std::string &, YAML::anchor_t anchor,
    YAML::EmitterStyle::value) override
  {
    open(anchor);
  }
  void OnMapEnd() override { close(); }

private:
  // The cost of placing a finished node once more through an alias. `nodes` includes the node
  // itself and everything below it, aliases expanded.
  struct Shape
  {
    std::size_t nodes;
    std::size_t depth;  // levels of collections, 0 for a scalar
  };
  // A collection whose end has not been seen yet. nodes_before is the running total before the
  // collection itself was counted.
  struct Open
  {
    YAML::anchor_t anchor;
    std::size_t nodes_before;
    std::size_t deepest_child = 0;
  };

  void leaf(YAML::anchor_t anchor)
  {
    grow(1);
    if (anchor != YAML::NullAnchor) { anchors_[anchor] = {1, 0}; }
  }
  void open(YAML::anchor_t anchor)
  {
    // Checked before the push, while open_ holds just the enclosing collections: the new one adds
    // one level. The total is likewise saved before grow(1), so that the collection counts itself.
    reach(1);
    open_.push_back({anchor, nodes_});
    grow(1);
  }
  void close()
  {
    // Taken off the stack first, so that back() below is the parent. For [1, [2, 3]] the inner
    // sequence closes with 5 - 2 = 3 nodes and depth 1, then the outer one with 5 - 0 = 5 nodes
    // and depth 2.
    const Open o = open_.back();
    open_.pop_back();
    const Shape shape{nodes_ - o.nodes_before, o.deepest_child + 1};
    if (!open_.empty()) {
      open_.back().deepest_child = std::max(open_.back().deepest_child, shape.depth);
    }
    if (o.anchor != YAML::NullAnchor) { anchors_[o.anchor] = shape; }
  }
  // A node of `depth` levels placed in the innermost open collection.
  void reach(std::size_t depth)
  {
    // An alias brings its full depth with it: a node of 3 levels placed inside 2 open collections
    // makes 5.
    if (open_.size() + depth > kMaxParameterFileDepth) {
      refuse("nests deeper than " + std::to_string(kMaxParameterFileDepth) + " levels");
    }
    if (!open_.empty()) {
      open_.back().deepest_child = std::max(open_.back().deepest_child, depth);
    }
  }
  void grow(std::size_t nodes)
  {
    // Both numbers are at most the limit, since any larger total has already thrown, so the sum
    // stays within twice the limit.
    nodes_ += nodes;
    if (nodes_ > kMaxParameterFileNodes) {
      refuse("expands to more than " + std::to_string(kMaxParameterFileNodes) + " YAML nodes");
    }
  }
  [[noreturn]] void refuse(const std::string & what) const
  {
    throw std::runtime_error("parameter file '" + path_ + "' " + what);
  }

  // A reference, so the string given to the constructor must outlive this object; in
  // read_parameter_file it is the caller's path.
  const std::string & path_;
  std::size_t aliases_ = 0;
  std::size_t nodes_ = 0;
  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, Shape> anchors_;
};

// Walks the built nodes, where aliases are expanded. The first pass has
// bounded what this meets; the walk keeps its own guards on nesting and size
// all the same, as its recursion must never run away.
class Reader
{
public:
  explicit Reader(const std::string & path) : path_(path) {}

  // Node keys may be written whole ("/ns/node") or nested ("ns:" then "node:").
  void node_entries(const YAML::Node & map, const std::string & prefix, std::size_t depth)
  {
    enter(depth);
    for (const auto & entry : map) {
      spend(1);
      std::string key = entry.first.as<std::string>();
      // Keys are brought to one form, with a leading slash and no trailing one, so that levels
      // join by plain appending: "ns/" and then "node" give "/ns" + "/node" = "/ns/node".
      while (!key.empty() && key.back() == '/') { key.pop_back(); }
      if (key.empty() || key[0] != '/') { key = "/" + key; }
      const std::string pattern = prefix + key;
      // Tested at every level, as the pattern grows with each nested key and is copied into every
      // entry below it.
      if (pattern.size() > kMaxNodeKeyBytes) {
        throw std::runtime_error(
          "node key of more than " + std::to_string(kMaxNodeKeyBytes) + " bytes in '" + path_ +
          "'");
      }
      if (!entry.second.IsMap()) {
        throw std::runtime_error("entry '" + pattern + "' in '" + path_ + "' is not a map");
      }
      // The entry is const, so looking up a missing key gives an undefined node and does not
      // insert one. A key present with a null value is defined, so it goes past the next test and
      // is refused as not a map.
      const YAML::Node params = entry.second["ros__parameters"];
      if (!params) {
        node_entries(entry.second, pattern, depth + 1);
        continue;
      }
      if (!params.IsMap()) {
        throw std::runtime_error(
          "ros__parameters of '" + pattern + "' in '" + path_ + "' is not a map");
      }
      // The same pattern can come up twice, for instance as "node" and "/node". It is listed once,
      // at its first place, while the entries of both are kept in file order.
      bool known = false;
      for (const auto & k : file_.node_keys) { known = known || k == pattern; }
      if (!known) { file_.node_keys.push_back(pattern); }
      parameters(params, "", pattern, depth + 1);
    }
  }

  // Moves the result out, so call it once, after the walk.
  ParameterFile take() { return std::move(file_); }

private:
  void parameters(
    const YAML::Node & map, const std::string & prefix, const std::string & pattern,
    std::size_t depth)
  {
    enter(depth);
    for (const auto & kv : map) {
      spend(1);
      const std::string key = kv.first.as<std::string>();
      // Nested maps become dotted names: p under pid is "pid.p". An empty map leaves no entry.
      const std::string name = prefix.empty() ? key : prefix + "." + key;
      if (kv.second.IsMap()) {
        parameters(kv.second, name, pattern, depth + 1);
      } else {
        // Charged before yaml_value copies the items, so a long list repeated through aliases is
        // paid for each time.
        if (kv.second.IsSequence()) { spend(kv.second.size()); }
        file_.entries.push_back({pattern, name, yaml_value(kv.second, name)});
      }
    }
  }

  void enter(std::size_t depth) const
  {
    if (depth > kMaxParameterFileDepth) {
      throw std::runtime_error(
        "parameter file '" + path_ + "' nests deeper than " +
        std::to_string(kMaxParameterFileDepth) + " levels");
    }
  }

  void spend(std::size_t n)
  {
    values_ += n;
    if (values_ > kMaxParameterFileNodes) {
      throw std::runtime_error(
        "parameter file '" + path_ + "' expands to more than " +
        std::to_string(kMaxParameterFileNodes) + " YAML nodes");
    }
  }

  const std::string & path_;
  std::size_t values_ = 0;
  ParameterFile file_;
};

std::string read_text(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) { throw std::runtime_error("failed to read parameter file '" + path + "': bad file"); }
  std::string text;
  char buffer[65536];
  // The last read usually fails for want of bytes but still delivers some. A file of 70000 bytes
  // gives 65536, then a failed read with 4464, then one with 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxParameterFileBytes) {
      throw std::runtime_error(
        "parameter file '" + path + "' is larger than " + std::to_string(kMaxParameterFileBytes) +
        " bytes");
    }
  }
  // The loop ends alike at the end of the file and on a read error; only the latter sets badbit.
  if (in.bad()) { throw std::runtime_error("failed to read parameter file '" + path + "'"); }
  return text;
}

}  // namespace

ParameterFile read_parameter_file(const std::string & path)
{
  const std::string text = read_text(path);
  // YAML allows no NUL byte, and the parser's event stream never ends at one.
  if (text.find('\0') != std::string::npos) {
    throw std::runtime_error("parameter file '" + path + "' contains a NUL byte");
  }
  YAML::Node root;
  try {
    // The first document only, as Load reads it.
    std::istringstream events(text);
    YAML::Parser parser(events);
    ShapeCheck check(path);
    parser.HandleNextDocument(check);
    root = YAML::Load(text);
  } catch (const YAML::Exception & e) {
    // Only yaml-cpp's errors are reworded here. Those of ShapeCheck are plain runtime_error,
    // already name the path, and pass by this handler.
    throw std::runtime_error("failed to read parameter file '" + path + "': " + e.what());
  }
  // An empty file ends up here too, as it loads as a null node.
  if (!root.IsMap()) { throw std::runtime_error("parameter file '" + path + "' is not a map"); }
  Reader reader(path);
  try {
    // The walk can still raise yaml-cpp errors, for example when a key is itself a sequence and
    // cannot be read as a string.
    reader.node_entries(root, "", 1);
  } catch (const YAML::Exception & e) {
    throw std::runtime_error("failed to read parameter file '" + path + "': " + e.what());
  }
  return reader.take();
}

ParameterValue parse_parameter_value(const std::string & text)
{
  try {
    // Text that is not valid YAML, such as "[1, 2", comes back whole as a string. Valid YAML that
    // yaml_value refuses, such as a map or a mixed sequence, still throws runtime_error to the
    // caller.
    return yaml_value(YAML::Load(text), text);
  } catch (const YAML::Exception &) {
    return ParameterValue(text);
  }
}

// Compares token by token, where "*" stands for exactly one token and "**" for any number, none
// included. Empty tokens are dropped, so leading, trailing and doubled slashes make no difference.
bool node_pattern_matches(const std::string & pattern, const std::string & node_fqn)
{
  // Runs of "**" are one: they match the same token sequences.
  auto tokens = [](const std::string & s) {
    std::vector<std::string> t;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '/') {
        ++i;
        continue;
      }
      const size_t j = std::min(s.find('/', i), s.size());
      if (!(j - i == 2 && s.compare(i, 2, "**") == 0 && !t.empty() && t.back() == "**")) {
        t.push_back(s.substr(i, j - i));
      }
      i = j;
    }
    return t;
  };
  const auto p = tokens(pattern);
  const auto n = tokens(node_fqn);
  // Greedy with one backtrack point: the latest "**" absorbs one more node
  // token whenever what follows it fails.
  constexpr size_t none = static_cast<size_t>(-1);
  size_t i = 0, j = 0, star = none, star_j = 0;
  while (j < n.size()) {
    if (i < p.size() && p[i] == "**") {
      star = i++;
      star_j = j;
    } else if (i < p.size() && (p[i] == "*" || p[i] == n[j])) {
      ++i;
      ++j;
    } else if (star != none) {
      i = star + 1;
      j = ++star_j;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == "**") { ++i; }
  return i == p.size();
}

}  // namespace rclcpp::detail
