# railyard, the joint command multiplexer: its decision library (plain code,
# unit-tested), the node and program, the benchmark and the tests.
if(NOT TARGET tobrin_authority OR NOT TARGET rclcpp)
  message(STATUS "railyard: authority library or rclcpp not available yet, skipped")
  return()
endif()

add_library(joint_cmd_mux_core STATIC
  src/joint_cmd_mux/command_snapshot.cpp
  src/joint_cmd_mux/ik_epoch_fence.cpp
  src/joint_cmd_mux/intake_rules.cpp
  src/joint_cmd_mux/planner_law.cpp
  src/joint_cmd_mux/request_json.cpp
  src/joint_cmd_mux/selection_protocol.cpp
  src/joint_cmd_mux/source_table.cpp
  src/joint_cmd_mux/switch_blend.cpp
  src/joint_cmd_mux/zun_inputs.cpp)
target_include_directories(joint_cmd_mux_core PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src/joint_cmd_mux")
target_link_libraries(joint_cmd_mux_core PUBLIC tobrin_authority)
target_compile_options(joint_cmd_mux_core PRIVATE -Wall -Wextra)

add_library(joint_cmd_mux_node STATIC
  src/joint_cmd_mux/blending.cpp
  src/joint_cmd_mux/command_intake.cpp
  src/joint_cmd_mux/node_setup.cpp
  src/joint_cmd_mux/output_stage.cpp
  src/joint_cmd_mux/planner.cpp
  src/joint_cmd_mux/robot_inputs.cpp
  src/joint_cmd_mux/sdk_anchors.cpp
  src/joint_cmd_mux/selection.cpp
  src/joint_cmd_mux/eef_commands.cpp
  src/joint_cmd_mux/joint_cmd_mux_parameters.cpp
  src/joint_cmd_mux/final_kinematics.cpp
  src/joint_cmd_mux/source_action.cpp
  src/joint_cmd_mux/zun_input_observation.cpp)
target_link_libraries(joint_cmd_mux_node PUBLIC joint_cmd_mux_core joint_cmd_mux_fk program_parameters rclcpp
  std_msgs::std_msgs sensor_msgs::sensor_msgs)
target_compile_options(joint_cmd_mux_node PRIVATE -Wall -Wextra)

tobrin_add_executable(tobrin_qp_controller railyard src/joint_cmd_mux/main.cpp)
target_link_libraries(railyard PRIVATE joint_cmd_mux_node)

tobrin_add_gtest(joint_cmd_mux_core_test
  SOURCES
    test/joint_cmd_mux/command_snapshot_test.cpp
    test/joint_cmd_mux/ik_epoch_fence_test.cpp
    test/joint_cmd_mux/intake_rules_test.cpp
    test/joint_cmd_mux/planner_law_test.cpp
    test/joint_cmd_mux/selection_protocol_test.cpp
    test/joint_cmd_mux/source_table_test.cpp
    test/joint_cmd_mux/zun_inputs_test.cpp
  LIBS joint_cmd_mux_core
  TIMEOUT 60)

# railyard as a process, against the peers of tests/support/railyard_peers.
tobrin_add_gtest(railyard_process_test
  SOURCES test/joint_cmd_mux/railyard_process_test.cpp
  LIBS tobrin_authority rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs sensor_msgs::sensor_msgs tobrin_test_support
    nlohmann_json::nlohmann_json
  TIMEOUT 180)
target_compile_definitions(railyard_process_test PRIVATE
  RAILYARD_PATH="$<TARGET_FILE:railyard>"
  RAILYARD_PEER_PATH="$<TARGET_FILE:railyard_test_peer>")
add_dependencies(railyard_process_test railyard railyard_test_peer)
target_compile_definitions(railyard_process_test PRIVATE
  RAILYARD_CONFIG_DIR="${CMAKE_CURRENT_SOURCE_DIR}/config")

# A blend cut short by a clock step or a feedback pause, on simulated time.
tobrin_add_gtest(railyard_interrupted_blend_test
  SOURCES test/joint_cmd_mux/railyard_interrupted_blend_test.cpp
  LIBS rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs sensor_msgs::sensor_msgs
    rosgraph_msgs::rosgraph_msgs tobrin_test_support nlohmann_json::nlohmann_json
  TIMEOUT 120)
target_compile_definitions(railyard_interrupted_blend_test PRIVATE
  RAILYARD_PATH="$<TARGET_FILE:railyard>"
  RAILYARD_PEER_PATH="$<TARGET_FILE:railyard_test_peer>"
  RAILYARD_CONFIG_DIR="${CMAKE_CURRENT_SOURCE_DIR}/config")
add_dependencies(railyard_interrupted_blend_test railyard railyard_test_peer)

# Batch-in to batch-out latency and CPU share of railyard against this
# program's own feedback and batches.
tobrin_add_executable(tobrin_qp_controller railyard_benchmark
  src/joint_cmd_mux_benchmark/railyard_benchmark.cpp)
target_link_libraries(railyard_benchmark PRIVATE rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs
  nlohmann_json::nlohmann_json tobrin_test_support)
add_dependencies(railyard_benchmark railyard)

# Teleoperation through railyard: IK inputs observed, held batches released.
tobrin_add_gtest(railyard_teleop_test
  SOURCES test/joint_cmd_mux/railyard_teleop_test.cpp
  LIBS joint_cmd_mux_fk rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs sensor_msgs::sensor_msgs tobrin_test_support
    nlohmann_json::nlohmann_json
  TIMEOUT 120)
target_compile_definitions(railyard_teleop_test PRIVATE
  RAILYARD_PATH="$<TARGET_FILE:railyard>"
  RAILYARD_PEER_PATH="$<TARGET_FILE:railyard_test_peer>"
  RAILYARD_CONFIG_DIR="${CMAKE_CURRENT_SOURCE_DIR}/config")
add_dependencies(railyard_teleop_test railyard railyard_test_peer)

# Planner motions through railyard against a test planner and a following robot.
tobrin_add_gtest(railyard_planner_test
  SOURCES test/joint_cmd_mux/railyard_planner_test.cpp
  LIBS joint_cmd_mux_core rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs sensor_msgs::sensor_msgs
    tobrin_test_support nlohmann_json::nlohmann_json
  TIMEOUT 120)
target_compile_definitions(railyard_planner_test PRIVATE
  RAILYARD_PATH="$<TARGET_FILE:railyard>"
  RAILYARD_PEER_PATH="$<TARGET_FILE:railyard_test_peer>"
  RAILYARD_CONFIG_DIR="${CMAKE_CURRENT_SOURCE_DIR}/config")
add_dependencies(railyard_planner_test railyard railyard_test_peer)

# Forward kinematics of the final commands (pinocchio), with its tests.
# The reader script is embedded at configure time.
set(railyard_fk_script "${CMAKE_CURRENT_SOURCE_DIR}/src/joint_cmd_mux/final_fk_profile_script.py")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${railyard_fk_script}")
file(READ "${railyard_fk_script}" RAILYARD_FK_SCRIPT)
if(RAILYARD_FK_SCRIPT MATCHES "\\)final_fk_script\"")
  message(FATAL_ERROR "final_fk_profile_script.py contains the raw string delimiter")
endif()
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/src/joint_cmd_mux/final_fk_script_text.cpp.in"
  "${CMAKE_CURRENT_BINARY_DIR}/final_fk_script_text.cpp" @ONLY)
add_library(joint_cmd_mux_fk STATIC src/joint_cmd_mux/final_command_fk.cpp src/joint_cmd_mux/final_fk_load.cpp
  "${CMAKE_CURRENT_BINARY_DIR}/final_fk_script_text.cpp")
target_include_directories(joint_cmd_mux_fk PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
target_link_libraries(joint_cmd_mux_fk PUBLIC pinocchio::pinocchio Eigen3::Eigen nlohmann_json::nlohmann_json
  tobrin_msgs::tobrin_msgs geometry_msgs::geometry_msgs PRIVATE profile_child tobrin_authority)
target_compile_options(joint_cmd_mux_fk PRIVATE -Wall -Wextra)

tobrin_add_gtest(final_command_fk_test
  SOURCES test/joint_cmd_mux/final_command_fk_test.cpp
  LIBS joint_cmd_mux_fk
  TIMEOUT 60)

tobrin_add_gtest(final_fk_load_test
  SOURCES test/joint_cmd_mux/final_fk_load_test.cpp
  LIBS joint_cmd_mux_fk
  TIMEOUT 120)

# The policy road through railyard: SDK anchors made from the robot node's
# reports (tests/support sdk peer), delta grants anchored on them, and a
# policy's joint batches under a "vla_joint" source action.
foreach(t railyard_anchor_test railyard_policy_joint_test)
  tobrin_add_gtest(${t}
    SOURCES test/joint_cmd_mux/${t}.cpp
    LIBS joint_cmd_mux_fk tobrin_authority rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs
      sensor_msgs::sensor_msgs tobrin_test_support nlohmann_json::nlohmann_json
    TIMEOUT 180)
  target_compile_definitions(${t} PRIVATE
    RAILYARD_PATH="$<TARGET_FILE:railyard>"
    RAILYARD_PEER_PATH="$<TARGET_FILE:railyard_test_peer>"
    RAILYARD_CONFIG_DIR="${CMAKE_CURRENT_SOURCE_DIR}/config")
  add_dependencies(${t} railyard railyard_test_peer)
endforeach()
