// The network JSON reader on raw bytes, and what every program does with a
// document it let through: read it as a planner grant, copy, compare and
// print it. Only the JSON library's errors may leave the reader and the
// grant header; nothing else throws, and every text the reader or the UTF-8
// repair hands on must print.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_qp_controller/json_equality.hpp"
#include "tobrin_qp_controller/planner_grant.hpp"

namespace
{

using nlohmann::json;
namespace tq = tobrin_qp_controller;

void must(bool condition)
{
  if (!condition) { __builtin_trap(); }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);

  // The repaired text is valid UTF-8: it prints and reads back unchanged.
  const std::string repaired = tq::valid_utf8_text(text);
  const std::string printed = json(repaired).dump();
  must(json::parse(printed).get<std::string>() == repaired);

  json doc;
  try {
    doc = tq::parse_network_json(text);
  } catch (const json::exception & e) {
    // Refusals go into status documents: their text must print.
    (void)json(e.what()).dump();
    return 0;
  }
  must(tq::json_nesting_depth(text) <= tq::kMaxNetworkJsonDepth);
  const json copy = doc;
  must(tq::json_equal(copy, doc));
  must(json::parse(doc.dump()) == doc);

  try {
    const tq::PlannerGrantHeader header = tq::read_planner_grant_header(doc);
    (void)header;
  } catch (const json::exception &) {}
  const std::string problem = tq::planner_grant_problem(doc);
  try {
    (void)tq::planner_grant_positions(doc, "target");
    must(problem.find("\"target\"") == std::string::npos);
  } catch (const std::invalid_argument &) {}
  return 0;
}
