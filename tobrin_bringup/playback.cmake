# Bag playback on the control road: spoolback, a program of its own, plays a
# joint-state bag that reelkeeper recorded onto the simulated robot through
# the launched road.
# Programs and libraries from packages added later resolve at generate time.
tobrin_add_gtest(playback_e2e_test
  SOURCES playback/playback_e2e_test.cpp
  LIBS rclcpp::rclcpp dorvo_replay::record_play_utils
       tobrin_msgs::tobrin_msgs std_msgs::std_msgs std_srvs::std_srvs sensor_msgs::sensor_msgs
       geometry_msgs::geometry_msgs tf2_msgs::tf2_msgs nlohmann_json::nlohmann_json
       tobrin_test_support
  TIMEOUT 150)
target_include_directories(playback_e2e_test PRIVATE "${control_road_dir}")
target_compile_definitions(playback_e2e_test PRIVATE SPOOLBACK_PATH="$<TARGET_FILE:spoolback>"
  REELKEEPER_PATH="$<TARGET_FILE:reelkeeper>")
add_dependencies(playback_e2e_test ${control_road_programs} spoolback reelkeeper)
