/*
 * Reads one multiplexer selection from JSON text and compares it with the one already held.
 * parse_zun_selection fills a local result through small typed readers and hands it over only when
 * the required keys pass, so a caller never sees a half-read selection. observe_zun_selection then
 * uses same_zun_selection to decide whether authority must be revoked. No state is kept here.
 */
#include "zun_selection.hpp"

#include <cctype>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "tobrin_qp_controller/bounded_json.hpp"

namespace tobrin_robot_node
{
namespace
{

bool read_text(const nlohmann::json & doc, const char * key, std::string * out)
{
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) { return false; }
  *out = it->get<std::string>();
  return true;
}

bool read_unsigned(const nlohmann::json & doc, const char * key, uint64_t * out)
{
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) { return false; }
  *out = it->get<uint64_t>();
  return true;
}

bool read_int32(const nlohmann::json & doc, const char * key, int32_t * out)
{
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) { return false; }
  // Compared as 64-bit before narrowing: 4294967295 cast straight to int32_t would typically
  // become -1, which means no source.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) { return false; }
    *out = static_cast<int32_t>(v);
    return true;
  }
  const int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

std::optional<int64_t> parse_decimal_ns(const std::string & text)
{
  int64_t value = 0;
  const char * begin = text.data();
  const char * end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(begin, end, value);
  // from_chars skips no leading space, takes no plus sign and reports overflow as an error, so
  // "-5" parses while " 5" and "+5" do not.
  if (error != std::errc{} || rest == begin) { return std::nullopt; }
  // "12 " gives 12 but "12ms" gives nothing. The cast matters because isspace is undefined for
  // negative char values.
  for (const char * p = rest; p != end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) { return std::nullopt; }
  }
  return value;
}

std::optional<ParsedZunSelection> parse_zun_selection(const std::string & text, bool is_ik)
{
  const nlohmann::json doc = tobrin_qp_controller::parse_bounded_json(text).value_or(
    nlohmann::json(nlohmann::json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) { return std::nullopt; }
  ParsedZunSelection parsed;
  ZunSelection & s = parsed.selection;
  if (
    !read_text(doc, "epoch", &s.epoch) || !read_unsigned(doc, "revision", &s.revision) ||
    !read_int32(doc, "source", &s.source)) {
    return std::nullopt;
  }
  // A missing or non-boolean "ready" reads as false rather than failing the parse, while a joint
  // selection without its upstream IK keys is refused.
  if (is_ik) {
    const auto ready = doc.find("ready");
    s.ready = ready != doc.end() && ready->is_boolean() && ready->get<bool>();
  } else if (
    !read_text(doc, "upstream_ik_epoch", &s.upstream_ik_epoch) ||
    !read_unsigned(doc, "upstream_ik_revision", &s.upstream_ik_revision)) {
    return std::nullopt;
  }
  // The grip time must be a JSON string; a plain number leaves it at 0, which
  // observe_zun_selection treats as no grip.
  std::string grip;
  if (read_text(doc, "operator_grip_ns", &grip)) {
    parsed.operator_grip_ns = parse_decimal_ns(grip).value_or(0);
  }
  return parsed;
}

// An IK candidate that is not ready differs even from an identical held one, so each republication
// of it revokes again. The upstream fields stay at their defaults for IK selections and so compare
// equal.
bool same_zun_selection(const ZunSelection & held, const ZunSelection & candidate, bool is_ik)
{
  return candidate.epoch == held.epoch && candidate.revision == held.revision &&
         candidate.source == held.source && candidate.upstream_ik_epoch == held.upstream_ik_epoch &&
         candidate.upstream_ik_revision == held.upstream_ik_revision && (!is_ik || candidate.ready);
}

}  // namespace tobrin_robot_node
