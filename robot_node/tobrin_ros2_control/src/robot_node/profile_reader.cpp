/*
 * Runs the profile script as a child process and turns its captured output into a checked reading;
 * a refusal at any step throws, so no partly checked reading is returned. read_installed_profile
 * builds the arguments and environment, runs the child, maps its outcome to a fixed text and
 * passes the output to parse_profile_output. The parser takes three identity lines first, then the
 * limits as whitespace-separated tokens, and last compares the payload with both. The planner
 * checks and the published text are separate steps that keep no state between calls.
 */
#include "profile_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "profile_child/profile_child.hpp"
#include "robot_node_texts.hpp"

namespace tobrin_robot_node
{
namespace
{

using command_validation::Group;
using command_validation::Limit;

// 64 KiB, handed to the child runner as the cap on the script's output.
constexpr std::size_t kOutputCap = 65536;
// Exit status of the script when no single installed profile matches.
constexpr int kNoSingleProfileStatus = 3;

std::runtime_error failure(const char * text)
{
  return std::runtime_error(text);
}

// Takes one token of one or two digits, so the result lies in 0 to 99 and stoul can neither throw
// nor overflow. "07" reads as 7; "-1", "+7" and "7.0" are refused. The count is left unchanged on
// failure.
bool read_count(std::istringstream & in, std::size_t & count)
{
  std::string token;
  if (!(in >> token) || token.empty() || token.size() > 2) { return false; }
  for (const char c : token) {
    if (c < '0' || c > '9') { return false; }
  }
  count = static_cast<std::size_t>(std::stoul(token));
  return true;
}

// The whole token must be a number: "1.5rad" fails because strtod stops at the r. "nan" and "inf"
// do parse, so isfinite refuses them. errno is cleared first because strtod sets it on a range
// error but does not reset it on success.
bool read_bound(std::istringstream & in, double & value)
{
  std::string token;
  if (!(in >> token)) { return false; }
  errno = 0;
  char * end = nullptr;
  value = std::strtod(token.c_str(), &end);
  return end != token.c_str() && *end == '\0' && errno != ERANGE && std::isfinite(value);
}

// A missing key or a value of another type counts as unequal. The type is tested before get, which
// would throw on a non-string.
bool string_equals(const nlohmann::json & payload, const char * key, const std::string & expected)
{
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() && it->get<std::string>() == expected;
}

}  // namespace

// The count before each group tells the script where that group's names end; an empty group still
// adds "0". The order here is lift, body, head, while the limits come back as head, body, lift, so
// the two loops must not be aligned with each other.
std::vector<std::string> profile_script_arguments(
  const std::string & robot_type, const std::string & robot_profile, const GroupNames & groups)
{
  std::vector<std::string> args{robot_type, robot_profile};
  for (const Group g : {Group::left_arm, Group::right_arm, Group::lift, Group::body, Group::head}) {
    const auto & names = groups[static_cast<std::size_t>(g)];
    args.push_back(std::to_string(names.size()));
    args.insert(args.end(), names.begin(), names.end());
  }
  return args;
}

std::vector<std::string> profile_script_environment()
{
  std::vector<std::string> env;
  try {
    env.push_back(profile_child::package_prefix_path({"tobrin_description", "ament_index_python"}));
  } catch (const std::exception &) {
    // A failed package lookup is reported like a failed spawn; the message of the caught exception
    // is dropped.
    throw failure(texts::kReaderSpawnFailed);
  }
  const auto selection = profile_child::pass_through(kProfileSelectionVariables);
  env.insert(env.end(), selection.begin(), selection.end());
  return env;
}

ProfileReading read_installed_profile(
  const std::string & robot_type, const std::string & robot_profile, const GroupNames & groups,
  std::chrono::milliseconds deadline)
{
  profile_child::Options options;
  options.script = kProfileScript;
  options.arguments = profile_script_arguments(robot_type, robot_profile, groups);
  options.environment = profile_script_environment();
  options.deadline = deadline;
  options.output_cap = kOutputCap;
  const profile_child::Result result = profile_child::run(options);
  switch (result.outcome) {
    case profile_child::Outcome::pipe_failed:
      throw failure(texts::kReaderPipeFailed);
    case profile_child::Outcome::null_device_failed:
      throw failure(texts::kReaderNullDevice);
    case profile_child::Outcome::spawn_failed:
      throw failure(texts::kReaderSpawnFailed);
    case profile_child::Outcome::exited:
      break;
    default:
      throw failure(texts::kReaderValidationFailed);
  }
  // Tested before the general success check so that this status keeps its own text, the one that
  // tells the user to set robot_profile.
  if (result.exited_normally && result.exit_status == kNoSingleProfileStatus) {
    throw failure(texts::kReaderNoSingleProfile);
  }
  // An empty output is refused here even after a successful exit, so the parser's texts are left
  // for output that has content.
  if (!result.succeeded() || result.output.empty()) {
    throw failure(texts::kReaderValidationFailed);
  }
  return parse_profile_output(result.output, robot_type, groups);
}

ProfileReading parse_profile_output(
  const std::string & output, const std::string & robot_type, const GroupNames & groups)
{
  ProfileReading reading;
  std::size_t begin = 0;
  std::string lines[3];
  // Each identity line needs its closing newline: "a\nb\nc" fails on the third line. After the
  // loop, begin points at the first character of the limits.
  for (std::string & line : lines) {
    const std::size_t end = output.find('\n', begin);
    if (end == std::string::npos) { throw failure(texts::kReaderIncompleteIdentity); }
    line = output.substr(begin, end - begin);
    begin = end + 1;
  }
  if (lines[0].empty() || lines[1].size() != 64 || lines[2].empty()) {
    throw failure(texts::kReaderIncompleteIdentity);
  }
  reading.profile_id = lines[0];
  reading.model_digest = lines[1];

  std::istringstream limits(output.substr(begin));
  // Values are stored by the enum value of the group, so this reading order need not match the
  // storage order. A group with two joints reads as "2 -1 1 -0.5 0.5": the count, then lower and
  // upper for each joint.
  for (const Group g : {Group::left_arm, Group::right_arm, Group::head, Group::body, Group::lift}) {
    std::size_t count = 0;
    if (!read_count(limits, count) || count > 7) { throw failure(texts::kLimitInvalidCount); }
    auto & list = reading.limits[static_cast<std::size_t>(g)];
    list.resize(count);
    for (Limit & limit : list) {
      // Equal bounds are accepted, which leaves the joint a single permitted position.
      if (
        !read_bound(limits, limit.lower) || !read_bound(limits, limit.upper) ||
        limit.lower > limit.upper) {
        throw failure(texts::kLimitInvalidBounds);
      }
    }
  }
  // Home recovery and every admission index limits by configured joint: a
  // profile with other counts would leave joints without limits.
  for (std::size_t g = 0; g < command_validation::kGroupCount; ++g) {
    if (reading.limits[g].size() != groups[g].size()) { throw failure(texts::kLimitCountMismatch); }
  }

  reading.payload = nlohmann::json::parse(lines[2]);
  // The payload's family must be "zun" exactly when robot_type is "zun". A "zun" robot with
  // another family gives false != true and is refused, and so is the reverse.
  const bool zun = robot_type == "zun";
  if (
    !reading.payload.is_object() ||
    !string_equals(reading.payload, "profile_id", reading.profile_id) ||
    !string_equals(reading.payload, "model_digest", reading.model_digest) ||
    !string_equals(reading.payload, "sdk_robot_identity", robot_type) ||
    !reading.payload.contains("robot_family") || !reading.payload["robot_family"].is_string() ||
    (reading.payload["robot_family"].get<std::string>() == "zun") != zun) {
    throw failure(texts::kReaderPayloadIdentity);
  }
  return reading;
}

void check_planner_home(const std::vector<double> & home, const nlohmann::json & planner_limits)
{
  if (home.size() != 14 || !planner_limits.is_array() || planner_limits.size() != 14) {
    throw std::invalid_argument(texts::kPlannerHomeCount);
  }
  // The comparisons are written as negated <= so that a NaN on either side is refused too. Both
  // ends of a range are permitted.
  for (std::size_t i = 0; i < 14; ++i) {
    const nlohmann::json & bound = planner_limits[i];
    if (
      !bound.is_array() || bound.size() != 2 || !bound[0].is_number() || !bound[1].is_number() ||
      !std::isfinite(home[i]) || !(bound[0].get<double>() <= home[i]) ||
      !(home[i] <= bound[1].get<double>())) {
      throw std::invalid_argument(texts::kPlannerHomeInvalid);
    }
  }
}

void check_planner_timing(const std::vector<double> & values, const std::vector<double> & bounds)
{
  if (values.size() != 14 || bounds.size() != 14) {
    throw std::invalid_argument(texts::kPlannerTimingLength);
  }
  for (std::size_t i = 0; i < 14; ++i) {
    // A value equal to its bound passes and 0 does not; a NaN bound refuses every value.
    if (!std::isfinite(values[i]) || !(values[i] > 0.0) || !(values[i] <= bounds[i])) {
      throw std::invalid_argument(texts::kPlannerTimingInvalid);
    }
  }
}

std::string published_profile_text(
  const std::string & stored, bool zun_family, const std::string & sdk_version_text,
  bool controller_verified)
{
  // Other families get the stored text byte for byte, without a parse that could change its form.
  if (!zun_family) { return stored; }
  // ordered_json keeps the stored (sorted) order and appends the two runtime keys last
  nlohmann::ordered_json profile = nlohmann::ordered_json::parse(stored);
  // If the stored text already holds one of these keys, the key stays in its place and just its
  // value is replaced.
  profile["runtime_sdk_version"] = sdk_version_text;
  profile["control_verified"] = controller_verified;
  return profile.dump();
}

}  // namespace tobrin_robot_node
