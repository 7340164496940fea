# Tests of the teleoperation system.
tobrin_add_gtest(teleop_summary_view_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/summary_view_test.cpp
  LIBS teleop_summary_view
  TIMEOUT 30)
