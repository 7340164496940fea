// Sizes the per-step scratch storage once the model, tasks, limits and
// collision pairs are known.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <coal/shape/geometric_shapes.h>

#include <cmath>

namespace tobrin_qp_controller
{

namespace
{

// Radius of a sphere about the geometry's origin that holds the whole shape;
// -1 for shapes without a known extent.
double bounding_radius(const coal::CollisionGeometry * geometry)
{
  if (const auto * s = dynamic_cast<const coal::Sphere *>(geometry)) return s->radius;
  if (const auto * c = dynamic_cast<const coal::Capsule *>(geometry))
    return c->radius + c->halfLength;
  if (const auto * b = dynamic_cast<const coal::Box *>(geometry)) return b->halfSide.norm();
  if (const auto * c = dynamic_cast<const coal::Cylinder *>(geometry))
    return std::hypot(c->radius, c->halfLength);
  if (const auto * e = dynamic_cast<const coal::Ellipsoid *>(geometry)) return e->radii.maxCoeff();
  return -1.0;
}

}  // namespace

void QpControllerCore::size_workspace()
{
  auto & ws = workspace;
  const int nv = model.nv;
  ws.H.resize(nv, nv);
  ws.g.resize(nv);
  ws.v = Eigen::VectorXd::Zero(nv);
  ws.v_dt.resize(nv);
  ws.q_next.resize(model.nq);
  ws.posture_error.resize(nv);
  ws.N = Eigen::MatrixXd::Identity(nv, nv);
  ws.NtN.resize(nv, nv);
  ws.task_H.resize(nv, nv);
  ws.task_g.resize(nv);
  ws.task_J = Eigen::MatrixXd::Zero(6, nv);
  ws.root_J = Eigen::MatrixXd::Zero(6, nv);
  ws.task_e.resize(6);
  ws.task_w.resize(6);
  ws.com_e.resize(3);
  ws.com_w.resize(3);
  ws.hand_rows.resize(12, nv);
  ws.point_J6 = Eigen::MatrixXd::Zero(6, nv);
  ws.point_J1.resize(3, nv);
  ws.point_J2.resize(3, nv);
  ws.row.resize(nv);
  if (com_jacobian.rows() != 3 || com_jacobian.cols() != nv)
    com_jacobian = Eigen::MatrixXd::Zero(3, nv);

  // Two rows per joint, one per collision pair, two per polygon edge.
  const std::size_t pairs = geometry_data ? geometry_model.collisionPairs.size() : 0;
  ws.capacity =
    static_cast<int>(2 * static_cast<std::size_t>(nv) + pairs + 2 * support_polygon.size());
  ws.A.resize(ws.capacity, nv);
  ws.b.resize(ws.capacity);
  ws.lower.resize(ws.capacity);
  ws.upper.resize(ws.capacity);
  ws.lambda.resize(ws.capacity);
  ws.x = Eigen::VectorXd::Zero(nv);

  ws.geometry_radius.assign(geometry_model.geometryObjects.size(), -1.0);
  // Shapes are centred on their placement, which is what oMg gives each step.
  for (std::size_t i = 0; i < geometry_model.geometryObjects.size(); ++i)
    ws.geometry_radius[i] = bounding_radius(geometry_model.geometryObjects[i].geometry.get());
}

}  // namespace tobrin_qp_controller
