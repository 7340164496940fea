// Projector onto the nullspace of the hand-task rows, through which the
// elbow and posture terms pass while hand tracking has priority.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <Eigen/QR>

namespace tobrin_qp_controller
{

// Builds N = I - A⁺A, where A stacks the rows with positive cost of the tasks named left_hand and
// right_hand, so a joint velocity passed through N produces no velocity along those rows.
void QpControllerCore::compute_hand_tracking_nullspace(Eigen::MatrixXd & N)
{
  Eigen::MatrixXd & A = workspace.hand_rows;
  A.setZero();
  Eigen::Index k = 0;
  for (const auto & task : tasks) {
    if (task.name != "left_hand" && task.name != "right_hand") continue;
    task_jacobian_into(task, workspace.task_J);
    for (int r = 0; r < 6; ++r) {
      const double weight = r < 3 ? task.position_cost : task.orientation_cost;
      if (weight > 0.0 && k < A.rows()) A.row(k++) = workspace.task_J.row(r);
    }
  }
  const auto nv = model.nv;
  // With no weighted hand row there is nothing to protect, and the identity lets every joint
  // velocity through.
  if (k == 0) {
    N.setIdentity(nv, nv);
    return;
  }
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> decomposition;
  decomposition.setThreshold(1e-9);
  decomposition.compute(A.topRows(k));
  const Eigen::MatrixXd pseudo_inverse = decomposition.pseudoInverse();
  const Eigen::MatrixXd P = Eigen::MatrixXd::Identity(nv, nv) - pseudo_inverse * A.topRows(k);
  // P is symmetric in exact arithmetic; averaging it with its transpose removes the rounding error
  // that would make N slightly asymmetric.
  N = 0.5 * (P + P.transpose());
}

Eigen::MatrixXd QpControllerCore::hand_tracking_nullspace()
{
  Eigen::MatrixXd N(model.nv, model.nv);
  compute_hand_tracking_nullspace(N);
  return N;
}

}  // namespace tobrin_qp_controller
