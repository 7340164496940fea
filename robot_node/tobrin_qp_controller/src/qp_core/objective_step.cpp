// The QP objective (regularisation, damping, smoothing, energy, posture and
// tasks), the solver call and the control step.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <daqp/api.h>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>

#include <Eigen/Geometry>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>

namespace tobrin_qp_controller
{

namespace
{

// One control step runs from step() to solve_qp(), which refreshes the kinematics, sums the costs
// into H and g of the shared workspace, has the constraint rows built and passes the problem on to
// DAQP through solve_workspace_qp(). The QP minimises 0.5 v'Hv + g'v over the joint velocities v.
// A solved v is integrated over dt, clamped to the position limits and stored as the new q, so the
// next step starts from the commanded configuration. It is also kept as v_previous for the
// smoothing cost. A failed step leaves q where it was.
std::uint64_t now_ns()
{
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

// Adds the time since `mark` to `sum` and moves the mark, when timing is on.
void lap(bool on, std::uint64_t & mark, std::uint64_t & sum)
{
  if (!on) return;
  const std::uint64_t t = now_ns();
  sum += t - mark;
  mark = t;
}

}  // namespace

// Adds to H and g, so the caller clears them first. For one row J = [1 2] with w = 4 and e = 3, H
// gains [4 8; 8 16] and g loses [12 24].
void QpControllerCore::add_least_squares(
  Eigen::MatrixXd & H, Eigen::VectorXd & g, const Eigen::MatrixXd & J, const Eigen::VectorXd & e,
  const Eigen::VectorXd & w)
{
  // H += J' diag(w) J and g -= J' diag(w) e, one row at a time so that no
  // temporary matrix is made.
  for (Eigen::Index k = 0; k < J.rows(); ++k) {
    const double wk = w[k];
    if (wk == 0.0) continue;
    for (Eigen::Index c = 0; c < J.cols(); ++c) {
      const double jc = wk * J(k, c);
      if (jc == 0.0) continue;
      H.col(c) += jc * J.row(k).transpose();
    }
    g.noalias() -= (wk * e[k]) * J.row(k).transpose();
  }
}

// The error is divided by dt, so it is the velocity that would close the gap in a single step: 1
// cm at dt = 0.004 asks for 2.5 m/s.
void QpControllerCore::add_frame_task(FrameTask & task, Eigen::MatrixXd & H, Eigen::VectorXd & g)
{
  const double dt = options.dt;
  if (task.com) {
    auto & e = workspace.com_e;
    auto & w = workspace.com_w;
    e = (task.com_target - data.com[0]) / dt;
    // Costs enter squared. A cost that is zero, negative or NaN fails the comparison and switches
    // that axis off.
    for (int k = 0; k < 3; ++k)
      w[k] = task.cost_xyz[k] > 0.0 ? task.cost_xyz[k] * task.cost_xyz[k] : 0.0;
    add_least_squares(H, g, com_jacobian, e, w);
    return;
  }
  const pinocchio::SE3 T = current_task_placement(task);
  auto & J = workspace.task_J;
  task_jacobian_into(task, J);
  auto & e = workspace.task_e;
  auto & w = workspace.task_w;
  e.head<3>() = (task.target.translation() - T.translation()) / dt;

  const Eigen::Quaterniond rotation(
    Eigen::Matrix3d(T.rotation().transpose() * task.target.rotation()));
  Eigen::Vector3d axis = rotation.vec();
  double s = axis.norm();
  // norm() squares the entries, so parts near 1e-170 underflow to a length of zero. stableNorm()
  // scales first and keeps the axis usable for the division below.
  if (s < std::numeric_limits<double>::epsilon()) s = axis.stableNorm();
  e.tail<3>().setZero();
  if (s != 0.0) {
    // q and -q are the same rotation, so abs(w) with the axis flip below picks the shorter turn.
    // With w = -0.5 and s = 0.866 this gives 120 degrees about the reversed axis instead of 240.
    const double angle = 2.0 * std::atan2(s, std::abs(rotation.w()));
    axis /= rotation.w() < 0.0 ? -s : s;
    if (std::abs(angle) >= 1e-9) e.tail<3>() = T.rotation() * (angle * axis) / dt;
  }

  const double wp = task.position_cost > 0.0 ? task.position_cost * task.position_cost : 0.0;
  const double wo =
    task.orientation_cost > 0.0 ? task.orientation_cost * task.orientation_cost : 0.0;
  w << wp, wp, wp, wo, wo, wo;
  if (task.lm_damping > 0.0) {
    // dt * e undoes the division by dt, so E is the weighted squared pose error. The damping
    // therefore grows with the distance to the target and fades out on reaching it.
    const double E = (w.array() * (dt * e.array()).square()).sum();
    if (task.lm_damping * E > 0.0) H.diagonal().array() += task.lm_damping * E;
  }
  add_least_squares(H, g, J, e, w);
}

bool QpControllerCore::solve_qp(Eigen::VectorXd & v)
{
  auto & ws = workspace;
  const bool timing = ws.phase_timing;
  std::uint64_t mark = timing ? now_ns() : 0;
  const int nv = model.nv;
  const double dt = options.dt;

  update_kinematics();
  if (hand_tracking_priority) compute_hand_tracking_nullspace(ws.N);
  lap(timing, mark, ws.phase_times.kinematics_ns);

  auto & H = ws.H;
  auto & g = ws.g;
  // std::max(NaN, 1e-9) would return NaN, hence the separate test. The floor keeps a positive
  // diagonal in H even when the other costs are zero.
  const double lambda = std::isnan(options.qp_damping) ? 1e-9 : std::max(options.qp_damping, 1e-9);
  H.setIdentity();
  H *= lambda;
  g.setZero();

  for (int i = 0; i < nv; ++i) {
    const double wi =
      joint_damping_weights.empty() ? 1.0 : joint_damping_weights[static_cast<std::size_t>(i)];
    H(i, i) += (options.damping_cost * wi) * (options.damping_cost * wi);
  }
  for (int i = 0; i < nv; ++i) {
    const double c = acceleration_smoothing_costs[static_cast<std::size_t>(i)];
    if (c > 0.0) {
      H(i, i) += c * c;
      // Expanding c^2 (v - v_previous)^2 gives c^2 on the diagonal and -c^2 v_previous in g. After
      // a failed step v_previous is zero, so this cost then pulls towards rest.
      g[i] -= c * c * v_previous[i];
    }
  }
  bool energy = options.kinetic_cost > 0.0;
  for (const double e : mechanical_energy_costs) energy = energy || e > 0.0;
  if (energy) {
    pinocchio::crbaFromJointJacobians(model, data);
    const Eigen::MatrixXd & M = data.M;
    if (options.kinetic_cost > 0.0) H.noalias() += (options.kinetic_cost / (dt * dt)) * M;
    for (int i = 0; i < nv; ++i) {
      const double e = mechanical_energy_costs[static_cast<std::size_t>(i)];
      if (e > 0.0) H(i, i) += e * M(i, i) / (dt * dt);
    }
  }
  // q_posture - q is a velocity-like difference only when each joint has as many position as
  // velocity entries, so other models get no posture cost.
  if (model.nq == nv) {
    const double w2 = options.posture_cost * options.posture_cost;
    ws.posture_error = (q_posture - q) / dt;
    if (!hand_tracking_priority) {
      H.diagonal().array() += w2;
      g.noalias() -= w2 * ws.posture_error;
    } else {
      // The cost here is w2 |N (v - posture_error)|^2, which puts N'N in both H and g.
      ws.NtN.noalias() = ws.N.transpose() * ws.N;
      H.noalias() += w2 * ws.NtN;
      g.noalias() -= w2 * (ws.NtN * ws.posture_error);
    }
  }
  for (auto & task : tasks) {
    if (hand_tracking_priority && (task.name == "left_elbow" || task.name == "right_elbow")) {
      // add_frame_task() only adds, so the scratch pair is cleared for each elbow task. It is
      // built apart from H and g because N must be applied to this task alone; NtN merely holds
      // the product task_H * N here.
      ws.task_H.setZero();
      ws.task_g.setZero();
      add_frame_task(task, ws.task_H, ws.task_g);
      ws.NtN.noalias() = ws.task_H * ws.N;
      H.noalias() += ws.N.transpose() * ws.NtN;
      g.noalias() += ws.N.transpose() * ws.task_g;
    } else {
      add_frame_task(task, H, g);
    }
  }
  lap(timing, mark, ws.phase_times.objective_ns);

  const int m = build_constraint_rows();
  lap(timing, mark, ws.phase_times.rows_ns);

  if (options.qp_solver != "daqp" && !solver_warning_issued) {
    std::cerr << "[WARN] qp_solver '" << options.qp_solver
              << "' is not supported anymore, using daqp\n";
    solver_warning_issued = true;
  }
  const bool ok = solve_workspace_qp(m, v);
  lap(timing, mark, ws.phase_times.solve_ns);
  return ok;
}

bool QpControllerCore::solve_workspace_qp(int m, Eigen::VectorXd & v)
{
  auto & ws = workspace;
  const int nv = model.nv;
  // A row means A v + b >= 0, so its lower bound is -b, and 1e30 leaves the upper side open. With
  // b = 0.5 the row reads A v >= -0.5.
  ws.lower.head(m) = -ws.b.head(m);
  ws.upper.head(m).setConstant(1e30);

  DAQPProblem problem{};
  problem.n = nv;
  problem.m = m;
  problem.ms = 0;
  problem.H = ws.H.data();  // symmetric, so column-major storage reads as row-major
  problem.f = ws.g.data();
  problem.A = m > 0 ? ws.A.data() : nullptr;
  problem.bupper = ws.upper.data();
  problem.blower = ws.lower.data();
  problem.sense = nullptr;
  problem.break_points = nullptr;
  problem.nh = 0;
  DAQPSettings settings;
  daqp_default_settings(&settings);
  settings.iter_limit = 100;
  DAQPResult result{};
  result.x = ws.x.data();
  result.lam = ws.lambda.data();
  daqp_quadprog(&result, &problem, &settings);

  // The count moves on before the trace is written: a trace that throws (an
  // unparsable context) fails this solve only, not every later traced one.
  const bool traced = diagnostic_due();
  const std::uint64_t cycle = solve_count++;
  if (traced) {
    const Eigen::MatrixXd CI = ws.A.topRows(m);
    const Eigen::VectorXd ci0 = ws.b.head(m);
    write_trace(cycle, ws.H, ws.g, CI, ci0, ws.x, ws.lambda.head(m), result.exitflag, result.iter);
  }
  // DAQP reports success with positive flags. On failure v is not written.
  if (result.exitflag < 1) {
    if (debug_solve_line) print_solve_debug_line(ws.H, ws.g, m, ws.b.head(m), result.exitflag);
    return false;
  }
  v = ws.x;
  return true;
}

void QpControllerCore::integrate_clamped(
  const Eigen::VectorXd & q_from, const Eigen::VectorXd & v, Eigen::VectorXd & q_to) const
{
  // The scratch vector is written although the method is const, so two calls on one core must not
  // overlap.
  auto & v_dt = const_cast<Eigen::VectorXd &>(workspace.v_dt);
  v_dt = v * options.dt;
  pinocchio::integrate(model, q_from, v_dt, q_to);
  for (int j = 0; j < model.nq; ++j) {
    const double lo = model.lowerPositionLimit[j];
    q_to[j] = q_to[j] < lo ? lo : std::min(model.upperPositionLimit[j], q_to[j]);
  }
}

QpControllerCore::StepResult QpControllerCore::step()
{
  auto & ws = workspace;
  bool ok = false;
  try {
    // A NaN velocity has to be caught here, because the clamp in integrate_clamped() would turn it
    // into the upper position limit.
    ok = solve_qp(ws.v) && ws.v.allFinite();
  } catch (const std::exception & e) {
    // A failed distance query, a trace that cannot be written or a bad model
    // state must not take the control loop down: the step fails instead.
    std::cerr << "QP step failed: " << e.what() << "\n";
    ok = false;
  }
  if (!ok) {
    v_previous.setZero();
    reset_com_velocity_state();
    return StepResult{};
  }
  const bool timing = ws.phase_timing;
  const std::uint64_t start = timing ? now_ns() : 0;
  v_previous = ws.v;
  if (com_jacobian_needed) update_com_velocity_state(ws.v);
  integrate_clamped(q, ws.v, ws.q_next);
  q = ws.q_next;
  StepResult result;
  result.ok = true;
  result.q.assign(q.data(), q.data() + q.size());
  if (timing) {
    ws.phase_times.integrate_ns += now_ns() - start;
    ++ws.phase_times.steps;
  }
  return result;
}

}  // namespace tobrin_qp_controller
