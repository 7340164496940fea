# The control road: its launch file's end-to-end test and latency benchmark.
# The tests start the programs through `ros2 launch` from the installed
# configuration, as a user does; the peers come from tests/support (added
# after this package, resolved by name at generate time).
find_package(nlohmann_json 3 REQUIRED)
set(control_road_programs tarnwell railyard turnout ironhull static_transform_publisher ros2)
set(control_road_dir "${CMAKE_CURRENT_SOURCE_DIR}/control_road")

tobrin_add_gtest(control_road_launch_test
  SOURCES control_road/control_road_launch_test.cpp
  LIBS rclcpp::rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs std_srvs::std_srvs
       sensor_msgs::sensor_msgs geometry_msgs::geometry_msgs tf2_msgs::tf2_msgs
       nlohmann_json::nlohmann_json tobrin_test_support
  TIMEOUT 240)
target_include_directories(control_road_launch_test PRIVATE "${control_road_dir}")
add_dependencies(control_road_launch_test ${control_road_programs})

