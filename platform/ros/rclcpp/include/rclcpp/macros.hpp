// Smart pointer aliases on every class, spelled as rclcpp spells them.
#pragma once

#include <memory>

// Adds nested pointer aliases to a class body and, through RCLCPP_SMART_PTR_DEFINITIONS, a static
// make_shared; the variadic parameter keeps a template name with commas whole.
#define RCLCPP_SMART_PTR_ALIASES_ONLY(...)                   \
  using SharedPtr = std::shared_ptr<__VA_ARGS__>;            \
  using ConstSharedPtr = std::shared_ptr<const __VA_ARGS__>; \
  using WeakPtr = std::weak_ptr<__VA_ARGS__>;                \
  using ConstWeakPtr = std::weak_ptr<const __VA_ARGS__>;     \
  using UniquePtr = std::unique_ptr<__VA_ARGS__>;

// std::make_shared builds the object, so the constructor must be public.
#define RCLCPP_SMART_PTR_DEFINITIONS(...)                              \
  RCLCPP_SMART_PTR_ALIASES_ONLY(__VA_ARGS__)                           \
  template <typename... Args>                                          \
  static std::shared_ptr<__VA_ARGS__> make_shared(Args &&... args)     \
  {                                                                    \
    return std::make_shared<__VA_ARGS__>(std::forward<Args>(args)...); \
  }

#define RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(...) RCLCPP_SMART_PTR_DEFINITIONS(__VA_ARGS__)

// Declaring the copy operations also suppresses the implicit moves and default constructor;
// declare those yourself where needed.
#define RCLCPP_DISABLE_COPY(...)             \
  __VA_ARGS__(const __VA_ARGS__ &) = delete; \
  __VA_ARGS__ & operator=(const __VA_ARGS__ &) = delete;
