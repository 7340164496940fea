# tarnwell, the QP controller node: a library of the node's parts (so that
# tests and the benchmark can link them), the program and its tests.
if(NOT TARGET tobrin_authority OR NOT TARGET rclcpp::rclcpp)
  message(STATUS "tarnwell: authority library or rclcpp not available, skipped")
  return()
endif()
find_package(yaml-cpp REQUIRED)

# Internal to this package: not installed, not exported.
add_library(qp_controller_node_lib STATIC
  src/qp_controller_node/absolute_input_gate.cpp
  src/qp_controller_node/base_closure.cpp
  src/qp_controller_node/configuration_seeding.cpp
  src/qp_controller_node/control_step.cpp
  src/qp_controller_node/go_home.cpp
  src/qp_controller_node/home_recovery_client.cpp
  src/qp_controller_node/ik_request_apply.cpp
  src/qp_controller_node/ik_request_base_offset.cpp
  src/qp_controller_node/ik_request_intake.cpp
  src/qp_controller_node/input_rules.cpp
  src/qp_controller_node/joint_command_output.cpp
  src/qp_controller_node/joint_mapping.cpp
  src/qp_controller_node/joint_output_stages.cpp
  src/qp_controller_node/node_factory.cpp
  src/qp_controller_node/node_parameters.cpp
  src/qp_controller_node/profile_intake.cpp
  src/qp_controller_node/qp_controller_node_parameters.cpp
  src/qp_controller_node/qp_controller_ros2_wrapper.cpp
  src/qp_controller_node/request_target_placement.cpp
  src/qp_controller_node/revocation_and_status.cpp
  src/qp_controller_node/robot_inputs.cpp
  src/qp_controller_node/selections.cpp
  src/qp_controller_node/teleop_arming.cpp
  src/qp_controller_node/trace_writer.cpp
  src/qp_controller_node/visual_outputs.cpp
  src/qp_controller_node/wrapper_kinematics_view.cpp)
target_include_directories(qp_controller_node_lib PUBLIC
  "${CMAKE_CURRENT_SOURCE_DIR}/include" "${CMAKE_CURRENT_SOURCE_DIR}/src/qp_controller_node")
target_link_libraries(qp_controller_node_lib
  PUBLIC qp_controller_core tobrin_authority program_parameters rclcpp::rclcpp tobrin_msgs::tobrin_msgs
    std_msgs::std_msgs std_srvs::std_srvs sensor_msgs::sensor_msgs geometry_msgs::geometry_msgs nav_msgs::nav_msgs
    visualization_msgs::visualization_msgs
    nlohmann_json::nlohmann_json
  PRIVATE ament_index_cpp::ament_index_cpp yaml-cpp)
target_compile_options(qp_controller_node_lib PRIVATE -Wall -Wextra -O2)

tobrin_add_executable(tobrin_qp_controller tarnwell src/qp_controller_node/qp_controller_node.cpp)
target_link_libraries(tarnwell PRIVATE qp_controller_node_lib)

if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/test/qp_controller_node/CMakeLists.txt")
  add_subdirectory(test/qp_controller_node)
endif()

# The node's benchmark: the real node and core against in-process peers.
tobrin_add_executable(tobrin_qp_controller qp_controller_node_benchmark
  src/qp_controller_node_benchmark/qp_controller_node_benchmark.cpp)
target_link_libraries(qp_controller_node_benchmark PRIVATE qp_controller_node_lib qp_controller_peers
  ament_index_cpp::ament_index_cpp)
