// The launcher's reading of a YAML launch file: the input is the file, which
// may include itself ("$(dirname)/f.launch.yaml") or name other files. Only
// LaunchError may leave; includes, substitutions and files stay bounded.
#include <map>
#include <string>

#include "fuzz_support.hpp"
#include "launch/launch_plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const std::filesystem::path path = fuzz_scratch_dir() / "f.launch.yaml";
  fuzz_write_file(path, data, size);
  const std::map<std::string, std::string> arguments{{"robot", "zun"}};
  try {
    ros2launch::declared_arguments(path.string());
    ros2launch::load_launch_file(path.string(), arguments);
  } catch (const ros2launch::LaunchError &) {
  }
  return 0;
}
