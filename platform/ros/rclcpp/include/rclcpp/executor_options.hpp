// Options of executors.
#pragma once

#include <memory>

#include "rclcpp/context.hpp"

namespace rclcpp
{

namespace memory_strategy
{
// Accepted for source compatibility; executors here allocate as they need.
class MemoryStrategy
{
public:
  using SharedPtr = std::shared_ptr<MemoryStrategy>;
};
}  // namespace memory_strategy

namespace memory_strategies
{
inline memory_strategy::MemoryStrategy::SharedPtr create_default_strategy()
{
  return std::make_shared<memory_strategy::MemoryStrategy>();
}
}  // namespace memory_strategies

struct ExecutorOptions
{
  ExecutorOptions()
  : memory_strategy(memory_strategies::create_default_strategy()),
    context(contexts::get_global_default_context()),
    max_conditions(0)
  {}

  memory_strategy::MemoryStrategy::SharedPtr memory_strategy;
  Context::SharedPtr context;
  size_t max_conditions;
};

}  // namespace rclcpp
