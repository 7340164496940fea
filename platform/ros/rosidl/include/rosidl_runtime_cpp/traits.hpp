// Compile-time facts about generated interface types, spelled as ROS 2's
// generated traits are so that node code and templates read the same.
#pragma once

#include <type_traits>

namespace rosidl_generator_traits
{

template <typename T>
struct is_message : std::false_type
{};
template <typename T>
struct is_service : std::false_type
{};
template <typename T>
struct is_action : std::false_type
{};
template <typename T>
struct is_service_request : std::false_type
{};
template <typename T>
struct is_service_response : std::false_type
{};

// "pkg/msg/Type"; specialised by the generated code.
template <typename T>
const char * name();
// "pkg::msg::Type"; specialised by the generated code.
template <typename T>
const char * data_type();

}  // namespace rosidl_generator_traits

namespace rosidl_runtime_cpp
{

// Constructor argument of generated messages. Every value initialises the
// fields (numbers zero unless the definition gives a default); the argument
// exists so that code written as `Msg(MessageInitialization::SKIP)` compiles.
enum class MessageInitialization
{
  ALL,
  SKIP,
  ZERO,
  DEFAULTS_ONLY,
};

}  // namespace rosidl_runtime_cpp
