# command_validation: pure admission checks and the joint-limit vocabulary.
tobrin_add_library(tobrin_ros2_control command_validation SHARED src/command_validation.cpp
  src/feedback_failure.cpp)

tobrin_add_gtest(command_validation_test
  SOURCES test/command_validation_test.cpp test/feedback_failure_test.cpp
  LIBS tobrin_ros2_control::command_validation
  TIMEOUT 30)
