# reelkeeper: the bag recorder.
tobrin_add_library(recording_playback topic_names SHARED src/topic_names.cpp)
tobrin_add_library(recording_playback recording_qos SHARED src/recording_qos.cpp)
target_link_libraries(recording_qos PUBLIC rclcpp)
tobrin_add_library(recording_playback data_bag_recorder SHARED
  src/data_bag_recorder/data_bag_recorder.cpp
  src/data_bag_recorder/recording_session.cpp
  src/data_bag_recorder/camera_transaction.cpp
  src/data_bag_recorder/data_bag_recorder_parameters.cpp)
target_link_libraries(data_bag_recorder PUBLIC topic_names recording_qos dorvo_replay::record_play_utils rclcpp
  rosbag2_cpp::rosbag2_cpp std_msgs::std_msgs tobrin_msgs::tobrin_msgs nlohmann_json::nlohmann_json
  PRIVATE tobrin_qp_controller::tobrin_authority tobrin_qp_controller::program_parameters)
tobrin_add_executable(recording_playback reelkeeper src/data_bag_recorder/reelkeeper_main.cpp)
target_link_libraries(reelkeeper PRIVATE data_bag_recorder tobrin_qp_controller::program_parameters)
tobrin_add_executable(recording_playback reelkeeper_benchmark bench/reelkeeper_benchmark.cpp)
target_link_libraries(reelkeeper_benchmark PRIVATE rclcpp rosbag2_cpp::rosbag2_cpp
  std_msgs::std_msgs tobrin_msgs::tobrin_msgs nlohmann_json::nlohmann_json tobrin_test_support)
