# spoolback: the bag playback.
tobrin_add_library(recording_playback playback_core SHARED
  src/playback_node/replay_input.cpp
  src/playback_node/bag_loading.cpp)
target_link_libraries(playback_core PUBLIC rclcpp rosbag2_cpp::rosbag2_cpp tobrin_msgs::tobrin_msgs
  nlohmann_json::nlohmann_json PRIVATE dorvo_replay::record_play_utils)
tobrin_add_library(recording_playback bag_playback_node SHARED
  src/playback_node/node_setup.cpp
  src/playback_node/command_interface.cpp
  src/playback_node/node_loading.cpp
  src/playback_node/transport.cpp
  src/playback_node/routing.cpp
  src/playback_node/eef_stream.cpp
  src/playback_node/source_switching.cpp
  src/playback_node/pre_move.cpp
  src/playback_node/revocation.cpp
  src/playback_node/status.cpp
  src/playback_node/playback_node_parameters.cpp)
target_link_libraries(bag_playback_node PUBLIC playback_core topic_names dorvo_replay::record_play_utils
  tobrin_qp_controller::tobrin_authority rclcpp sensor_msgs::sensor_msgs std_msgs::std_msgs
  tobrin_msgs::tobrin_msgs nlohmann_json::nlohmann_json
  PRIVATE program_parameters)
tobrin_add_executable(recording_playback spoolback src/playback_node/spoolback_main.cpp)
target_link_libraries(spoolback PRIVATE bag_playback_node program_parameters)
tobrin_add_executable(recording_playback spoolback_benchmark bench/spoolback_benchmark.cpp)
target_link_libraries(spoolback_benchmark PRIVATE bag_playback_node rosbag2_cpp::rosbag2_cpp
  spoolback_peers)
