# armsteer, the VR arm teleoperation: pose conversions (plain code,
# unit-tested), the node and program, and its process tests.
if(NOT TARGET tobrin_authority OR NOT TARGET rclcpp OR NOT TARGET tf2_ros OR NOT TARGET pinocchio
   OR NOT TARGET program_parameters)
  message(STATUS "armsteer: authority, rclcpp, tf2_ros, pinocchio or program_parameters not available yet, skipped")
  return()
endif()

find_package(nlohmann_json 3 REQUIRED)

add_library(armsteer_pose STATIC src/ik_node/pose_conversion.cpp)
target_include_directories(armsteer_pose PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src/ik_node")
target_link_libraries(armsteer_pose PUBLIC pinocchio::pinocchio tf2_geometry_msgs geometry_msgs::geometry_msgs)

add_library(armsteer_node STATIC
  src/ik_node/armsteer_parameters.cpp
  src/ik_node/hand_engagement.cpp
  src/ik_node/ik_request.cpp
  src/ik_node/kinematics.cpp
  src/ik_node/neck_head.cpp
  src/ik_node/node_setup.cpp)
target_link_libraries(armsteer_node PUBLIC armsteer_pose program_parameters tobrin_authority rclcpp tf2_ros
  std_msgs::std_msgs visualization_msgs::visualization_msgs ament_index_cpp::ament_index_cpp)

tobrin_add_executable(tobrin_teleop armsteer src/ik_node/main.cpp)
target_link_libraries(armsteer PRIVATE armsteer_node)
tobrin_install_share(tobrin_teleop
  FILES config/armsteer_zun.yaml config/armsteer_full_body.yaml DESTINATION config)

tobrin_add_gtest(armsteer_pose_test
  SOURCES test/ik_node/pose_conversion_test.cpp
  LIBS armsteer_pose vr_headset_peer
  TIMEOUT 60)

# armsteer as a process against the headset-side peer of
# tests/support/vr_headset_peer, the fake robot node and multiplexers of
# tests/support/qp_controller_peers and a static transform publisher.
foreach(test armsteer_process_test armsteer_body_test)
  tobrin_add_gtest(${test}
    SOURCES test/ik_node/${test}.cpp
    LIBS vr_headset_peer qp_controller_peers tobrin_test_support nlohmann_json::nlohmann_json pinocchio::pinocchio
      rosgraph_msgs::rosgraph_msgs
    TIMEOUT 240)
  target_compile_definitions(${test} PRIVATE
    ARMSTEER_PATH="$<TARGET_FILE:armsteer>"
    STATIC_TF_PATH="$<TARGET_FILE:static_transform_publisher>"
    ARMSTEER_CONFIG_DIR="${CMAKE_CURRENT_SOURCE_DIR}/config")
  add_dependencies(${test} armsteer static_transform_publisher)
endforeach()
