# Teleoperation: the live summary scripts/run shows, the launch file's
# end-to-end test and its latency benchmark.
if(NOT TARGET rclcpp OR NOT TARGET tf2_ros OR NOT TARGET tobrin_msgs OR NOT TARGET move)
  message(STATUS "tobrin_bringup teleop: rclcpp, tf2_ros or the interfaces not available yet, skipped")
  return()
endif()

add_library(teleop_summary_view STATIC teleop/summary/summary_view.cpp)
target_include_directories(teleop_summary_view PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/teleop/summary")

tobrin_add_executable(tobrin_bringup teleop_summary teleop/summary/teleop_summary.cpp)
target_link_libraries(teleop_summary PRIVATE teleop_summary_view rclcpp tf2_ros
  std_msgs::std_msgs geometry_msgs::geometry_msgs tobrin_msgs::tobrin_msgs move::move)

include(teleop/test/tests.cmake)

# Headset datagram to SDK command latency through the whole road, and the
# programs' CPU shares.
tobrin_add_executable(tobrin_bringup teleop_benchmark teleop/bench/teleop_benchmark.cpp)
target_link_libraries(teleop_benchmark PRIVATE rclcpp std_srvs::std_srvs geometry_msgs::geometry_msgs
  tobrin_msgs::tobrin_msgs tobrin_test_support)
target_include_directories(teleop_benchmark PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/control_road")
