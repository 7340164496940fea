// Seeds: an ordinary launch file, and the files that once exhausted memory
// or ran for minutes: lets that double a value, a file that includes itself
// eight times on every level, an include of a device that never ends.
#include <string>

#include "fuzz_support.hpp"

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  out.push_back(fuzz_bytes(
    "launch:\n"
    "- arg: {name: robot, default: zun}\n"
    "- let: {name: where, value: '$(dirname)/$(var robot)'}\n"
    "- set_env: {name: HESK_ROBOT, value: $(var robot)}\n"
    "- group:\n"
    "  - push-ros-namespace: {namespace: arms}\n"
    "  - node: {pkg: tobrin_teleop, exec: waypace, name: planner, param: [{name: a, value: 1}]}\n"));
  std::string doubling = "launch:\n- let: {name: v, value: 0123456789abcdef}\n";
  for (int i = 0; i < 40; ++i) { doubling += "- let: {name: v, value: $(var v)$(var v)}\n"; }
  out.push_back(fuzz_bytes(doubling));
  std::string self = "launch:\n";
  for (int i = 0; i < 8; ++i) { self += "- include: {file: $(dirname)/f.launch.yaml}\n"; }
  out.push_back(fuzz_bytes(self));
  out.push_back(fuzz_bytes("launch:\n- include: {file: /dev/zero.yaml}\n"
                           "- node: {pkg: p, exec: e, param: [{from: /dev/zero}]}\n"));
  out.push_back(fuzz_bytes("launch:\n- let: {name: x, value: '$(var $(var $(env HOME)))'}\n"));
}
