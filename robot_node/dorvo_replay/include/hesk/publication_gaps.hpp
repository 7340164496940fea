// Messages a subscription never received, told by the publishers' sequence
// numbers: each publisher numbers its samples 1, 2, 3 ..., so a jump from n
// to n + k means k - 1 samples were lost on the way (a full reader history,
// a dropped datagram, a stalled process).
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "rclcpp/message_info.hpp"

namespace hesk
{

// One per subscription, used from its callback only (not thread-safe).
class PublicationGapCounter
{
public:
  // Samples of this message's publisher skipped since the last message seen
  // from it: 0 for a publisher's first message (what it published before we
  // listened is not ours to count), for a repeated or older number, and when
  // the middleware does not know the number.
  uint64_t missed_before(const rclcpp::MessageInfo & info)
  {
    const auto & rmw = info.get_rmw_message_info();
    const uint64_t sequence = rmw.publication_sequence_number;
    if (sequence == RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED) { return 0; }
    Publisher key{};
    for (size_t i = 0; i < key.size(); ++i) { key[i] = rmw.publisher_gid.data[i]; }
    const auto [it, first] = last_.try_emplace(key, sequence);
    if (first || sequence <= it->second) { return 0; }
    const uint64_t missed = sequence - it->second - 1;
    it->second = sequence;
    return missed;
  }

private:
  using Publisher = std::array<uint8_t, RMW_GID_STORAGE_SIZE>;
  std::map<Publisher, uint64_t> last_;
};

}  // namespace hesk
