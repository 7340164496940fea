# waypace, the joint planner: its plain grant and status code (unit-tested),
# the node and program, and its process tests against railyard.
if(NOT TARGET joint_cmd_mux_core OR NOT TARGET program_parameters OR NOT TARGET rclcpp)
  message(STATUS "waypace: railyard's planner law or rclcpp not available yet, skipped")
  return()
endif()

find_package(nlohmann_json 3 REQUIRED)

add_library(waypace_status STATIC src/planner_joint_node/planner_status.cpp)
target_include_directories(waypace_status PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src/planner_joint_node")
target_link_libraries(waypace_status PUBLIC tobrin_authority nlohmann_json::nlohmann_json)
target_compile_options(waypace_status PRIVATE -Wall -Wextra)

# The built-in planner law comes from railyard's decision library, the
# checker every batch has to agree with to 1e-10 rad.
add_library(waypace_node STATIC
  src/planner_joint_node/node_setup.cpp
  src/planner_joint_node/planner_joint_parameters.cpp
  src/planner_joint_node/planner_sessions.cpp
  src/planner_joint_node/streaming.cpp)
target_link_libraries(waypace_node PUBLIC waypace_status joint_cmd_mux_core program_parameters rclcpp
  std_msgs::std_msgs std_srvs::std_srvs tobrin_msgs::tobrin_msgs)
target_compile_options(waypace_node PRIVATE -Wall -Wextra)

tobrin_add_executable(tobrin_teleop waypace src/planner_joint_node/main.cpp)
target_link_libraries(waypace PRIVATE waypace_node)

if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/test/planner_joint_node/tests.cmake")
  include("${CMAKE_CURRENT_SOURCE_DIR}/test/planner_joint_node/tests.cmake")
endif()
