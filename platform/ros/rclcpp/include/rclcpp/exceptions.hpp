// The exception classes, under the include path rclcpp programs use.
#pragma once

#include "rclcpp/exceptions/exceptions.hpp"
