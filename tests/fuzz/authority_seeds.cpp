// Seeds: a valid document for each entry point, the deeply nested request
// that once escaped retire() with an undocumented error, and a document one
// level past the keep limit.
#include "fuzz_support.hpp"
#include "trajectory_fixtures.hpp"
#include "vla_fixtures.hpp"

namespace
{

using nlohmann::json;

// Builds the layout the fuzz target reads: one byte for the entry point, then the JSON text.
// Entries 0 to 8 are their own remainder modulo 9, so they name the case directly.
FuzzInput seed(uint8_t entry, const json & doc)
{
  FuzzInput s{entry};
  const std::string text = doc.dump();
  s.insert(s.end(), text.begin(), text.end());
  return s;
}

// Replaces doc[key] with arrays inside each other around a null: two levels give [[null]]. `level`
// points into the local copy and steps inward, so each assignment overwrites only the innermost
// null and the caller's document is untouched.
json nested(json doc, const std::string & key, int levels)
{
  json * level = &doc[key];
  for (int i = 0; i < levels; ++i) {
    *level = json::array({nullptr});
    level = &(*level)[0];
  }
  return doc;
}

}  // namespace

void fuzz_seeds(std::vector<FuzzInput> & out)
{
  using namespace authority_test;
  const json session = {{"epoch", "joint-epoch"}, {"revision", 4}, {"source", 2}};
  const json retire = {{"epoch", "joint-epoch"}, {"revision", 4}, {"source", 2}, {"generation", 6}};
  // Fourteen values, as many as "left" and "right" below hold together.
  std::vector<double> seed_positions(14, 0.1);
  // The times are set relative to the fixed clocks: stamped 100 ms before kNow and expiring 400 ms
  // after it, so the kNow passed in case 1 falls inside that span.
  json joint_action = {
    {"version", 1},
    {"epoch", "joint-epoch"},
    {"revision", 4},
    {"source", 2},
    {"generation", 5},
    {"active", true},
    {"kind", "vla_joint"},
    {"arms", 3},
    {"stamp_ns", kNow - 100000000},
    {"steady_stamp_ns", kSteadyNow - 100000000},
    {"expires_ns", kNow + 400000000},
    {"clock_domain", hesk::comparable_clock_domain()},
    {"profile_id", "zun-a"},
    {"model_digest", std::string(64, 'a')},
    {"seed", seed_positions},
    {"seed_stamp_ns", kNow - 200000000},
    {"left", std::vector<double>(7, 0.2)},
    {"right", std::vector<double>(7, -0.2)}};
  out.push_back(seed(0, session));
  out.push_back(seed(1, joint_action));
  out.push_back(seed(2, retire));
  out.push_back(seed(2, nested(retire, "note", 40)));
  out.push_back(seed(3, grant(5, 1)));
  out.push_back(seed(3, stream_grant(5, 1)));
  out.push_back(seed(3, nested(grant(5, 1), "extra", 32)));
  out.push_back(seed(4, grant(5, 1)));
  out.push_back(seed(5, grant(5, 1)));
  out.push_back(seed(6, trajectory_moving(0.5)));
  json delta = grant(5, 1);
  delta["action_mode"] = "delta";
  out.push_back(seed(7, delta));
  // An integer and a float of equal value. The text keeps them apart as 1 and 1.0, so the parsed
  // pair still has two different number types to compare.
  out.push_back(seed(8, json::array({1, 1.0})));
}
