// The network JSON reader: bounds checked before parsing, duplicated keys
// refused, error texts and sanitized texts that can go into a JSON document.
#include <gtest/gtest.h>

#include <string>

#include "tobrin_qp_controller/bounded_json.hpp"

namespace tobrin_qp_controller
{
namespace
{

using json = nlohmann::json;

TEST(BoundedJson, DepthBeforeParsing)
{
  EXPECT_EQ(json_nesting_depth("{\"a\":[1,{\"b\":2}]}"), 3);
  EXPECT_EQ(json_nesting_depth("\"[[[[\""), 0);           // brackets inside a string
  EXPECT_EQ(json_nesting_depth("{\"a\":\"\\\"]\"}"), 1);  // escaped quote inside a string
  EXPECT_EQ(json_nesting_depth("[[]"), -1);
  EXPECT_EQ(json_nesting_depth("]["), -1);
}

TEST(BoundedJson, AcceptsAndRefuses)
{
  struct Case
  {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
    {"{\"epoch\":\"e\",\"revision\":1,\"source\":0}", true},
    {std::string(32, '[') + std::string(32, ']'), true},
    {"{\"a\":{\"k\":1},\"b\":{\"k\":2}}", true},  // the same key in two objects
    {"[{\"k\":1},{\"k\":1}]", true},
    {"{not json", false},
    {std::string(33, '[') + std::string(33, ']'), false},
    {std::string(100000, '[') + std::string(100000, ']'), false},
    {"\"" + std::string(300 * 1024, 'x') + "\"", false},
    {"{\"motion_id\":1,\"motion_id\":2}", false},
    {"{\"a\":{\"b\":[{\"k\":1,\"k\":1}]}}", false},  // a duplicate deep inside
    {"\"\xFF\"", false},                              // invalid UTF-8 in a string
    // The parser stops at a NUL byte: a valid prefix must not pass for the text.
    {std::string("{\"command\":\"get_topics\"}\0<not JSON>", 35), false},
    {std::string("{\"command\":\"a\0b\"}", 17), false},
    {std::string("\0", 1), false},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(parse_bounded_json(c.text).has_value(), c.accepted) << c.text.substr(0, 60);
  }
  EXPECT_EQ(parse_bounded_json("{\"k\":1}")->at("k"), 1);
}

TEST(BoundedJson, ErrorsAreTheLibrarysAndPrintable)
{
  const std::string bad[] = {"\xFF", "{\"a\":\"\xFF\xFE\"}", "{\"\xC0\":1,\"\xC0\":2}",
                             std::string(40, '['), "{\"k\":1,\"k\":2}"};
  for (const auto & text : bad) {
    try {
      parse_network_json(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const json::exception & e) {
      // The message can go into a status document and be printed.
      json status{{"message", e.what()}};
      EXPECT_NO_THROW(status.dump()) << e.what();
    }
  }
  EXPECT_THROW(parse_network_json("{\"k\":1,\"k\":2}"), json::out_of_range);
  EXPECT_THROW(parse_network_json("[1,"), json::parse_error);
}

TEST(BoundedJson, InvalidUtf8Replaced)
{
  struct Case
  {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
    {"plain", "plain"},
    {"\xFF", r},
    {"a\xC3\xA9z", "a\xC3\xA9z"},               // é
    {"\xE2\x82\xAC", "\xE2\x82\xAC"},           // €
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},   // U+1F600
    {"\xC0\xAF", r + r},                        // overlong
    {"\xED\xA0\x80", r + r + r},                // a surrogate
    {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
    {"\xE2\x82", r + r},                        // cut short
    // a last byte that does not continue the sequence starts a new one
    {"\xE2\x82\x41", r + r + "A"},
    {"\xF0\x9F\x98\x41", r + r + r + "A"},
    {"\xF0\x9F\x41\x80", r + r + "A" + r},
    {"\xE2\x82\xC3\xA9", r + r + "\xC3\xA9"},
  };
  for (const auto & c : cases) {
    const std::string got = valid_utf8_text(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_NO_THROW(json(got).dump());
  }
}

TEST(BoundedJson, KindReaders)
{
  const json object = json::parse(R"({"u":7,"n":-1,"s":"7","b":true,"t":"true","f":1.5})");
  EXPECT_EQ(unsigned_at(object, "u"), 7u);
  EXPECT_THROW(unsigned_at(object, "n"), std::invalid_argument);
  EXPECT_THROW(unsigned_at(object, "s"), std::invalid_argument);
  EXPECT_THROW(unsigned_at(object, "f"), std::invalid_argument);
  EXPECT_THROW(unsigned_at(object, "missing"), json::out_of_range);
  EXPECT_EQ(text_at(object, "s"), "7");
  EXPECT_THROW(text_at(object, "u"), std::invalid_argument);
  EXPECT_TRUE(bool_at(object, "b"));
  EXPECT_THROW(bool_at(object, "t"), std::invalid_argument);
  EXPECT_THROW(bool_at(object, "u"), std::invalid_argument);
}

}  // namespace
}  // namespace tobrin_qp_controller
