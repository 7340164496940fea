// The authority library's JSON entry points on a parsed input document: the
// first byte picks the entry point, the rest is JSON text. Entry points that
// document the JSON library's errors may throw those; the others never throw.
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "authority_fixtures.hpp"
#include "fuzz_support.hpp"
#include "hesk/source_action.hpp"
#include "hesk/trajectory.hpp"
#include "tobrin_qp_controller/eef_proof.hpp"
#include "tobrin_qp_controller/json_equality.hpp"
#include "tobrin_qp_controller/source_session.hpp"
#include "tobrin_qp_controller/vla_action.hpp"
#include "trajectory_fixtures.hpp"

namespace
{

using nlohmann::json;
using namespace authority_test;
using tobrin_qp_controller::SourceSession;
using tobrin_qp_controller::VlaAction;

// The epoch and the 4 are repeated in the calls of cases 1 and 2 and in the seed documents. Change
// them together, or the seeds no longer match what the calls are given.
const SourceSession kJointSession{"joint-epoch", 4, 0};
const SourceSession kIkSession{"ik-epoch", 9, 2};

// The fixed clock makes a saved input run the same way each time.
hesk::SourceAction source_action()
{
  hesk::SourceAction action;
  action.steady_clock = [] { return kSteadyNow; };
  return action;
}

// Shows `held` to a new action first, so that the revoke calls under test start from whatever
// state that document leaves behind.
VlaAction vla_action(const json & held)
{
  VlaAction action;
  action.steady_clock = [] { return kSteadyNow; };
  action.observe(held, kJointSession, kIkSession, true, kNow, 2);
  return action;
}

// Either the JSON library's error or nothing leaves `call`.
template <typename Call>
void allowing_json_errors(Call call)
{
  // Any other kind of exception still gets out and ends the fuzz run as a failure. Calls made
  // without this wrapper let JSON errors out too, which is how the "never throw" promise is
  // tested.
  try {
    call();
  } catch (const json::exception &) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  if (size < 1) { return 0; }
  // The final false makes bad JSON come back as a discarded value instead of an exception, so
  // malformed text, including the empty text after a lone first byte, ends quietly below.
  const json doc = json::parse(data + 1, data + size, nullptr, false);
  if (doc.is_discarded()) { return 0; }
  const json profile = zun_profile();
  // Folds all byte values onto the nine cases: 9 picks case 0 again and 255 picks case 3. Only a
  // remainder of 8 reaches the default, so a new case needs the divisor raised as well.
  switch (data[0] % 9) {
    case 0:
      allowing_json_errors([&] { SourceSession::parse(doc); });
      break;
    case 1: {
      auto action = source_action();
      // The callback accepts whatever it is passed, so input is not turned away by its answer.
      action.observe_with_seed_proof(
        doc, "joint-epoch", 4, 2, profile, [](std::int64_t, const json &) { return true; }, true,
        kNow);
      break;
    }
    case 2: {
      auto action = source_action();
      allowing_json_errors([&] { action.retire(doc, "joint-epoch", 4, 2, kNow); });
      break;
    }
    case 3: {
      VlaAction action;
      action.steady_clock = [] { return kSteadyNow; };
      action.observe(doc, kJointSession, kIkSession, true, kNow, 2);
      // The same document again, with the last number of the second session and the last argument
      // both moved from 2 to 3, so this call meets the state left by the first.
      action.observe(doc, kJointSession, SourceSession{"ik-epoch", 9, 3}, true, kNow, 3);
      break;
    }
    case 4: {
      VlaAction action = vla_action(doc);
      allowing_json_errors([&] { action.revoke_current(doc, kNow); });
      break;
    }
    case 5: {
      VlaAction action = vla_action(doc);
      action.revoke_vla_through(doc, kJointSession, kIkSession, kNow);
      action.revoke_replay(doc, kJointSession, kIkSession, kNow);
      break;
    }
    case 6:
      // The verdict is ignored on purpose of coverage: the positions are asked for even from a
      // document that was judged invalid.
      hesk::valid_trajectory(doc, profile);
      allowing_json_errors([&] { hesk::trajectory_positions(doc, 0.5); });
      break;
    case 7: {
      tobrin_qp_controller::EefProofQueue proofs;
      tobrin_qp_controller::anchor_proven(doc, proofs, kNow, kSteadyNow);
      break;
    }
    default:
      // Other shapes hold no pair to compare and are skipped. The elements may be of any JSON
      // type, not just numbers.
      if (doc.is_array() && doc.size() == 2) {
        tobrin_qp_controller::json_equal(doc[0], doc[1]);
        allowing_json_errors([&] { tobrin_qp_controller::json_number_less(doc[0], doc[1]); });
      }
      break;
  }
  return 0;
}
