// `ros2 launch` as a user runs it: the processes it starts and what they got,
// the output prefixes, stopping on Ctrl-C with escalation, death reports and
// launch files refused before anything starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <tobrin_test/child_process.hpp>
#include <tobrin_test/ros2_command.hpp>

using namespace std::chrono_literals;
using tobrin_test::ChildProcess;

namespace
{

// Counts matches from every start position, so overlapping ones count separately: "aa" occurs
// twice in "aaa".
size_t count(const std::string & text, const std::string & what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) { ++n; }
  return n;
}

// Folder for launch files written by a test; removed at the end.
struct ScratchDir
{
  std::filesystem::path path;
  ScratchDir()
  {
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and it creates the
    // folder under a name not yet in use. Tests running side by side do not share files.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ros2launch_test_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  // Returns the full path, ready for the command line. The temporary stream closes at the end of
  // its statement, so the text is on file before a launcher is started on it. An existing file of
  // that name is overwritten.
  std::string write(const std::string & name, const std::string & text) const
  {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

}  // namespace

// Each node starts with its name, namespace, parameters, remaps and
// environment, and every output line carries the process's prefix.
TEST(Launch, StartsNodesWithTheirConfiguration)
{
  ChildProcess launch(
    tobrin_test::ros2_command({"launch", "ros2launch_test", "probe.launch.yaml", "greeting:=hi"}));
  // The nodes start side by side, so each one is waited for. The probe prints its env lines after
  // its node and topic lines, so once this line is there the others checked for the second probe
  // are there too.
  ASSERT_TRUE(launch.wait_for_output("[launch_probe-2] env PROBE_SCOPE=inner", 20s))
    << launch.output();
  ASSERT_TRUE(launch.wait_for_output("[launch_probe-1] probe ready", 20s)) << launch.output();
  const std::string & out = launch.output();
  EXPECT_NE(std::string::npos, out.find("[INFO] [launch_probe-1]: process started with pid ["));
  EXPECT_NE(std::string::npos, out.find("[launch_probe-1] node /first\n"));
  EXPECT_NE(std::string::npos, out.find("[launch_probe-1] param greeting=hi [string]\n"));
  EXPECT_NE(std::string::npos, out.find("[launch_probe-1] param count=3 [integer]\n"));
  // The value looks like a number but must arrive as a string, while count above must arrive as an
  // integer: the launcher has to pass the type on along with the text.
  EXPECT_NE(std::string::npos, out.find("[launch_probe-1] param quoted=42 [string]\n"));
  EXPECT_NE(std::string::npos, out.find("[launch_probe-1] param list=[1, 2, 3] [integer_array]\n"));
  EXPECT_NE(std::string::npos, out.find("[launch_probe-1] param from_file=2.5 [double]\n"));
  EXPECT_NE(std::string::npos, out.find("[launch_probe-1] env PROBE_SCOPE=outer\n"));
  EXPECT_NE(std::string::npos, out.find("[launch_probe-1] env PROBE_OWN=fallback\n"));
  EXPECT_NE(std::string::npos, out.find("[launch_probe-1] two words\n"));
  EXPECT_NE(std::string::npos, out.find("[launch_probe-2] node /team_hi/sub/second\n"));
  EXPECT_NE(std::string::npos, out.find("[launch_probe-2] topic /remapped\n"));

  // Output "log" (the default) shows only stderr; stdout goes to the log file.
  ASSERT_TRUE(launch.wait_for_output("[launch_probe-3] probe ready", 20s)) << launch.output();

  // The signal goes to the launcher, which has to pass the stop on to its three nodes. Exit code 0
  // means that each of them ended in time and without an error.
  launch.signal(SIGINT);
  EXPECT_EQ(0, launch.wait_exit(20s)) << launch.output();
  const std::string & all = launch.output();
  EXPECT_NE(
    std::string::npos, all.find("[WARNING] [launch]: user interrupted with ctrl-c (SIGINT)"));
  // Counted, not just found, so that a node that is missing from the reports or reported twice
  // fails the test.
  EXPECT_EQ(3u, count(all, "process has finished cleanly")) << all;
  // The probe ends its output without a newline. The launcher must still show this rest when the
  // stream closes, with the prefix and a newline added.
  EXPECT_NE(std::string::npos, all.find("[launch_probe-1] partial line without newline\n")) << all;
  EXPECT_EQ(std::string::npos, all.find("logged_only"));
  const std::string marker = "All log files can be found below ";
  const auto at = all.find(marker);
  ASSERT_NE(std::string::npos, at);
  // The folder runs from the end of the marker to the end of that line. The marker has 33
  // characters, so with at = 0 and the newline at 43 the path is the 10 characters from position
  // 33.
  const std::string log_dir =
    all.substr(at + marker.size(), all.find('\n', at) - at - marker.size());
  // The log file carries the same label and number as the output prefix. It must hold both
  // streams: the node and logged_only lines come from stdout, "probe ready" from stderr.
  std::ifstream log(log_dir + "/launch_probe-3.log");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, logged.find("node /quiet\n"));
  EXPECT_NE(std::string::npos, logged.find("logged_only\n"));
  EXPECT_NE(std::string::npos, logged.find("probe ready\n"));
}

// Included files get their arguments; a path works as well as a package and file.
TEST(Launch, IncludesAndPaths)
{
  const char * prefixes = std::getenv("AMENT_PREFIX_PATH");
  ASSERT_NE(nullptr, prefixes);
  // The variable is a list separated by colons: "/a:/b" gives "/a". With a single entry find
  // returns npos and substr keeps the whole text. The test package has to be installed under this
  // first prefix.
  const std::string first = std::string(prefixes).substr(0, std::string(prefixes).find(':'));
  ChildProcess launch(tobrin_test::ros2_command(
    {"launch", first + "/share/ros2launch_test/launch/include_outer.launch.yaml",
     "inner_name:=deep"}));
  // No signal is sent here: the launcher must end by itself once its last process is done.
  EXPECT_EQ(0, launch.wait_exit(20s)) << launch.output();
  EXPECT_NE(std::string::npos, launch.output().find("[launch_probe-1] node /outer/deep\n"))
    << launch.output();
  EXPECT_NE(std::string::npos, launch.output().find("process has finished cleanly"));

  ChildProcess show(
    tobrin_test::ros2_command({"launch", "ros2launch_test", "probe.launch.yaml", "--show-args"}));
  // Showing the arguments is a run of its own that prints and exits, so no signal is needed, and
  // no process may have been started.
  EXPECT_EQ(0, show.wait_exit(10s));
  EXPECT_NE(std::string::npos, show.output().find("'greeting':"));
  EXPECT_NE(std::string::npos, show.output().find("(default: 'hello')"));
  EXPECT_EQ(std::string::npos, show.output().find("process started"));
  // Listed even when a required one is missing.
  ChildProcess required(
    tobrin_test::ros2_command({"launch", "ros2launch_test", "include_inner.launch.yaml", "-s"}));
  // Exit code 0 shows that listing comes before the check for missing values: node_name has no
  // default and is not given here.
  EXPECT_EQ(0, required.wait_exit(10s)) << required.output();
  EXPECT_NE(
    std::string::npos, required.output().find("'node_name':\n        no description given\n"));
}

// A child that dies is reported with its exit status; the others keep running
// until stopped, and the launch as a whole reports the failure.
TEST(Launch, ReportsAChildThatDies)
{
  ChildProcess launch(tobrin_test::ros2_command({"launch", "ros2launch_test", "dies.launch.yaml"}));
  ASSERT_TRUE(launch.wait_for_output("process has died", 20s)) << launch.output();
  // The pid and the folder of the executable differ from run to run, so the pattern leaves them
  // open. The rest of the command line must match exactly, including the --ros-args part that the
  // launcher adds for the node's name.
  const std::regex died(
    R"(\[ERROR\] \[launch_probe-1\]: process has died \[pid \d+, exit code 3, cmd '[^']*launch_probe --exit-after-ms 300 --exit-code 3 --ros-args -r __node:=short_lived'\]\.)");
  EXPECT_TRUE(std::regex_search(launch.output(), died)) << launch.output();
  EXPECT_EQ(-1, launch.wait_exit(300ms));  // the other one still runs
  // SIGTERM must stop the remaining node in the same orderly way as Ctrl-C.
  launch.signal(SIGTERM);
  // The second node finishes cleanly, yet the result is 1, because the first one left with exit
  // code 3 before any stop was asked for.
  EXPECT_EQ(1, launch.wait_exit(20s)) << launch.output();
  EXPECT_NE(
    std::string::npos,
    launch.output().find("[INFO] [launch_probe-2]: process has finished cleanly"));
}

// A process that ignores SIGINT and SIGTERM is escalated to SIGKILL after the grace times.
TEST(Launch, EscalatesToSigtermAndSigkill)
{
  ChildProcess launch(
    tobrin_test::ros2_command({"launch", "ros2launch_test", "stubborn.launch.yaml"}));
  // Both probes must be ready before the signal. Earlier, the stubborn one might not ignore
  // signals yet and would die from SIGINT, and the other might not have its handler to finish
  // cleanly.
  ASSERT_TRUE(launch.wait_for_output("[launch_probe-2] probe ready", 20s)) << launch.output();
  ASSERT_TRUE(launch.wait_for_output("[launch_probe-1] probe ready", 20s)) << launch.output();
  const auto start = std::chrono::steady_clock::now();
  launch.signal(SIGINT);
  EXPECT_EQ(1, launch.wait_exit(20s)) << launch.output();
  // Only a lower bound. The wait before SIGTERM is 0.5 s, as the message below shows, so 900 ms
  // are not reached unless the launcher also waits before SIGKILL.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  const std::string & out = launch.output();
  EXPECT_NE(std::string::npos, out.find("[INFO] [launch_probe-1]: process has finished cleanly"));
  EXPECT_NE(
    std::string::npos, out.find("process[launch_probe-2] failed to terminate '0.5' "
                                "seconds after receiving 'SIGINT', escalating to 'SIGTERM'"));
  EXPECT_NE(std::string::npos, out.find("escalating to 'SIGKILL'"));
  EXPECT_NE(std::string::npos, out.find("[ERROR] [launch_probe-2]: process has died [pid "));
  // A death by signal is shown as the negative signal number; SIGKILL is 9.
  EXPECT_NE(std::string::npos, out.find("exit code -9"));

  // Asked again, the launcher does not wait out long grace times.
  ChildProcess impatient(tobrin_test::ros2_command(
    {"launch", "ros2launch_test", "stubborn.launch.yaml", "sigterm_timeout:=60",
     "sigkill_timeout:=60"}));
  ASSERT_TRUE(impatient.wait_for_output("[launch_probe-2] probe ready", 20s)) << impatient.output();
  impatient.signal(SIGINT);
  // Each signal waits for the message about the one before. Two SIGINTs sent back to back can
  // merge into one while the first is still pending, and the second request would be lost.
  ASSERT_TRUE(impatient.wait_for_output("user interrupted", 10s));
  impatient.signal(SIGINT);
  ASSERT_TRUE(impatient.wait_for_output("sending 'SIGTERM' on a repeated request", 10s));
  // A different signal counts as a repeated request as well: this third one moves the launcher on
  // from SIGTERM to SIGKILL.
  impatient.signal(SIGTERM);
  // With grace times of 60 s, an exit within 10 s can only come from the repeated requests. The
  // missing "failed to terminate" below confirms that no grace time ran out.
  EXPECT_EQ(1, impatient.wait_exit(10s)) << impatient.output();
  EXPECT_NE(std::string::npos, impatient.output().find("sending 'SIGKILL' on a repeated request"));
  EXPECT_EQ(std::string::npos, impatient.output().find("failed to terminate"));
}

// Faults anywhere in a launch file are found before the first process starts.
TEST(Launch, RefusesBadFilesBeforeStartingAnything)
{
  ScratchDir dir;
  // A valid node put ahead of the fault in nearly all cases. A launcher that started processes
  // while still reading would start this one, and the "process started" check in the loop would
  // catch it.
  const std::string good_node =
    "- node: {pkg: ros2launch_test, exec: launch_probe, name: early, output: screen}\n";
  // One refused launch file: the name it is written under, its content, and a part of the message
  // the launcher must print.
  struct Case
  {
    std::string name;
    std::string text;
    std::string message;
  };
  std::vector<Case> cases = {
    {"missing_exec.yaml",
     "launch:\n" + good_node + "- node: {pkg: ros2launch_test, exec: no_such_program}\n",
     "executable 'no_such_program' not found on the libexec directory"},
    {"missing_pkg.yaml", "launch:\n" + good_node + "- node: {pkg: no_such_package, exec: x}\n",
     "package 'no_such_package' not found"},
    {"missing_params.yaml",
     "launch:\n" + good_node +
       "- node: {pkg: ros2launch_test, exec: launch_probe, param: [{from: /nonexistent/p.yaml}]}\n",
     "cannot read parameter file '/nonexistent/p.yaml'"},
    {"bad_params.yaml",
     "launch:\n" + good_node +
       "- node: {pkg: ros2launch_test, exec: launch_probe, param: [{from: $(dirname)/broken}]}\n",
     "is not valid YAML"},
    {"unknown_key.yaml",
     "launch:\n" + good_node + "- node: {pkg: ros2launch_test, exec: launch_probe, colour: red}\n",
     "unknown key 'colour' in 'node'"},
    {"unknown_action.yaml", "launch:\n" + good_node + "- timer: {period: 1}\n",
     "unknown action 'timer'"},
    {"missing_arg.yaml", "launch:\n" + good_node + "- arg: {name: robot}\n",
     "missing required argument 'robot'"},
    {"undefined_var.yaml",
     "launch:\n" + good_node +
       "- node: {pkg: ros2launch_test, exec: launch_probe, name: $(var nope)}\n",
     "launch configuration 'nope' does not exist"},
    {"unknown_subst.yaml",
     "launch:\n" + good_node +
       "- node: {pkg: ros2launch_test, exec: launch_probe, name: $(command ls)}\n",
     "unknown substitution 'command'"},
    {"bad_yaml.yaml", "launch:\n" + good_node + "- node: {pkg: [\n", "invalid YAML"},
    {"no_launch_key.yaml", "nodes: []\n", "one key, 'launch'"},
    {"bad_include.yaml", "launch:\n" + good_node + "- include: {file: /nonexistent.launch.yaml}\n",
     "cannot read launch file '/nonexistent.launch.yaml'"},
    {"python.yaml", "launch:\n" + good_node + "- include: {file: $(dirname)/x.launch.py}\n",
     "is not a YAML launch file"},
  };
  // A name the file system refuses to look up is still a launch error at its line.
  cases.push_back(
    {"long_exec.yaml",
     "launch:\n" + good_node + "- node: {pkg: ros2launch_test, exec: " + std::string(300, 'x') +
       "}\n",
     "long_exec.yaml:3: executable '" + std::string(300, 'x') + "' not found"});
  // The file exists, though empty, so that the python.yaml case is refused for its kind and not
  // because the file is missing. Both files lie in the folder that $(dirname) yields for the
  // cases.
  dir.write("x.launch.py", "");
  dir.write("broken", "a: [\n");
  // Hostile files: values that double with every let, includes that
  // multiply (8 on each of 7 levels), and a FIFO where a file was expected.
  std::string doubling = "launch:\n" + good_node + "- let: {name: v, value: 0123456789abcdef}\n";
  // The value starts with 16 characters. Twelve doublings give 65536, which is just allowed; the
  // thirteenth goes over and is refused. Without the limit, all 40 would need 16 TiB.
  for (int i = 0; i < 40; ++i) { doubling += "- let: {name: v, value: $(var v)$(var v)}\n"; }
  cases.push_back({"doubling.yaml", doubling, "substitution result longer than 65536 bytes"});
  for (int level = 0; level < 7; ++level) {
    std::string text = "launch:\n";
    for (int k = 0; k < 8; ++k) {
      text += "- include: {file: $(dirname)/level" + std::to_string(level + 1) + ".yaml}\n";
    }
    // Files 0 to 5 each include the next level eight times, and level 6 is an empty launch file
    // that ends the chain. Read in full that would be 1 + 8 + 64 and so on up to 262144, or 299593
    // files, so the limit has to act while the includes are being followed.
    dir.write("level" + std::to_string(level) + ".yaml", level == 6 ? "launch: []\n" : text);
  }
  cases.push_back({"multiplying.yaml",
                   "launch:\n" + good_node + "- include: {file: $(dirname)/level0.yaml}\n",
                   "more than 256 files read"});
  // Opening a FIFO for reading blocks until a writer comes, and none does here. The launcher has
  // to check the file type before it opens the file, or the case runs into the 20 s limit. It is
  // tried both as an include and as a parameter file.
  ASSERT_EQ(0, ::mkfifo((dir.path / "fifo.yaml").c_str(), 0600));
  cases.push_back({"fifo_include.yaml",
                   "launch:\n" + good_node + "- include: {file: $(dirname)/fifo.yaml}\n",
                   "fifo.yaml': it is not a regular file"});
  cases.push_back({"fifo_params.yaml",
                   "launch:\n" + good_node +
                     "- node: {pkg: ros2launch_test, exec: launch_probe, param: [{from: "
                     "$(dirname)/fifo.yaml}]}\n",
                   "fifo.yaml': it is not a regular file"});
  // The checks are EXPECTs, so one failing case does not hide those after it, and the trace names
  // the case in the failure report.
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, c.text);
    ChildProcess launch(tobrin_test::ros2_command({"launch", path}));
    EXPECT_EQ(1, launch.wait_exit(20s));
    EXPECT_NE(std::string::npos, launch.output().find(c.message)) << launch.output();
    // Refusal alone is not enough: nothing may have been started before the fault was found, not
    // even the valid node ahead of it.
    EXPECT_EQ(std::string::npos, launch.output().find("process started")) << launch.output();
  }
  // A file that does not exist, and a package without that file.
  ChildProcess no_file(
    tobrin_test::ros2_command({"launch", (dir.path / "absent.launch.yaml").string()}));
  // This path is in the scratch folder but was never written, so the launcher has to report the
  // missing file itself, under its own [launch] prefix.
  EXPECT_EQ(1, no_file.wait_exit(20s));
  EXPECT_NE(std::string::npos, no_file.output().find("[ERROR] [launch]: file '"));
  ChildProcess no_such(
    tobrin_test::ros2_command({"launch", "ros2launch_test", "absent.launch.yaml"}));
  // Here the package exists and only the file is missing, so the message must name the package
  // that was searched.
  EXPECT_EQ(1, no_such.wait_exit(20s));
  EXPECT_NE(
    std::string::npos, no_such.output().find("was not found in the share directory of "
                                             "package 'ros2launch_test'"));
}
