// Sampled JSON trace of the QP ("QP_TRACE_PATH") and the debug line of a
// failed solve ("QP_DEBUG_SOLVE"); both variables are read by the constructor.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <pinocchio/algorithm/kinematics.hpp>

#include <nlohmann/json.hpp>

#include <Eigen/Geometry>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <iostream>

namespace tobrin_qp_controller
{

namespace
{

using nlohmann::json;

// Records a sampled solve as one line of JSON. solve_workspace_qp() asks diagnostic_due() before
// it advances solve_count, then calls write_trace() with the problem and the raw result, whether
// the solve succeeded or not. This happens before step() changes q and v_previous, so the trace
// shows the state the solve started from. The line goes to trace_sink when one is set, otherwise
// it is appended to trace_path.
constexpr std::uint64_t kTraceEvery = 100;
// Bounds the trace: cycles 0, 100, ... 51100 are due, 512 lines at most.
constexpr std::uint64_t kTraceEnd = 51200;

template <typename Vector>
json vector_json(const Vector & v)
{
  json out = json::array();
  for (Eigen::Index i = 0; i < v.size(); ++i) out.push_back(v[i]);
  return out;
}

json matrix_json(const Eigen::MatrixXd & M)
{
  json out = json::array();
  for (Eigen::Index r = 0; r < M.rows(); ++r) out.push_back(vector_json(M.row(r)));
  return out;
}

// Writes x, y, z and then the quaternion as x, y, z, w, the order read_offset() expects in the
// task file.
json pose_json(const pinocchio::SE3 & pose)
{
  const Eigen::Quaterniond rotation(Eigen::Matrix3d(pose.rotation()));
  const auto & t = pose.translation();
  return json::array({t.x(), t.y(), t.z(), rotation.x(), rotation.y(), rotation.z(), rotation.w()});
}

}  // namespace

bool QpControllerCore::diagnostic_due() const
{
  return trace_enabled && solve_count < kTraceEnd && solve_count % kTraceEvery == 0;
}

void QpControllerCore::write_trace(
  std::uint64_t cycle, const Eigen::MatrixXd & H, const Eigen::VectorXd & g,
  const Eigen::MatrixXd & CI, const Eigen::VectorXd & ci0, const Eigen::VectorXd & x,
  const Eigen::VectorXd & lam, int exitflag, int iterations)
{
  json trace;
  trace["cycle"] = cycle;
  // The context is parsed so that it nests as JSON instead of as a quoted string. Bad text throws
  // here, before anything is written.
  trace["context"] = trace_context.empty() ? json::object() : json::parse(trace_context);
  trace["monotonic_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  trace["q_before"] = vector_json(q);
  trace["q_posture"] = vector_json(q_posture);
  trace["v_previous"] = vector_json(v_previous);
  trace["dt"] = options.dt;
  trace["hand_tracking_priority"] = hand_tracking_priority;
  trace["posture_cost"] = options.posture_cost;
  trace["H"] = matrix_json(H);
  trace["g"] = vector_json(g);
  trace["CI"] = matrix_json(CI);
  trace["ci0"] = vector_json(ci0);
  trace["exitflag"] = exitflag;
  trace["iterations"] = iterations;
  trace["velocity"] = vector_json(x);
  trace["multipliers"] = vector_json(lam);
  // Uses the solver's row form CI x + ci0 >= 0, so a negative entry marks a row that x breaks: CI
  // x = -0.3 with ci0 = 0.2 gives -0.1.
  const Eigen::VectorXd slack = CI * x + ci0;
  trace["constraint_slack"] = vector_json(slack);

  // Where x would take the robot, on scratch kinematics.
  Eigen::VectorXd q_after(model.nq);
  integrate_clamped(q, x, q_after);
  trace["q_after"] = vector_json(q_after);
  pinocchio::Data after(model);
  pinocchio::forwardKinematics(model, after, q_after);
  // Frame 0 is the fixed universe frame, so the loop starts at 1. Each frame is its parent joint's
  // pose times its constant placement.
  for (std::size_t f = 1; f < model.frames.size(); ++f)
    after.oMf[f] = after.oMi[model.frames[f].parentJoint] * model.frames[f].placement;

  json task_list = json::array();
  for (auto & task : tasks) {
    if (task.com) continue;
    Eigen::MatrixXd task_H = Eigen::MatrixXd::Zero(model.nv, model.nv);
    Eigen::VectorXd task_g = Eigen::VectorXd::Zero(model.nv);
    // Evaluates the task alone, on zeroed matrices. For an elbow task under hand tracking priority
    // this is the cost before N is applied, so it differs from what solve_qp() added.
    add_frame_task(task, task_H, task_g);
    // A relative task is measured in its root frame, so its pose after the step has to be
    // expressed there too.
    const pinocchio::SE3 placed_after =
      task.relative ? after.oMf[task.root_frame_id].inverse() * after.oMf[task.frame_id]
                    : after.oMf[task.frame_id];
    json entry;
    entry["name"] = task.name;
    entry["frame"] = task.frame_name;
    entry["root"] = task.root_name;
    entry["relative"] = task.relative;
    entry["target"] = pose_json(task.target);
    entry["current"] = pose_json(current_task_placement(task));
    entry["after"] = pose_json(placed_after);
    entry["offset"] = pose_json(task.offset);
    entry["position_cost"] = task.position_cost;
    entry["orientation_cost"] = task.orientation_cost;
    entry["lm_damping"] = task.lm_damping;
    entry["H"] = matrix_json(task_H);
    entry["g"] = vector_json(task_g);
    task_list.push_back(std::move(entry));
  }
  trace["tasks"] = std::move(task_list);

  std::string line = trace.dump();
  line.push_back('\n');
  // A sink takes the line over, and the file is then not touched.
  if (trace_sink) {
    trace_sink(std::move(line));
    return;
  }
  if (trace_path.empty()) return;
  // O_NOFOLLOW: a link planted at the trace path must not redirect the write.
  const int fd =
    ::open(trace_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;  // a short or failed trace write is not worth failing the solve
  ::close(fd);
}

// ci0 is the slack at v = 0, so a negative ci0_min tells that standing still already breaks a row.
void QpControllerCore::print_solve_debug_line(
  const Eigen::MatrixXd & H, const Eigen::VectorXd & g, int rows, const Eigen::VectorXd & ci0,
  int exitflag) const
{
  std::cerr << "[DBG] daqp exitflag=" << exitflag << " H_norm=" << H.norm()
            << " g_norm=" << g.norm() << " CI_rows=" << rows << " ci0_min=";
  // minCoeff() must not be called on an empty vector.
  if (rows > 0) {
    std::cerr << ci0.head(rows).minCoeff();
  } else {
    std::cerr << "none";
  }
  std::cerr << " q_=" << q << "\n";
}

}  // namespace tobrin_qp_controller
