// The planner motion grant as every reader takes it: kinds refused that a
// looser reader would convert ("7", "true", -1, 1.5), and what a running
// motion needs.
#include <gtest/gtest.h>

#include <string>

#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_qp_controller/planner_grant.hpp"

namespace tobrin_qp_controller
{
namespace
{

using json = nlohmann::json;

// A complete grant without problems. Tests replace or erase one field, so a refusal points at that
// field.
json running_grant()
{
  return json{{"epoch", "e1"},       {"revision", 3},     {"source", 1},
              {"motion_id", 7},      {"active", true},    {"start_ns", 1000},
              {"duration_sec", 1.5}, {"completed", false}, {"start", json(std::vector<double>(14, 0.0))},
              {"target", json(std::vector<double>(14, 0.1))}};
}

TEST(PlannerGrant, HeaderOfTheRightKinds)
{
  const PlannerGrantHeader h = read_planner_grant_header(running_grant());
  EXPECT_EQ(h.epoch, "e1");
  EXPECT_EQ(h.revision, 3u);
  EXPECT_EQ(h.source, 1);
  EXPECT_EQ(h.motion_id, 7u);
  EXPECT_TRUE(h.active);
}

// The kind counts, not whether the value could be converted: 3.0 is refused as a revision and 1 as
// a boolean. The source also has a range, which 18446744073709551615 exceeds.
TEST(PlannerGrant, HeaderRefusesOtherKinds)
{
  struct Case
  {
    const char * key;
    json value;
  };
  const Case cases[] = {
    {"epoch", 5},
    {"revision", -1},
    {"revision", "3"},
    {"revision", 3.0},
    {"revision", true},
    {"motion_id", "7"},
    {"motion_id", 7.5},
    {"motion_id", -7},
    {"source", "1"},
    {"source", 1.0},
    {"source", 18446744073709551615u},
    {"active", "true"},
    {"active", 1},
    {"active", nullptr},
  };
  for (const auto & c : cases) {
    json grant = running_grant();
    grant[c.key] = c.value;
    // The base class is enough here, because wrong kinds and values out of range raise different
    // exceptions derived from it.
    EXPECT_THROW(read_planner_grant_header(grant), json::exception) << c.key << "=" << c.value;
  }
  for (const char * key : {"epoch", "revision", "source", "motion_id", "active"}) {
    json grant = running_grant();
    grant.erase(key);
    // A missing key is an error of its own type, and no default is put in its place.
    EXPECT_THROW(read_planner_grant_header(grant), json::out_of_range) << key;
  }
  EXPECT_THROW(read_planner_grant_header(json::array()), json::type_error);
}

// An empty optional means that no document exists to pass on, so the choice between motion 1 and
// motion 2 never arises.
TEST(PlannerGrant, DuplicatedMotionIdNeverReachesTheReader)
{
  // A looser parser takes the first or the last of the two; every program
  // refuses the document instead.
  EXPECT_FALSE(parse_bounded_json(
                 R"({"epoch":"e1","revision":3,"source":1,"motion_id":1,"motion_id":2,"active":true})")
                 .has_value());
}

TEST(PlannerGrant, ProblemsOfARunningMotion)
{
  // The empty string means that no problem was found; otherwise the text names the offending
  // field.
  EXPECT_EQ(planner_grant_problem(running_grant()), "");
  struct Case
  {
    const char * key;
    json value;
    const char * problem;
  };
  // Arrays are checked for both length and element kind: 13 zeros fail, and so do 14 strings. The
  // baseline has no "trajectory" and still passes, so that field is optional but must be an object
  // when present.
  const Case cases[] = {
    {"revision", -1, "\"revision\" is not an unsigned integer"},
    {"motion_id", "7", "\"motion_id\" is not an unsigned integer"},
    {"start_ns", 1.5, "\"start_ns\" is not an integer"},
    {"duration_sec", -0.1, "\"duration_sec\" is not a finite number >= 0"},
    {"duration_sec", "1", "\"duration_sec\" is not a finite number >= 0"},
    {"active", "true", "\"active\" is not a boolean"},
    {"completed", 0, "\"completed\" is not a boolean"},
    {"start", json(std::vector<double>(13, 0.0)), "\"start\" is not 14 finite numbers"},
    {"target", json(std::vector<std::string>(14, "0")), "\"target\" is not 14 finite numbers"},
    {"trajectory", 1, "\"trajectory\" is not an object"},
  };
  for (const auto & c : cases) {
    json grant = running_grant();
    grant[c.key] = c.value;
    EXPECT_EQ(planner_grant_problem(grant), c.problem) << c.key;
  }
  // A value that is not an object is reported as text and not thrown, unlike in the header reader.
  EXPECT_EQ(planner_grant_problem(json("x")), "not an object");
}

TEST(PlannerGrant, PositionsAndStrictIntegers)
{
  const auto target = planner_grant_positions(running_grant(), "target");
  EXPECT_DOUBLE_EQ(target[13], 0.1);
  // A missing array raises std::invalid_argument, which a handler for json::exception does not
  // catch.
  EXPECT_THROW(planner_grant_positions(running_grant(), "velocity"), std::invalid_argument);
  EXPECT_EQ(strict_int64(json(-5)), -5);
  EXPECT_EQ(strict_uint64(json(18446744073709551615u)), 18446744073709551615u);
  // 2^63 is one more than the largest int64. It is an integer, so the error concerns range and not
  // kind.
  EXPECT_THROW(strict_int64(json(9223372036854775808u)), json::out_of_range);
  EXPECT_THROW(strict_uint64(json(-1)), json::out_of_range);
  // Floats are refused by kind before size matters, so the error is type_error and no conversion
  // of an oversized double takes place.
  EXPECT_THROW(strict_int64(json(1e67)), json::type_error);
  EXPECT_THROW(strict_uint64(json(1e300)), json::type_error);
  EXPECT_THROW(strict_uint64(json(true)), json::type_error);
}

}  // namespace
}  // namespace tobrin_qp_controller
