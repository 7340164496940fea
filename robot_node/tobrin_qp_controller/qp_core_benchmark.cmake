# stepgauge, the command-line benchmark of the QP core, and a per-phase
# timing program (not a test).
find_package(yaml-cpp REQUIRED)

tobrin_add_executable(tobrin_qp_controller stepgauge src/qp_core_benchmark/qp_core_benchmark.cpp)
target_link_libraries(stepgauge PRIVATE tobrin_qp_controller::qp_controller_core ament_index_cpp::ament_index_cpp
  yaml-cpp)

tobrin_add_executable(tobrin_qp_controller qp_core_phase_breakdown src/qp_core_benchmark/qp_core_phase_breakdown.cpp)
target_link_libraries(qp_core_phase_breakdown PRIVATE tobrin_qp_controller::qp_controller_core
  ament_index_cpp::ament_index_cpp yaml-cpp)
