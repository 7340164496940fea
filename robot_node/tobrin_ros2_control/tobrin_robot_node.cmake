# ironhull: the robot node program (node "tobrin_robot_node"), over the
# hardware link, the authority library and the profile child runner.
if(NOT TARGET tobrin_msgs::tobrin_msgs OR NOT TARGET profile_child OR NOT TARGET tobrin_authority
   OR NOT TARGET program_parameters)
  message(STATUS
    "ironhull: tobrin_msgs, profile_child, tobrin_authority or program_parameters not available, skipped")
  return()
endif()
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost REQUIRED)

# The profile script travels inside the program as a text constant.
set(profile_script "${CMAKE_CURRENT_SOURCE_DIR}/src/robot_node/profile_script.py")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${profile_script}")
file(READ "${profile_script}" TOBRIN_PROFILE_SCRIPT)
if(TOBRIN_PROFILE_SCRIPT MATCHES "\\)profile_script\"")
  message(FATAL_ERROR "profile_script.py contains the raw string delimiter")
endif()
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/src/robot_node/profile_script_text.cpp.in"
               "${CMAKE_CURRENT_BINARY_DIR}/profile_script_text.cpp" @ONLY)

# Plain code of the node, tested without ROS.
add_library(tobrin_robot_node_core STATIC
  src/robot_node/profile_reader.cpp
  src/robot_node/pending_command.cpp
  src/robot_node/feedback_check.cpp
  src/robot_node/zun_selection.cpp
  src/robot_node/zun_admission_diagnostics.cpp
  src/robot_node/planner_law.cpp
  "${CMAKE_CURRENT_BINARY_DIR}/profile_script_text.cpp")
target_include_directories(tobrin_robot_node_core PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src/robot_node")
target_link_libraries(tobrin_robot_node_core
  PUBLIC tobrin_ros2_control::command_validation nlohmann_json::nlohmann_json
  PRIVATE profile_child tobrin_authority)
target_compile_options(tobrin_robot_node_core PRIVATE -Wall -Wextra)

# The node itself, shared by the program and its benchmark.
add_library(tobrin_robot_node_program STATIC
  src/robot_node/node_construction.cpp
  src/robot_node/robot_node_parameters.cpp
  src/robot_node/robot_info.cpp
  src/robot_node/control_tick.cpp
  src/robot_node/robot_state.cpp
  src/robot_node/services.cpp
  src/robot_node/legacy_commands.cpp
  src/robot_node/revocation.cpp
  src/robot_node/zun_authority.cpp
  src/robot_node/zun_admission.cpp
  src/robot_node/zun_policy.cpp
  src/robot_node/vla_anchor.cpp
  src/robot_node/planner_channel.cpp
  src/robot_node/source_action_channel.cpp
  src/robot_node/home_recovery.cpp
  src/robot_node/shutdown.cpp)
target_link_libraries(tobrin_robot_node_program PUBLIC
  tobrin_robot_node_core tobrin_robot tobrin_authority program_parameters rclcpp::rclcpp tobrin_msgs::tobrin_msgs
  std_msgs::std_msgs std_srvs::std_srvs sensor_msgs::sensor_msgs Boost::boost)
target_compile_options(tobrin_robot_node_program PRIVATE -Wall -Wextra)

tobrin_add_executable(tobrin_ros2_control ironhull src/robot_node/main.cpp)
target_link_libraries(ironhull PRIVATE tobrin_robot_node_program)
tobrin_robot_sdk_rpath(ironhull)

tobrin_add_gtest(robot_node_core_test
  SOURCES test/robot_node_core_test.cpp
  LIBS tobrin_robot_node_core
  TIMEOUT 60)
tobrin_add_gtest(robot_node_zun_selection_test
  SOURCES test/robot_node_zun_selection_test.cpp
  LIBS tobrin_robot_node_core
  TIMEOUT 60)

# ironhull as its own process on the simulated controller.
tobrin_add_gtest(robot_node_startup_test
  SOURCES test/robot_node/robot_node_startup_test.cpp
  LIBS tobrin_test_support
  TIMEOUT 120)
tobrin_add_gtest(robot_node_process_test
  SOURCES test/robot_node/robot_node_process_test.cpp
  LIBS rclcpp::rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs std_srvs::std_srvs rosgraph_msgs::rosgraph_msgs
       nlohmann_json::nlohmann_json tobrin_test_support
  TIMEOUT 180)
foreach(test robot_node_startup_test robot_node_process_test)
  target_include_directories(${test} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src/robot_node"
                                             "${CMAKE_CURRENT_SOURCE_DIR}/test/robot_node")
  add_dependencies(${test} ironhull)
endforeach()

# The control tick on the simulated controller with a scripted producer.
tobrin_add_executable(tobrin_ros2_control robot_node_benchmark bench/robot_node_benchmark.cpp)
target_link_libraries(robot_node_benchmark PRIVATE tobrin_robot_node_program DorvoSDK::DorvoSDK)
target_include_directories(robot_node_benchmark PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src/robot_node")
tobrin_robot_sdk_rpath(robot_node_benchmark)

# The dual-arm admission as its own process against test multiplexers and a
# teleoperation producer.
# (the peer libraries come from tests/support, added after this package)
tobrin_add_gtest(robot_node_zun_admission_test
  SOURCES test/robot_node/robot_node_zun_admission_test.cpp
  LIBS qp_controller_peers robot_node_peers tobrin_test_support tobrin_authority std_srvs::std_srvs
  TIMEOUT 180)
target_include_directories(robot_node_zun_admission_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/test/robot_node")
add_dependencies(robot_node_zun_admission_test ironhull)
tobrin_add_gtest(robot_node_home_recovery_test
  SOURCES test/robot_node/robot_node_home_recovery_test.cpp
  LIBS qp_controller_peers tobrin_test_support std_srvs::std_srvs sensor_msgs::sensor_msgs nlohmann_json::nlohmann_json
  TIMEOUT 180)
target_include_directories(robot_node_home_recovery_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src/robot_node"
                                                                 "${CMAKE_CURRENT_SOURCE_DIR}/test/robot_node")
add_dependencies(robot_node_home_recovery_test ironhull)

# The planner and source action channels against a test multiplexer.
tobrin_add_gtest(robot_node_joint_channels_test
  SOURCES test/robot_node/robot_node_joint_channels_test.cpp
  LIBS qp_controller_peers robot_node_peers tobrin_test_support tobrin_authority std_srvs::std_srvs
       nlohmann_json::nlohmann_json
  TIMEOUT 300)
target_include_directories(robot_node_joint_channels_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/test/robot_node")
add_dependencies(robot_node_joint_channels_test ironhull)
