// How the IK request multiplexer answers a switch it made but could not open
// its output for (the fence with the joint multiplexer failed, timed out or
// was cut short): `success` false with this prefix, the source named after
// it. The switch stands: the source is selected, a session it was asked for
// is held, and only a later fence opens the output. A client that took a
// session must still release it; a refusal with any other text changed
// nothing.
#pragma once

#include <string>

namespace tobrin_qp_controller
{

inline constexpr const char * kIkFenceFailedPrefix =
  "FENCE_TIMEOUT_OR_REJECTED; output blocked for source ";

inline bool ik_switch_made_but_blocked(const std::string & message)
{
  return message.rfind(kIkFenceFailedPrefix, 0) == 0;
}

}  // namespace tobrin_qp_controller
