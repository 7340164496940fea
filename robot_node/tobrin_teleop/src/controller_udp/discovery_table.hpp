// Headset discovery without sockets: the robot's announcement, the reading
// of a reply and the bounded table of the headsets that answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tobrin_teleop
{

inline constexpr char kHeadsetAppName[] = "HeskHeadset";

// {"name":"HeskHost","model":"Orin_agx","app_version":"251223"}
std::string announcement_text();

struct DiscoveryReply
{
  nlohmann::ordered_json reply;
  std::string name;             // "" when absent
  bool is_headset_app = false;  // name exactly kHeadsetAppName
};

// A reply counts when it is a JSON object whose optional "name", "model" and
// "app_version" are texts and whose name or model contains "headset" in any
// letter case; anything else gives nothing.
std::optional<DiscoveryReply> parse_discovery_reply(const std::string & bytes);

class DiscoveryTable
{
public:
  using Clock = std::chrono::system_clock;
  // A flood of answering addresses must not grow the table without end.
  static constexpr size_t kMaxEntries = 32;
  static constexpr std::chrono::seconds kExpiry{10};

  enum class Update
  {
    kUnchanged,
    kChanged,
    kRefusedFull
  };
  Update update(
    const std::string & address, const nlohmann::ordered_json & reply, int port,
    Clock::time_point now);
  // Drops entries silent for more than kExpiry.
  void expire(Clock::time_point now);
  // One line per entry: address, name, model, app_version, status, port,
  // local time of day; `connected_address` is shown as "connected".
  std::string text(const std::string & connected_address) const;
  size_t size() const { return entries_.size(); }

private:
  struct Entry
  {
    nlohmann::ordered_json reply;
    int port = 0;
    Clock::time_point last_seen;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace tobrin_teleop
