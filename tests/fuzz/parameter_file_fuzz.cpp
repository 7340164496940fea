// A parameter file as `--params-file` and `ros2 param load` read it: the
// input is the file. Its node keys are matched against a few node names.
// Only the reader's std::runtime_error may leave; what a file expands to,
// its nesting and its keys stay bounded.
#include "fuzz_support.hpp"
#include "rclcpp/detail/parameter_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const std::filesystem::path path = fuzz_scratch_dir() / "params.yaml";
  fuzz_write_file(path, data, size);
  try {
    const auto file = rclcpp::detail::read_parameter_file(path.string());
    for (const auto & key : file.node_keys) {
      for (const char * node : {"/n", "/ns/n", "/a/b/c/d"}) {
        (void)rclcpp::detail::node_pattern_matches(key, node);
      }
    }
  } catch (const std::runtime_error &) {}
  return 0;
}
