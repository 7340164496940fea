# The record/play utilities: shutdown flag and spin loop, record/play lease,
# finished-bag check. Linked by every program that records or plays bags.
tobrin_add_library(dorvo_replay record_play_utils SHARED src/record_play/record_play.cpp)
target_link_libraries(record_play_utils PUBLIC rclcpp PRIVATE rosbag2_cpp::rosbag2_cpp mcap_io::mcap_io)
tobrin_add_gtest(record_play_test SOURCES test/record_play/record_play_test.cpp
  LIBS record_play_utils rosbag2_cpp::rosbag2_cpp std_msgs::std_msgs TIMEOUT 60)
