/*
 * Decides whether a JSON request may move the accepted IK selection to a new epoch, revision and
 * source, and writes a JSON answer for each outcome. The request is first checked on its own
 * terms, then against the announced selection, then as a repeat of the last accepted operation,
 * and last against the selection it expects to replace. State changes only after all of these
 * pass, so a refused request leaves the record as it was.
 */
#include "ik_epoch_fence.hpp"

#include <exception>

#include "mux_texts.hpp"
#include "request_json.hpp"
#include "selection_protocol.hpp"

namespace tobrin_qp_controller::joint_mux
{

IkEpochFence::Reply IkEpochFence::handle(
  const std::string & command_json, const std::string & joint_epoch, std::int64_t system_now_ns,
  int ik_source_count, const SourceSession * announced)
{
  Reply reply;
  std::string operation_id;
  // Reads accepted_ at the time of the call, so an acceptance reports the new selection and a
  // refusal the one still held.
  const auto finish = [&](bool success, const std::string & code) {
    reply.success = success;
    reply.message = success ? texts::kFenceAck : code;
    json out;
    out["version"] = 1;
    out["success"] = success;
    out["error_code"] = success ? texts::kFenceOk : code;
    out["operation_id"] = operation_id;
    out["accepted_ik_epoch"] = accepted_.epoch;
    out["accepted_ik_revision"] = accepted_.revision;
    out["source"] = accepted_.source;
    reply.result_json = compact_text(out);
    return reply;
  };
  try {
    const json request = parse_request_object(command_json);
    operation_id = read_text(request, "operation_id");
    const std::string new_epoch = read_text(request, "new_ik_epoch");
    const std::uint64_t new_revision = read_unsigned(request, "new_ik_revision");
    const std::int64_t source = read_integer(request, "source");
    const std::int64_t deadline = read_integer(request, "deadline_ns");
    const std::int64_t version = read_integer(request, "version");
    if (version != 1 || operation_id.empty()) { return finish(false, texts::kFenceInvalid); }
    const std::string & named_joint_epoch = read_text(request, "joint_epoch");
    if (named_joint_epoch != joint_epoch || deadline <= system_now_ns) {
      return finish(false, texts::kFenceInvalid);
    }
    // deadline > now: the difference is exact in unsigned arithmetic.
    const std::uint64_t ahead =
      static_cast<std::uint64_t>(deadline) - static_cast<std::uint64_t>(system_now_ns);
    // The source range is checked in 64 bits, before the narrowing below could turn a large number
    // into a valid index.
    if (
      ahead > static_cast<std::uint64_t>(kMaxDeadlineAheadNs) || new_epoch.empty() || source < 0 ||
      source >= ik_source_count) {
      return finish(false, texts::kFenceInvalid);
    }
    const auto source32 = static_cast<std::int32_t>(source);
    if (announced != nullptr && !announced->matches(new_epoch, new_revision, source32)) {
      return finish(false, texts::kFenceInvalid);
    }
    // This must precede the expected-previous check: once accepted, the caller's previous
    // selection is no longer current, and a resent request would be refused as stale.
    // reply.accepted stays false here.
    if (operation_id == operation_id_ && accepted_.matches(new_epoch, new_revision, source32)) {
      return finish(true, texts::kFenceOk);
    }
    // Works as a compare-and-swap: a caller that has missed an intervening change is refused.
    if (
      read_text(request, "expected_previous_ik_epoch") != accepted_.epoch ||
      read_unsigned(request, "expected_previous_ik_revision") != accepted_.revision) {
      return finish(false, texts::kFenceStale);
    }
    // Within one epoch the revision must rise: with 5 accepted, 5 is refused and 6 passes. A
    // different epoch may start at any revision.
    if (new_epoch == accepted_.epoch && accepted_.revision >= new_revision) {
      return finish(false, texts::kFenceStale);
    }
    accepted_ = SourceSession{new_epoch, new_revision, source32};
    operation_id_ = operation_id;
    reply.accepted = true;
    return finish(true, texts::kFenceOk);
  } catch (const std::exception & e) {
    // The exception text becomes the error code. operation_id is echoed only if it was read before
    // the failure.
    return finish(false, e.what());
  }
}

}  // namespace tobrin_qp_controller::joint_mux
