// Compile-time facts about generated interface types, spelled as ROS 2's
// generated traits are so that node code and templates read the same.
#pragma once

#include <type_traits>

namespace rosidl_generator_traits
{

template<typename T> struct is_message : std::false_type {};
template<typename T> struct is_service : std::false_type {};
template<typename T> struct is_action : std::false_type {};

// "pkg/msg/Type"; specialised by the generated code.
template<typename T> const char * name();
// "pkg::msg::Type"; specialised by the generated code.
template<typename T> const char * data_type();

}  // namespace rosidl_generator_traits
