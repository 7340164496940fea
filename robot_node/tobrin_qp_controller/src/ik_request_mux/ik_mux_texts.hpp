// The IK request multiplexer's fixed texts: replies and log formats.
#pragma once

#include "tobrin_qp_controller/ik_switch_reply.hpp"

namespace tobrin_qp_controller::ik_mux::texts
{

inline constexpr const char * kSessionInvalid = "Invalid session owner or source";
inline constexpr const char * kSessionExpiredOrOwned =
  "Expired request or input source session already owned";
inline constexpr const char * kSessionSuperseded =
  "Session superseded; current selection preserved";
inline constexpr const char * kSessionUnknownOp = "Unknown session operation";
inline constexpr const char * kSourceSetPrefix = "Active IK request source set to ";
// Taken from the shared reply header, so the failure text has one definition for this node and for
// other code that includes that header.
inline constexpr const char * kFenceFailedPrefix = kIkFenceFailedPrefix;

// Arguments are positional. The requested number fills both data and normalized_source, as a long
// long, before any range check, so a refused value shows up here too.
inline constexpr const char * kTraceRequest =
  "[control_trace] event=ik_switch_request service=%s %s data=%lld normalized_source=%lld "
  "old_source=%zu(%s)";
// The old source is given by index only. A successful reselection of the same source prints
// success=true with changed=false.
inline constexpr const char * kTraceResult =
  "[control_trace] event=ik_switch_result service=%s %s success=%s old_source=%zu "
  "new_source=%zu(%s) changed=%s returned_code=%lld message='%s'";
inline constexpr const char * kInvalidInitialSource =
  "Invalid initial active_source %lld, falling back to 0 (idle)";

}  // namespace tobrin_qp_controller::ik_mux::texts
