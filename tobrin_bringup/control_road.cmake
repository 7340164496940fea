# The control road: its launch file's end-to-end test and latency benchmark.
# The tests start the programs through `ros2 launch` from the installed
# configuration, as a user does; the peers come from tests/support (added
# after this package, resolved by name at generate time).
find_package(nlohmann_json 3 REQUIRED)
set(control_road_programs tarnwell railyard turnout ironhull static_transform_publisher ros2)
set(control_road_dir "${CMAKE_CURRENT_SOURCE_DIR}/control_road")

tobrin_add_gtest(control_road_launch_test
  SOURCES control_road/control_road_launch_test.cpp
  LIBS rclcpp::rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs std_srvs::std_srvs
       sensor_msgs::sensor_msgs geometry_msgs::geometry_msgs tf2_msgs::tf2_msgs
       nlohmann_json::nlohmann_json tobrin_test_support
  TIMEOUT 240)
target_include_directories(control_road_launch_test PRIVATE "${control_road_dir}")
add_dependencies(control_road_launch_test ${control_road_programs})

# End to end on the simulated full-body robot, one ctest entry per case so
# that each has its own DDS domain and time bound.
add_executable(control_road_e2e_test control_road/control_road_e2e_test.cpp)
target_link_libraries(control_road_e2e_test PRIVATE
  qp_controller_peers vr_arm_producer joint_cmd_mux_fk tobrin_test_support rclcpp::rclcpp tobrin_msgs::tobrin_msgs
  std_msgs::std_msgs std_srvs::std_srvs sensor_msgs::sensor_msgs geometry_msgs::geometry_msgs
  tf2_msgs::tf2_msgs nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(control_road_e2e_test PRIVATE "${control_road_dir}")
set_target_properties(control_road_e2e_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
add_dependencies(control_road_e2e_test ${control_road_programs})
foreach(case ControlRoadE2E.TeleopMovesTheRobotToTheTarget ControlRoadE2E.RevokingTheSelectionStopsOutput
             ControlRoadE2E.KilledRobotNodeStopsTheRoad
             ControlRoadE2E.GoHomeUnderASessionThenBackToTheQpControllerStartsAtThePose
             ControlRoadBlendE2E.ArmReleasedMidBlendLeavesTheOtherArmOnItsBlend
             ControlRoadBlendE2E.BrokenFeedbackMidBlendThenArmReleasedKeepsTheOtherArmOffTheQpOutput
             ControlRoadSwitch.PelkSwitchToAnotherSourceBlends
             ControlRoadSwitch.PelkSourcePauseMidBlendResumesOnABlend
             ControlRoadGoHome.PelkGoHomeBringsTheRobotHome
             ControlRoadGoHome.PelkIkSourceChangeEndsEitherGoHome)
  string(REGEX REPLACE "^.*\\." "" name "${case}")
  tobrin_add_test(control_road_e2e_${name}
    COMMAND $<TARGET_FILE:control_road_e2e_test> --gtest_filter=${case}
    TIMEOUT 110)
endforeach()

# A policy producer on the dual-arm road: hands its inputs do not offer, or
# its grants do not cover, hold.
add_executable(control_road_policy_e2e_test control_road/policy_hands_e2e_test.cpp)
target_link_libraries(control_road_policy_e2e_test PRIVATE
  qp_controller_peers vr_arm_producer joint_cmd_mux_fk tobrin_test_support rclcpp::rclcpp
  tobrin_msgs::tobrin_msgs std_msgs::std_msgs std_srvs::std_srvs sensor_msgs::sensor_msgs
  geometry_msgs::geometry_msgs tf2_msgs::tf2_msgs nlohmann_json::nlohmann_json GTest::gtest
  GTest::gtest_main Threads::Threads)
target_include_directories(control_road_policy_e2e_test PRIVATE "${control_road_dir}")
set_target_properties(control_road_policy_e2e_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
add_dependencies(control_road_policy_e2e_test ${control_road_programs})
foreach(case HandTheInputDoesNotOfferHolds GrantWithoutTheOfferedHandDrivesNothing)
  tobrin_add_test(control_road_e2e_${case}
    COMMAND $<TARGET_FILE:control_road_policy_e2e_test> --gtest_filter=ControlRoadPolicy.${case}
    TIMEOUT 110)
endforeach()

# Authority on the dual-arm road: a policy grant ends with readiness,
# revocation and mode changes; forged and stale grants move nothing; a
# go-home survives a new IK fence.
add_executable(control_road_authority_e2e_test control_road/control_road_authority_e2e_test.cpp)
target_link_libraries(control_road_authority_e2e_test PRIVATE
  qp_controller_peers road_policy_producer vr_arm_producer joint_cmd_mux_fk tobrin_test_support
  rclcpp::rclcpp tobrin_msgs::tobrin_msgs std_msgs::std_msgs std_srvs::std_srvs
  sensor_msgs::sensor_msgs geometry_msgs::geometry_msgs tf2_msgs::tf2_msgs
  nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(control_road_authority_e2e_test PRIVATE "${control_road_dir}")
set_target_properties(control_road_authority_e2e_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
add_dependencies(control_road_authority_e2e_test ${control_road_programs} waypace)
foreach(case PolicyGrantEndsWithReadinessRevocationAndModeChange ForgedAndStaleGrantsReachNoController
             GoHomeSurvivesANewIkFence BackToBackIkSwitchesAreEachFenced)
  tobrin_add_test(control_road_authority_${case}
    COMMAND $<TARGET_FILE:control_road_authority_e2e_test> --gtest_filter=ControlRoadAuthority.${case}
    TIMEOUT 150)
endforeach()

# IK request to SDK command latency through the whole road, and the CPU share
# of each program (lib/tobrin_bringup/control_road_benchmark --help).
tobrin_add_executable(tobrin_bringup control_road_benchmark control_road/control_road_benchmark.cpp)
target_link_libraries(control_road_benchmark PRIVATE
  qp_controller_peers vr_arm_producer joint_cmd_mux_fk tobrin_test_support rclcpp::rclcpp
  tobrin_msgs::tobrin_msgs std_msgs::std_msgs std_srvs::std_srvs sensor_msgs::sensor_msgs
  geometry_msgs::geometry_msgs tf2_msgs::tf2_msgs nlohmann_json::nlohmann_json)
target_include_directories(control_road_benchmark PRIVATE "${control_road_dir}")
add_dependencies(control_road_benchmark ${control_road_programs})
