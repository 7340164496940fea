/*
 * Turns the --qos-* options into a QoS, starting from the one the caller passes in. The profile
 * goes first because it replaces the whole QoS; reliability, durability, history and depth then
 * change single settings on top of it. An absent option, or `system_default` for a single setting,
 * leaves that setting as it stands.
 */
#include "cli/qos_options.hpp"

namespace ros2cli
{

rclcpp::QoS apply_qos_options(const Options & o, rclcpp::QoS qos)
{
  const std::string profile = o.value("--qos-profile", "");
  if (profile == "sensor_data") {
    qos = rclcpp::QoS(5).best_effort();
  } else if (
    profile == "services_default" || profile == "system_default" || profile == "parameters") {
    qos = rclcpp::QoS(10);
  } else if (!profile.empty()) {
    throw UsageError("argument --qos-profile: invalid choice: '" + profile + "'");
  }
  const std::string reliability = o.value("--qos-reliability", "");
  if (reliability == "reliable") {
    qos.reliable();
  } else if (reliability == "best_effort") {
    qos.best_effort();
  } else if (!reliability.empty() && reliability != "system_default") {
    throw UsageError("argument --qos-reliability: invalid choice: '" + reliability + "'");
  }
  const std::string durability = o.value("--qos-durability", "");
  if (durability == "transient_local") {
    qos.transient_local();
  } else if (durability == "volatile") {
    qos.durability_volatile();
  } else if (!durability.empty() && durability != "system_default") {
    throw UsageError("argument --qos-durability: invalid choice: '" + durability + "'");
  }
  const std::string history = o.value("--qos-history", "");
  if (history == "keep_all") {
    qos.keep_all();
  } else if (!history.empty() && history != "keep_last" && history != "system_default") {
    throw UsageError("argument --qos-history: invalid choice: '" + history + "'");
  }
  if (o.has("--qos-depth")) {
    const long depth = o.integer("--qos-depth", 10);
    if (depth < 1) { throw UsageError("argument --qos-depth: must be at least 1"); }
    // keep_all has no depth limit, so a depth given with it is checked but not applied. Otherwise
    // `--qos-profile sensor_data --qos-depth 1` turns keep-last 5 into keep-last 1, still best
    // effort.
    if (history != "keep_all") { qos.keep_last(static_cast<size_t>(depth)); }
  }
  return qos;
}

bool qos_options_given(const Options & o)
{
  // Depth and history do not count here because they play no part in whether a subscription
  // matches a publisher.
  return o.has("--qos-profile") || o.has("--qos-reliability") || o.has("--qos-durability");
}

}  // namespace ros2cli
