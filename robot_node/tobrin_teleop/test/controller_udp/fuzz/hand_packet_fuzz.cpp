// Hand datagrams: JSON text to a publishable sample.  Whatever the text,
// the sample is finite, inside the bounds, a unit quaternion and in range,
// or refused with a reason.
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "hand_packet.hpp"

using namespace tobrin_teleop;

// Parses the bytes as JSON, decodes them into a hand sample and aborts if an accepted sample
// breaks a bound that publishing relies on. Text that is not JSON, all-zero positions and refused
// samples end the run early, since their remaining fields carry no promise to check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const auto packet = nlohmann::json::parse(data, data + size, nullptr, false);
  if (packet.is_discarded()) { return 0; }
  const HandSample s = decode_hand_packet(packet);
  if (s.all_zero || s.refusal) { return 0; }
  const double lo[3] = {HandBounds::kMinX, HandBounds::kMinY, HandBounds::kMinZ};
  const double hi[3] = {HandBounds::kMaxX, HandBounds::kMaxY, HandBounds::kMaxZ};
  for (size_t i = 0; i < 3; ++i) {
    // The negated form also catches NaN, which would slip through a plain test for below lo or
    // above hi.
    if (!(s.position[i] >= lo[i] && s.position[i] <= hi[i])) { std::abort(); }
  }
  // This is the squared length, which is 1 for a unit quaternion, so no square root is needed.
  double norm = 0.0;
  for (double q : s.orientation) { norm += q * q; }
  if (!(std::fabs(norm - 1.0) < 1e-9)) { std::abort(); }
  if (!(s.trigger >= 0.0F && s.trigger <= 1.0F)) { std::abort(); }
  if (!(std::fabs(s.joystick_x) <= 1.0F && std::fabs(s.joystick_y) <= 1.0F)) { std::abort(); }
  const Point3 p = map_hand_position(s.position, 1.0, std::nullopt, {}, {});
  // One NaN or infinite coordinate makes the sum non-finite, so a single test covers the three
  // axes.
  if (!std::isfinite(p[0] + p[1] + p[2])) { std::abort(); }
  return 0;
}

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  out.push_back(
    fuzz_bytes(R"({"px":0.3,"py":0.2,"pz":1.0,"qx":0,"qy":0,"qz":0,"qw":1,"grip":true,)"
               R"("triggerValue":0.5,"joystickX":0.1,"joystickY":-0.2,"joystickClick":false})"));
  out.push_back(fuzz_bytes(R"({"px":0,"py":0,"pz":0,"grip":true})"));
  out.push_back(fuzz_bytes(R"({"px":-1e308,"py":1e308,"pz":"1","qw":0.999999,"triggerValue":9})"));
  out.push_back(fuzz_bytes(R"([1,{"px":2}])"));
}
