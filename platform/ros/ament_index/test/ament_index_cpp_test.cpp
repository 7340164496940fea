#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ament_index_cpp/get_package_prefix.hpp"
#include "ament_index_cpp/get_package_share_directory.hpp"
#include "ament_index_cpp/get_search_paths.hpp"

namespace
{

// Two throw-away prefixes; "alpha" is in both, "beta" only in the second.
class AmentIndexTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/ament_index_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    first_ = root_ + "/first";
    second_ = root_ + "/second";
    add_marker(first_, "alpha");
    add_marker(second_, "alpha");
    add_marker(second_, "beta");
    // a folder of the package's name is not a marker
    ASSERT_EQ(std::system(("mkdir -p " + first_ + kMarkers + "beta").c_str()), 0);
    const char * old = std::getenv("AMENT_PREFIX_PATH");
    saved_ = old ? old : "";
    had_ = old != nullptr;
  }

  void TearDown() override
  {
    if (had_) {
      ::setenv("AMENT_PREFIX_PATH", saved_.c_str(), 1);
    } else {
      ::unsetenv("AMENT_PREFIX_PATH");
    }
    std::system(("rm -rf " + root_).c_str());
  }

  static void add_marker(const std::string & prefix, const std::string & pkg)
  {
    ASSERT_EQ(std::system(("mkdir -p " + prefix + kMarkers).c_str()), 0);
    std::ofstream(prefix + kMarkers + pkg).put('\n');
  }

  static constexpr const char * kMarkers = "/share/ament_index/resource_index/packages/";
  std::string root_, first_, second_, saved_;
  bool had_ = false;
};

// The first prefix that lists the package wins; share is <prefix>/share/<pkg>.
TEST_F(AmentIndexTest, FindsFirstListingPrefix)
{
  ::setenv("AMENT_PREFIX_PATH", (first_ + ":" + second_).c_str(), 1);
  EXPECT_EQ(ament_index_cpp::get_package_prefix("alpha"), first_);
  EXPECT_EQ(ament_index_cpp::get_package_prefix("beta"), second_);
  EXPECT_EQ(ament_index_cpp::get_package_share_directory("beta"), second_ + "/share/beta");
  ::setenv("AMENT_PREFIX_PATH", (second_ + "/::" + first_).c_str(), 1);
  EXPECT_EQ(ament_index_cpp::get_package_prefix("alpha"), second_);
  EXPECT_EQ(ament_index_cpp::get_search_paths().size(), 2u);
}

// Unknown names, names that would leave the marker folder and an unset
// variable all throw PackageNotFoundError naming the package.
TEST_F(AmentIndexTest, MissingPackagesThrow)
{
  ::setenv("AMENT_PREFIX_PATH", first_.c_str(), 1);
  for (const std::string name : {"gamma", "", "..", "../packages/alpha"}) {
    try {
      ament_index_cpp::get_package_share_directory(name);
      ADD_FAILURE() << "no error for '" << name << "'";
    } catch (const ament_index_cpp::PackageNotFoundError & e) {
      EXPECT_EQ(e.package_name, name);
      EXPECT_NE(std::string(e.what()).find(first_), std::string::npos) << e.what();
    }
  }
  ::unsetenv("AMENT_PREFIX_PATH");
  EXPECT_THROW(ament_index_cpp::get_package_prefix("alpha"), ament_index_cpp::PackageNotFoundError);
  ::setenv("AMENT_PREFIX_PATH", "", 1);
  EXPECT_THROW(ament_index_cpp::get_package_prefix("alpha"), ament_index_cpp::PackageNotFoundError);
}

// The build tree prefix the workspace sets for tests lists this package.
TEST_F(AmentIndexTest, BuildPrefixListsItself)
{
  const char * build_prefix = std::getenv("TOBRIN_BUILD_PREFIX");
  ASSERT_NE(build_prefix, nullptr);
  ::setenv("AMENT_PREFIX_PATH", build_prefix, 1);
  EXPECT_EQ(ament_index_cpp::get_package_prefix("ament_index_cpp"), build_prefix);
}

}  // namespace
