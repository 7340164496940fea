# headlink, the VR controller bridge: its protocol library (plain code, no
# ROS, unit-tested and fuzzed), the node and program, and the tests.
if(NOT TARGET rclcpp OR NOT TARGET tf2_ros OR NOT TARGET program_parameters)
  message(STATUS "headlink: rclcpp, tf2_ros or program_parameters not available yet, skipped")
  return()
endif()
find_package(nlohmann_json 3 REQUIRED)
find_package(orocos_kdl REQUIRED)

set(headlink_protocol_sources
  src/controller_udp/body_packet.cpp
  src/controller_udp/discovery_table.cpp
  src/controller_udp/eef_feedback.cpp
  src/controller_udp/hand_packet.cpp
  src/controller_udp/headset_protocol.cpp
  src/controller_udp/rtudp_receiver.cpp)
add_library(headlink_protocol STATIC ${headlink_protocol_sources})
target_include_directories(headlink_protocol PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src/controller_udp")
target_include_directories(headlink_protocol SYSTEM PRIVATE ${orocos_kdl_INCLUDE_DIRS})
target_link_libraries(headlink_protocol PUBLIC nlohmann_json::nlohmann_json PRIVATE ${orocos_kdl_LIBRARIES})

add_library(headlink_node STATIC
  src/controller_udp/body_markers.cpp
  src/controller_udp/body_packets.cpp
  src/controller_udp/controller_udp_node.cpp
  src/controller_udp/controller_udp_parameters.cpp
  src/controller_udp/discovery.cpp
  src/controller_udp/eef_feedback_node.cpp
  src/controller_udp/hand_packets.cpp
  src/controller_udp/tcp_session.cpp)
target_link_libraries(headlink_node PUBLIC headlink_protocol program_parameters tobrin_authority rclcpp tf2_ros tf2
  std_msgs::std_msgs geometry_msgs::geometry_msgs sensor_msgs::sensor_msgs
  visualization_msgs::visualization_msgs tobrin_msgs::tobrin_msgs move::move)

tobrin_add_executable(tobrin_teleop headlink src/controller_udp/main.cpp)
target_link_libraries(headlink PRIVATE headlink_node)

if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/test/controller_udp/tests.cmake")
  include("${CMAKE_CURRENT_SOURCE_DIR}/test/controller_udp/tests.cmake")
endif()
