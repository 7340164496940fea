// The dual-arm family's copy of one multiplexer selection, read from the
// multiplexer's latched JSON text. Plain code, tested without ROS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tobrin_robot_node
{

struct ZunSelection
{
  std::string epoch;
  std::string upstream_ik_epoch;  // joint multiplexer only
  uint64_t revision = 0;
  uint64_t upstream_ik_revision = 0;  // joint multiplexer only
  int32_t source = -1;                // -1: none
  bool ready = false;                 // IK multiplexer only
};

struct ParsedZunSelection
{
  ZunSelection selection;
  int64_t operator_grip_ns = 0;  // 0 when absent or unreadable
};

// Nothing when the text is not JSON or a required key is missing or of the
// wrong type; an unreadable "operator_grip_ns" only counts as 0.
std::optional<ParsedZunSelection> parse_zun_selection(const std::string & text, bool is_ik);

// A signed 64-bit decimal number followed by nothing but white space.
std::optional<int64_t> parse_decimal_ns(const std::string & text);

// Republishing the held selection changes nothing; an IK selection that is
// not ready never counts as unchanged.
bool same_zun_selection(const ZunSelection & held, const ZunSelection & candidate, bool is_ik);

}  // namespace tobrin_robot_node
