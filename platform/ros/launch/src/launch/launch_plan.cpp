/*
 * Turns a YAML launch file into a LaunchPlan by running its actions in order, without starting a
 * process. load_launch_file gives a Loader the top-level file and a Scope filled from the command
 * line; run_actions then changes that Scope or, for a node, appends a ProcessSpec to the shared
 * plan. An include makes a child Loader that writes to the same plan and draws on the same file
 * budget, but works on its own copy of the Scope. Because the Scope changes as the list is walked,
 * an action sees only what earlier ones have set. Errors are thrown as LaunchError, with file and
 * line where a YAML node is at hand.
 */
#include "launch/launch_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "ament_index_cpp/get_package_prefix.hpp"
#include "ament_index_cpp/get_package_share_directory.hpp"

namespace ros2launch
{

namespace fs = std::filesystem;

namespace
{

// Counts include levels below the top-level file, which has depth 0, so a file that includes
// itself ends in an error instead of endless recursion.
constexpr int kMaxIncludeDepth = 32;
// Launch and parameter files read for one launch, includes of includes
// counted: a few includes on each of several levels multiply.
constexpr int kMaxFilesRead = 256;
// Applies to one file, for launch files and parameter files alike.
constexpr off_t kMaxFileBytes = 4 * 1024 * 1024;

// The text of a regular file of at most kMaxFileBytes; nothing for anything
// else (a FIFO, a device, a directory), which is never waited on: it is
// opened without blocking and refused by what it is.
std::optional<std::string> read_regular_file(const std::string & path, std::string & why)
{
  // O_NONBLOCK lets the open of a FIFO return without a writer, and O_NOCTTY keeps a terminal
  // device from becoming the controlling terminal. The type is then tested on the open descriptor,
  // so the test and the reads concern the same file even if the path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = "cannot be opened";
    return std::nullopt;
  }
  std::optional<std::string> text;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else if (st.st_size > kMaxFileBytes) {
    why = "is larger than " + std::to_string(kMaxFileBytes) + " bytes";
  } else {
    std::string data;
    char buffer[65536];
    ssize_t n = 0;
    // The limit is tested again while reading, because a file can grow after fstat or report a
    // size of 0, as files under /proc do. The loop ends with n == 0 at the end of the file, n < 0
    // on an error, and n > 0 when the chunk just read would pass the limit; the branches below
    // depend on this.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 &&
           data.size() + static_cast<size_t>(n) <= static_cast<size_t>(kMaxFileBytes)) {
      data.append(buffer, static_cast<size_t>(n));
    }
    if (n < 0) {
      why = "cannot be read";
    } else if (n > 0) {
      why = "is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    } else {
      text = std::move(data);
    }
  }
  ::close(fd);
  return text;
}

// What an action sees: launch configurations, set_env values and the pushed
// namespace; a scoped group or an include works on a copy.
struct Scope
{
  // Starts as the command-line arguments; `arg` fills in what is absent, while `let` and the
  // arguments of an include overwrite.
  std::map<std::string, std::string> configurations;
  // Becomes the base of a node's environment, and substitutions can read it too.
  std::map<std::string, std::string> environment;
  std::string ros_namespace;  // "" or "/a/b"
};

// Reads one launch file. The plan is held by reference and must outlive the loader; an include
// gets a Loader of its own, so that messages and $(dirname) refer to the included file.
struct Loader
{
  LaunchPlan & plan;
  std::string file;       // for messages
  std::string directory;  // for $(dirname)
  int depth = 0;
  // A pointer, so that a child's reads count against its parent and siblings as well. With a plain
  // int each include would start again from its parent's count.
  std::shared_ptr<int> files_read = std::make_shared<int>(0);  // shared by the includes

  // The text of a file this launch reads; throws LaunchError (at `from`)
  // past the file budget or for a file that is not a small regular file.
  std::string read_file(const std::string & path, const YAML::Node * from, const char * kind) const
  {
    // Both ways out throw, so the code after a call to refuse is not reached. `from` is null for
    // the top-level file, which no YAML node asked for.
    const auto refuse = [&](const std::string & what) {
      if (from) { fail(*from, what); }
      throw LaunchError(what);
    };
    // Counted before the read: the 256th file is still read and the 257th is refused. Reading the
    // same file twice counts twice.
    if (++*files_read > kMaxFilesRead) {
      refuse("more than " + std::to_string(kMaxFilesRead) + " files read (includes multiply)");
    }
    std::string why;
    std::optional<std::string> text = read_regular_file(path, why);
    if (!text) { refuse(std::string("cannot read ") + kind + " '" + path + "': it " + why); }
    return std::move(*text);
  }

  [[noreturn]] void fail(const YAML::Node & at, const std::string & what) const
  {
    // yaml-cpp counts lines from 0, hence the + 1; a node without a position has line -1, and then
    // the file name stands alone.
    const auto mark = at.Mark();
    std::string where = file;
    if (mark.line >= 0) { where += ":" + std::to_string(mark.line + 1); }
    throw LaunchError(where + ": " + what);
  }

  // Called before the attributes are read, so that a misspelt key is an error instead of being
  // silently ignored, and so that `node` is known to be a mapping.
  void check_keys(
    const YAML::Node & node, const std::string & action,
    const std::set<std::string> & allowed) const
  {
    if (!node.IsMap()) { fail(node, "'" + action + "' takes a mapping of attributes"); }
    for (const auto & kv : node) {
      const std::string key = kv.first.Scalar();
      if (!allowed.count(key)) { fail(kv.first, "unknown key '" + key + "' in '" + action + "'"); }
    }
  }

  // The scalar after substitution with the current scope. A LaunchError from substitute has no
  // position, so it is thrown again through fail, which adds the file and line of `value`.
  std::string text(const YAML::Node & value, const Scope & scope, const std::string & what) const
  {
    if (!value.IsScalar()) { fail(value, "'" + what + "' must be a single value"); }
    SubstitutionContext ctx{&scope.configurations, &scope.environment, directory};
    try {
      return substitute(value.Scalar(), ctx);
    } catch (const LaunchError & e) {
      fail(value, e.what());
    }
  }

  // Only absence is an error here; a value that is empty after substitution is returned as it is.
  std::string required(
    const YAML::Node & node, const std::string & key, const Scope & scope,
    const std::string & action) const
  {
    if (!node[key]) { fail(node, "'" + action + "' needs '" + key + "'"); }
    return text(node[key], scope, action + "." + key);
  }

  void load(const YAML::Node & root, Scope & scope)
  {
    // Included files pass through here too, so they need the same single key `launch`. An empty
    // `launch:` is accepted and does nothing.
    if (!root.IsMap() || root.size() != 1 || !root["launch"]) {
      fail(root, "a launch file holds one key, 'launch', with a list of actions");
    }
    const YAML::Node actions = root["launch"];
    if (actions.IsNull()) { return; }
    if (!actions.IsSequence()) { fail(actions, "'launch' must be a list of actions"); }
    run_actions(actions, scope);
  }

  // Runs the list from top to bottom on `scope` itself. A `let` therefore affects the actions
  // after it and not those before it, and a caller that wants isolation must pass a copy.
  void run_actions(const YAML::Node & actions, Scope & scope)
  {
    for (const auto & item : actions) {
      if (!item.IsMap() || item.size() != 1) {
        fail(item, "each action is a mapping with one key, its kind");
      }
      const auto kv = *item.begin();
      const std::string kind = kv.first.Scalar();
      // A handle to the shared YAML node, not a deep copy.
      const YAML::Node body = kv.second;
      if (kind == "arg") {
        declare_argument(body, scope);
      } else if (kind == "let") {
        check_keys(body, kind, {"name", "value"});
        const std::string name = required(body, "name", scope, kind);
        scope.configurations[name] = required(body, "value", scope, kind);
      } else if (kind == "set_env" || kind == "set-env") {
        check_keys(body, kind, {"name", "value"});
        const std::string name = required(body, "name", scope, kind);
        scope.environment[name] = required(body, "value", scope, kind);
      } else if (kind == "push-ros-namespace" || kind == "push_ros_namespace") {
        check_keys(body, kind, {"namespace"});
        scope.ros_namespace =
          join_namespace(scope.ros_namespace, required(body, "namespace", scope, kind));
      } else if (kind == "group") {
        group(body, scope);
      } else if (kind == "include") {
        include(body, scope);
      } else if (kind == "node") {
        node(body, scope);
      } else {
        fail(kv.first, "unknown action '" + kind + "'");
      }
    }
  }

  // Gives the argument a value unless the scope already has one, from the command line, an include
  // or an earlier action. With name "rate" and default "10", passing rate:=20 leaves 20, and
  // passing nothing sets 10.
  void declare_argument(const YAML::Node & body, Scope & scope)
  {
    check_keys(body, "arg", {"name", "default", "description"});
    DeclaredArgument arg;
    arg.name = required(body, "name", scope, "arg");
    if (body["description"]) { arg.description = body["description"].as<std::string>(""); }
    if (body["default"]) {
      arg.has_default = true;
      // Evaluated even when a value was passed, so a default with a bad substitution fails in
      // either case.
      arg.default_value = text(body["default"], scope, "arg.default");
    }
    if (scope.configurations.count(arg.name)) { return; }
    if (!arg.has_default) {
      fail(
        body,
        "missing required argument '" + arg.name + "' (pass it as " + arg.name + ":=<value>)");
    }
    scope.configurations[arg.name] = arg.default_value;
  }

  // Takes either a plain list of actions or a mapping with `children`. With scoped false, the
  // children work on the caller's scope, and their settings stay in force after the group.
  void group(const YAML::Node & body, Scope & scope)
  {
    bool scoped = true;
    if (body.IsMap()) {
      check_keys(body, "group", {"scoped", "forwarding", "children"});
      if (body["scoped"]) { scoped = boolean(body["scoped"], scope, "group.scoped"); }
    }
    // Bound once: assigning to a YAML::Node would rewrite the node it shares.
    const YAML::Node children = body.IsMap() ? body["children"] : body;
    if (!children || children.IsNull()) { return; }
    if (!children.IsSequence()) { fail(body, "'group' holds a list of actions"); }
    if (scoped) {
      // Configurations, environment and namespace are copied together, so the changes end with the
      // group; nodes still go to the shared plan.
      Scope inner = scope;
      run_actions(children, inner);
    } else {
      run_actions(children, scope);
    }
  }

  // Accepts exactly true, True, false and False after substitution; other YAML spellings such as
  // "yes" or "1" are refused.
  bool boolean(const YAML::Node & value, const Scope & scope, const std::string & what) const
  {
    const std::string v = text(value, scope, what);
    if (v == "true" || v == "True") { return true; }
    if (v == "false" || v == "False") { return false; }
    fail(value, "'" + what + "' must be true or false, not '" + v + "'");
  }

  void include(const YAML::Node & body, Scope & scope)
  {
    check_keys(body, "include", {"file", "arg"});
    const std::string path = required(body, "file", scope, "include");
    // The included file starts with all that the includer has set so far, and nothing it sets
    // comes back.
    Scope inner = scope;
    if (const YAML::Node args = body["arg"]) {
      if (!args.IsSequence()) { fail(args, "'include.arg' must be a list of name/value pairs"); }
      for (const auto & a : args) {
        check_keys(a, "include.arg", {"name", "value"});
        // Names and values are evaluated in the includer's `scope` and stored in `inner`. One
        // argument therefore cannot refer to another of the same list: after a = 1, a value that
        // uses a still sees the includer's a.
        inner.configurations[required(a, "name", scope, "include.arg")] =
          required(a, "value", scope, "include.arg");
      }
    }
    // The top-level file has depth 0, so includes at depths 1 to 32 load and one at depth 33 is
    // refused.
    if (depth + 1 > kMaxIncludeDepth) { fail(body, "includes nest deeper than 32 (a cycle?)"); }
    Loader child{plan, path, fs::path(path).parent_path().string(), depth + 1, files_read};
    // read_yaml runs on this loader, not the child, so a missing file is reported at the line of
    // the include action.
    child.load(read_yaml(path, &body), inner);
  }

  // Checks the extension before reading, so a launch file in another format gets a clear message
  // and uses none of the file budget. `from` is the node that asked for the file, or null for the
  // top-level one.
  YAML::Node read_yaml(const std::string & path, const YAML::Node * from) const
  {
    const std::string ext = fs::path(path).extension().string();
    if (ext != ".yaml" && ext != ".yml") {
      std::error_code ec;
      const std::string what =
        fs::exists(path, ec)
          ? "'" + path + "' is not a YAML launch file (only .yaml and .yml are read)"
          : "cannot read launch file '" + path + "'";
      if (from) { fail(*from, what); }
      throw LaunchError(what);
    }
    const std::string content = read_file(path, from, "launch file");
    try {
      return YAML::Load(content);
    } catch (const YAML::Exception & e) {
      throw LaunchError(path + ": invalid YAML: " + e.what());
    }
  }

  // An absolute `ns` replaces the base, a relative one is appended, and an empty one changes
  // nothing: "/a" with "b/" gives "/a/b", "/a" with "/c" gives "/c". Trailing slashes are dropped,
  // but a lone "/" stays.
  static std::string join_namespace(const std::string & base, const std::string & ns)
  {
    if (ns.empty()) { return base; }
    std::string joined = ns[0] == '/' ? ns : (base.empty() ? "" : base) + "/" + ns;
    while (joined.size() > 1 && joined.back() == '/') { joined.pop_back(); }
    return joined;
  }

  // Builds the command line in a fixed order: executable, `args`, --ros-args, name, namespace,
  // parameters, remaps, `ros_args`. What follows --ros-args is read by ROS, so the program's own
  // arguments have to come before it.
  void node(const YAML::Node & body, Scope & scope)
  {
    check_keys(
      body, "node",
      {"pkg", "exec", "name", "namespace", "param", "remap", "env", "args", "ros_args", "output"});
    const std::string pkg = required(body, "pkg", scope, "node");
    const std::string exec = required(body, "exec", scope, "node");
    ProcessSpec spec;
    spec.label = fs::path(exec).filename().string();
    // The lookup happens now, so a missing package or executable fails the launch before anything
    // runs.
    spec.argv.push_back(find_executable(body, pkg, exec));
    if (body["args"]) {
      for (auto & a : split_arguments(body["args"], text(body["args"], scope, "node.args"))) {
        spec.argv.push_back(a);
      }
    }
    spec.argv.push_back("--ros-args");
    if (body["name"]) {
      spec.argv.insert(
        spec.argv.end(), {"-r", "__node:=" + text(body["name"], scope, "node.name")});
    }
    // The node's own namespace is joined to the pushed one: "/robot" pushed and "arm" on the node
    // give "/robot/arm". An absolute one on the node wins.
    const std::string ns = join_namespace(
      scope.ros_namespace,
      body["namespace"] ? text(body["namespace"], scope, "node.namespace") : "");
    if (!ns.empty()) {
      spec.argv.insert(spec.argv.end(), {"-r", "__ns:=" + (ns[0] == '/' ? ns : "/" + ns)});
    }
    if (const YAML::Node params = body["param"]) { add_parameters(params, scope, spec); }
    if (const YAML::Node remaps = body["remap"]) {
      if (!remaps.IsSequence()) { fail(remaps, "'node.remap' must be a list of from/to pairs"); }
      for (const auto & r : remaps) {
        check_keys(r, "node.remap", {"from", "to"});
        spec.argv.insert(
          spec.argv.end(), {"-r", required(r, "from", scope, "node.remap") +
                                    ":=" + required(r, "to", scope, "node.remap")});
      }
    }
    if (body["ros_args"]) {
      for (auto & a :
           split_arguments(body["ros_args"], text(body["ros_args"], scope, "node.ros_args"))) {
        spec.argv.push_back(a);
      }
    }
    // Copied now, so a later set_env does not reach this node. The node's own `env` is written
    // over it and wins for the same name.
    spec.environment = scope.environment;
    if (const YAML::Node env = body["env"]) {
      if (!env.IsSequence()) { fail(env, "'node.env' must be a list of name/value pairs"); }
      for (const auto & e : env) {
        check_keys(e, "node.env", {"name", "value"});
        spec.environment[required(e, "name", scope, "node.env")] =
          required(e, "value", scope, "node.env");
      }
    }
    if (body["output"]) {
      const std::string out = text(body["output"], scope, "node.output");
      if (out == "screen") {
        spec.output = Output::Screen;
      } else if (out == "log") {
        spec.output = Output::Log;
      } else if (out == "both") {
        spec.output = Output::Both;
      } else {
        fail(body["output"], "'node.output' is 'screen', 'log' or 'both', not '" + out + "'");
      }
    }
    plan.processes.push_back(std::move(spec));
  }

  // Looks only at <prefix>/lib/<pkg>/<exec>, without searching subfolders or PATH, and needs a
  // regular file that this user may execute.
  std::string find_executable(
    const YAML::Node & body, const std::string & pkg, const std::string & exec) const
  {
    std::string prefix;
    try {
      prefix = ament_index_cpp::get_package_prefix(pkg);
    } catch (const std::exception &) {
      fail(body, "package '" + pkg + "' not found");
    }
    const fs::path dir = fs::path(prefix) / "lib" / pkg;
    const fs::path path = dir / exec;
    // The error_code form: a name the file system refuses (too long, say)
    // is not found, not an exception without the launch file's line.
    std::error_code ec;
    // A slash in the name is refused, so that something like "../other/tool" cannot leave the
    // package's folder.
    if (
      exec.find('/') != std::string::npos || !fs::is_regular_file(path, ec) ||
      ::access(path.c_str(), X_OK) != 0) {
      fail(
        body,
        "executable '" + exec + "' not found on the libexec directory '" + dir.string() + "'");
    }
    return path.string();
  }

  // Shell-like words: blanks separate, quotes group; no expansion of any kind.
  std::vector<std::string> split_arguments(const YAML::Node & at, const std::string & line) const
  {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from `word`, because a pair of quotes with nothing in it is still a word. The
    // line a "b c" '' gives three words: a, then b c, then an empty one.
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote) {
        if (c == quote) {
          // Closing a quote does not end the word, so --x='a b'c becomes the single word --x=a bc.
          quote = 0;
        } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
          // A backslash takes the next character literally, but only inside double quotes;
          // elsewhere it is an ordinary character.
          word += line[++i];
        } else {
          word += c;
        }
      } else if (c == '\'' || c == '"') {
        quote = c;
        in_word = true;
      } else if (c == ' ' || c == '\t' || c == '\n') {
        if (in_word) {
          words.push_back(word);
          word.clear();
          in_word = false;
        }
      } else {
        word += c;
        in_word = true;
      }
    }
    if (quote) { fail(at, "unterminated quote in '" + line + "'"); }
    if (in_word) { words.push_back(word); }
    return words;
  }

  // A parameter value as YAML: scalars keep the type they are written with
  // (a quoted value stays a string), lists stay lists.
  void emit_value(
    YAML::Emitter & out, const YAML::Node & value, const Scope & scope,
    const std::string & name) const
  {
    if (value.IsSequence()) {
      out << YAML::Flow << YAML::BeginSeq;
      // Elements are evaluated one by one by the same rules, so a list can mix substitutions and
      // plain values.
      for (const auto & v : value) { emit_value(out, v, scope, name); }
      out << YAML::EndSeq;
    } else if (value.IsScalar()) {
      // The text after substitution is read as YAML, so "3" is an integer and
      // "'3'" a string, whether or not the launch file quotes the value.
      const std::string v = text(value, scope, "param " + name);
      YAML::Node typed;
      try {
        typed = YAML::Load(v);
      } catch (const YAML::Exception &) {
        // Text that is not valid YAML, such as an unclosed bracket, is passed on as a string
        // instead of failing the launch.
        out << YAML::SingleQuoted << v;
        return;
      }
      // yaml-cpp gives a quoted scalar the tag "!". Its quotes are gone from Scalar(), so they are
      // put back here; otherwise the string '3' would reach the node as the integer 3.
      if (typed.IsScalar() && typed.Tag() == "!") {
        out << YAML::SingleQuoted << typed.Scalar();
      } else if (typed.IsScalar()) {
        out << typed.Scalar();
      } else if (typed.IsSequence()) {
        out << YAML::Flow << typed;
      } else if (typed.IsNull()) {
        // An empty text, "~" and "null" all read as null, and are written as quoted strings with
        // that text.
        out << YAML::SingleQuoted << v;
      } else {
        fail(value, "parameter '" + name + "' has a mapping as value; name its members instead");
      }
    } else {
      fail(value, "parameter '" + name + "' needs a value or a list of values");
    }
  }

  // Turns the list into --params-file arguments in the order it is written. An inline run between
  // two `from` entries must keep its place, since the order of the files decides which value holds
  // when a parameter is set twice.
  void add_parameters(const YAML::Node & params, const Scope & scope, ProcessSpec & spec) const
  {
    if (!params.IsSequence()) { fail(params, "'node.param' must be a list"); }
    std::unique_ptr<YAML::Emitter> pending;  // consecutive name/value pairs share one file
    auto flush = [&] {
      if (!pending) { return; }
      *pending << YAML::EndMap << YAML::EndMap << YAML::EndMap;
      spec.argv.push_back("--params-file");
      // The size after pushing --params-file is the index of the next element, the empty one added
      // below. With 4 arguments before, the flag lands at index 4 and the placeholder at 5. Later
      // code may only append to argv, since an insertion before that point would make the index
      // wrong.
      spec.inline_parameters.emplace_back(spec.argv.size(), pending->c_str());
      spec.argv.push_back("");
      pending.reset();
    };
    for (const auto & p : params) {
      if (p.IsMap() && p["from"]) {
        check_keys(p, "node.param", {"from"});
        // Ends the run of name/value pairs, so that they come before this file on the command
        // line.
        flush();
        const std::string file = text(p["from"], scope, "param.from");
        const std::string content = read_file(file, &p, "parameter file");
        try {
          // Only a syntax check, with the result dropped; the node is given the path and reads the
          // file itself.
          YAML::Load(content);
        } catch (const YAML::Exception & e) {
          fail(p, "parameter file '" + file + "' is not valid YAML: " + e.what());
        }
        spec.argv.insert(spec.argv.end(), {"--params-file", file});
        continue;
      }
      check_keys(p, "node.param", {"name", "value"});
      const std::string name = required(p, "name", scope, "node.param");
      if (!p["value"]) { fail(p, "parameter '" + name + "' needs 'value' (or use 'from')"); }
      if (!pending) {
        pending = std::make_unique<YAML::Emitter>();
        *pending << YAML::BeginMap << YAML::Key << "/**" << YAML::Value << YAML::BeginMap
                 << YAML::Key << "ros__parameters" << YAML::Value << YAML::BeginMap;
      }
      *pending << YAML::Key << name << YAML::Value;
      emit_value(*pending, p["value"], scope, name);
    }
    // Without this, pairs at the end of the list would never reach argv.
    flush();
  }
};

}  // namespace

LaunchPlan load_launch_file(
  const std::string & path, const std::map<std::string, std::string> & arguments)
{
  LaunchPlan plan;
  Scope scope;
  scope.configurations = arguments;
  // Made absolute so that messages and $(dirname) do not depend on the working directory.
  const std::string absolute = fs::absolute(path).lexically_normal().string();
  Loader loader{plan, absolute, fs::path(absolute).parent_path().string(), 0};
  loader.load(loader.read_yaml(absolute, nullptr), scope);
  // Includes and scoped groups worked on copies, so their settings are not in here.
  plan.configurations = scope.configurations;
  return plan;
}

// Shows names, defaults and descriptions as written, with substitutions left unevaluated, because
// their values may not be known yet. Arguments inside groups and includes are not listed, and a
// file without a list of actions gives an empty result.
std::vector<DeclaredArgument> declared_arguments(const std::string & path)
{
  LaunchPlan plan;
  const std::string absolute = fs::absolute(path).lexically_normal().string();
  Loader loader{plan, absolute, fs::path(absolute).parent_path().string(), 0};
  const YAML::Node root = loader.read_yaml(absolute, nullptr);
  std::vector<DeclaredArgument> out;
  const YAML::Node actions = root.IsMap() ? root["launch"] : YAML::Node();
  if (!actions || !actions.IsSequence()) { return out; }
  for (const auto & item : actions) {
    // Other actions and malformed `arg` entries are skipped, not reported.
    if (!item.IsMap() || !item["arg"] || !item["arg"].IsMap()) { continue; }
    const YAML::Node arg = item["arg"];
    DeclaredArgument a;
    a.name = arg["name"] ? arg["name"].as<std::string>("") : "";
    a.description = arg["description"] ? arg["description"].as<std::string>("") : "";
    a.has_default = static_cast<bool>(arg["default"]);
    if (a.has_default) { a.default_value = arg["default"].as<std::string>(""); }
    out.push_back(a);
  }
  return out;
}

std::string find_launch_file(const std::string & package, const std::string & file)
{
  std::string share;
  try {
    share = ament_index_cpp::get_package_share_directory(package);
  } catch (const std::exception &) {
    throw LaunchError("Package '" + package + "' not found");
  }
  std::error_code ec;
  // The direct places are tried in this order and the first hit wins, even if the same name also
  // exists deeper down.
  for (const fs::path & candidate : {fs::path(share) / file, fs::path(share) / "launch" / file}) {
    if (fs::is_regular_file(candidate, ec)) { return candidate.string(); }
  }
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(
         share, fs::directory_options::follow_directory_symlink, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) { break; }
    // Only the last part of `file` is compared, so "x/demo.yaml" also matches "y/demo.yaml". All
    // matches are collected, because two of them are an error and not a choice.
    if (it->is_regular_file(ec) && it->path().filename() == fs::path(file).filename()) {
      found.push_back(it->path().string());
    }
  }
  if (found.size() == 1) { return found[0]; }
  if (found.empty()) {
    throw LaunchError(
      "file '" + file + "' was not found in the share directory of package '" + package + "' [" +
      share + "]");
  }
  throw LaunchError(
    "file '" + file +
    "' was found more than once in the share directory of "
    "package '" +
    package + "': " + found[0] + ", " + found[1]);
}

}  // namespace ros2launch
