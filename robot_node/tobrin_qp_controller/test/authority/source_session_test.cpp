// Selection sessions, epochs, request identities and the request ledger.
#include <regex>

#include <gtest/gtest.h>

#include "tobrin_qp_controller/source_session.hpp"

namespace
{

using nlohmann::json;
using tobrin_qp_controller::RequestLedger;
using tobrin_qp_controller::SourceSession;

TEST(SourceSession, ParsesNumbersAsTheConversionRulesSay)
{
  struct Case
  {
    const char * name;
    json input;
    bool throws;
    std::uint64_t revision;
    std::int32_t source;
  };
  const json base = {{"epoch", "e1"}, {"revision", 3.9}, {"source", true}, {"extra", "ignored"}};
  const Case cases[] = {
    {"float revision truncated, boolean source", base, false, 3, 1},
    {"float source truncated", {{"epoch", "e"}, {"revision", 0}, {"source", 2.7}}, false, 0, 2},
    {"negative source", {{"epoch", "e"}, {"revision", 1}, {"source", -1}}, false, 1, -1},
    {"boolean revision", {{"epoch", "e"}, {"revision", true}, {"source", 1}}, true, 0, 0},
    {"missing source", {{"epoch", "e"}, {"revision", 1}}, true, 0, 0},
    {"numeric epoch", {{"epoch", 5}, {"revision", 1}, {"source", 1}}, true, 0, 0},
    {"text revision", {{"epoch", "e"}, {"revision", "1"}, {"source", 1}}, true, 0, 0},
    {"negative revision", {{"epoch", "e"}, {"revision", -1}, {"source", 1}}, true, 0, 0},
    {"huge float revision", {{"epoch", "e"}, {"revision", 1e300}, {"source", 1}}, true, 0, 0},
    {"source beyond 32 bits",
     {{"epoch", "e"}, {"revision", 1}, {"source", 5000000000LL}},
     true,
     0,
     0},
    {"huge float source", {{"epoch", "e"}, {"revision", 1}, {"source", -1e19}}, true, 0, 0},
    {"not an object", json::array({1, 2, 3}), true, 0, 0},
  };
  for (const auto & c : cases) {
    // The numbers in a throwing row are placeholders and are not compared.
    if (c.throws) {
      // json::exception is the base of the library's error classes, so a row passes whether the
      // failure is a wrong type, a missing key or a value out of range.
      EXPECT_THROW(SourceSession::parse(c.input), json::exception) << c.name;
      continue;
    }
    const SourceSession s = SourceSession::parse(c.input);
    EXPECT_EQ(s.revision, c.revision) << c.name;
    EXPECT_EQ(s.source, c.source) << c.name;
  }
  EXPECT_EQ(SourceSession::parse(base).epoch, "e1");
}

TEST(SourceSession, WritesSortedKeysWithSignedSource)
{
  // The revision is 2^64 - 1, which no signed 64-bit number can hold, while the source is
  // negative. Each field therefore has to keep its own signedness.
  const SourceSession s{"e", 18446744073709551615ULL, -1};
  EXPECT_EQ(s.json().dump(), R"({"epoch":"e","revision":18446744073709551615,"source":-1})");
  EXPECT_TRUE(s.json().at("source").is_number_integer());
  // The library's is_number_integer() is also true for unsigned values, so only this check shows
  // that the revision is stored as unsigned.
  EXPECT_TRUE(s.json().at("revision").is_number_unsigned());
}

TEST(SourceSession, EmptySessionMatchesNothing)
{
  const SourceSession empty;
  EXPECT_EQ(empty.source, -1);
  EXPECT_FALSE(empty.matches("", 0, 0));
  // Giving the empty session back its own source, -1, must still not match. Otherwise a sender
  // with nothing selected would be taken for the selected one.
  EXPECT_FALSE(empty.matches("", 0, -1));
  const SourceSession s{"e", 2, 1};
  EXPECT_TRUE(s.matches("e", 2, 1));
  // The epoch is compared as exact text, so one trailing space is enough to differ.
  EXPECT_FALSE(s.matches("e ", 2, 1));
  EXPECT_FALSE(s.matches("e", 3, 1));
  EXPECT_FALSE(s.matches("e", 2, 0));
}

TEST(SourceEpoch, IsTimeAndTwoRandomNumbers)
{
  const std::string a = tobrin_qp_controller::new_source_epoch();
  const std::string b = tobrin_qp_controller::new_source_epoch();
  // Three decimal numbers without sign or leading zeros, joined by dashes. regex_match needs the
  // whole string to fit, so nothing may come before or after them.
  const std::regex form("(0|[1-9][0-9]*)-(0|[1-9][0-9]*)-(0|[1-9][0-9]*)");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST(ServiceRequestIdentity, PrintsGuidAndSequence)
{
  auto header = std::make_shared<rmw_request_id_t>();
  // Gives the bytes 0a, f0, f1 up to fe. The first needs its leading zero printed, and the others
  // are negative as int8_t, so printing them without reducing them to one byte would add extra f
  // digits.
  for (int i = 0; i < 16; ++i) {
    header->writer_guid[i] = static_cast<std::int8_t>(i == 0 ? 0x0A : 0xF0 + i - 1);
  }
  header->sequence_number = -5;
  EXPECT_EQ(
    tobrin_qp_controller::service_request_identity(header),
    "writer_guid=0af0f1f2f3f4f5f6f7f8f9fafbfcfdfe request_seq=-5");
  EXPECT_EQ(
    tobrin_qp_controller::service_request_identity(nullptr),
    "writer_guid=unavailable request_seq=unavailable");
}

TEST(RequestLedger, KeepsTheNewestAndRefusesRepeats)
{
  RequestLedger ledger;
  EXPECT_EQ(ledger.limit, 4096u);
  // A limit of 2 makes the third identity push out the first, so "a" has to leave both the set and
  // the arrival queue.
  ledger.limit = 2;
  EXPECT_TRUE(ledger.record("a"));
  EXPECT_TRUE(ledger.record("b"));
  EXPECT_TRUE(ledger.record("c"));
  EXPECT_EQ(ledger.identities, (std::set<std::string>{"b", "c"}));
  // A refused repeat does not count as a new arrival: "b" stays the oldest and is the next one
  // dropped.
  EXPECT_FALSE(ledger.record("b"));
  EXPECT_EQ(ledger.arrival_order, (std::deque<std::string>{"b", "c"}));
  EXPECT_TRUE(ledger.record("a"));  // forgotten once dropped
  EXPECT_EQ(ledger.arrival_order, (std::deque<std::string>{"c", "a"}));
}

}  // namespace
