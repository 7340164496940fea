// Consistent copies of the SDK's feedback records. The controller rewrites
// the records in place while we read them, so a read copies the records and
// keeps the copy only when the frame serial is the same before and after the
// copy (and not the "being rewritten" mark); otherwise it copies again.
#pragma once

#include <DorvoSDK/QZ_L1.h>

namespace tobrin_robot_feedback
{

struct Snapshot
{
  bool has_rt = false;
  bool has_sg = false;
  QZ_L1_RTFeedback rt;
  QZ_L1_SGFeedback sg;
};

// Fetches and copies the records that exist. False only when the real-time
// record kept changing through every attempt (has_rt is then false).
bool take(Snapshot & out, bool want_sg = true);

}  // namespace tobrin_robot_feedback
