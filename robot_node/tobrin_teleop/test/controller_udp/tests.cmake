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
