# Tests of the teleoperation system: the summary's text alone, and the whole
# system end to end, started through `ros2 launch` from the installed
# configuration with every program its own process (one launch per test, so
# each stays well under two minutes; the time-outs leave room for a loaded
# machine and for a stuck launcher's bounded stop).
tobrin_add_gtest(teleop_summary_view_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/summary_view_test.cpp
  LIBS teleop_summary_view
  TIMEOUT 30)

set(teleop_programs tarnwell railyard turnout ironhull static_transform_publisher ros2
  headlink armsteer basewheel base_controller_sim headset_sim teleop_summary)
set(teleop_e2e_libs rclcpp::rclcpp tobrin_msgs::tobrin_msgs move::move std_msgs::std_msgs
  std_srvs::std_srvs sensor_msgs::sensor_msgs geometry_msgs::geometry_msgs tf2_msgs::tf2_msgs
  nlohmann_json::nlohmann_json pinocchio::pinocchio tobrin_test_support)
foreach(binary teleop_arm_test teleop_base_test teleop_full_body_test teleop_grip_test)
  add_executable(${binary} ${CMAKE_CURRENT_LIST_DIR}/${binary}.cpp)
  target_link_libraries(${binary} PRIVATE ${teleop_e2e_libs} GTest::gtest GTest::gtest_main
    Threads::Threads)
  target_include_directories(${binary} PRIVATE "${CMAKE_CURRENT_LIST_DIR}"
    "${CMAKE_CURRENT_SOURCE_DIR}/control_road")
  set_target_properties(${binary} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  add_dependencies(${binary} ${teleop_programs})
endforeach()
foreach(case
    EndEffectorFollowsTheHandReleaseHoldsAndThePolicySourceLocksTeleopOut:teleop_e2e_arm_follows_test
    KillingHeadlinkStopsTheMotionWithinTheFreshnessWindows:teleop_e2e_headlink_killed_test
    BriskMoveIsFollowedWithoutRegripAndASlowedArmTrips:teleop_e2e_brisk_move_test)
  string(REPLACE ":" ";" parts "${case}")
  list(GET parts 0 filter)
  list(GET parts 1 name)
  tobrin_add_test(${name} COMMAND $<TARGET_FILE:teleop_arm_test> --gtest_filter=*.${filter}
    TIMEOUT 150)
endforeach()
tobrin_add_test(teleop_e2e_base_test COMMAND $<TARGET_FILE:teleop_base_test>
  --gtest_filter=*.EveryProgramUpAndTheBaseFollowsTheThumbstick TIMEOUT 110)
tobrin_add_test(teleop_e2e_base_cycle_test COMMAND $<TARGET_FILE:teleop_base_test>
  --gtest_filter=*.TheShippedOperatorBringsTheBaseBackWhereItStarted TIMEOUT 110)
tobrin_add_test(teleop_e2e_full_body_test COMMAND $<TARGET_FILE:teleop_full_body_test>
  --gtest_filter=*.StillGripMovesNothingAndTheHandFollowsRelativeToTheStance TIMEOUT 150)
tobrin_add_test(teleop_e2e_full_body_second_grip_test
  COMMAND $<TARGET_FILE:teleop_full_body_test> --gtest_filter=*.AHandGrippedAfterAStepDoesNotJump
  TIMEOUT 150)
# Several short launches each: a fault of one start-up phase shows only in
# some launches.
tobrin_add_test(teleop_e2e_grips_dual_arm_test COMMAND $<TARGET_FILE:teleop_grip_test>
  --gtest_filter=*.DualArmEveryGripEngagesAtOnceAndMovesNothing TIMEOUT 240)
tobrin_add_test(teleop_e2e_grips_full_body_test COMMAND $<TARGET_FILE:teleop_grip_test>
  --gtest_filter=*.FullBodyEveryGripEngagesAtOnceAndMovesNothing TIMEOUT 240)
