# Tests of spoolback, the bag playback.
tobrin_add_gtest(playback_core_test
  SOURCES playback_node/replay_input_test.cpp playback_node/bag_loading_test.cpp
  LIBS playback_core topic_names sensor_msgs::sensor_msgs std_msgs::std_msgs
  TIMEOUT 60)
tobrin_add_gtest(spoolback_test SOURCES playback_node/spoolback_test.cpp
  LIBS rclcpp rosbag2_cpp::rosbag2_cpp sensor_msgs::sensor_msgs std_msgs::std_msgs
       tobrin_msgs::tobrin_msgs nlohmann_json::nlohmann_json dorvo_replay::record_play_utils
       tobrin_test_support spoolback_peers
  TIMEOUT 300)
target_compile_definitions(spoolback_test PRIVATE SPOOLBACK_PATH="$<TARGET_FILE:spoolback>"
  RECORDER_PATH="$<TARGET_FILE:reelkeeper>")
add_dependencies(spoolback_test spoolback reelkeeper)
if(TARGET railyard)
  tobrin_add_gtest(spoolback_railyard_test SOURCES playback_node/spoolback_railyard_test.cpp
    LIBS rclcpp rosbag2_cpp::rosbag2_cpp sensor_msgs::sensor_msgs std_msgs::std_msgs
         tobrin_msgs::tobrin_msgs nlohmann_json::nlohmann_json tobrin_test_support spoolback_peers
    TIMEOUT 240)
  target_include_directories(spoolback_railyard_test PRIVATE
    "${CMAKE_SOURCE_DIR}/robot_node/tobrin_qp_controller/test/joint_cmd_mux")
  target_compile_definitions(spoolback_railyard_test PRIVATE
    SPOOLBACK_PATH="$<TARGET_FILE:spoolback>" RAILYARD_PATH="$<TARGET_FILE:railyard>")
  add_dependencies(spoolback_railyard_test spoolback railyard)
endif()
