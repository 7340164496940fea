// Model files from users: nesting, include expansion and file kinds are
// bounded, and masses and inertias that no body has are refused, each with
// std::invalid_argument naming the element.
#include "hostile_mjcf_fixtures.hpp"

#include <gtest/gtest.h>
#include <pinocchio/parsers/mjcf.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace
{

using pinocchio::Model;
namespace fs = std::filesystem;

// The message of the std::invalid_argument that reading `xml` throws.
std::string refusal(const std::function<void()> & read)
{
  try {
    read();
  } catch (const std::invalid_argument & e) {
    return e.what();
  }
  return "(accepted)";
}

std::string refusalOfText(const std::string & xml)
{
  return refusal([&] {
    Model m;
    pinocchio::mjcf::buildModelFromXML(xml, m);
  });
}

std::string refusalOfFile(const std::string & path)
{
  return refusal([&] {
    Model m;
    pinocchio::mjcf::buildModel(path, m);
  });
}

class ScratchDir
{
public:
  ScratchDir()
  {
    std::string tmpl = (fs::temp_directory_path() / "mjcf-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir()
  {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }

private:
  fs::path path_;
};

// Nesting deeper than 128 levels (from <mujoco>) is refused before anything
// recurses that deep; 126 nested bodies under <worldbody> still read.
TEST(MjcfLimits, NestingIsBoundedAndTheErrorNamesTheElement)
{
  const struct
  {
    const char * name;
    std::string xml;
    const char * needle;
  } cases[] = {
    {"20,000 skipped elements", mjcf_fixtures::nestedSkipped(20000),
     "nested deeper than 128 levels at <numeric>"},
    {"5,000 bodies", mjcf_fixtures::nestedBodies(5000), "nested deeper than 128 levels at <body>"},
    {"5,000 default classes", mjcf_fixtures::nestedDefaults(5000),
     "nested deeper than 128 levels at <default>"},
    {"127 bodies", mjcf_fixtures::nestedBodies(127), "nested deeper than 128 levels at <body>"},
  };
  ScratchDir dir;
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(refusalOfText(c.xml).find(c.needle), std::string::npos) << refusalOfText(c.xml);
    const std::string file = dir.str() + "/deep.xml";
    mjcf_fixtures::writeText(file, c.xml);
    EXPECT_NE(refusalOfFile(file).find(c.needle), std::string::npos) << refusalOfFile(file);
  }
  Model m;
  ASSERT_NO_THROW(pinocchio::mjcf::buildModelFromXML(mjcf_fixtures::nestedBodies(126), m));
  EXPECT_TRUE(m.existFrame("n125"));
}

// Includes that multiply (8 per file over 8 files) are refused once the
// expanded model passes its element budget; a small fan-out reads in full.
TEST(MjcfLimits, IncludeExpansionIsBoundedInTotal)
{
  ScratchDir dir;
  EXPECT_NE(
    refusalOfFile(mjcf_fixtures::includeFanOut(dir.str(), 8, 8)).find("expands to more than"),
    std::string::npos);
  ScratchDir small;
  EXPECT_EQ(refusalOfFile(mjcf_fixtures::includeFanOut(small.str(), 2, 3)), "(accepted)");
}

// Devices, pipes and folders are not read as included files.
TEST(MjcfLimits, OnlyRegularFilesAreIncluded)
{
  ScratchDir dir;
  const std::string fifo = dir.str() + "/pipe.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string & target : {std::string("/dev/zero"), fifo, dir.str()}) {
    SCOPED_TRACE(target);
    const std::string why = refusalOfFile(mjcf_fixtures::including(dir.str(), target));
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
  }
}

// Sizes and positions whose mass or inertia overflow, and inertias no rigid
// body has, are refused; an inertia on the triangle boundary is accepted.
TEST(MjcfLimits, NonFiniteAndNonPhysicalInertiaIsRefused)
{
  const char * inertial = "<inertial pos=\"0 0 0\" mass=\"1\" ";
  const struct
  {
    const char * name;
    std::string element;
    const char * needle;
  } cases[] = {
    {"huge geom size", "<geom size=\"1e200\"/>",
     "geom 0 of body 'b': its mass or inertia is not finite"},
    {"huge geom position", "<geom size=\"0.1\" pos=\"1e200 0 0\"/>",
     "body 'b': its mass or inertia is not finite"},
    {"huge centre of mass", "<inertial pos=\"1e200 0 0\" mass=\"1\" diaginertia=\"1 1 1\"/>",
     "body 'b': its mass or inertia is not finite"},
    {"huge body position",
     "<body name=\"c\" pos=\"1e308 0 0\"><body name=\"d\" pos=\"1e308 0 0\"/></body>",
     "body 'd': its placement is not finite"},
    // Finite in each joint's frame, not once chained from the world.
    {"huge position under joints",
     "<body name=\"c\" pos=\"1e308 1e308 0\"><joint name=\"jc\"/>"
     "<body name=\"d\" pos=\"1e308 0 0\"><joint name=\"jd\"/><geom size=\"0.1\"/>"
     "</body></body>",
     "body 'd': its placement in the world is not finite"},
    {"centre of mass too far for its inertia in the world",
     "<body name=\"c\" pos=\"1e200 0 0\"><joint name=\"jc\"/><geom size=\"0.1\"/></body>",
     "body 'c': its mass or inertia in the world is not finite"},
    {"a site placed past the end of the world",
     "<body name=\"c\" pos=\"1e308 0 0\"><joint name=\"jc\"/><site name=\"s\" pos=\"1e308 0 "
     "0\"/></body>",
     "site 's': its placement in the world is not finite"},
    {"negative diaginertia", std::string(inertial) + "diaginertia=\"-1 1 1\"/>",
     "negative diaginertia"},
    {"fullinertia with a negative moment", std::string(inertial) + "fullinertia=\"1 1 1 2 0 0\"/>",
     "negative principal moment"},
    {"fullinertia past the triangle inequality",
     std::string(inertial) + "fullinertia=\"1 1 3 0 0 0\"/>", "A + B >= C"},
    {"on the triangle boundary", std::string(inertial) + "fullinertia=\"1 1 2 0 0 0\"/>",
     "(accepted)"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = refusalOfText(mjcf_fixtures::bodyWith(c.element));
    EXPECT_NE(why.find(c.needle), std::string::npos) << why;
  }
}

}  // namespace
