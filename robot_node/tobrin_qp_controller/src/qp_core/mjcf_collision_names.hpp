// MJCF collision geom names and the lookup of a configured collision name.
// Internal to the QP core (the collision-pairs loader and its tests).
#pragma once

#include <pinocchio/multibody/geometry.hpp>

#include <optional>
#include <string>
#include <unordered_map>

namespace tobrin_qp_controller::detail
{

// MJCF geom name -> model geometry name ("<body>_<k>", k counting the body's
// colliding geoms from 0).
std::unordered_map<std::string, std::string> build_mjcf_collision_name_map(
  const std::string & mjcf_file);

// Exact geometry name, then the MJCF name map, then a unique prefix match.
std::optional<pinocchio::GeomIndex> resolve_geometry_id(
  const pinocchio::GeometryModel & geometry_model, const std::string & name,
  const std::unordered_map<std::string, std::string> & names);

}  // namespace tobrin_qp_controller::detail
