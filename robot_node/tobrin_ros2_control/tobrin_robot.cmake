# tobrin_robot: the robot hardware link over the Dorvo SDK.
tobrin_add_library(tobrin_ros2_control tobrin_robot SHARED
  src/tobrin_robot.cpp
  src/robot_profile_identity.cpp
  src/modes_and_gains.cpp
  src/feedback_reads.cpp
  src/feedback_snapshot.cpp
  src/position_commands.cpp
  src/can_bridge.cpp)
target_link_libraries(tobrin_robot
  PUBLIC tobrin_ros2_control::command_validation Threads::Threads
  PRIVATE DorvoSDK::DorvoSDK rclcpp::rclcpp)
# On the robot the vendor SDK lives in <workspace>/../sdk/lib; in our prefixes
# the simulated SDK sits beside the link in lib/.
set_target_properties(tobrin_robot PROPERTIES
  INSTALL_RPATH "$ORIGIN/../../../sdk/lib;$ORIGIN;$ORIGIN/..")

# tobrin_robot_sdk_rpath(<program target>): the run path of a program in
# lib/<pkg>/ that links the SDK: the robot's SDK folder, then our prefix.
function(tobrin_robot_sdk_rpath target)
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../../../../sdk/lib;$ORIGIN/..")
endfunction()

# Against the simulated controller; each suite is its own process, so the
# one controller of the SDK library is never shared between tests.
foreach(suite link modes feedback commands can_bridge)
  tobrin_add_gtest(tobrin_robot_${suite}_test
    SOURCES test/tobrin_robot_${suite}_test.cpp test/robot_link_fixture.cpp
    LIBS tobrin_ros2_control::tobrin_robot DorvoSDK::DorvoSDK
    TIMEOUT 120)
endforeach()
target_link_libraries(tobrin_robot_can_bridge_test PRIVATE tobrin_test_support)
