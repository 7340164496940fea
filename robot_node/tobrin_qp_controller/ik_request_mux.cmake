# turnout, the IK request multiplexer: its rules (plain code, unit-tested),
# the node and program, and the tests against the real railyard.
if(NOT TARGET joint_cmd_mux_core OR NOT TARGET rclcpp)
  message(STATUS "turnout: railyard's library or rclcpp not available yet, skipped")
  return()
endif()

add_library(ik_request_mux_core STATIC src/ik_request_mux/ik_mux_rules.cpp)
target_include_directories(ik_request_mux_core PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src/ik_request_mux")
target_link_libraries(ik_request_mux_core PUBLIC joint_cmd_mux_core)
target_compile_options(ik_request_mux_core PRIVATE -Wall -Wextra)

tobrin_add_executable(tobrin_qp_controller turnout
  src/ik_request_mux/ik_request_mux_node.cpp
  src/ik_request_mux/ik_request_mux_parameters.cpp
  src/ik_request_mux/main.cpp)
target_link_libraries(turnout PRIVATE ik_request_mux_core program_parameters rclcpp std_msgs::std_msgs)
target_compile_options(turnout PRIVATE -Wall -Wextra)

tobrin_add_gtest(ik_request_mux_rules_test
  SOURCES test/ik_request_mux/ik_mux_rules_test.cpp
  LIBS ik_request_mux_core
  TIMEOUT 60)

tobrin_add_gtest(turnout_process_test
  SOURCES test/ik_request_mux/turnout_process_test.cpp
  LIBS rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs tobrin_test_support nlohmann_json::nlohmann_json
  TIMEOUT 180)
target_compile_definitions(turnout_process_test PRIVATE
  TURNOUT_PATH="$<TARGET_FILE:turnout>"
  RAILYARD_PATH="$<TARGET_FILE:railyard>"
  RAILYARD_PEER_PATH="$<TARGET_FILE:railyard_test_peer>")
add_dependencies(turnout_process_test turnout railyard railyard_test_peer)
