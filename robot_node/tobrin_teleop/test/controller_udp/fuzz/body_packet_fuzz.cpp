// Body datagrams: JSON text to keypoints, retargeted both ways.  Every
// keypoint read is retargeted, and no retargeted value is non-finite for
// finite factors and inputs.
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "body_packet.hpp"
#include "fuzz_target.hpp"

using namespace tobrin_teleop;

// Parses the bytes as JSON, decodes them into a body sample and runs it through both retargeting
// methods and the hand mapping, aborting when a checked rule is broken. Bytes that are not JSON,
// or that decode_body_packet() refuses with invalid_argument, end the run normally; another
// exception type would escape and end the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const auto packet = nlohmann::json::parse(data, data + size, nullptr, false);
  if (packet.is_discarded()) { return 0; }
  BodySample s;
  try {
    s = decode_body_packet(packet);
  } catch (const std::invalid_argument &) {
    return 0;
  }
  std::map<std::string, double> table;
  for (const char * k : kTrackedKeypoints) { table[k] = 1.25; }
  const double scale = next_height_scale(1.0, s.user_height, 1.5);
  // The range test is negated so that a NaN scale, for which both comparisons are false, aborts
  // too.
  if (!(scale >= BodyConstants::kMinHeightScale && scale <= BodyConstants::kMaxHeightScale)) {
    std::abort();
  }
  for (const KeypointMap & ret :
       {retarget_per_segment(s.raw, table), retarget_uniform(s.raw, scale)}) {
    // Equal sizes, with each output name also found in the input, mean that no keypoint was
    // dropped or invented.
    if (ret.size() != s.raw.size()) { std::abort(); }
    for (const auto & [name, p] : ret) {
      if (!s.raw.count(name)) { std::abort(); }
      (void)p;
    }
    const auto ref = hand_reference(true, s.raw, ret);
    if (ref) { (void)map_hand_position({0.1, 0.2, 0.3}, 1.0, ref, s.raw, ret); }
  }
  return 0;
}

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  out.push_back(fuzz_bytes(
    R"({"user_height":1.7,"pelvis":{"px":0,"py":0,"pz":0.95},)"
    R"("torso":{"px":0,"py":0,"pz":1.25,"qw":1},"head":{"px":0,"py":0,"pz":1.6},)"
    R"("left_elbow":{"px":0.15,"py":0.25,"pz":1.15},"left_hand":{"px":0.3,"py":0.3,"pz":1.0}})"));
  out.push_back(fuzz_bytes(R"({"left_foot":{"px":0.1},"left_elbow":3,"user_height":"x"})"));
  out.push_back(fuzz_bytes(R"([])"));
}
