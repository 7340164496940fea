// Shared helpers of the bag tests: a scratch folder per test, a child
// process with a full disk, and a small generated-style message type with
// its CDR type support.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "rosidl_runtime_cpp/cdr.hpp"

namespace bag_test
{

// A fresh folder under the system temp dir, removed at the end of the test.
class ScratchDir
{
public:
  ScratchDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bagtest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string & name) const { return (path_ / name).string(); }
  const std::filesystem::path & path() const { return path_; }

private:
  std::filesystem::path path_;
};

// The exit code of `body` run in a child process whose files may grow to at
// most `max_bytes` (a disk that fills up: writes past it fail); -1 when the
// child did not exit. An exception leaving `body` exits with 98.
inline int exit_code_with_file_size_limit(rlim_t max_bytes, const std::function<int()> & body)
{
  const pid_t child = ::fork();
  if (child < 0) { return -1; }
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = max_bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int code = 98;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) { return -1; }
  return WEXITSTATUS(status);
}

// In such a child: the disk has room again.
inline void lift_file_size_limit()
{
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Shaped like a generated message (stand-in for test_msgs/msg/Sample).
struct Sample
{
  std::string label;
  double value = 0.0;
  std::vector<int32_t> counts;
  bool operator==(const Sample & o) const
  {
    return label == o.label && value == o.value && counts == o.counts;
  }
};

}  // namespace bag_test

template <>
struct rosidl_runtime_cpp::MessageTypeSupport<bag_test::Sample>
{
  static constexpr const char * ros_name = "test_msgs/msg/Sample";
  static constexpr const char * dds_name = "test_msgs::msg::dds_::Sample_";
  static const std::string & definition()
  {
    static const std::string text = "string label\nfloat64 value\nint32[] counts\n";
    return text;
  }
  static void serialize(CdrWriter & w, const bag_test::Sample & m)
  {
    w.write(m.label);
    w.write(m.value);
    w.write_length(m.counts.size());
    w.write_array(m.counts.data(), m.counts.size());
  }
  static void deserialize(CdrReader & r, bag_test::Sample & m)
  {
    r.read(m.label);
    r.read(m.value);
    m.counts.resize(r.read_length(4));
    r.read_array(m.counts.data(), m.counts.size());
  }
};
