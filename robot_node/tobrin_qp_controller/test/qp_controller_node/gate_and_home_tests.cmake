foreach(name absolute_input go_home home_recovery)
  tobrin_add_gtest(qp_controller_${name}_process_test
    SOURCES ${name}_process_test.cpp
    LIBS qp_controller_peers tobrin_test_support tobrin_msgs::tobrin_msgs std_srvs::std_srvs
      nlohmann_json::nlohmann_json
    TIMEOUT 180)
  target_compile_definitions(qp_controller_${name}_process_test PRIVATE
    TARNWELL_PATH="$<TARGET_FILE:tarnwell>"
    QP_CONFIG_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../../config"
    QP_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    DESCRIPTION_MJCF="${CMAKE_SOURCE_DIR}/tobrin_description/mjcf")
  add_dependencies(qp_controller_${name}_process_test tarnwell)
endforeach()

# Against the real robot node on the simulated controller (defined later in
# the tree; linking by name resolves at generate time).
if(EXISTS "${CMAKE_SOURCE_DIR}/robot_node/tobrin_ros2_control/tobrin_robot_node.cmake")
  tobrin_add_gtest(qp_controller_ironhull_home_recovery_process_test
    SOURCES ironhull_home_recovery_process_test.cpp
    LIBS qp_controller_peers tobrin_test_support tobrin_msgs::tobrin_msgs std_srvs::std_srvs
      nlohmann_json::nlohmann_json
    TIMEOUT 180)
  target_compile_definitions(qp_controller_ironhull_home_recovery_process_test PRIVATE
    TARNWELL_PATH="$<TARGET_FILE:tarnwell>"
    QP_CONFIG_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../../config"
    QP_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  target_include_directories(qp_controller_ironhull_home_recovery_process_test PRIVATE
    "${CMAKE_SOURCE_DIR}/robot_node/tobrin_ros2_control/src/robot_node"
    "${CMAKE_SOURCE_DIR}/robot_node/tobrin_ros2_control/test/robot_node")
  add_dependencies(qp_controller_ironhull_home_recovery_process_test tarnwell ironhull)
endif()
