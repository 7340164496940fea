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
    visualization_msgs::visualization_msgs tobrin_msgs::tobrin_msgs nlohmann_json::nlohmann_json
    tobrin_test_support
  TIMEOUT 180)
target_compile_definitions(headlink_process_test PRIVATE HEADLINK_PATH="$<TARGET_FILE:headlink>")
add_dependencies(headlink_process_test headlink)

# headlink against the simulated headset (sim/headset).
tobrin_add_gtest(headlink_sim_test
  SOURCES ${headlink_test_dir}/headlink_sim_test.cpp
  LIBS rclcpp tf2_ros std_msgs::std_msgs geometry_msgs::geometry_msgs sensor_msgs::sensor_msgs
    visualization_msgs::visualization_msgs tobrin_msgs::tobrin_msgs tobrin_test_support
  TIMEOUT 120)
target_compile_definitions(headlink_sim_test PRIVATE HEADLINK_PATH="$<TARGET_FILE:headlink>"
  HEADSET_SIM_PATH="$<TARGET_FILE:headset_sim>")
add_dependencies(headlink_sim_test headlink headset_sim)

# Fuzz targets of the parsers (TCP frames, hand and body JSON, button frames,
# discovery replies).  Each runs a seeded mutation loop built with the
# workspace compiler and, where clang has libFuzzer, a fixed number of
# libFuzzer executions; ctest -L fuzz runs them all.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=address,undefined")
set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=address,undefined")
check_cxx_source_compiles("int main() {return 0;}" HEADLINK_FUZZ_SANITIZERS)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
find_program(HEADLINK_FUZZ_CLANGXX NAMES clang++ clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
set(headlink_fuzz_dir "${CMAKE_CURRENT_BINARY_DIR}/headlink_fuzz")
foreach(target headset_frames hand_packet body_packet button_frame discovery_reply)
  add_executable(headlink_fuzz_${target} ${headlink_test_dir}/fuzz/fuzz_runner.cpp
    ${headlink_test_dir}/fuzz/${target}_fuzz.cpp ${headlink_protocol_sources})
  target_include_directories(headlink_fuzz_${target} PRIVATE ${headlink_test_dir}/fuzz
    ${CMAKE_CURRENT_SOURCE_DIR}/src/controller_udp)
  target_include_directories(headlink_fuzz_${target} SYSTEM PRIVATE ${orocos_kdl_INCLUDE_DIRS})
  target_link_libraries(headlink_fuzz_${target} PRIVATE nlohmann_json::nlohmann_json ${orocos_kdl_LIBRARIES})
  if(HEADLINK_FUZZ_SANITIZERS)
    target_compile_options(headlink_fuzz_${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
    target_link_options(headlink_fuzz_${target} PRIVATE -fsanitize=address,undefined)
  endif()
  set_target_properties(headlink_fuzz_${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  tobrin_add_test(headlink_fuzz_mutate_${target}
    COMMAND $<TARGET_FILE:headlink_fuzz_${target}> --mutate 200000 1 TIMEOUT 120 LABELS fuzz)
  if(HEADLINK_FUZZ_CLANGXX)
    tobrin_add_test(headlink_fuzz_seeds_${target}
      COMMAND $<TARGET_FILE:headlink_fuzz_${target}> --write-seeds "${headlink_fuzz_dir}/seeds-${target}"
      TIMEOUT 60 LABELS fuzz)
    set_tests_properties(headlink_fuzz_seeds_${target} PROPERTIES FIXTURES_SETUP headlink_fuzz_seeds_${target})
    tobrin_add_test(headlink_libfuzzer_${target}
      COMMAND "${headlink_test_dir}/fuzz/run_libfuzzer.sh" "${HEADLINK_FUZZ_CLANGXX}"
        "${CMAKE_CURRENT_SOURCE_DIR}" "${headlink_fuzz_dir}" ${target} 100000
      TIMEOUT 300 LABELS fuzz)
    set_tests_properties(headlink_libfuzzer_${target} PROPERTIES FIXTURES_REQUIRED headlink_fuzz_seeds_${target})
  endif()
endforeach()
