// Scratch storage of one QP core, sized once at construction so that a
// control step does not reallocate its matrices.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

namespace tobrin_qp_controller
{

// Accumulated wall time of the parts of the step, in nanoseconds; filled only
// while phase timing is switched on (benchmarks).
struct QpPhaseTimes
{
  std::uint64_t steps = 0;
  std::uint64_t kinematics_ns = 0;  // forward kinematics, Jacobians, centre of mass
  std::uint64_t objective_ns = 0;   // Hessian and linear term (costs, tasks, inertia)
  std::uint64_t rows_ns = 0;        // joint, collision (distance queries) and COM rows
  std::uint64_t solve_ns = 0;       // the QP solver call
  std::uint64_t integrate_ns = 0;   // integration, clamping, result copy
};

struct QpStepWorkspace
{
  using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  Eigen::MatrixXd H;              // nv x nv
  Eigen::VectorXd g;              // nv
  Eigen::VectorXd v;              // nv, the solution of the step
  Eigen::VectorXd v_dt;           // nv
  Eigen::VectorXd q_next;         // nq
  Eigen::VectorXd posture_error;  // nv
  Eigen::MatrixXd N;              // nv x nv hand-tracking projector
  Eigen::MatrixXd NtN;            // nv x nv
  Eigen::MatrixXd task_H;         // nv x nv, one task's own terms (projected elbows)
  Eigen::VectorXd task_g;         // nv
  Eigen::MatrixXd task_J;         // 6 x nv
  Eigen::MatrixXd root_J;         // 6 x nv
  Eigen::VectorXd task_e;         // 6
  Eigen::VectorXd task_w;         // 6
  Eigen::VectorXd com_e;          // 3
  Eigen::VectorXd com_w;          // 3
  Eigen::MatrixXd hand_rows;      // 12 x nv
  Eigen::MatrixXd point_J6;       // 6 x nv
  Eigen::Matrix3Xd point_J1;      // 3 x nv
  Eigen::Matrix3Xd point_J2;      // 3 x nv
  Eigen::RowVectorXd row;         // nv

  // Constraint rows A v + b >= 0, row-major so that the solver reads them in place.
  RowMatrix A;             // capacity x nv
  Eigen::VectorXd b;       // capacity
  Eigen::VectorXd lower;   // capacity, -b
  Eigen::VectorXd upper;   // capacity, "no bound"
  Eigen::VectorXd lambda;  // capacity, solver multipliers
  Eigen::VectorXd x;       // nv, solver solution
  int capacity = 0;

  // Collision pairs that may come within the detection distance: per pair a
  // bound on the geometries' extent from their parent-frame origins.
  std::vector<double> geometry_radius;  // per geometry, -1 when unknown
  int collision_rows = 0;               // collision rows of the last step, for benchmarks

  bool phase_timing = false;
  QpPhaseTimes phase_times;
};

}  // namespace tobrin_qp_controller
