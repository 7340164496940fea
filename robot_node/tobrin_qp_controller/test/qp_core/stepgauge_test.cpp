// stepgauge as a program: options, parameter files, the CSV row, what it says
// is in force, the stationary and head checks and the exit codes.
#include "qp_core_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sys/wait.h>

namespace tobrin_qp_controller
{
namespace
{

// What one run of the program left behind. The code is the exit status, or -1 when the pipe could
// not be opened or the process did not exit normally, so a failed launch cannot pass for exit 0.
struct ProgramRun
{
  int code = -1;
  std::string out, err;
};

// Standard output comes back through the pipe. popen carries only that one stream, so standard
// error goes to a scratch file and is read afterwards. A shell splits args into words, so the
// callers build it as one command-line string.
ProgramRun stepgauge(const std::string & args)
{
  ScratchDir dir;
  const std::string err_file = dir.path() + "/stderr.txt";
  const std::string command = std::string(STEPGAUGE_PATH) + " " + args + " 2>" + err_file;
  ProgramRun run;
  FILE * pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  // pclose waits for the process to end, so the error file is complete before it is read below.
  const int status = pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_file);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// The CSV row split into its eight fields; empty when the output is not a
// header and one row.
std::vector<std::string> csv_row(const ProgramRun & run)
{
  // Compared byte for byte, newline included: renaming, adding or reordering a column makes this
  // return an empty row.
  const std::string header =
    "robot,solver,iterations,measurement_seconds,cpp_core_step_fps,nq,nv,max_accel\n";
  // rfind with position 0 tests for a prefix only, so text printed ahead of the header is refused
  // too.
  if (run.out.rfind(header, 0) != 0) return {};
  std::string row = run.out.substr(header.size());
  // Exactly one newline, and it must be the last character: a second row, a missing row or an
  // unterminated one gives an empty result.
  if (row.empty() || row.back() != '\n' || std::count(row.begin(), row.end(), '\n') != 1) return {};
  row.pop_back();
  std::vector<std::string> fields;
  std::stringstream in(row);
  // getline yields nothing after a trailing comma, so a row whose last field is empty counts seven
  // fields and is refused below.
  for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
  return fields.size() == 8 ? fields : std::vector<std::string>{};
}

// A parameter file for the planar-arms fixture with absolute paths, and the
// fixture model with another home configuration.
struct PlanarParams
{
  ScratchDir dir;
  std::string file;
  // Without home the fixture scene is used as it stands. With it, the model is copied with the new
  // pose and that copy itself becomes the scene file. The text in extra lands under
  // ros__parameters, so its lines need the same four-space indent and a closing newline.
  explicit PlanarParams(const std::string & home = "", const std::string & extra = "")
  {
    std::string scene = fixture_dir() + "/planar_arms_scene.xml";
    if (!home.empty()) {
      std::ifstream in(fixture_dir() + "/planar_arms.xml");
      std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The pattern stops at the next quote, so each qpos attribute is replaced on its own and the
      // text between two of them survives.
      model = std::regex_replace(model, std::regex("qpos=\"[^\"]*\""), "qpos=\"" + home + "\"");
      scene = dir.write("planar_arms.xml", model);
    }
    file = dir.write(
      "params.yaml", "\"/**\":\n  ros__parameters:\n    mink_scene_file: " + scene +
                       "\n    ik_tasks_file: " + fixture_dir() + "/config/ik_tasks.yaml" +
                       "\n    velocity_limits_file: " + fixture_dir() +
                       "/config/velocity_limits/planar_arms.json" + "\n    collision_pairs_file: " +
                       fixture_dir() + "/config/collision_pairs/planar_arms.json" +
                       "\n    body_joint_num: 2\n    ik_head_joint_count: 1\n" + extra);
  }
};

// Standard error without stepgauge's own lines (what is in force, the percentiles).
std::string foreign_lines(const std::string & err)
{
  std::string out;
  std::stringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("stepgauge: ", 0) != 0) out += line + "\n";
  return out;
}

TEST(Stepgauge, DefaultsWithAnEmptyParameterFile)
{
  ScratchDir dir;
  // Valid YAML without any ros__parameters section, so the run falls back on the built-in values.
  const std::string params = dir.write("empty.yaml", "other: 1\n");
  {  // the defaults name no collision pairs: a figure without them is refused unless asked
    const ProgramRun run = stepgauge("--seconds 0.05 --params-file " + params);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(
      run.err.find("stepgauge refused: no collision pairs in force"), std::string::npos)
      << run.err;
    // The refusal has its own wording and does not pass through the "failed:" report that the
    // other errors use.
    EXPECT_EQ(run.err.find("qp_core_benchmark"), std::string::npos) << run.err;
  }
  const ProgramRun run = stepgauge("--seconds 0.05 --allow-no-pairs --params-file " + params);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("stepgauge: in force: 0 collision pairs, 0 of 22 joints"), std::string::npos)
    << run.err;
  const auto row = csv_row(run);
  // ASSERT rather than EXPECT, because csv_row returns an empty vector for bad output and the
  // indexing below would run past its end.
  ASSERT_EQ(row.size(), 8u) << run.out;
  EXPECT_EQ(row[0], "pelk_v2");
  EXPECT_EQ(row[1], "daqp");
  EXPECT_GT(std::stoull(row[2]), 0u);
  EXPECT_EQ(row[5], "22");
  EXPECT_EQ(row[6], "22");
  // Position 0 means that the per-joint line is the first foreign line, with no warning ahead of
  // it.
  EXPECT_EQ(foreign_lines(run.err).rfind("per-joint max |accel| (rad/s^2): 0=", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find("stationary"), std::string::npos);
  EXPECT_EQ(run.err.find("head max"), std::string::npos);
}

TEST(Stepgauge, ShippedRobotParameterFiles)
{
  // No parameter file is named here, so the joint count has to follow from the robot name alone:
  // 22 or 14.
  for (const auto & [robot, nq] :
       {std::pair<std::string, std::string>{"pelk_v2", "22"}, {"zun", "14"}}) {
    const ProgramRun run =
      stepgauge("--seconds 0.1 --perturb 0.05 --period-ms 2 --robot " + robot);
    EXPECT_EQ(run.code, 0) << robot << ": " << run.err;
    const auto row = csv_row(run);
    ASSERT_EQ(row.size(), 8u) << run.out;
    EXPECT_EQ(row[0], robot);
    EXPECT_EQ(row[5], nq);
    EXPECT_GT(std::stod(row[7]), 0.0) << "the swept targets move the robot";
    // shipped files load without a complaint
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 4) << run.err;
    // Three of the four lines are stepgauge's own (in force, back to back, every 2 ms), which
    // leaves one foreign line. A warning from a loader would raise both counts.
    const std::string foreign = foreign_lines(run.err);
    EXPECT_EQ(std::count(foreign.begin(), foreign.end(), '\n'), 1) << run.err;
    // what is in force: the robot's collision pairs and every joint velocity-limited
    const std::regex in_force(
      "stepgauge: in force: ([0-9]+) collision pairs, " + nq + " of " + nq +
      " joints velocity-limited, targets swept by 0\\.05");
    // The match keeps iterators into run.err, so it is good only as long as that string is.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.err, m, in_force)) << run.err;
    EXPECT_GT(std::stoi(m[1]), 10);
    for (const char * phase : {"stepgauge: back to back: ", "stepgauge: every 2 ms: "}) {
      const std::regex figures(
        std::string(phase) + "([0-9]+) steps, step p50 [0-9.e+-]+ us, p99 [0-9.e+-]+ us");
      ASSERT_TRUE(std::regex_search(run.err, m, figures)) << phase << run.err;
      // Six steps at 2 ms apart take about 12 ms of the 0.1 s asked for, which leaves room for a
      // loaded machine.
      EXPECT_GT(std::stoi(m[1]), 5) << phase;
    }
  }
}

TEST(Stepgauge, OptionParsing)
{
  PlanarParams p;
  {  // --seconds 0 measures for 1 ms; a negative warm-up runs none; the robot name is printed
    const ProgramRun run = stepgauge(
      "--seconds 0 --warmup -3 --prefix-scale 2 --solver other --params-file " + p.file +
      " --robot planar");
    EXPECT_EQ(run.code, 0) << run.err;
    const auto row = csv_row(run);
    ASSERT_EQ(row.size(), 8u) << run.out;
    EXPECT_EQ(row[0], "planar");
    // The row repeats the solver name as given, although the warning checked below says that daqp
    // is used instead.
    EXPECT_EQ(row[1], "other");
    EXPECT_GE(std::stod(row[3]), 0.001);
    EXPECT_NE(
      run.err.find("[WARN] qp_solver 'other' is not supported anymore, using daqp\n"),
      std::string::npos);
  }
  {  // an option given last without a value keeps its default
    // --robot has to stay last for this case. The row then pairs the default name with the four
    // joints of the planar model: the model comes from the parameter file, not from the name.
    const ProgramRun run = stepgauge("--seconds 0.01 --params-file " + p.file + " --robot");
    const auto row = csv_row(run);
    ASSERT_EQ(row.size(), 8u) << run.out;
    EXPECT_EQ(row[0], "pelk_v2");
    EXPECT_EQ(row[5], "4");
  }
}

TEST(Stepgauge, StationaryPrefixes)
{
  PlanarParams p;
  struct Case
  {
    // An empty line means that no stationary report may appear.
    std::string args, line;
  };
  // A prefix scaled to 0 is reported like a locked one, while one scaled to 0.5 may move and gets
  // no report. A prefix of 9 is cut to the four joints of the model.
  const std::vector<Case> cases = {
    {"--lock-prefix 3", "stationary velocity prefix=3 max displacement="},
    {"--scale-prefix 2 --prefix-scale 0", "stationary velocity prefix=2 max displacement="},
    {"--scale-prefix 2 --prefix-scale 0.5", ""},
    {"--lock-prefix 9", "stationary velocity prefix=4 max displacement="},
  };
  for (const auto & c : cases) {
    // The targets are swept, so a prefix that was not really held would move and turn the exit
    // code into 1.
    const ProgramRun run =
      stepgauge("--seconds 0.05 --perturb 0.1 --params-file " + p.file + " " + c.args);
    EXPECT_EQ(run.code, 0) << c.args << ": " << run.err;
    ASSERT_EQ(csv_row(run).size(), 8u) << run.out;
    if (c.line.empty()) {
      EXPECT_EQ(run.err.find("stationary"), std::string::npos) << c.args;
    } else {
      EXPECT_NE(run.err.find("\n" + c.line), std::string::npos) << c.args << ": " << run.err;
    }
  }
}

TEST(Stepgauge, ChecksFailAfterTheRow)
{
  {  // a locked joint outside its limits is driven back in, so it moves
    PlanarParams p("2.7 0.2 -0.3 -0.2");
    const ProgramRun run = stepgauge("--seconds 0.05 --lock-prefix 1 --params-file " + p.file);
    EXPECT_EQ(run.code, 1);
    // The row is complete despite exit code 1, since the check comes after the measurement. The
    // errors in FailuresExitWithOne leave standard output empty.
    EXPECT_EQ(csv_row(run).size(), 8u) << run.out;
    EXPECT_NE(
      run.err.find("qp_core_benchmark failed: stationary velocity prefix moved during benchmark\n"),
      std::string::npos)
      << run.err;
  }
  PlanarParams p;
  {
    // No head motion is measured on this model, as the displacement of 0 in the next case shows,
    // so a required 0.1 cannot be reached.
    const ProgramRun run =
      stepgauge("--seconds 0.05 --min-head-displacement 0.1 --params-file " + p.file);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(csv_row(run).size(), 8u);
    EXPECT_NE(
      run.err.find(
        "qp_core_benchmark failed: head did not move by the required benchmark displacement\n"),
      std::string::npos);
  }
  {  // the planar model has no eyes_link: no head perturbation, but the line
    const ProgramRun run =
      stepgauge("--seconds 0.05 --head-yaw-perturb 0.3 --params-file " + p.file);
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.err.find("\nhead max displacement=0\n"), std::string::npos) << run.err;
  }
}

TEST(Stepgauge, FailuresExitWithOne)
{
  PlanarParams p;
  // deep overlap with every joint locked: no step can meet the collision rows
  PlanarParams overlap("0 -1.2 0 1.2");
  // A list where a single number belongs, and below it a key with no value, which YAML reads as
  // null. Both must stop the program instead of falling back to a default.
  PlanarParams wrong_kind("", "    control_frequency_hz: [250]\n");
  PlanarParams null_number("", "    posture_cost:\n");
  struct Case
  {
    std::string args, text;
  };
  // "stod" and "stoi" are the texts of the exceptions those library functions throw. With --warmup
  // 0 the overlap is first met in the measured loop, hence the different message. Where the text
  // ends after the colon, only the prefix is pinned.
  const std::vector<Case> cases = {
    {"--seconds abc --params-file " + p.file, "qp_core_benchmark failed: stod\n"},
    {"--warmup x --params-file " + p.file, "qp_core_benchmark failed: stoi\n"},
    {"--params-file /nonexistent/params.yaml", "qp_core_benchmark failed: "},
    {"--lock-prefix 4 --params-file " + overlap.file,
     "qp_core_benchmark failed: warmup core step failed\n"},
    {"--lock-prefix 4 --warmup 0 --params-file " + overlap.file,
     "qp_core_benchmark failed: core step failed\n"},
    {"--params-file " + wrong_kind.file, "qp_core_benchmark failed: "},
    {"--params-file " + null_number.file, "qp_core_benchmark failed: "},
  };
  for (const auto & c : cases) {
    // Shortens the cases that set no duration, while "--seconds abc" still comes first and still
    // fails.
    const ProgramRun run = stepgauge(c.args + " --seconds 0.02");  // the first occurrence counts
    EXPECT_EQ(run.code, 1) << c.args;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << c.args << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.args;
  }
}

}  // namespace
}  // namespace tobrin_qp_controller
