/*
 * Turns a refusal reason into a fixed text spelled like its enumerator, with one overload for
 * joint batches and one for IK inputs. Both are plain lookups that return string literals, so the
 * pointer stays valid for the whole run and the caller frees nothing.
 */
#include "zun_admission_diagnostics.hpp"

namespace tobrin_robot_node
{

const char * to_string(BatchRefusal reason)
{
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // reason added without a text.
  switch (reason) {
    case BatchRefusal::channel_unavailable:
      return "channel_unavailable";
    case BatchRefusal::not_ready:
      return "not_ready";
    case BatchRefusal::wrong_source:
      return "wrong_source";
    case BatchRefusal::wrong_groups:
      return "wrong_groups";
    case BatchRefusal::arm_mask:
      return "arm_mask";
    case BatchRefusal::unverified:
      return "unverified";
    case BatchRefusal::no_input_sequence:
      return "no_input_sequence";
    case BatchRefusal::joint_selection:
      return "joint_selection";
    case BatchRefusal::ik_selection:
      return "ik_selection";
    case BatchRefusal::stamp:
      return "stamp";
    case BatchRefusal::fenced:
      return "fenced";
    case BatchRefusal::positions:
      return "positions";
    case BatchRefusal::other_groups:
      return "other_groups";
    case BatchRefusal::no_grant:
      return "no_grant";
    case BatchRefusal::replayed:
      return "replayed";
    case BatchRefusal::outside_window:
      return "outside_window";
    case BatchRefusal::out_of_order:
      return "out_of_order";
    case BatchRefusal::no_latest_command:
      return "no_latest_command";
    // count sizes the arrays in RefusalCounters and is no reason itself; it shares the fallback
    // below with values outside the enum.
    case BatchRefusal::count:
      break;
  }
  return "unknown";
}

const char * to_string(InputRefusal reason)
{
  switch (reason) {
    case InputRefusal::selection:
      return "selection";
    case InputRefusal::stamp:
      return "stamp";
    case InputRefusal::source:
      return "source";
    case InputRefusal::no_grant:
      return "no_grant";
    case InputRefusal::count:
      break;
  }
  return "unknown";
}

}  // namespace tobrin_robot_node
