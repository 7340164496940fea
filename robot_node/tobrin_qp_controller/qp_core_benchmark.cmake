# stepgauge, the command-line benchmark of the QP core, and a per-phase
# timing program (not a test).
find_package(yaml-cpp REQUIRED)

tobrin_add_executable(tobrin_qp_controller stepgauge src/qp_core_benchmark/qp_core_benchmark.cpp)
target_link_libraries(stepgauge PRIVATE tobrin_qp_controller::qp_controller_core ament_index_cpp::ament_index_cpp
  yaml-cpp)

tobrin_add_executable(tobrin_qp_controller qp_core_phase_breakdown src/qp_core_benchmark/qp_core_phase_breakdown.cpp)
target_link_libraries(qp_core_phase_breakdown PRIVATE tobrin_qp_controller::qp_controller_core
  ament_index_cpp::ament_index_cpp yaml-cpp)

tobrin_add_gtest(stepgauge_test
  SOURCES test/qp_core/stepgauge_test.cpp
  LIBS tobrin_qp_controller::qp_controller_core
  TIMEOUT 120)
target_compile_definitions(stepgauge_test PRIVATE
  STEPGAUGE_PATH="$<TARGET_FILE:stepgauge>"
  QP_CORE_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/test/qp_core/fixtures"
  TOBRIN_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
add_dependencies(stepgauge_test stepgauge)
