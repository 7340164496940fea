# tapedeck: the replay recorder and player (node "dorvo_replay_node"), its
# plain helpers and their tests.
find_package(nlohmann_json REQUIRED)

add_library(dorvo_replay_names STATIC src/dorvo_replay_node/replay_names.cpp
  src/dorvo_replay_node/playback_schedule.cpp)
target_include_directories(dorvo_replay_names PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
target_link_libraries(dorvo_replay_names PRIVATE tobrin_authority nlohmann_json::nlohmann_json)
target_compile_options(dorvo_replay_names PRIVATE -Wall -Wextra)

tobrin_add_executable(dorvo_replay tapedeck
  src/dorvo_replay_node/main.cpp
  src/dorvo_replay_node/dorvo_replay_node.cpp
  src/dorvo_replay_node/dorvo_replay_node_parameters.cpp
  src/dorvo_replay_node/recording_session.cpp
  src/dorvo_replay_node/camera_transaction.cpp
  src/dorvo_replay_node/replay_services.cpp
  src/dorvo_replay_node/bag_loading.cpp
  src/dorvo_replay_node/playback.cpp
  src/dorvo_replay_node/replay_source.cpp)
target_link_libraries(tapedeck PRIVATE dorvo_replay_names record_play_utils tobrin_authority
  program_parameters
  recording_playback::recording_qos recording_playback::topic_names rclcpp
  rosbag2_cpp::rosbag2_cpp sensor_msgs::sensor_msgs std_msgs::std_msgs tobrin_msgs::tobrin_msgs)
target_compile_options(tapedeck PRIVATE -Wall -Wextra)

tobrin_add_gtest(replay_names_test SOURCES test/dorvo_replay_node/replay_names_test.cpp
  test/dorvo_replay_node/playback_schedule_test.cpp
  LIBS dorvo_replay_names nlohmann_json::nlohmann_json TIMEOUT 60)

tobrin_add_gtest(tapedeck_process_test
  SOURCES test/dorvo_replay_node/tapedeck_process_test.cpp
  LIBS rclcpp rosbag2_cpp::rosbag2_cpp sensor_msgs::sensor_msgs std_msgs::std_msgs
       tobrin_msgs::tobrin_msgs nlohmann_json::nlohmann_json tobrin_test_support
  TIMEOUT 240)
target_compile_definitions(tapedeck_process_test PRIVATE
  TAPEDECK_PATH="$<TARGET_FILE:tapedeck>"
  TURNOUT_PATH="$<TARGET_FILE:turnout>"
  RAILYARD_PATH="$<TARGET_FILE:railyard>"
  SESSION_PEER_PATH="$<TARGET_FILE:ik_mux_session_peer>"
  CAMERA_SIM_PATH="$<TARGET_FILE:camera_recorder_sim>")
add_dependencies(tapedeck_process_test tapedeck turnout railyard ik_mux_session_peer
  camera_recorder_sim)

tobrin_add_gtest(tapedeck_recording_test
  SOURCES test/dorvo_replay_node/tapedeck_recording_test.cpp
  LIBS rclcpp rosbag2_cpp::rosbag2_cpp std_msgs::std_msgs tobrin_msgs::tobrin_msgs
       nlohmann_json::nlohmann_json tobrin_test_support
  TIMEOUT 180)
target_compile_definitions(tapedeck_recording_test PRIVATE
  TAPEDECK_PATH="$<TARGET_FILE:tapedeck>"
  RECORDER_PATH="$<TARGET_FILE:reelkeeper>"
  COUNTER_PUBLISHER_PATH="$<TARGET_FILE:counter_publisher>")
add_dependencies(tapedeck_recording_test tapedeck reelkeeper counter_publisher)

tobrin_add_gtest(tapedeck_parameters_process_test
  SOURCES test/dorvo_replay_node/tapedeck_parameters_process_test.cpp
  LIBS rclcpp rosbag2_cpp::rosbag2_cpp std_msgs::std_msgs tobrin_msgs::tobrin_msgs
       nlohmann_json::nlohmann_json tobrin_test_support
  TIMEOUT 180)
target_compile_definitions(tapedeck_parameters_process_test PRIVATE
  TAPEDECK_PATH="$<TARGET_FILE:tapedeck>")
add_dependencies(tapedeck_parameters_process_test tapedeck ros2)
