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
  PRIVATE tobrin_qp_controller::tobrin_authority program_parameters)
tobrin_add_executable(recording_playback reelkeeper src/data_bag_recorder/reelkeeper_main.cpp)
target_link_libraries(reelkeeper PRIVATE data_bag_recorder program_parameters)
set(reelkeeper_bench_idl "${CMAKE_CURRENT_BINARY_DIR}/bench_idl")
add_custom_command(
  OUTPUT "${reelkeeper_bench_idl}/uint8_multi_array.c" "${reelkeeper_bench_idl}/uint8_multi_array.h"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${reelkeeper_bench_idl}"
  COMMAND idlc -o "${reelkeeper_bench_idl}" "${CMAKE_CURRENT_SOURCE_DIR}/bench/uint8_multi_array.idl"
  DEPENDS bench/uint8_multi_array.idl
  COMMENT "idlc: UInt8MultiArray for the recorder benchmark's plain subscriber")
tobrin_add_executable(recording_playback reelkeeper_benchmark bench/reelkeeper_benchmark.cpp
  "${reelkeeper_bench_idl}/uint8_multi_array.c")
target_include_directories(reelkeeper_benchmark PRIVATE "${reelkeeper_bench_idl}")
target_link_libraries(reelkeeper_benchmark PRIVATE rclcpp rosbag2_cpp::rosbag2_cpp
  std_msgs::std_msgs tobrin_msgs::tobrin_msgs nlohmann_json::nlohmann_json tobrin_test_support
  CycloneDDS::ddsc)
