# waypace's tests: the grant check and status completion as plain code, and
# the program as a process against a multiplexer played by the test and
# against the real railyard with a robot that follows its output.
tobrin_add_gtest(waypace_status_test
  SOURCES test/planner_joint_node/planner_status_test.cpp
  LIBS waypace_status
  TIMEOUT 60)

foreach(test waypace_session_test waypace_railyard_test)
  tobrin_add_gtest(${test}
    SOURCES test/planner_joint_node/${test}.cpp
    LIBS rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs std_srvs::std_srvs tobrin_test_support
      nlohmann_json::nlohmann_json
    TIMEOUT 180)
  target_compile_definitions(${test} PRIVATE WAYPACE_PATH="$<TARGET_FILE:waypace>")
  add_dependencies(${test} waypace)
endforeach()

# railyard, its arms-only configuration, its feedback peer and the profile
# reader of its tests.
set(railyard_dir "${CMAKE_SOURCE_DIR}/robot_node/tobrin_qp_controller")
target_include_directories(waypace_railyard_test PRIVATE "${railyard_dir}/test/joint_cmd_mux")
target_compile_definitions(waypace_railyard_test PRIVATE
  RAILYARD_PATH="$<TARGET_FILE:railyard>"
  RAILYARD_PEER_PATH="$<TARGET_FILE:railyard_test_peer>"
  RAILYARD_CONFIG_DIR="${railyard_dir}/config")
add_dependencies(waypace_railyard_test railyard railyard_test_peer)

# With ironhull on the simulated controller (its process harness).
set(robot_node_dir "${CMAKE_SOURCE_DIR}/robot_node/tobrin_ros2_control")
tobrin_add_gtest(waypace_robot_node_test
  SOURCES test/planner_joint_node/waypace_robot_node_test.cpp
  LIBS rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs std_srvs::std_srvs tobrin_test_support
    nlohmann_json::nlohmann_json
  TIMEOUT 180)
target_include_directories(waypace_robot_node_test PRIVATE "${robot_node_dir}/test/robot_node")
target_compile_definitions(waypace_robot_node_test PRIVATE
  WAYPACE_PATH="$<TARGET_FILE:waypace>"
  RAILYARD_PATH="$<TARGET_FILE:railyard>"
  RAILYARD_CONFIG_DIR="${railyard_dir}/config")
add_dependencies(waypace_robot_node_test waypace railyard ironhull)
