// How often the named threads of a process gave up the processor
// (voluntary_ctxt_switches of /proc/<pid>/task/<tid>/status): a thread that
// sleeps until it has work adds almost nothing, one that polls adds one per poll.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace tobrin_test
{

// Thread name (as /proc shows it) to its count, for the threads of `pid` whose
// names are in `names`; a name two threads share keeps the larger count.
inline std::map<std::string, long> thread_wakeups(pid_t pid, const std::set<std::string> & names)
{
  std::map<std::string, long> wakeups;
  const std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
  DIR * tasks = ::opendir(tasks_path.c_str());
  if (!tasks) { return wakeups; }
  while (const dirent * entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') { continue; }
    const std::string task = tasks_path + "/" + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!names.count(name)) { continue; }
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        const long count = std::atol(line.c_str() + line.find(':') + 1);
        const auto found = wakeups.find(name);
        if (found == wakeups.end() || found->second < count) { wakeups[name] = count; }
      }
    }
  }
  ::closedir(tasks);
  return wakeups;
}

}  // namespace tobrin_test
