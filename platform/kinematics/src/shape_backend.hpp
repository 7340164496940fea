// The general distance solver's view of a shape (FCL).
#pragma once

#include <coal/shape/geometric_shapes.h>

#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/capsule.h>
#include <fcl/geometry/shape/cylinder.h>
#include <fcl/geometry/shape/ellipsoid.h>
#include <fcl/geometry/shape/sphere.h>

#include <memory>

namespace coal
{

struct ShapeBackend
{
  std::shared_ptr<fcl::CollisionGeometryd> fcl_geometry;
};

}  // namespace coal
