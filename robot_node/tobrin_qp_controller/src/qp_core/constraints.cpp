// Inequality rows c v + b >= 0 on joint velocities and positions, collision
// distances and the centre of mass (optionally the zero-moment point), and
// the COM velocity filter behind the ZMP estimate.
#include "position_limits.hpp"

#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/jacobian.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tobrin_qp_controller
{

namespace
{

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kGravity = 9.81;

}  // namespace

void QpControllerCore::point_jacobian_into(
  const pinocchio::GeometryObject & geometry, const Eigen::Vector3d & point, Eigen::Matrix3Xd & J)
{
  Eigen::MatrixXd & J6 = workspace.point_J6;
  Eigen::Vector3d origin;
  if (geometry.parentFrame < model.frames.size()) {
    frame_jacobian_into(geometry.parentFrame, J6);
    origin = data.oMf[geometry.parentFrame].translation();
  } else {
    pinocchio::getJointJacobian(
      model, data, geometry.parentJoint, pinocchio::LOCAL_WORLD_ALIGNED, J6);
    origin = data.oMi[geometry.parentJoint].translation();
  }
  const Eigen::Vector3d r = point - origin;
  J.resize(3, model.nv);
  for (int c = 0; c < model.nv; ++c) J.col(c) = J6.col(c).head<3>() - r.cross(J6.col(c).tail<3>());
}

Eigen::Matrix3Xd QpControllerCore::point_jacobian(
  const pinocchio::GeometryObject & geometry, const Eigen::Vector3d & point)
{
  Eigen::Matrix3Xd J(3, model.nv);
  point_jacobian_into(geometry, point, J);
  return J;
}

int QpControllerCore::build_constraint_rows()
{
  auto & A = workspace.A;
  auto & b = workspace.b;
  const int nv = model.nv;
  const double dt = options.dt;
  int m = 0;
  const auto add_unit_row = [&](int i, double sign, double bound) {
    A.row(m).setZero();
    A(m, i) = sign;
    b[m] = bound;
    ++m;
  };

  // Joint velocity bounds, tightened by the position limits reached in one period.
  for (int i = 0; i < nv; ++i) {
    const auto iu = static_cast<std::size_t>(i);
    const double limit = iu < velocity_limits.size() ? velocity_limits[iu] : 0.0;
    double upper = kInf;
    double lower = -kInf;
    const bool locked = (i >= locked_velocity_begin && i < locked_velocity_end) ||
                        (iu < joint_hold_mask.size() && joint_hold_mask[iu]);
    if (locked) {
      upper = 0.0;
      lower = 0.0;
    } else if (limit > 0.0) {
      // A joint with a limit keeps a bound under every scale: a global scale
      // of 0 stops it instead of lifting its limit.
      double vmax = limit * velocity_limit_scale;
      if (i >= scaled_velocity_begin && i < scaled_velocity_end) vmax *= range_velocity_scale;
      vmax *= joint_velocity_scale[iu];
      if (std::isfinite(vmax)) {
        upper = vmax;
        lower = -vmax;
      }
    }
    if (i < q.size()) {
      const double U = model.upperPositionLimit[i];
      const double L = model.lowerPositionLimit[i];
      if (detail::usable_limit(U)) upper = std::min((U - q[i]) / dt, upper);
      if (detail::usable_limit(L)) lower = std::max((L - q[i]) / dt, lower);
    }
    if (upper < lower) lower = upper;
    if (std::isfinite(upper)) add_unit_row(i, -1.0, upper);
    if (std::isfinite(lower)) add_unit_row(i, 1.0, -lower);
  }

  const int rows_before_collisions = m;
  // Collision distances: a pair may approach, but not closer than the minimum
  // distance within one period. A pair already closer must separate, at no
  // more than the recovery speed: an overlap deeper than one period's joint
  // velocities can undo would otherwise make every solve infeasible.
  if (geometry_data && !geometry_model.collisionPairs.empty()) {
    const double recovery =
      options.collision_recovery_speed > 0.0 ? options.collision_recovery_speed : 0.0;
    auto & gdata = *geometry_data;
    pinocchio::updateGeometryPlacements(model, data, geometry_model, gdata);
    const double detection = options.collision_detection_distance;
    for (std::size_t k = 0; k < geometry_model.collisionPairs.size(); ++k) {
      const auto & pair = geometry_model.collisionPairs[k];
      const auto & g1 = geometry_model.geometryObjects[pair.first];
      const auto & g2 = geometry_model.geometryObjects[pair.second];
      if (!gdata.activeCollisionPairs[k] || g1.disableCollision || g2.disableCollision) continue;
      // Bounding spheres farther apart than the detection distance cannot
      // give a row: skip the exact query and mark the pair as far.
      const double r1 = workspace.geometry_radius[pair.first];
      const double r2 = workspace.geometry_radius[pair.second];
      if (r1 >= 0.0 && r2 >= 0.0 && std::isfinite(detection)) {
        const double gap =
          (gdata.oMg[pair.first].translation() - gdata.oMg[pair.second].translation()).norm() - r1 -
          r2;
        if (gap > detection) {
          gdata.distanceResults[k].clear();
          continue;
        }
      }
      pinocchio::computeDistance(geometry_model, gdata, k);
    }
    for (std::size_t k = 0; k < geometry_model.collisionPairs.size(); ++k) {
      const auto & result = gdata.distanceResults[k];
      const double D = result.min_distance;
      if (!std::isfinite(D) || D > detection) continue;
      const Eigen::Vector3d & p1 = result.nearest_points[0];
      const Eigen::Vector3d & p2 = result.nearest_points[1];
      // p2 - p1 points from the first body towards the second only while they
      // are apart; when they penetrate it points the other way, and the row
      // must still push them apart along the separating direction.
      Eigen::Vector3d n = p2 - p1;
      if (D < 0.0) n = -n;
      double length = n.norm();
      if (length < 1e-9) {
        // Touching (or a degenerate witness pair): the backend's normal still
        // gives the separating direction.
        n = result.normal;
        length = n.norm();
        if (!(length > 0.5)) continue;
      }
      n /= length;
      const auto & pair = geometry_model.collisionPairs[k];
      point_jacobian_into(geometry_model.geometryObjects[pair.first], p1, workspace.point_J1);
      point_jacobian_into(geometry_model.geometryObjects[pair.second], p2, workspace.point_J2);
      A.row(m).noalias() = dt * n.transpose() * (workspace.point_J2 - workspace.point_J1);
      b[m] = std::max(D - options.collision_minimum_distance, -recovery * dt);
      ++m;
    }
  }

  workspace.collision_rows = m - rows_before_collisions;

  // Centre of mass inside the support polygon (with margin), optionally the
  // zero-moment point as well.
  if (com_constraint_enabled) {
    const Eigen::Vector3d & c = data.com[0];
    const double h = std::max(0.1, c.z());
    const bool zmp_rows = com_constraint_mode == 1 && com_velocity_valid;
    const auto Jxy = com_jacobian.topRows<2>();
    for (std::size_t j = 0; j < support_polygon.size(); ++j) {
      const Eigen::Vector2d & a = support_polygon[j];
      const Eigen::Vector2d & n = support_normals[j];
      const double margin = (c.head<2>() - a).dot(n) - com_margin;
      const double b_com = std::max(-com_recovery_speed * dt, margin);
      A.row(m).noalias() = dt * n.transpose() * Jxy;
      b[m] = b_com;
      ++m;
      if (zmp_rows) {
        A.row(m).noalias() = -n.transpose() * Jxy;
        b[m] = std::max(-b_com / dt, n.dot(com_velocity_filtered) + kGravity * dt * margin / h);
        ++m;
      }
    }
  }
  return m;
}

void QpControllerCore::build_constraints(Eigen::MatrixXd & CI, Eigen::VectorXd & ci0)
{
  const int m = build_constraint_rows();
  CI = workspace.A.topRows(m);
  ci0 = workspace.b.head(m);
}

void QpControllerCore::update_com_velocity_state(const Eigen::VectorXd & v)
{
  if (!com_jacobian_needed) return;
  const Eigen::Vector2d w = com_jacobian.topRows<2>() * v;
  if (!com_velocity_valid) {
    com_velocity_filtered = w;
    com_velocity_valid = true;
    return;
  }
  const Eigen::Vector3d & c = data.com[0];
  const double k = (c.z() >= 0.1 ? c.z() : 0.1) / kGravity;
  zmp = c.head<2>() - k * (w - com_velocity_filtered) / options.dt;
  zmp_valid = true;
  const double f = zmp_velocity_filter_hz;
  const double alpha = f > 0.0 ? options.dt / (1.0 / (2.0 * M_PI * f) + options.dt) : 1.0;
  com_velocity_filtered = (1.0 - alpha) * com_velocity_filtered + alpha * w;
}

void QpControllerCore::reset_com_velocity_state()
{
  com_velocity_valid = false;
  zmp_valid = false;
  com_velocity_filtered.setZero();
}

std::optional<Eigen::Vector3d> QpControllerCore::last_zmp() const
{
  if (!zmp_valid) return std::nullopt;
  return Eigen::Vector3d(zmp.x(), zmp.y(), 0.0);
}

}  // namespace tobrin_qp_controller
