// What one request to a node's parameter services may ask. The services
// answer on the node's executor, between its timers, so the work of one
// answer must stay within a few milliseconds: a larger request is refused
// before any of it is done, in the form of an answer the service has (an
// empty list, or one unsuccessful result that says why). Clients with more
// to ask send several requests.
#pragma once

#include <cstddef>

namespace rclcpp::detail
{

inline constexpr std::size_t kMaxParameterRequestBytes = 1024 * 1024;  // the serialised request
inline constexpr std::size_t kMaxParameterRequestItems = 1000;     // names, prefixes or parameters
inline constexpr std::size_t kMaxParameterNameBytes = 1024;        // a name or a prefix
inline constexpr std::size_t kMaxParameterNameLevels = 64;         // its dot-separated parts
inline constexpr std::size_t kMaxParameterArrayElements = 100000;  // elements of one value

}  // namespace rclcpp::detail
