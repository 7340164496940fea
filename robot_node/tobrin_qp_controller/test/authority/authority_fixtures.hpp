// Builders shared by the authority tests: stamps, a steady clock the test
// drives, and valid messages and grants that each case then breaks in one way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <tobrin_msgs/msg/eef_command.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>

#include "hesk/clock_domain.hpp"
#include "tobrin_qp_controller/authority_windows.hpp"

namespace authority_test
{

using nlohmann::json;
using tobrin_qp_controller::kDeltaFreshnessWindowNs;
using tobrin_qp_controller::kFreshnessWindowNs;
using tobrin_qp_controller::kGrantWindowNs;

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kNow = 1000 * kSecond;      // ROS time of most cases
constexpr std::int64_t kSteadyNow = 70 * kSecond;  // steady time of most cases

inline builtin_interfaces::msg::Time stamp_of(std::int64_t ns)
{
  builtin_interfaces::msg::Time t;
  t.sec = static_cast<std::int32_t>(ns / kSecond);
  t.nanosec = static_cast<std::uint32_t>(ns % kSecond);
  return t;
}

// A steady clock whose time the test sets.
struct ManualSteadyClock
{
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kSteadyNow);
  hesk::SteadyClock clock() const
  {
    auto shared = now;
    return [shared] { return *shared; };
  }
  void set(std::int64_t t) { *now = t; }
};

// Mutates a copy of a JSON document; `erase` drops the key instead.
inline json with(json document, const json::json_pointer & at, const json & value)
{
  document[at] = value;
  return document;
}
inline json without(json document, const std::string & key)
{
  document.erase(key);
  return document;
}

}  // namespace authority_test
