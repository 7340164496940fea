// Primitive collision shapes with the coal spelling. Sizes are fixed at
// construction: the distance backend is built from them once.
#pragma once

#include <Eigen/Core>
#include <memory>

namespace coal
{

using Vec3s = Eigen::Vector3d;

enum NODE_TYPE
{
  BV_UNKNOWN,
  GEOM_BOX,
  GEOM_SPHERE,
  GEOM_CAPSULE,
  GEOM_CONE,
  GEOM_CYLINDER,
  GEOM_CONVEX,
  GEOM_PLANE,
  GEOM_HALFSPACE,
  GEOM_TRIANGLE,
  GEOM_OCTREE,
  GEOM_ELLIPSOID,
};

// Opaque handle of the shape in the general distance solver.
struct ShapeBackend;

class CollisionGeometry
{
public:
  virtual ~CollisionGeometry();
  virtual NODE_TYPE getNodeType() const = 0;
  const std::shared_ptr<ShapeBackend> & backend() const { return backend_; }

protected:
  std::shared_ptr<ShapeBackend> backend_;
};

class ShapeBase : public CollisionGeometry
{};

class Sphere : public ShapeBase
{
public:
  explicit Sphere(double radius_);
  NODE_TYPE getNodeType() const override { return GEOM_SPHERE; }
  double radius;
};

// Axis along z, centred at the origin; lz is the length of the segment between the cap centres.
class Capsule : public ShapeBase
{
public:
  Capsule(double radius_, double lz);
  NODE_TYPE getNodeType() const override { return GEOM_CAPSULE; }
  double radius;
  double halfLength;
};

// Full side lengths in, half sides stored.
class Box : public ShapeBase
{
public:
  Box(double x, double y, double z);
  explicit Box(const Vec3s & side);
  NODE_TYPE getNodeType() const override { return GEOM_BOX; }
  Vec3s halfSide;
};

// Axis along z, centred at the origin, lz full length.
class Cylinder : public ShapeBase
{
public:
  Cylinder(double radius_, double lz);
  NODE_TYPE getNodeType() const override { return GEOM_CYLINDER; }
  double radius;
  double halfLength;
};

class Ellipsoid : public ShapeBase
{
public:
  Ellipsoid(double rx, double ry, double rz);
  explicit Ellipsoid(const Vec3s & radii_);
  NODE_TYPE getNodeType() const override { return GEOM_ELLIPSOID; }
  Vec3s radii;
};

}  // namespace coal
