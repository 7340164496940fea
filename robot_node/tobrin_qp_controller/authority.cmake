# Command provenance and authority library: sessions, grants, source actions,
# trajectories, end-effector proofs, feedback validation, per-arm authority and
# the clock domain. Plain code: no threads, no logging.
if(NOT TARGET tobrin_msgs::tobrin_msgs)
  message(STATUS "tobrin_authority: tobrin_msgs not available yet, skipped")
  return()
endif()
find_package(nlohmann_json 3 REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)

tobrin_add_library(tobrin_qp_controller tobrin_authority SHARED
  src/authority/bounded_json.cpp
  src/authority/clock_domain.cpp
  src/authority/eef_proof.cpp
  src/authority/feedback_validation.cpp
  src/authority/finite_checks.cpp
  src/authority/joint_batch.cpp
  src/authority/json_equality.cpp
  src/authority/json_read.cpp
  src/authority/pending_absolute_input.cpp
  src/authority/planner_grant.cpp
  src/authority/source_action.cpp
  src/authority/source_session.cpp
  src/authority/trajectory.cpp
  src/authority/vla_action.cpp
  src/authority/zun_arm_authority.cpp)
target_link_libraries(tobrin_authority
  PUBLIC nlohmann_json::nlohmann_json tobrin_msgs::tobrin_msgs rosidl_runtime_cpp::rosidl_runtime_cpp
  PRIVATE Eigen3::Eigen)

tobrin_add_gtest(tobrin_authority_test
  SOURCES
    test/authority/bounded_json_test.cpp
    test/authority/clock_domain_test.cpp
    test/authority/eef_proof_test.cpp
    test/authority/feedback_validation_test.cpp
    test/authority/finite_checks_test.cpp
    test/authority/joint_batch_test.cpp
    test/authority/json_equality_test.cpp
    test/authority/planner_grant_test.cpp
    test/authority/source_action_test.cpp
    test/authority/source_session_test.cpp
    test/authority/trajectory_test.cpp
    test/authority/vla_action_test.cpp
    test/authority/vla_revocation_test.cpp
    test/authority/zun_arm_authority_test.cpp
  LIBS tobrin_authority
  TIMEOUT 60)
target_include_directories(tobrin_authority_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/test/authority")
