// Loading final-command kinematics through the real reader script against
// the installed description: a confirmed profile gives kinematics, every
// failure a clear text, and no temporary folder outlives a load.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "published_profile.hpp"
#include "tobrin_qp_controller/final_command_fk.hpp"

namespace
{

using nlohmann::json;
using tobrin_qp_controller::FinalCommandFk;
namespace fs = std::filesystem;

using railyard_test::kProfileId;
using railyard_test::published_profile;

class FinalFkLoad : public ::testing::Test
{
protected:
  // Runs once, before the first test. The folder and the environment belong to the whole process,
  // and clearing the two variables keeps a profile pinned in the caller's shell from changing the
  // results.
  static void SetUpTestSuite()
  {
    // Loads make their folders here, so leftovers can be counted.
    temp_ = fs::temp_directory_path() / ("final_fk_load_" + std::to_string(::getpid()));
    // The folder has to exist before TMPDIR names it, because temp_directory_path() fails on a
    // path that is not a directory.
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
  // Runs after each test, so failed loads are held to the same cleanup as successful ones.
  void TearDown() override { EXPECT_TRUE(fs::is_empty(temp_)) << "a load left its folder behind"; }

  // Gives the error text of a load, or an empty string when it succeeds; the loaded kinematics are
  // dropped at once.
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

// A static member that is not inline needs this one definition outside the class.
fs::path FinalFkLoad::temp_;

TEST_F(FinalFkLoad, ConfirmedProfileGivesKinematics)
{
  const json published = published_profile();
  const auto fk = FinalCommandFk::load(published);
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->profile().at("profile_id"), kProfileId);
  // The limits are looked up in the profile the load returns, not in the one passed in.
  EXPECT_TRUE(fk->profile().contains("robot_position_limits"))
    << "the authoritative profile, with limits";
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
  // Linux allows 131,072 bytes for a single program argument, so 200,000 characters cannot be
  // handed to the reader script.
  json big = published;
  big["padding"] = std::string(200000, 'x');
  const Case cases[] = {
    {"another joint count",
     [&] {
       json p = published;
       p["active_dof"] = 13;
       return p;
     }(),
     "PROFILE_READER_VALIDATION_FAILED"},
    {"an unknown profile",
     [&] {
       json p = published;
       p["profile_id"] = "nothing";
       return p;
     }(),
     "PROFILE_READER_VALIDATION_FAILED"},
    {"too large for an argument", big, "PROFILE_READER_ARGUMENT_TOO_LARGE"},
  };
  for (const auto & c : cases) { EXPECT_EQ(failure(c.profile), c.text) << c.name; }
  ::setenv("HESK_ROBOT_PROFILE_ID", "zun_other", 1);
  // The profile is the same one that loads without a pin; only the environment differs.
  EXPECT_EQ(failure(published), "PROFILE_READER_VALIDATION_FAILED") << "pinned to another profile";
  ::setenv("HESK_ROBOT_PROFILE_ID", "", 1);
  // EXPECT lets the test run on after a mismatch, so the variable is still cleared below and
  // cannot affect a later test.
  EXPECT_EQ(failure(published), "") << "an empty pin is ignored";
  ::unsetenv("HESK_ROBOT_PROFILE_ID");
}

}  // namespace
