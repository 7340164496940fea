/*
 * Turns configuration text and environment variables into typed fields of Settings. Reading and
 * applying are separate steps: parse_settings_text and environment_settings only collect key and
 * value pairs, and apply_setting later chooses the parser for one key and checks the range. Bad
 * input is reported by a false return, with a reason if the caller passes an error string. The
 * order of the collected pairs matters, because a later pair for the same key replaces what an
 * earlier one set when they are applied in turn.
 */
#include "sim_settings.hpp"

#include <DorvoSDK/QZ_L1.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char ** environ;

namespace dorvo_sim
{
namespace
{

// Blank text gives an empty string. Past that check at least one other character exists, so
// find_last_not_of cannot fail.
std::string trim(const std::string & text)
{
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) { return ""; }
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Fields come back trimmed. Empty text gives no fields at all, and a separator at the very end
// adds none: "1,2," gives two fields, while "1,,2" gives three with an empty one in the middle.
// Callers therefore have to check the count as well as the fields.
std::vector<std::string> split(const std::string & text, char separator)
{
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, separator)) { fields.push_back(trim(field)); }
  return fields;
}

bool parse_long(const std::string & text, long long & out)
{
  if (text.empty()) { return false; }
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for a failure here.
  errno = 0;
  char * end = nullptr;
  // Base 0 accepts decimal, 0x hexadecimal and octal with a leading zero, so 0x45 is 69 and 010 is
  // 8. Text that stops early, such as "12x", leaves end before the terminator and is refused.
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') { return false; }
  out = value;
  return true;
}

// Parses in the wider type first, so that a number outside 32 bits is refused instead of being cut
// down by the cast. The output is left alone on failure.
bool parse_int(const std::string & text, int & out)
{
  long long value = 0;
  if (!parse_long(text, value) || value < INT32_MIN || value > INT32_MAX) { return false; }
  out = static_cast<int>(value);
  return true;
}

bool parse_bool(const std::string & text, bool & out)
{
  if (text == "1" || text == "true" || text == "yes" || text == "on") {
    out = true;
    return true;
  }
  if (text == "0" || text == "false" || text == "no" || text == "off") {
    out = false;
    return true;
  }
  return false;
}

bool parse_double(const std::string & text, double & out)
{
  if (text.empty()) { return false; }
  char * end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return *end == '\0';
}

// "4.7.1" or a plain version code.
bool parse_version(const std::string & text, int & out)
{
  const auto parts = split(text, '.');
  if (parts.size() == 3) {
    int major = 0, minor = 0, patch = 0;
    if (
      !parse_int(parts[0], major) || !parse_int(parts[1], minor) || !parse_int(parts[2], patch) ||
      major < 0 || major > 255 || minor < 0 || minor > 255 || patch < 0 || patch > 255) {
      return false;
    }
    out = (major << 16) | (minor << 8) | patch;
    return true;
  }
  return parse_int(text, out);
}

// "0,1", "all" or "" (none).
bool parse_objects(const std::string & text, std::array<bool, kObjects> & out)
{
  // The array is cleared first, so a new list replaces the earlier one and does not add to it.
  out.fill(false);
  if (text.empty() || text == "none") { return true; }
  if (text == "all") {
    out.fill(true);
    return true;
  }
  for (const auto & field : split(text, ',')) {
    int object = -1;
    if (!parse_int(field, object) || object < 0 || object >= kObjects) { return false; }
    out[object] = true;
  }
  return true;
}

// "obj[:code]" list (or "all"); an object without a code fails with
// default_code, a code of 0 is refused.
bool parse_object_codes(
  const std::string & text, std::array<int, kObjects> & out, int default_code)
{
  out.fill(0);
  if (text.empty() || text == "none") { return true; }
  if (text == "all") {
    out.fill(default_code);
    return true;
  }
  for (const auto & item : split(text, ',')) {
    const auto parts = split(item, ':');
    int object = -1;
    int code = default_code;
    if (
      parts.empty() || parts.size() > 2 || !parse_int(parts[0], object) || object < 0 ||
      object >= kObjects || (parts.size() == 2 && (!parse_int(parts[1], code) || code == 0))) {
      return false;
    }
    out[object] = code;
  }
  return true;
}

// Each item is "object[:servo[:code]]". "1:3:0x45" is servo 3 of object 1 with code 0x45, and "3"
// alone is servo 0 of object 3 with the default code. Repeated items are all kept, in text order.
bool parse_servo_faults(const std::string & text, std::vector<ServoFault> & out)
{
  out.clear();
  if (text.empty() || text == "none") { return true; }
  for (const auto & item : split(text, ',')) {
    const auto parts = split(item, ':');
    ServoFault fault{-1, 0, 0x2301};
    // The code is parsed in a wider type because its range reaches UINT32_MAX, more than parse_int
    // accepts.
    long long code = fault.code;
    if (
      parts.empty() || parts.size() > 3 || !parse_int(parts[0], fault.object) || fault.object < 0 ||
      fault.object >= kObjects || (parts.size() > 1 && !parse_int(parts[1], fault.servo)) ||
      (parts.size() > 2 && !parse_long(parts[2], code))) {
      return false;
    }
    // The servo limit depends on the object, so this check must follow the one above, which makes
    // fault.object a valid index into kJointCount.
    if (
      fault.servo < 0 || fault.servo >= kJointCount[fault.object] || code <= 0 ||
      code > UINT32_MAX) {
      return false;
    }
    fault.code = static_cast<uint32_t>(code);
    out.push_back(fault);
  }
  return true;
}

int robot_type_of_profile(const std::string & profile)
{
  // rfind with position 0 can only match at the start, so this tests for a prefix. The names below
  // may stand anywhere in the profile, and whatever matches neither gets type 3.
  if (profile.rfind("zun", 0) == 0) { return 1; }
  if (profile.find("Brenlo") != std::string::npos || profile.find("brenlo") != std::string::npos) {
    return 2;
  }
  return 3;
}

// "start_pose.3" and "start_pose_3" name object 3.
bool object_key(const std::string & key, const std::string & prefix, int & object)
{
  if (
    key.size() != prefix.size() + 2 || key.compare(0, prefix.size(), prefix) != 0 ||
    (key[prefix.size()] != '.' && key[prefix.size()] != '_')) {
    return false;
  }
  object = key.back() - '0';
  return object >= 0 && object < kObjects;
}

}  // namespace

// Looks the key up in one chain, and each branch sets ok from its parser and range check. Keys are
// compared exactly and in lower case. An unknown key returns at once with its own message, while a
// bad value falls through to the common message at the end.
bool apply_setting(
  Settings & s, const std::string & key, const std::string & raw_value, std::string * error)
{
  const std::string value = trim(raw_value);
  bool ok = false;
  int object = -1;
  if (key == "profile") {
    s.robot_type = robot_type_of_profile(value);
    ok = !value.empty();
  } else if (key == "robot_type") {
    ok = parse_int(value, s.robot_type);
  } else if (key == "sdk_version") {
    ok = parse_version(value, s.sdk_version);
  } else if (key == "controller_version") {
    ok = parse_version(value, s.controller_version);
  } else if (key == "link_latency_ms") {
    ok = parse_int(value, s.link_latency_ms) && s.link_latency_ms >= 0;
  } else if (key == "link_fail") {
    ok = parse_bool(value, s.link_fail);
  } else if (key == "link_fail_code") {
    ok = parse_int(value, s.link_fail_code) && s.link_fail_code < 0;
  } else if (key == "link_lost") {
    ok = parse_bool(value, s.link_lost);
  } else if (key == "unlink_unconfirmed") {
    ok = parse_bool(value, s.unlink_unconfirmed);
  } else if (key == "null_rt") {
    ok = parse_bool(value, s.null_rt);
  } else if (key == "null_sg") {
    ok = parse_bool(value, s.null_sg);
  } else if (key == "frozen_serial") {
    ok = parse_bool(value, s.frozen_serial);
  } else if (key == "tick_ms") {
    ok = parse_int(value, s.tick_ms) && s.tick_ms >= 1 && s.tick_ms <= 1000;
  } else if (key == "switch_latency_ms") {
    ok = parse_int(value, s.switch_latency_ms) && s.switch_latency_ms >= 0 &&
         s.switch_latency_ms <= 60000;
  } else if (key == "refuse_switch") {
    ok = parse_objects(value, s.refuse_switch);
  } else if (key == "refuse_switch_code") {
    ok = parse_int(value, s.refuse_switch_code) && s.refuse_switch_code != 0;
  } else if (key == "refuse_commands") {
    ok = parse_bool(value, s.refuse_commands);
  } else if (key == "refuse_config") {
    ok = parse_bool(value, s.refuse_config);
  } else if (key == "servo_fault") {
    ok = parse_servo_faults(value, s.servo_faults);
  } else if (key == "locked") {
    ok = parse_objects(value, s.locked);
  } else if (key == "reset_fails") {
    ok = parse_bool(value, s.reset_fails);
  } else if (key == "servo_query_fails") {
    // Objects listed without a code fail with QZ_ERR_TIMEOUT.
    ok = parse_object_codes(value, s.servo_query_fails, QZ_ERR_TIMEOUT);
  } else if (key == "system_msg") {
    s.system_msg = value;
    ok = value.size() < 1023;
  } else if (key == "system_msg_error") {
    ok = parse_int(value, s.system_msg_error) && s.system_msg_error <= 0;
  } else if (object_key(key, "start_pose", object)) {
    // The pose is built aside and stored only when every field parses and the count fits the
    // object, so a bad list leaves the old pose in place. Object 3, for example, needs six values.
    std::vector<double> pose;
    ok = true;
    for (const auto & field : split(value, ',')) {
      double v = 0.0;
      ok = ok && parse_double(field, v);
      pose.push_back(v);
    }
    ok = ok && pose.size() == static_cast<size_t>(kJointCount[object]);
    if (ok) { s.start_pose[object] = pose; }
  } else if (object_key(key, "initial_state", object)) {
    int state = 0;
    ok = parse_int(value, state) && state >= 0 && state <= 65535;
    if (ok) { s.initial_state[object] = state; }
  } else if (key == "max_velocity") {
    ok = parse_double(value, s.max_velocity) && s.max_velocity > 0.0;
  } else if (key == "max_acceleration") {
    ok = parse_double(value, s.max_acceleration) && s.max_acceleration > 0.0;
  } else if (key == "temperature") {
    ok = parse_int(value, s.temperature) && s.temperature >= -40 && s.temperature <= 110;
  } else if (key == "terminal_echo") {
    ok = parse_bool(value, s.terminal_echo);
  } else if (key == "call_log") {
    ok = parse_bool(value, s.call_log);
  } else if (key == "call_log_file") {
    s.call_log_file = value;
    ok = true;
  } else if (key == "call_log_stamps") {
    ok = parse_bool(value, s.call_log_stamps);
  } else {
    if (error) { *error = "unknown setting " + key; }
    return false;
  }
  if (!ok && error) { *error = "bad value for " + key + ": " + value; }
  return ok;
}

// Pairs are appended to out, which is not cleared, so several sources can share one list. Keys and
// values are not checked here.
bool parse_settings_text(const std::string & text, SettingList & out, std::string * error)
{
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A '#' cuts the line wherever it stands, so a value cannot contain one.
    const auto hash = line.find('#');
    if (hash != std::string::npos) { line.erase(hash); }
    line = trim(line);
    if (line.empty()) { continue; }
    // Only the first '=' separates, so a value may itself contain '='.
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      if (error) { *error = "line without '=': " + line; }
      return false;
    }
    out.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return true;
}

std::string settings_file_path()
{
  const char * path = std::getenv("DORVO_SIM_CONFIG");
  return path ? path : "";
}

// File settings go into the list before the variables, so applying it in order lets a variable
// override the file. A file that is named but cannot be opened is an error, while an unset or
// empty path just skips this step.
bool environment_settings(SettingList & out, std::string * error)
{
  const std::string path = settings_file_path();
  if (!path.empty()) {
    std::ifstream file(path);
    if (!file) {
      if (error) { *error = "cannot read " + path; }
      return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    if (!parse_settings_text(text.str(), out, error)) { return false; }
  }
  static const std::string kPrefix = "DORVO_SIM_";
  for (char ** entry = environ; entry && *entry; ++entry) {
    const std::string variable = *entry;
    const auto eq = variable.find('=');
    if (variable.compare(0, kPrefix.size(), kPrefix) != 0 || eq == std::string::npos) { continue; }
    // The prefix is ten characters long, so "DORVO_SIM_TICK_MS=5" gives the key TICK_MS, which is
    // lowered to tick_ms below. The prefix contains no '=', so eq cannot lie before its end.
    std::string key = variable.substr(kPrefix.size(), eq - kPrefix.size());
    // This variable names the settings file and is no setting; apply_setting would refuse it as an
    // unknown key.
    if (key == "CONFIG") { continue; }
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto & c : key) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
    out.emplace_back(key, trim(variable.substr(eq + 1)));
  }
  return true;
}

}  // namespace dorvo_sim
