// Collision pair groups file and the pairing of its geometries.
#include "mjcf_collision_names.hpp"

#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <pinocchio/algorithm/geometry.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <stdexcept>

namespace tobrin_qp_controller
{

namespace
{

// Serves only the text of the exception in build_collision_pairs(); types not listed share one
// general word.
const char * shape_name(const coal::CollisionGeometry & g)
{
  switch (g.getNodeType()) {
    case coal::GEOM_SPHERE:
      return "sphere";
    case coal::GEOM_CAPSULE:
      return "capsule";
    case coal::GEOM_BOX:
      return "box";
    case coal::GEOM_CYLINDER:
      return "cylinder";
    case coal::GEOM_ELLIPSOID:
      return "ellipsoid";
    default:
      return "shape";
  }
}

}  // namespace

// An empty path means no groups. An error is printed, not thrown, and the groups read before it
// are kept: if the third one holds a number as a name, the first two are still returned.
std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>
QpControllerCore::load_collision_pair_groups(const std::string & path)
{
  using nlohmann::json;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> groups;
  if (path.empty()) return groups;
  try {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open file");
    const json document = json::parse(in);
    // An object without the key counts as an empty list, with no message. A document that is not
    // an object makes at() throw, which is reported below.
    const json list = (document.is_object() && !document.contains("collision_pairs"))
                        ? json::array()
                        : document.at("collision_pairs");
    for (const auto & element : list) {  // an object yields its member values in key order
      if (
        !element.is_array() || element.size() != 2 || !element[0].is_array() ||
        !element[1].is_array())
        continue;
      std::vector<std::string> first;
      std::vector<std::string> second;
      for (const auto & name : element[0]) first.push_back(name.get<std::string>());
      for (const auto & name : element[1]) second.push_back(name.get<std::string>());
      // A group with an empty side can form no pair, so it is dropped.
      if (!first.empty() && !second.empty())
        groups.emplace_back(std::move(first), std::move(second));
    }
  } catch (const std::exception & e) {
    std::cerr << "Failed to load collision pairs " << path << ": " << e.what() << "\n";
  }
  return groups;
}

// Pairs every name of a group's first list with every name of its second: lists of 2 and 3 names
// ask for 6 pairs. geometry_model must already hold its geometries, since names are resolved to
// indices in it.
void QpControllerCore::build_collision_pairs()
{
  const auto names =
    detail::build_mjcf_collision_name_map(resolve_pinocchio_mjcf_model_file(options.model_file));
  const auto groups = load_collision_pair_groups(
    resolve_qp_config_path(options.config_root, options.collision_pairs_file, "collision_pairs"));
  for (const auto & [first, second] : groups) {
    for (const auto & a : first) {
      const auto id_a = detail::resolve_geometry_id(geometry_model, a, names);
      if (!id_a) {
        std::cerr << "Collision geometry '" << a << "' not found\n";
        // Drops every pair of this name but goes on with the rest. A missing name in the second
        // list is printed again for each name of the first.
        continue;
      }
      for (const auto & b : second) {
        const auto id_b = detail::resolve_geometry_id(geometry_model, b, names);
        if (!id_b) {
          std::cerr << "Collision geometry '" << b << "' not found\n";
          continue;
        }
        // Equal indices raise std::invalid_argument, which ends construction.
        const pinocchio::CollisionPair pair(*id_a, *id_b);
        // Only pairs with a closed-form distance may reach the control loop:
        // the general solver can abort the process on overlapping poses.
        const auto & shape_a = *geometry_model.geometryObjects[*id_a].geometry;
        const auto & shape_b = *geometry_model.geometryObjects[*id_b].geometry;
        // Unlike a missing name, an unsupported combination of shapes throws out of this function
        // instead of being skipped.
        if (!pinocchio::hasExactDistance(shape_a, shape_b))
          throw std::invalid_argument(
            "Collision pair '" + a + "' / '" + b + "': no distance for a " + shape_name(shape_a) +
            " against a " + shape_name(shape_b) + " in the control loop");
        // Groups may overlap, so a pair that is already there, in either order, is not added
        // again.
        if (!geometry_model.existCollisionPair(pair)) geometry_model.addCollisionPair(pair);
      }
    }
  }
  // Must follow the last addCollisionPair: GeometryData sizes its requests and results by the
  // pairs the model has at this moment.
  geometry_data = std::make_unique<pinocchio::GeometryData>(geometry_model);
  // Asks the distance computation for the closest points on both shapes as well as the distance
  // itself.
  for (auto & request : geometry_data->distanceRequests) request.enable_nearest_points = true;
}

}  // namespace tobrin_qp_controller
