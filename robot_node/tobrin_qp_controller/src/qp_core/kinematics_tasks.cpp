// Kinematic state, frame Jacobians, task placements and the target,
// configuration and hold operations of the owner.
#include "position_limits.hpp"

#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/kinematics.hpp>

#include <cmath>
#include <limits>

namespace tobrin_qp_controller
{

namespace
{

// Keeps the Pinocchio data in step with q and stores task targets against it. update_kinematics
// fills the placements, joint Jacobians and centre of mass that the Jacobian, placement and
// anchoring methods read, so it must run after a change of q. Poses handed in as targets must pass
// the rigid-transform check first, and relative tasks hold their target in the root frame.
// Synchronising the configuration or moving held joints also drops the COM velocity history.
bool valid_pose(const pinocchio::SE3 & pose)
{
  const Eigen::Matrix3d & R = pose.rotation();
  if (!pose.translation().allFinite() || !R.allFinite()) return false;
  const Eigen::Matrix3d G = R.transpose() * R;
  const double deviation = (G - Eigen::Matrix3d::Identity()).squaredNorm();
  if (deviation > 1e-14 * std::min(G.squaredNorm(), 3.0)) return false;
  // A reflection also satisfies RᵀR = I, but its determinant is -1, so only this test rejects it.
  return std::abs(R.determinant() - 1.0) < 1e-7;
}

}  // namespace

void QpControllerCore::update_kinematics()
{
  pinocchio::forwardKinematics(model, data, q);
  // This overload takes no q: it uses the joint placements forwardKinematics has just stored, so
  // it must stay after that call.
  pinocchio::computeJointJacobians(model, data);
  pinocchio::updateFramePlacements(model, data);
  pinocchio::centerOfMass(model, data, false);
  if (com_jacobian_needed) {
    pinocchio::jacobianCenterOfMass(model, data, false);
    if (com_jacobian.rows() != 3 || com_jacobian.cols() != model.nv)
      com_jacobian.resize(3, model.nv);
    com_jacobian = data.Jcom;
  }
}

void QpControllerCore::frame_jacobian_into(std::size_t frame, Eigen::MatrixXd & J)
{
  pinocchio::updateFramePlacement(model, data, frame);
  // LOCAL_WORLD_ALIGNED puts the reference point at the frame origin with axes parallel to the
  // world; the first three rows are linear, the last three angular.
  pinocchio::getFrameJacobian(model, data, frame, pinocchio::LOCAL_WORLD_ALIGNED, J);
}

Eigen::MatrixXd QpControllerCore::frame_jacobian(std::size_t frame)
{
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(6, model.nv);
  frame_jacobian_into(frame, J);
  return J;
}

void QpControllerCore::task_jacobian_into(const FrameTask & task, Eigen::MatrixXd & J)
{
  frame_jacobian_into(task.frame_id, J);
  // Both Jacobians have world-aligned axes, so they can be subtracted row by row. J must not be
  // workspace.root_J itself, because the second call would overwrite the first result.
  if (task.relative) {
    frame_jacobian_into(task.root_frame_id, workspace.root_J);
    J -= workspace.root_J;
  }
}

pinocchio::SE3 QpControllerCore::current_task_placement(const FrameTask & task) const
{
  if (task.relative) return data.oMf[task.root_frame_id].inverse() * data.oMf[task.frame_id];
  return data.oMf[task.frame_id];
}

bool QpControllerCore::set_named_task_target(
  const std::string & name, const pinocchio::SE3 & pose, bool apply_offset)
{
  if (!valid_pose(pose)) return false;
  const auto it = task_index.find(name);
  if (it == task_index.end()) return false;
  FrameTask & task = tasks[it->second];
  // A world pose is converted once, with the root placement of this moment, so the target then
  // moves along with the root. With unrotated frames, a root at x = 1 and a pose at x = 3 store x
  // = 2.
  const pinocchio::SE3 P = task.relative ? data.oMf[task.root_frame_id].inverse() * pose : pose;
  // Multiplying on the right applies the offset in the axes of the given pose, not those of the
  // world or root.
  task.target = apply_offset ? P * task.offset : P;
  return true;
}

// Takes a pose already expressed in the root frame, so no placement is read; the offset is always
// applied, and tasks that are not relative are refused.
bool QpControllerCore::set_named_task_relative_target(
  const std::string & name, const pinocchio::SE3 & pose)
{
  if (!valid_pose(pose)) return false;
  const auto it = task_index.find(name);
  if (it == task_index.end() || !tasks[it->second].relative) return false;
  FrameTask & task = tasks[it->second];
  task.target = pose * task.offset;
  return true;
}

// Uses the placements as they stand in data without refreshing them. The task offset is left out,
// because the target is the frame's own placement and the error there becomes zero.
void QpControllerCore::anchor_named_task_to_configuration(const std::string & name)
{
  const auto it = task_index.find(name);
  if (it == task_index.end()) return;
  FrameTask & task = tasks[it->second];
  if (task.com) {
    task.com_target = data.com[0];
  } else {
    task.target = current_task_placement(task);
  }
}

void QpControllerCore::anchor_tasks_to_configuration(bool anchor_com)
{
  update_kinematics();
  for (auto & task : tasks) {
    if (!task.com) {
      task.target = current_task_placement(task);
    } else if (anchor_com || (task.com_target.array() == 0.0).all()) {
      task.com_target = data.com[0];
    }
  }
}

bool QpControllerCore::sync_configuration_from_positions(const std::vector<double> & positions)
{
  // Size and finiteness are checked before anything is written, so a refused vector leaves the
  // state untouched.
  if (positions.size() != static_cast<std::size_t>(model.nq)) return false;
  for (const double x : positions)
    if (!std::isfinite(x)) return false;
  for (int i = 0; i < model.nq; ++i) {
    double x = positions[static_cast<std::size_t>(i)];
    const double lo = model.lowerPositionLimit[i];
    const double hi = model.upperPositionLimit[i];
    if (detail::usable_limit(lo)) x = std::max(x, lo);
    if (detail::usable_limit(hi)) x = std::min(x, hi);
    q[i] = x;
  }
  q_posture = q;
  // The new configuration may be far from the old one. Velocity and COM history are cleared so
  // that the jump does not enter the next smoothing or ZMP estimate as motion.
  v_previous.setZero();
  reset_com_velocity_state();
  update_kinematics();
  return true;
}

void QpControllerCore::set_joint_hold_mask(
  const std::vector<bool> & mask, const std::vector<double> & values)
{
  // Missing mask bits count as not held; a held joint without a value keeps
  // its position.
  joint_hold_mask = mask;
  joint_hold_mask.resize(static_cast<std::size_t>(model.nv), false);
  bool changed = false;
  for (int i = 0; i < model.nv; ++i) {
    if (!joint_hold_mask[static_cast<std::size_t>(i)]) continue;
    // A held joint stands still, so its previous velocity is cleared even when no value is given
    // for it.
    v_previous[i] = 0.0;
    if (static_cast<std::size_t>(i) >= values.size() || i >= q.size()) continue;
    const double value = values[static_cast<std::size_t>(i)];
    // Only a real change of position triggers the refresh below, so repeating the same hold each
    // period keeps the COM velocity filter running.
    if (value != q[i]) changed = true;
    q[i] = value;
    q_posture[i] = value;
  }
  if (changed) {
    reset_com_velocity_state();
    update_kinematics();
  }
}

}  // namespace tobrin_qp_controller
