// Discovery replies, the announcement and the bounded table.
#include <gtest/gtest.h>

#include <string>

#include "discovery_table.hpp"

namespace tobrin_teleop
{
namespace
{

// Pins how discovery replies are judged and how the table they feed behaves. A reply accepted by
// parse_discovery_reply() goes into DiscoveryTable::update() with its address, port and time, and
// text() and size() then show what was kept. The tests pass the time in, so expiry is checked to
// the millisecond without sleeping.
TEST(Discovery, AnnouncementText)
{
  EXPECT_EQ(
    announcement_text(), R"({"name":"HeskHost","model":"Orin_agx","app_version":"251223"})");
  EXPECT_EQ(announcement_text().size(), 61U);
}

TEST(Discovery, WhichRepliesCount)
{
  struct Case
  {
    const char * reply;
    bool counts;
    bool headset_app;
  };
  // Our own announcement, kept alive for the table's whole use.
  const std::string announcement = announcement_text();
  // A reply counts here when its name or model contains "headset" in either letter case, but the
  // app flag needs the name HeskHeadset as spelled. A name, model or version that is not text
  // drops the whole reply, even if another field matches.
  const Case cases[] = {
    {R"({"name":"HeskHeadset","model":"X"})", true, true},
    {R"({"name":"heskheadset"})", true, false},
    {R"({"name":"Controller","model":"Some HEADSET 3"})", true, false},
    {R"({"name":"Controller","model":"Pad"})", false, false},
    {R"(["HeskHeadset"])", false, false},
    {"not json", false, false},
    {R"({"name":5,"model":"headset"})", false, false},
    {R"({"name":"HeskHeadset","app_version":7})", false, false},
    {announcement.c_str(), false, false},
  };
  for (const auto & c : cases) {
    const auto r = parse_discovery_reply(c.reply);
    EXPECT_EQ(r.has_value(), c.counts) << c.reply;
    if (r) { EXPECT_EQ(r->is_headset_app, c.headset_app) << c.reply; }
  }
}

TEST(DiscoveryTable, ChangeMarksExpiryAndBound)
{
  DiscoveryTable table;
  const auto t0 = DiscoveryTable::Clock::now();
  const auto reply =
    parse_discovery_reply(R"({"name":"HeskHeadset","model":"Q","app_version":"1"})")->reply;
  EXPECT_EQ(table.update("10.0.0.2", reply, 5000, t0), DiscoveryTable::Update::kChanged);
  EXPECT_EQ(table.update("10.0.0.2", reply, 5000, t0), DiscoveryTable::Update::kUnchanged);
  EXPECT_EQ(table.update("10.0.0.2", reply, 5001, t0), DiscoveryTable::Update::kChanged);
  // Key order counts as a difference, as the reply is kept insertion-ordered.
  const auto reordered =
    parse_discovery_reply(R"({"model":"Q","name":"HeskHeadset","app_version":"1"})")->reply;
  EXPECT_EQ(table.update("10.0.0.2", reordered, 5001, t0), DiscoveryTable::Update::kChanged);

  // The row whose address is passed to text() reads connected; the others read seen.
  const std::string text = table.text("10.0.0.2");
  EXPECT_EQ(text.rfind("10.0.0.2  HeskHeadset  Q  1  connected  5001  ", 0), 0U) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(table.text("").find("  seen  "), std::string::npos);
  const auto bare = parse_discovery_reply(R"({"model":"headset"})")->reply;
  table.update("10.0.0.1", bare, 1, t0);
  // The row added last comes first, so rows follow the address and not the arrival order; absent
  // fields print as a dash.
  EXPECT_EQ(table.text("").rfind("10.0.0.1  -  headset  -  seen  1  ", 0), 0U);

  // A row exactly 10 s old stays; one millisecond more removes it.
  table.expire(t0 + std::chrono::seconds(10));
  EXPECT_EQ(table.size(), 2U);
  table.expire(t0 + std::chrono::seconds(10) + std::chrono::milliseconds(1));
  EXPECT_EQ(table.size(), 0U);

  for (size_t i = 0; i < DiscoveryTable::kMaxEntries; ++i) {
    EXPECT_EQ(
      table.update("10.0.1." + std::to_string(i), bare, 1, t0), DiscoveryTable::Update::kChanged);
  }
  // A full table refuses a new address, but a known one can still change, here its port from 1 to
  // 2.
  EXPECT_EQ(table.update("10.0.2.1", bare, 1, t0), DiscoveryTable::Update::kRefusedFull);
  EXPECT_EQ(table.update("10.0.1.0", bare, 2, t0), DiscoveryTable::Update::kChanged);
  EXPECT_EQ(table.size(), DiscoveryTable::kMaxEntries);
}

}  // namespace
}  // namespace tobrin_teleop
