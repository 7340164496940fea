// Loading final-command kinematics through the real reader script against
// the installed description: a confirmed profile gives kinematics, every
// failure a clear text, and no temporary folder outlives a load.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tobrin_qp_controller/final_command_fk.hpp"

namespace
{

using nlohmann::json;
using tobrin_qp_controller::FinalCommandFk;
namespace fs = std::filesystem;

const char * kProfileId = "zun_kv9s_696_legacy";

// The profile as the robot node publishes it: the registry's runtime
// profile with the registry's schema keys.
json published_profile()
{
  const std::string command = std::string("/usr/bin/python3 -B -c '"
    "import importlib.util, json, sys\n"
    "from pathlib import Path\n"
    "from ament_index_python.packages import get_package_prefix, get_package_share_directory\n"
    "spec = importlib.util.spec_from_file_location(\"m\", str(Path(get_package_prefix(\"tobrin_description\")) / "
    "\"lib\" / \"tobrin_description\" / \"robot_profiles.py\"))\n"
    "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)\n"
    "r = m.Registry(Path(get_package_share_directory(\"tobrin_description\")) / \"config\" / \"robot_profiles.yaml\")\n"
    "p = r.runtime_profile(sys.argv[1])\n"
    "p[\"schema_version\"] = r.data[\"schema_version\"]; p[\"sdk_contract\"] = r.data[\"sdk_contract\"]\n"
    "print(json.dumps(p))' ") + kProfileId;
  FILE * pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (pipe != nullptr) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
    if (n == 0) {break;}
    text.append(buffer, n);
  }
  if (pipe != nullptr) {::pclose(pipe);}
  return json::parse(text);
}

class FinalFkLoad : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Loads make their folders here, so leftovers can be counted.
    temp_ = fs::temp_directory_path() / ("final_fk_load_" + std::to_string(::getpid()));
    fs::create_directories(temp_);
    ::setenv("TMPDIR", temp_.c_str(), 1);
    ::unsetenv("HESK_ROBOT_PROFILE_ID");
    ::unsetenv("HESK_ROBOT_MODEL_DIGEST");
  }
  static void TearDownTestSuite()
  {
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }
  void TearDown() override
  {
    EXPECT_TRUE(fs::is_empty(temp_)) << "a load left its folder behind";
  }

  static std::string failure(const json & profile)
  {
    try {
      FinalCommandFk::load(profile);
      return "";
    } catch (const std::exception & e) {
      return e.what();
    }
  }

  static fs::path temp_;
};

fs::path FinalFkLoad::temp_;

TEST_F(FinalFkLoad, ConfirmedProfileGivesKinematics)
{
  const json published = published_profile();
  const auto fk = FinalCommandFk::load(published);
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->profile().at("profile_id"), kProfileId);
  EXPECT_TRUE(fk->profile().contains("robot_position_limits")) << "the authoritative profile, with limits";
  EXPECT_EQ(fk->profile().at("frames"), published.at("frames"));
}

TEST_F(FinalFkLoad, FailuresAreNamed)
{
  const json published = published_profile();
  struct Case
  {
    const char * name;
    json profile;
    const char * text;
  };
  json big = published;
  big["padding"] = std::string(200000, 'x');
  const Case cases[] = {
    {"another joint count", [&] {json p = published; p["active_dof"] = 13; return p;}(),
     "PROFILE_READER_VALIDATION_FAILED"},
    {"an unknown profile", [&] {json p = published; p["profile_id"] = "nothing"; return p;}(),
     "PROFILE_READER_VALIDATION_FAILED"},
    {"too large for an argument", big, "PROFILE_READER_ARGUMENT_TOO_LARGE"},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(failure(c.profile), c.text) << c.name;
  }
  ::setenv("HESK_ROBOT_PROFILE_ID", "zun_other", 1);
  EXPECT_EQ(failure(published), "PROFILE_READER_VALIDATION_FAILED") << "pinned to another profile";
  ::setenv("HESK_ROBOT_PROFILE_ID", "", 1);
  EXPECT_EQ(failure(published), "") << "an empty pin is ignored";
  ::unsetenv("HESK_ROBOT_PROFILE_ID");
}

}  // namespace
