/*
 * Turns discovery datagrams into table entries and the entries into a printable list.
 * parse_discovery_reply checks the field types first, and text relies on that when it reads the
 * stored JSON. The table does no locking and takes the current time as an argument, so callers
 * serialise access and supply the clock.
 */
#include "discovery_table.hpp"

#include <ctime>

namespace tobrin_teleop
{
namespace
{

std::string lower(std::string s)
{
  for (char & c : s) {
    if (c >= 'A' && c <= 'Z') { c = static_cast<char>(c - 'A' + 'a'); }
  }
  return s;
}

std::string text_or_dash(const nlohmann::ordered_json & reply, const char * key)
{
  // get throws on a value that is not a string, so key must be one of the three that
  // parse_discovery_reply has checked.
  const auto it = reply.find(key);
  return it == reply.end() ? "-" : it->get<std::string>();
}

}  // namespace

std::string announcement_text()
{
  nlohmann::ordered_json j;
  j["name"] = "HeskHost";
  j["model"] = "Orin_agx";
  j["app_version"] = "251223";
  return j.dump();
}

std::optional<DiscoveryReply> parse_discovery_reply(const std::string & bytes)
{
  DiscoveryReply out;
  // The false turns exceptions off: malformed bytes give a discarded value, tested on the next
  // line.
  out.reply = nlohmann::ordered_json::parse(bytes, nullptr, false);
  if (out.reply.is_discarded() || !out.reply.is_object()) { return std::nullopt; }
  for (const char * key : {"name", "model", "app_version"}) {
    const auto it = out.reply.find(key);
    if (it != out.reply.end() && !it->is_string()) { return std::nullopt; }
  }
  const auto name = out.reply.find("name");
  const auto model = out.reply.find("model");
  out.name = name == out.reply.end() ? "" : name->get<std::string>();
  const std::string model_text = model == out.reply.end() ? "" : model->get<std::string>();
  // "HeskHeadset" becomes "heskheadset" and matches. The robot's own announcement, "HeskHost" with
  // "Orin_agx", does not, so hearing its own broadcast adds no entry.
  if (
    lower(out.name).find("headset") == std::string::npos &&
    lower(model_text).find("headset") == std::string::npos) {
    return std::nullopt;
  }
  out.is_headset_app = out.name == kHeadsetAppName;
  return out;
}

DiscoveryTable::Update DiscoveryTable::update(
  const std::string & address, const nlohmann::ordered_json & reply, int port,
  Clock::time_point now)
{
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // Tested for new addresses only; a known headset is still refreshed when the table is full.
    if (entries_.size() >= kMaxEntries) { return Update::kRefusedFull; }
    entries_[address] = Entry{reply, port, now};
    return Update::kChanged;
  }
  // last_seen is left out of the comparison, so an identical reply counts as unchanged yet still
  // renews the entry's lifetime.
  const bool changed = it->second.reply != reply || it->second.port != port;
  it->second = Entry{reply, port, now};
  return changed ? Update::kChanged : Update::kUnchanged;
}

void DiscoveryTable::expire(Clock::time_point now)
{
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry exactly 10 s old stays. erase returns the next iterator, which is why the increment
    // sits in the other branch.
    if (now - it->second.last_seen > kExpiry) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string DiscoveryTable::text(const std::string & connected_address) const
{
  std::string out;
  for (const auto & [address, e] : entries_) {
    const std::time_t t = Clock::to_time_t(e.last_seen);
    std::tm local{};
    localtime_r(&t, &local);
    char time_text[16] = {};
    std::strftime(time_text, sizeof time_text, "%H:%M:%S", &local);
    out += address + "  " + text_or_dash(e.reply, "name") + "  " + text_or_dash(e.reply, "model") +
           "  " + text_or_dash(e.reply, "app_version") + "  " +
           (!connected_address.empty() && address == connected_address ? "connected" : "seen") +
           "  " + std::to_string(e.port) + "  " + time_text + "\n";
  }
  return out;
}

}  // namespace tobrin_teleop
