// Seeds: the test models (text only: their includes do not resolve in the
// fuzzer's folder) and the model shapes of faults found before, cut to a size
// a mutation can still grow from.
#include <fstream>
#include <iterator>

#include "fuzz_support.hpp"
#include "hostile_mjcf_fixtures.hpp"

#ifndef FUZZ_MJCF_MODELS
#error FUZZ_MJCF_MODELS names the folder of the MJCF test models
#endif

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  for (const char * name : {"floating.xml", "dual_arm.xml", "dual_arm_defaults.xml"}) {
    std::ifstream in(std::string(FUZZ_MJCF_MODELS) + "/" + name);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  using namespace mjcf_fixtures;
  out.push_back(fuzz_bytes(nestedBodies(130)));
  out.push_back(fuzz_bytes(nestedDefaults(130)));
  out.push_back(fuzz_bytes(nestedSkipped(200)));
  out.push_back(fuzz_bytes(bodyWith("<geom size=\"1e200\"/>")));
  out.push_back(fuzz_bytes(bodyWith("<geom size=\"0.1\" pos=\"1e200 0 0\"/>")));
  out.push_back(
    fuzz_bytes(bodyWith("<inertial pos=\"0 0 0\" mass=\"1\" diaginertia=\"-1 1 1\"/>")));
  out.push_back(
    fuzz_bytes(bodyWith("<inertial pos=\"0 0 0\" mass=\"1\" fullinertia=\"1 1 3 0 0 0\"/>")));
  out.push_back(
    fuzz_bytes("<mujoco model=\"t\"><include file=\"/dev/zero\"/><worldbody><body "
               "name=\"b\"/></worldbody></mujoco>"));
  out.push_back(
    fuzz_bytes("<mujoco model=\"t\"><include file=\"model.xml\"/><worldbody><body "
               "name=\"b\"/></worldbody></mujoco>"));
}
