// Provenance vocabulary shared by every command producer and consumer: the
// multiplexer selection a command was produced under, the epoch of a producer
// run, the printable identity of a service request and the bounded ledger of
// request identifiers already seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <rmw/types.h>

namespace tobrin_qp_controller
{

// A multiplexer's current selection. An envelope produced under it carries
// owner_epoch = epoch, selection_revision = revision, source = source + 1.
struct SourceSession
{
  std::string epoch;           // empty: no session
  std::uint64_t revision = 0;  // selection revision within the epoch
  std::int32_t source = -1;    // selected source index

  // Reads "epoch" (string), "revision" (any number, truncated) and "source"
  // (any number or a boolean, truncated). Throws the JSON library's error for
  // a missing key, a value of the wrong kind, or a number the member cannot
  // hold (negative or too large revision, source outside 32 bits).
  static SourceSession parse(const nlohmann::json & json);

  // {"epoch": text, "revision": unsigned, "source": signed}
  nlohmann::json json() const;

  // False for an empty session, whatever is asked.
  bool matches(const std::string & epoch, std::uint64_t revision, std::int32_t source) const;
};

// "<system-clock ns>-<random u32>-<random u32>"; throws what std::random_device
// throws when no random source can be opened.
std::string new_source_epoch();

// "writer_guid=<32 hex digits> request_seq=<n>", or
// "writer_guid=unavailable request_seq=unavailable" without a header.
std::string service_request_identity(const std::shared_ptr<const rmw_request_id_t> & header);

// Bounded set of request identifiers, oldest dropped first.
struct RequestLedger
{
  std::size_t limit = 4096;
  std::set<std::string> identities;       // lookup
  std::deque<std::string> arrival_order;  // the same texts, oldest first

  // Drops the oldest identifiers until at most `limit` remain.
  void trim();

  // Records an identifier: false (and no change) when it is already known,
  // else inserts it, queues it and trims.
  bool record(const std::string & identity);
};

}  // namespace tobrin_qp_controller
