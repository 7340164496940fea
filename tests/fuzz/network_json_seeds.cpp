// Seeds: a planner grant and a selection as the multiplexer writes them,
// and the documents that once killed a program or were read two ways: deep
// nesting, a duplicated key, numbers and booleans as text, an invalid byte.
#include "fuzz_support.hpp"

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  const std::string fourteen = "[0,0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8,0.9,1,1.1,1.2,1.3]";
  const std::string grant =
    R"({"version":1,"epoch":"e1","revision":3,"source":1,"motion_id":7,"active":true,)"
    R"("state":"running","start_ns":1000,"feedback_stamp_ns":900,"duration_sec":1.5,)"
    R"("completed":false,"start":)" + fourteen + R"(,"target":)" + fourteen + "}";
  const std::string texts[] = {
    grant,
    R"({"epoch":"mux-epoch-1","revision":4,"source":1})",
    R"({"motion_id":1,"motion_id":2})",
    R"({"epoch":"e1","revision":"3","source":"1","motion_id":"7","active":"true"})",
    R"({"epoch":"e1","revision":-1,"source":1e67,"motion_id":1e300,"active":1})",
    "\xFF",
    "{\"message\":\"\xC0\xAF\"}",
    std::string(33, '[') + std::string(33, ']'),
    std::string(32, '[') + std::string(32, ']'),
    std::string(2000, '['),
  };
  for (const auto & t : texts) { out.push_back(fuzz_bytes(t)); }
}
