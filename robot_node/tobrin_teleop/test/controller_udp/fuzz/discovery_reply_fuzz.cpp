// Discovery replies: any datagram either counts as a headset reply with
// text fields, or is dropped; the table it feeds stays bounded and printable.
#include <cstdlib>

#include "discovery_table.hpp"
#include "fuzz_target.hpp"

using namespace tobrin_teleop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const auto reply = parse_discovery_reply(std::string(reinterpret_cast<const char *>(data), size));
  if (!reply) { return 0; }
  DiscoveryTable table;
  const auto now = DiscoveryTable::Clock::now();
  for (size_t i = 0; i < DiscoveryTable::kMaxEntries + 2; ++i) {
    table.update("10.0.0." + std::to_string(i), reply->reply, static_cast<int>(size), now);
  }
  if (table.size() != DiscoveryTable::kMaxEntries) { std::abort(); }
  if (table.text("10.0.0.1").empty()) { std::abort(); }
  return 0;
}

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  out.push_back(fuzz_bytes(R"({"name":"HeskHeadset","model":"Q3","app_version":"1.2"})"));
  out.push_back(fuzz_bytes(R"({"name":"Pad","model":"some headset","extra":[1,2]})"));
  out.push_back(fuzz_bytes(R"({"name":"HeskHeadset","app_version":3})"));
}
