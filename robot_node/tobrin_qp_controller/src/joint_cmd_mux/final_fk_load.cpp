// Loading the final-command kinematics: the reader script confirms the
// published profile against the installed description in a child process,
// inside a temporary folder that is removed whatever happens.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "profile_child/profile_child.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_qp_controller/final_command_fk.hpp"

namespace tobrin_qp_controller
{

extern const char * const kFinalFkProfileScript;

namespace
{

constexpr std::size_t kOutputCap = 262144;
// Linux refuses a single argument longer than 32 pages.
constexpr std::size_t kMaxArgumentBytes = 131072 - 1;

// Owns one folder from construction to destruction. Copying is deleted because two owners would
// both remove the same path.
class TemporaryFolder
{
public:
  TemporaryFolder()
  {
    std::string pattern =
      (std::filesystem::temp_directory_path() / "hesk-final-fk-XXXXXX").string();
    // mkdtemp creates the folder and replaces the X characters in pattern itself, so path_ is
    // taken from it afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("PROFILE_TEMP_DIRECTORY");
    }
    path_ = pattern;
  }
  ~TemporaryFolder()
  {
    // The error_code overload keeps removal failures from throwing, which during stack unwinding
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder &) = delete;
  TemporaryFolder & operator=(const TemporaryFolder &) = delete;
  const std::string & path() const { return path_; }

private:
  std::string path_;
};

std::string read_profile(const nlohmann::json & robot_profile, const std::string & folder)
{
  profile_child::Options options;
  options.script = kFinalFkProfileScript;
  // The strict handler throws on invalid UTF-8 instead of altering the profile text passed to the
  // child.
  options.arguments = {
    robot_profile.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), folder};
  // Gives an oversized profile its own error code ahead of the launch. The limit leaves room for
  // the terminating null: 131,071 bytes pass and 131,072 do not.
  if (options.arguments[0].size() > kMaxArgumentBytes) {
    throw std::runtime_error("PROFILE_READER_ARGUMENT_TOO_LARGE");
  }
  try {
    // A failure to work out the package paths is reported under the same code as a failed launch.
    options.environment.push_back(
      profile_child::package_prefix_path({"tobrin_description", "ament_index_python"}));
  } catch (const std::exception &) {
    throw std::runtime_error("PROFILE_READER_SPAWN");
  }
  const auto pins =
    profile_child::pass_through({"HESK_ROBOT_PROFILE_ID", "HESK_ROBOT_MODEL_DIGEST"});
  options.environment.insert(options.environment.end(), pins.begin(), pins.end());
  options.deadline = std::chrono::milliseconds(15000);
  options.output_cap = kOutputCap;
  const profile_child::Result result = profile_child::run(options);
  // These three outcomes get their own codes; every other one is judged by succeeded() below,
  // which shares a single code.
  switch (result.outcome) {
    case profile_child::Outcome::pipe_failed:
      throw std::runtime_error("PROFILE_READER_PIPE");
    case profile_child::Outcome::null_device_failed:
      throw std::runtime_error("PROFILE_READER_NULL");
    case profile_child::Outcome::spawn_failed:
      throw std::runtime_error("PROFILE_READER_SPAWN");
    default:
      break;
  }
  if (!result.succeeded()) { throw std::runtime_error("PROFILE_READER_VALIDATION_FAILED"); }
  return result.output;
}

}  // namespace

// Declaring the folder first makes it the last local destroyed, also when reading, parsing or
// building throws. A missing scene or profile key throws from at().
std::shared_ptr<FinalCommandFk> FinalCommandFk::load(const nlohmann::json & robot_profile)
{
  const TemporaryFolder folder;
  const nlohmann::json answer = parse_network_json(read_profile(robot_profile, folder.path()));
  const std::string scene = answer.at("scene").get<std::string>();
  // A reference into answer is enough, because the constructor stores its own copy of the profile.
  const nlohmann::json & profile = answer.at("profile");
  // Built before the folder goes: the scene may lie in it.
  return std::make_shared<FinalCommandFk>(profile, scene);
}

}  // namespace tobrin_qp_controller
