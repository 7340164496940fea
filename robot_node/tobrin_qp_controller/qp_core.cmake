# Whole-body QP solver core (library qp_controller_core) and its tests.
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost REQUIRED)

tobrin_add_library(tobrin_qp_controller qp_controller_core SHARED
  src/qp_core/core_construction.cpp
  src/qp_core/model_loading.cpp
  src/qp_core/mjcf_collision_names.cpp
  src/qp_core/task_file.cpp
  src/qp_core/limits_file.cpp
  src/qp_core/collision_pairs.cpp
  src/qp_core/kinematics_tasks.cpp
  src/qp_core/hand_tracking.cpp
  src/qp_core/constraints.cpp
  src/qp_core/objective_step.cpp
  src/qp_core/qp_trace.cpp
  src/qp_core/velocity_scaling.cpp
  src/qp_core/step_workspace.cpp)
target_link_libraries(qp_controller_core
  PUBLIC pinocchio::pinocchio Eigen3::Eigen
  PRIVATE daqp::daqp yaml-cpp nlohmann_json::nlohmann_json Boost::boost)
# runs every control cycle; keep it optimised in every build type
target_compile_options(qp_controller_core PRIVATE -O3)

if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/test/qp_core/CMakeLists.txt")
  add_subdirectory(test/qp_core)
endif()
