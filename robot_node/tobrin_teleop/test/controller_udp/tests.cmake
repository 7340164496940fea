# Tests of headlink: the protocol library alone, headlink as a process against
# a test peer that plays the headset byte by byte, headlink against the
# simulated headset, and the fuzz targets of the parsers.
set(headlink_test_dir "${CMAKE_CURRENT_LIST_DIR}")

tobrin_add_gtest(headlink_protocol_test
  SOURCES
    ${headlink_test_dir}/body_and_feedback_test.cpp
    ${headlink_test_dir}/discovery_table_test.cpp
    ${headlink_test_dir}/hand_packet_test.cpp
    ${headlink_test_dir}/headset_protocol_test.cpp
    ${headlink_test_dir}/rtudp_receiver_test.cpp
  LIBS headlink_protocol
  TIMEOUT 60)

# headlink as a process against this test's own headset and ROS peers.
tobrin_add_gtest(headlink_process_test
  SOURCES ${headlink_test_dir}/headlink_process_test.cpp
  LIBS rclcpp tf2_ros std_msgs::std_msgs geometry_msgs::geometry_msgs sensor_msgs::sensor_msgs
    tobrin_msgs::tobrin_msgs nlohmann_json::nlohmann_json tobrin_test_support
  TIMEOUT 180)
target_compile_definitions(headlink_process_test PRIVATE HEADLINK_PATH="$<TARGET_FILE:headlink>")
add_dependencies(headlink_process_test headlink)

# headlink against the simulated headset (sim/headset).
tobrin_add_gtest(headlink_sim_test
  SOURCES ${headlink_test_dir}/headlink_sim_test.cpp
  LIBS rclcpp tf2_ros std_msgs::std_msgs geometry_msgs::geometry_msgs sensor_msgs::sensor_msgs
    tobrin_msgs::tobrin_msgs tobrin_test_support
  TIMEOUT 120)
target_compile_definitions(headlink_sim_test PRIVATE HEADLINK_PATH="$<TARGET_FILE:headlink>"
  HEADSET_SIM_PATH="$<TARGET_FILE:headset_sim>")
add_dependencies(headlink_sim_test headlink headset_sim)
