// The IK epoch fence: what moves the accepted IK selection forward and what
// is refused as stale or invalid.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ik_epoch_fence.hpp"

namespace
{

using nlohmann::json;
using tobrin_qp_controller::joint_mux::IkEpochFence;

// A fixed time handed to the fence in place of a clock, which makes the deadline cases exact to
// the nanosecond.
constexpr std::int64_t kNow = 1700000000000000000;
const std::string kJointEpoch = "joint-1";

// Builds a complete request whose deadline is 0.5 s ahead, inside the accepted window. The last
// two arguments state which selection the caller believes is in force; an empty epoch and revision
// 0 stand for none yet.
json fence_request(
  const std::string & op, const std::string & epoch, std::uint64_t revision, int source,
  const std::string & prev_epoch, std::uint64_t prev_revision)
{
  return {
    {"version", 1},
    {"operation_id", op},
    {"joint_epoch", kJointEpoch},
    {"deadline_ns", kNow + 500000000},
    {"source", source},
    {"new_ik_epoch", epoch},
    {"new_ik_revision", revision},
    {"expected_previous_ik_epoch", prev_epoch},
    {"expected_previous_ik_revision", prev_revision}};
}

// Takes the request by value, so the caller's object stays as it was and the result can be used
// directly in a case table.
json with(json j, const char * key, json value)
{
  j[key] = std::move(value);
  return j;
}

TEST(IkEpochFence, FirstFenceRepeatAndSuccessors)
{
  // One fence serves the whole test, so the order of the steps matters: each request is judged
  // against what the earlier ones left accepted.
  IkEpochFence fence;
  // The final 4 is the size of the IK table, which makes 0 to 3 the valid sources.
  auto reply = fence.handle(fence_request("op1", "ik-a", 3, 1, "", 0).dump(), kJointEpoch, kNow, 4);
  ASSERT_TRUE(reply.success);
  EXPECT_TRUE(reply.accepted);
  EXPECT_EQ(reply.message, "FENCE_ACK");
  // The exact text can be compared because the JSON library writes object keys in alphabetical
  // order.
  EXPECT_EQ(
    reply.result_json,
    R"({"accepted_ik_epoch":"ik-a","accepted_ik_revision":3,"error_code":"OK","operation_id":"op1","source":1,"success":true,"version":1})");

  // success says that the requested selection is in force, accepted that this call put it there. A
  // caller that lost the first reply can therefore repeat the request without a second change.
  reply = fence.handle(fence_request("op1", "ik-a", 3, 1, "", 0).dump(), kJointEpoch, kNow, 4);
  EXPECT_TRUE(reply.success) << "a retry of the accepted request";
  EXPECT_FALSE(reply.accepted) << "a retry changes nothing";
  // The accepted id again, naming another selection: not a retry.
  for (const auto & other :
       {fence_request("op1", "ik-a", 4, 1, "", 0), fence_request("op1", "ik-b", 3, 1, "", 0),
        fence_request("op1", "ik-a", 3, 2, "", 0)}) {
    reply = fence.handle(other.dump(), kJointEpoch, kNow, 4);
    EXPECT_EQ(reply.message, "FENCE_STALE") << other.dump();
    EXPECT_FALSE(reply.accepted) << other.dump();
  }
  EXPECT_EQ(fence.accepted().revision, 3u);

  // The request still expects no previous selection, but ik-a at revision 3 is now in force. Only
  // the original operation id would make it a retry.
  reply = fence.handle(fence_request("op2", "ik-a", 3, 1, "", 0).dump(), kJointEpoch, kNow, 4);
  EXPECT_EQ(reply.message, "FENCE_STALE") << "the same request under a new id";

  struct Case
  {
    const char * name;
    json request;
    // A null message marks a refusal whose text comes from the JSON library; only its prefix is
    // checked.
    const char * message;
  };
  // Most cases change one thing in a request that would otherwise move ik-a from revision 3 to 4.
  // A mismatch with the accepted selection is stale; a bad field or deadline is invalid. Source
  // 2^32 matters because cut to 32 bits it would become 0, a valid source, so the range has to be
  // checked on the full value. The float 2.0 is refused although it equals a valid integer.
  const Case cases[] = {
    {"same epoch, same revision", fence_request("op3", "ik-a", 3, 2, "ik-a", 3), "FENCE_STALE"},
    {"wrong expected revision", fence_request("op3", "ik-a", 4, 2, "ik-a", 2), "FENCE_STALE"},
    {"wrong expected epoch", fence_request("op3", "ik-b", 0, 2, "ik-x", 3), "FENCE_STALE"},
    {"source beyond the IK table", fence_request("op3", "ik-a", 4, 4, "ik-a", 3),
     "FENCE_INVALID_OR_EXPIRED"},
    {"negative source", fence_request("op3", "ik-a", 4, -1, "ik-a", 3), "FENCE_INVALID_OR_EXPIRED"},
    {"version 2", with(fence_request("op3", "ik-a", 4, 2, "ik-a", 3), "version", 2),
     "FENCE_INVALID_OR_EXPIRED"},
    {"empty operation id", fence_request("", "ik-a", 4, 2, "ik-a", 3), "FENCE_INVALID_OR_EXPIRED"},
    {"other joint epoch",
     with(fence_request("op3", "ik-a", 4, 2, "ik-a", 3), "joint_epoch", "joint-0"),
     "FENCE_INVALID_OR_EXPIRED"},
    {"deadline now", with(fence_request("op3", "ik-a", 4, 2, "ik-a", 3), "deadline_ns", kNow),
     "FENCE_INVALID_OR_EXPIRED"},
    {"deadline 1 s + 1 ns ahead",
     with(fence_request("op3", "ik-a", 4, 2, "ik-a", 3), "deadline_ns", kNow + 1000000001),
     "FENCE_INVALID_OR_EXPIRED"},
    {"empty new epoch", fence_request("op3", "", 4, 2, "ik-a", 3), "FENCE_INVALID_OR_EXPIRED"},
    {"revision as text",
     with(fence_request("op3", "ik-a", 4, 2, "ik-a", 3), "new_ik_revision", "4"), nullptr},
    {"source as float", with(fence_request("op3", "ik-a", 4, 2, "ik-a", 3), "source", 2.0),
     nullptr},
    {"source 2^32", with(fence_request("op3", "ik-a", 4, 2, "ik-a", 3), "source", 4294967296LL),
     "FENCE_INVALID_OR_EXPIRED"},
  };
  // The cases share the fence, which works only because a refusal leaves the accepted selection
  // untouched.
  for (const auto & c : cases) {
    reply = fence.handle(c.request.dump(), kJointEpoch, kNow, 4);
    EXPECT_FALSE(reply.success) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(reply.message, c.message) << c.name;
    } else {
      EXPECT_NE(reply.message.find("[json.exception"), std::string::npos)
        << c.name << ": " << reply.message;
    }
    // Even a refusal reports the selection still in force, so the caller can learn what to expect
    // in its next request.
    const json result = json::parse(reply.result_json);
    EXPECT_EQ(result.at("accepted_ik_epoch"), "ik-a") << c.name;
    EXPECT_EQ(result.at("error_code"), reply.message) << c.name;
  }
  EXPECT_EQ(fence.accepted().revision, 3u);

  // Exactly 1 s ahead is accepted, while the table refuses 1 ns more and also a deadline equal to
  // now. The window thus excludes its start and includes its end.
  reply = fence.handle(
    with(fence_request("op4", "ik-a", 4, 2, "ik-a", 3), "deadline_ns", kNow + 1000000000).dump(),
    kJointEpoch, kNow, 4);
  EXPECT_TRUE(reply.success) << "a deadline exactly 1 s ahead, one revision higher";
  // The revision may drop from 4 to 0 because the epoch changes, but the request still has to name
  // ik-a at revision 4 as the previous selection.
  reply = fence.handle(fence_request("op5", "ik-b", 0, 3, "ik-a", 4).dump(), kJointEpoch, kNow, 4);
  EXPECT_TRUE(reply.success) << "a new epoch at revision 0";
  EXPECT_EQ(fence.accepted().source, 3);
}

TEST(IkEpochFence, SourceRangeFollowsTheIkTable)
{
  IkEpochFence fence;
  EXPECT_FALSE(
    fence.handle(fence_request("op1", "ik-a", 1, 5, "", 0).dump(), kJointEpoch, kNow, 4).success);
  // The same request passes once the table has 6 entries, which also shows that a refused
  // operation id is not used up.
  EXPECT_TRUE(
    fence.handle(fence_request("op1", "ik-a", 1, 5, "", 0).dump(), kJointEpoch, kNow, 6).success);
}

TEST(IkEpochFence, UnreadableRequestsKeepTheOperationIdEmpty)
{
  IkEpochFence fence;
  // Empty text, broken JSON, an array, and an object whose id is a number. The reply has to be
  // readable JSON in each case, with an empty string where no text id could be read.
  for (const char * text : {"", "{", "[1,2]", R"({"operation_id": 7})"}) {
    const auto reply = fence.handle(text, kJointEpoch, kNow, 4);
    EXPECT_FALSE(reply.success) << text;
    EXPECT_EQ(json::parse(reply.result_json).at("operation_id"), "") << text;
  }
}

}  // namespace

namespace
{

// Only the selection the IK multiplexer announced can be fenced.
TEST(IkEpochFence, FenceMustNameTheAnnouncedIkSelection)
{
  using tobrin_qp_controller::SourceSession;
  // Epoch, revision and source, in the order of the matching arguments of fence_request().
  const SourceSession announced{"ik-a", 3, 1};
  // A default session means that nothing was announced, and it refuses the fence. A null pointer
  // is different: it turns the comparison off, so the last case accepts an epoch nobody announced.
  const SourceSession none;
  struct Case
  {
    const char * name;
    json request;
    const SourceSession * announced;
    bool accepted;
  };
  const Case cases[] = {
    {"the announced selection", fence_request("op1", "ik-a", 3, 1, "", 0), &announced, true},
    {"a made-up epoch", fence_request("op1", "ik-evil", 3, 1, "", 0), &announced, false},
    {"a later revision", fence_request("op1", "ik-a", 4, 1, "", 0), &announced, false},
    {"another source", fence_request("op1", "ik-a", 3, 2, "", 0), &announced, false},
    {"nothing announced yet", fence_request("op1", "ik-a", 3, 1, "", 0), &none, false},
    {"not followed (full layout)", fence_request("op1", "ik-evil", 3, 1, "", 0), nullptr, true},
  };
  for (const auto & c : cases) {
    // Each case needs its own fence, since they share the id op1 and an earlier acceptance would
    // make later requests retries or stale.
    IkEpochFence fence;
    const auto reply = fence.handle(c.request.dump(), kJointEpoch, kNow, 4, c.announced);
    EXPECT_EQ(reply.accepted, c.accepted) << c.name;
    EXPECT_EQ(reply.message, c.accepted ? "FENCE_ACK" : "FENCE_INVALID_OR_EXPIRED") << c.name;
    // On a new fence the accepted epoch is empty, so a refused request must leave it empty.
    EXPECT_EQ(
      fence.accepted().epoch,
      c.accepted ? json(c.request.at("new_ik_epoch")).get<std::string>() : "")
      << c.name << ": nothing accepted";
  }
}

}  // namespace
