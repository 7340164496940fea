// Trace lines leave the control step through a sink, are written by the
// writer thread, and never follow a symbolic link at the trace path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qp_core_test_support.hpp"
#include "trace_writer.hpp"

namespace tobrin_qp_controller
{
namespace
{

// A file that cannot be opened reads as an empty string. Comparing the result with "keep\n"
// therefore also fails if the link target was deleted or truncated, not just if text was added.
std::string read_all(const std::string & path)
{
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TracePath
{
public:
  // The last argument lets setenv replace a value that is already set. The environment belongs to
  // the whole process, so the object must exist before the core is constructed; the destructor
  // removes the variable and does not restore an earlier value.
  explicit TracePath(const std::string & path) { setenv("QP_TRACE_PATH", path.c_str(), 1); }
  ~TracePath() { unsetenv("QP_TRACE_PATH"); }
};

TEST(CoreTrace, SinkTakesTheLineAndNoFileIsOpened)
{
  ScratchDir dir;
  const std::string path = dir.path() + "/trace.jsonl";
  TracePath env(path);  // read when the core is built
  QpControllerCore core(planar_options());
  std::vector<std::string> lines;
  core.trace_sink = [&lines](std::string && line) { lines.push_back(std::move(line)); };
  ASSERT_TRUE(core.diagnostic_due());
  ASSERT_TRUE(core.step().ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].back(), '\n');
  // The core is new, so its first step is due for a diagnostic and carries cycle 0.
  EXPECT_EQ(nlohmann::json::parse(lines[0])["cycle"], 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CoreTrace, DirectWriteNeverFollowsASymbolicLink)
{
  ScratchDir dir;
  const std::string target = dir.write("precious.txt", "keep\n");
  const std::string link = dir.path() + "/trace.jsonl";
  std::filesystem::create_symlink(target, link);
  {
    // The inner scope removes the variable before the second TracePath below sets it again.
    // Without it, the destructor order would have to be considered for both paths.
    TracePath env(link);
    QpControllerCore core(planar_options());
    ASSERT_TRUE(core.step().ok);  // a refused trace does not fail the solve
  }
  EXPECT_EQ(read_all(target), "keep\n");

  const std::string plain = dir.path() + "/plain.jsonl";
  TracePath env(plain);
  QpControllerCore second(planar_options());
  ASSERT_TRUE(second.step().ok);
  // The second core is still alive here, so its line must already be readable when step() returns.
  // The parser accepts one JSON value, so a second line in the file would make it throw.
  EXPECT_EQ(nlohmann::json::parse(read_all(plain))["cycle"], 0);
}

TEST(TraceWriter, WritesQueuedLinesInOrderAndRefusesLinks)
{
  ScratchDir dir;
  const std::string path = dir.path() + "/trace.jsonl";
  {
    TraceWriter writer;
    std::string error;
    ASSERT_TRUE(writer.start(path, &error)) << error;
    for (int i = 0; i < 10; ++i) { writer.push("{\"n\":" + std::to_string(i) + "}\n"); }
    writer.stop();
    // A push may be dropped instead of written, so the test fixes the sum and not the written
    // count. The sum is read after stop(), when each of the ten lines has been counted one way or
    // the other.
    EXPECT_EQ(writer.written() + writer.dropped(), 10u);
    writer.push("late\n");  // after stop: dropped, not written
    EXPECT_EQ(writer.written() + writer.dropped(), 11u);
  }
  std::ifstream in(path);
  int expected = 0;
  for (std::string line; std::getline(in, line);) {
    // The numbers must run from 0 without a gap, so a line lost between two written ones fails
    // here. A stray "late" line would fail too, since it is not JSON.
    EXPECT_EQ(nlohmann::json::parse(line)["n"], expected++);
  }
  EXPECT_GT(expected, 0);

  const std::string target = dir.write("precious.txt", "keep\n");
  const std::string link = dir.path() + "/link.jsonl";
  std::filesystem::create_symlink(target, link);
  TraceWriter refused;
  std::string error;
  EXPECT_FALSE(refused.start(link, &error));
  EXPECT_FALSE(error.empty());
  // The writer never started, so a pushed line must be counted as dropped and must not reach the
  // link target.
  refused.push("x\n");
  EXPECT_EQ(refused.dropped(), 1u);
  EXPECT_EQ(read_all(target), "keep\n");
}

}  // namespace
}  // namespace tobrin_qp_controller
