// CPU time of another process, for the benchmarks that print the CPU share of
// the programs they run: utime + stime from /proc/<pid>/stat.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tobrin_test
{

// utime + stime of a process in clock ticks (sysconf(_SC_CLK_TCK) a second),
// or -1 when it is gone.
inline long long cpu_ticks(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // the command name may hold spaces and parentheses: fields follow the last ')'
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) { return -1; }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) { utime = std::atoll(field.c_str()); }
    if (i == 15) { stime = std::atoll(field.c_str()); }
  }
  return utime + stime;
}

}  // namespace tobrin_test
