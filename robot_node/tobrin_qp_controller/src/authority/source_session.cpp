/*
 * Turns a session's epoch, revision and source into JSON and back and tests them for a match,
 * makes fresh epoch strings, formats a service request header as text, and remembers a bounded set
 * of identities to tell repeats from new ones.
 */
#include "tobrin_qp_controller/source_session.hpp"

#include <chrono>
#include <cstdio>
#include <random>

#include "json_read.hpp"

namespace tobrin_qp_controller
{

SourceSession SourceSession::parse(const nlohmann::json & json)
{
  SourceSession session;
  session.epoch = detail::read_string(json.at("epoch"));
  session.revision = detail::read_u64_truncating(json.at("revision"));
  session.source = detail::read_i32(json.at("source"), true);
  return session;
}

nlohmann::json SourceSession::json() const
{
  return nlohmann::json{{"epoch", epoch}, {"revision", revision}, {"source", source}};
}

bool SourceSession::matches(
  const std::string & other_epoch, std::uint64_t other_revision, std::int32_t other_source) const
{
  // A session without an epoch matches nothing, not even another one without an epoch.
  return !epoch.empty() && epoch == other_epoch && revision == other_revision &&
         source == other_source;
}

// Joins the wall clock in nanoseconds with two random draws, so that two starts at the same clock
// reading, or after the clock was set back, are still very unlikely to share an epoch.
std::string new_source_epoch()
{
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  std::random_device random("default");
  const std::uint32_t first = static_cast<std::uint32_t>(random());
  const std::uint32_t second = static_cast<std::uint32_t>(random());
  return std::to_string(now_ns) + "-" + std::to_string(first) + "-" + std::to_string(second);
}

std::string service_request_identity(const std::shared_ptr<const rmw_request_id_t> & header)
{
  if (!header) { return "writer_guid=unavailable request_seq=unavailable"; }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "writer_guid=";
  for (const std::int8_t byte : header->writer_guid) {
    // Without the unsigned cast a negative byte would shift to a negative index; -1 becomes 0xff
    // and prints as "ff".
    const auto bits = static_cast<std::uint8_t>(byte);
    text += kHex[bits >> 4];
    text += kHex[bits & 0x0f];
  }
  text += " request_seq=";
  text += std::to_string(header->sequence_number);
  return text;
}

// Drops the oldest identities first and removes each from both containers, which must hold the
// same entries.
void RequestLedger::trim()
{
  while (arrival_order.size() > limit) {
    identities.erase(arrival_order.front());
    arrival_order.pop_front();
  }
}

// Returns false for an identity still remembered, and such a repeat does not renew its place in
// the order. Once trimmed, the same identity counts as new again.
bool RequestLedger::record(const std::string & identity)
{
  if (!identities.insert(identity).second) { return false; }
  arrival_order.push_back(identity);
  trim();
  return true;
}

}  // namespace tobrin_qp_controller
