// Selection sessions, revoke requests and the selection JSON as plain
// decisions: the owner, deadline, epoch/revision and hotkey rules, and the
// checked reads that keep a malformed request from selecting anything.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "selection_protocol.hpp"

namespace
{

using nlohmann::json;
using tobrin_qp_controller::SourceSession;
using namespace tobrin_qp_controller::joint_mux;

// A fixed time in nanoseconds that is passed into the decisions, so the deadline rows compare
// against an exact value and do not depend on how fast the test runs.
constexpr std::int64_t kNow = 1700000000000000000;
// Epoch, revision and source, in that order. The helpers below repeat these values, so changing
// one here without changing them turns the passing rows into refusals.
const SourceSession kSelection{"joint-1", 7, 0};
const SourceSession kVrFence{"ik-1", 2, 1};

// The default deadline lies 0.5 s ahead, inside the accepted window of 1 s, so a row that spoils
// another field is not refused for its deadline.
json acquire(std::int64_t source = 0, std::int64_t deadline = kNow + 500000000)
{
  return {{"op", "acquire"}, {"owner", "player"}, {"source", source}, {"deadline_ns", deadline}};
}

// A request from a session that already exists: it carries no deadline and names the epoch and
// revision of kSelection, so only the owner or a field changed by the row can get it refused.
json held(const char * op, const char * owner = "player")
{
  return {{"op", op}, {"owner", owner}, {"source", 0}, {"epoch", "joint-1"}, {"revision", 7}};
}

// Takes its object by value, so the caller's request stays unchanged and calls can be nested to
// change several fields. An existing key is overwritten and a missing one is added.
json with(json j, const char * key, json value)
{
  j[key] = std::move(value);
  return j;
}

TEST(SelectionSession, RequestTable)
{
  struct Case
  {
    const char * name;
    json request;
    std::string owner;     // the session owner held before
    const char * refusal;  // "" passes to the switch, nullptr: a JSON library error
  };
  // Most rows change one thing in a request that would otherwise pass. The deadline rows pin a
  // window open at the near end and closed at the far end: kNow is refused, kNow + 1000000000
  // passes, and one nanosecond more is refused. INT64_MIN covers a deadline from which kNow cannot
  // be subtracted without overflowing int64.
  const Case cases[] = {
    {"acquire while free", acquire(), "", ""},
    {"acquire with the current epoch", with(with(acquire(), "epoch", "joint-1"), "revision", 7), "",
     ""},
    {"acquire with an old revision", with(with(acquire(), "epoch", "joint-1"), "revision", 6), "",
     "SESSION_SUPERSEDED"},
    {"acquire with an epoch but no revision", with(acquire(), "epoch", "joint-1"), "", nullptr},
    {"acquire while owned by another", acquire(), "other", "EXPIRED_OR_OWNED"},
    {"acquire again by the holder", acquire(), "player", "EXPIRED_OR_OWNED"},
    {"deadline exactly 1 s ahead", acquire(0, kNow + 1000000000), "", ""},
    {"deadline 1 s + 1 ns ahead", acquire(0, kNow + 1000000001), "", "EXPIRED_OR_OWNED"},
    {"deadline now", acquire(0, kNow), "", "EXPIRED_OR_OWNED"},
    {"deadline far in the past", acquire(0, INT64_MIN), "", "EXPIRED_OR_OWNED"},
    {"update by the holder", held("update"), "player", ""},
    {"release by the holder", held("release"), "player", ""},
    {"update by another owner", held("update", "other"), "player", "SESSION_SUPERSEDED"},
    {"update while free", held("update"), "", "SESSION_SUPERSEDED"},
    {"release with an old revision", with(held("release"), "revision", 6), "player",
     "SESSION_SUPERSEDED"},
    {"update without an epoch", json{{"op", "update"}, {"owner", "player"}, {"source", 0}},
     "player", nullptr},
    {"unknown operation", with(acquire(), "op", "steal"), "", "OPERATION_INVALID"},
    {"empty owner", with(acquire(), "owner", ""), "", "OWNER_INVALID"},
    {"owner of 257 bytes", with(acquire(), "owner", std::string(257, 'o')), "", "OWNER_INVALID"},
    {"owner of 256 bytes", with(acquire(), "owner", std::string(256, 'o')), "", ""},
    {"hotkey on a VR acquire", with(acquire(), "operator_hotkey", true), "", ""},
    {"hotkey on another source", with(acquire(2), "operator_hotkey", true), "",
     "OPERATOR_HOTKEY_REQUIRES_VR_ACQUIRE"},
    {"hotkey on an update", with(held("update"), "operator_hotkey", true), "player",
     "OPERATOR_HOTKEY_REQUIRES_VR_ACQUIRE"},
    {"hotkey as a number", with(acquire(), "operator_hotkey", 1), "", nullptr},
    {"source as text", with(acquire(), "source", "0"), "", nullptr},
    {"source as float", with(acquire(), "source", 0.5), "", nullptr},
    {"source as boolean", with(acquire(), "source", false), "", nullptr},
    {"source above int64", with(acquire(), "source", 18446744073709551615ULL), "", nullptr},
    {"deadline as float", with(acquire(), "deadline_ns", 1.7e18), "", nullptr},
    {"owner as number", with(acquire(), "owner", 5), "", nullptr},
    {"op missing", json{{"owner", "player"}, {"source", 0}}, "", nullptr},
    {"not an object", json::array({1, 2}), "", nullptr},
  };
  for (const auto & c : cases) {
    // The request goes in as text, so parsing is part of what is tested. Malformed input has to
    // come back as a refusal, since an escaping exception would end the whole table at that row.
    const SessionDecision d =
      decide_session_request(c.request.dump(), kSelection, c.owner, kVrFence, kNow);
    // This test has to come first, because comparing a string with a null pointer is undefined.
    // For these rows only the prefix the JSON library puts on its messages is checked, which
    // leaves the rest of the wording free.
    if (c.refusal == nullptr) {
      EXPECT_NE(d.refusal.find("[json.exception"), std::string::npos)
        << c.name << ": " << d.refusal;
    } else {
      EXPECT_EQ(d.refusal, c.refusal) << c.name;
    }
  }
}

// 2^32 must not wrap to source 0: the switch's range check sees the whole number.
TEST(SelectionSession, HugeSourceReachesTheSwitchWhole)
{
  // The number fits in int64, unlike the table's 18446744073709551615, so reading it succeeds. The
  // low 32 bits are all zero, which is why a narrowing read would yield a valid source.
  const SessionDecision d = decide_session_request(
    with(acquire(), "source", 4294967296LL).dump(), kSelection, "", kVrFence, kNow);
  EXPECT_EQ(d.refusal, "");
  EXPECT_EQ(d.source, 4294967296LL);
}

TEST(SelectionSession, HotkeyNeedsTheVrSourceFenced)
{
  // The same hotkey request passes in the table with kVrFence, whose source is 1. Here the fence
  // is on source 2, so the refusal comes from the fence alone.
  const SourceSession policy_fence{"ik-1", 3, 2};
  const SessionDecision d = decide_session_request(
    with(acquire(), "operator_hotkey", true).dump(), kSelection, "", policy_fence, kNow);
  EXPECT_EQ(d.refusal, "OPERATOR_HOTKEY_REQUIRES_VR_ACQUIRE");
  EXPECT_TRUE(decide_session_request(held("update").dump(), kSelection, "player", kVrFence, kNow)
                .keep_planner);
}

TEST(SelectionRevoke, NamesOnlyTheCurrentSelection)
{
  // Feeding the session's own JSON back through the reader ties the written form to the accepted
  // one. The two requests after it each differ in a single field.
  EXPECT_TRUE(
    names_current_selection(read_selection_request(kSelection.json().dump()), kSelection));
  EXPECT_FALSE(names_current_selection(
    read_selection_request(R"({"epoch":"joint-1","revision":6,"source":0})"), kSelection));
  EXPECT_FALSE(names_current_selection(
    read_selection_request(R"({"epoch":"joint-1","revision":7,"source":1})"), kSelection))
    << "epoch and revision right, another source";
  // Even against a default-constructed session, a request with an empty epoch does not count as
  // naming the selection.
  EXPECT_FALSE(names_current_selection(
    read_selection_request(R"({"epoch":"","revision":0,"source":-1})"), SourceSession{}));
  // These fail in the reader, before any comparison. A float is refused even when whole, as 7.0
  // is, and a source of 4294967296 is refused here although an acquire request lets it through.
  for (const char * bad :
       {R"({"epoch":"joint-1","revision":7,"source":true})",
        R"({"epoch":"joint-1","revision":7.0,"source":0})",
        R"({"epoch":"joint-1","revision":-7,"source":0})",
        R"({"epoch":"joint-1","revision":7,"source":4294967296})",
        R"({"epoch":"joint-1","revision":7})", "nonsense"}) {
    EXPECT_ANY_THROW(read_selection_request(bad)) << bad;
  }
}

TEST(SelectionJson, KeysInByteOrderAndGripOnlyWhenSet)
{
  // The whole text is compared, so a new, renamed or reordered key fails here. A grip time of 0
  // leaves operator_grip_ns out altogether.
  EXPECT_EQ(
    selection_json(kSelection, "control/qp_controller", 0, 0, kVrFence, 0),
    R"({"body_joint_count":0,"epoch":"joint-1","head_joint_count":0,"prefix":"control/qp_controller","revision":7,"source":0,"upstream_ik_epoch":"ik-1","upstream_ik_revision":2,"valid_groups":3})");
  // With both joint counts above zero valid_groups rises from 3 to 15, so two more bits are set.
  // An unset fence still writes its epoch key, as an empty string.
  const json with_grip = json::parse(selection_json(kSelection, "p", 6, 2, SourceSession{}, 42));
  EXPECT_EQ(with_grip.at("operator_grip_ns"), 42);
  EXPECT_EQ(with_grip.at("valid_groups"), 15);
  EXPECT_EQ(with_grip.at("upstream_ik_epoch"), "");
}

TEST(IkSelectionMessage, ReadyDefaultsFalseAndTypesAreChecked)
{
  const IkSelection s = read_ik_selection(R"({"epoch":"ik-1","revision":2,"source":1})");
  EXPECT_EQ(s.session.epoch, "ik-1");
  EXPECT_FALSE(s.ready);
  EXPECT_TRUE(read_ik_selection(R"({"epoch":"ik-1","ready":true,"revision":2,"source":1})").ready);
  // The number 1 is not taken as true: a missing ready means false, but one of the wrong type
  // throws.
  EXPECT_ANY_THROW(read_ik_selection(R"({"epoch":"ik-1","ready":1,"revision":2,"source":1})"));
  EXPECT_ANY_THROW(read_ik_selection(R"({"epoch":1,"revision":2,"source":1})"));
}

TEST(GrantRevocation, NamesJointAndBothIkSelections)
{
  // Passed twice below, once as the IK selection and once as the fence. The request names no
  // source, so the sources are judged from the arguments alone.
  const SourceSession ik{"ik-1", 2, 2};
  const json request{
    {"joint_epoch", "joint-1"}, {"joint_revision", 7}, {"ik_epoch", "ik-1"}, {"ik_revision", 2}};
  EXPECT_TRUE(grant_revocation_names_selections(request, kSelection, 0, ik, ik, 2));
  EXPECT_FALSE(grant_revocation_names_selections(request, kSelection, 1, ik, ik, 2))
    << "joint source 1";
  EXPECT_FALSE(grant_revocation_names_selections(request, kSelection, 0, ik, SourceSession{}, 2))
    << "not fenced";
  EXPECT_FALSE(grant_revocation_names_selections(request, kSelection, 0, ik, ik, 3))
    << "replay service";
  EXPECT_FALSE(grant_revocation_names_selections(
    with(request, "joint_revision", 6), kSelection, 0, ik, ik, 2));
  // A missing key throws, while a wrong value returns false, so a caller has to handle both
  // outcomes.
  EXPECT_ANY_THROW(
    grant_revocation_names_selections(json{{"joint_epoch", "joint-1"}}, kSelection, 0, ik, ik, 2));
  // Works on a copy because with() can only set keys, not remove them. All the other fields still
  // match, so the throw comes from the absent ik_epoch.
  json no_ik = request;
  no_ik.erase("ik_epoch");
  EXPECT_ANY_THROW(grant_revocation_names_selections(no_ik, kSelection, 0, ik, ik, 2));
}

}  // namespace
