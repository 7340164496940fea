# rosbag2 subset over mcap_io. The client-layer overloads of Writer::write
# are header templates, so nothing here links the client layer.
tobrin_package(rosbag2_storage)
tobrin_add_library(rosbag2_storage rosbag2_storage SHARED
  src/rosbag2_storage/ros_helper.cpp
  src/rosbag2_storage/message_definitions.cpp
  src/rosbag2_storage/metadata_io.cpp
  src/rosbag2_storage/mcap_storage.cpp)
target_link_libraries(rosbag2_storage
  PUBLIC rosidl_runtime_cpp::rosidl_runtime_cpp
  PRIVATE mcap_io::mcap_io yaml-cpp ${CMAKE_DL_LIBS})
tobrin_export_package(rosbag2_storage DEPENDS rosidl_runtime_cpp)

tobrin_package(rosbag2_cpp)
tobrin_add_library(rosbag2_cpp rosbag2_cpp SHARED
  src/rosbag2_cpp/serialization_format_converter_factory.cpp
  src/rosbag2_cpp/sequential_writer.cpp
  src/rosbag2_cpp/sequential_reader.cpp
  src/rosbag2_cpp/writer_reader.cpp)
target_link_libraries(rosbag2_cpp PUBLIC rosbag2_storage::rosbag2_storage)
tobrin_export_package(rosbag2_cpp DEPENDS rosbag2_storage)

tobrin_add_executable(rosbag2_cpp bag_write_bench benchmark/bag_write_bench.cpp)
target_link_libraries(bag_write_bench PRIVATE rosbag2_cpp::rosbag2_cpp)
