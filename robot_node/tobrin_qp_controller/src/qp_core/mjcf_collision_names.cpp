// Reads which MJCF geoms collide (contype/conaffinity through default
// classes) and maps their names to the model's geometry names.
#include "mjcf_collision_names.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <iostream>
#include <sstream>

namespace tobrin_qp_controller::detail
{

namespace
{

using boost::property_tree::ptree;

// Links the geom names written in an MJCF file to the names of the loaded geometry objects. The
// default classes are first flattened into a table in which each class already contains what it
// inherits. The body tree is then walked, each geom's collision attributes are settled from class
// and own values, and the named colliding geoms are entered in the map. The lookup at the end
// takes that map as its second attempt, between an exact match and a prefix match.
struct MjcfGeomDefaults
{
  // Empty means that no level has set the attribute, which differs from an explicit 0; the MJCF
  // default of 1 is filled in only at the final test.
  std::optional<int> contype;
  std::optional<int> conaffinity;
};

// Property trees keep XML attributes under the "<xmlattr>" child; an element without attributes
// has no such child.
std::optional<std::string> attribute(const ptree & element, const std::string & name)
{
  const auto attrs = element.get_child_optional("<xmlattr>");
  if (!attrs) return std::nullopt;
  const auto value = attrs->get_child_optional(name);
  if (!value) return std::nullopt;
  return value->data();
}

// The whole text, white space around it allowed, must be one int.
std::optional<int> parse_int(const std::string & text)
{
  std::istringstream in(text);
  int value = 0;
  if (!(in >> value)) return std::nullopt;
  in >> std::ws;
  // The stream must be used up: "3 " is accepted, while "3.5" stops after the 3 and is refused.
  if (!in.eof()) return std::nullopt;
  return value;
}

// Overwrites only what the element sets itself; a missing or unreadable attribute keeps the
// inherited value.
void merge_mjcf_geom_defaults(const ptree & element, MjcfGeomDefaults & defaults)
{
  if (const auto text = attribute(element, "contype")) {
    if (const auto value = parse_int(*text)) defaults.contype = *value;
  }
  if (const auto text = attribute(element, "conaffinity")) {
    if (const auto value = parse_int(*text)) defaults.conaffinity = *value;
  }
}

void parse_mjcf_default_tree(
  const ptree & default_element, const MjcfGeomDefaults & inherited,
  std::unordered_map<std::string, MjcfGeomDefaults> & classes)
{
  // Working on a copy keeps sibling classes apart, while nested defaults receive the merged
  // result. If the outer class sets contype 0 and the nested one conaffinity 0, the nested class
  // ends with both at 0.
  MjcfGeomDefaults d = inherited;
  if (const auto geom = default_element.get_child_optional("geom"))
    merge_mjcf_geom_defaults(*geom, d);
  if (const auto cls = attribute(default_element, "class")) classes[*cls] = d;
  for (const auto & child : default_element) {
    if (child.first == "default") parse_mjcf_default_tree(child.second, d, classes);
  }
}

void collect_mjcf_collision_geom_names(
  const ptree & body, const std::string & body_name, const std::string & inherited_class,
  const std::unordered_map<std::string, MjcfGeomDefaults> & classes,
  std::unordered_map<std::string, std::string> & names)
{
  // A childclass applies to this body's geoms and is passed down until a deeper body names its
  // own.
  const std::string body_class = attribute(body, "childclass").value_or(inherited_class);
  int k = 0;
  for (const auto & child : body) {
    if (child.first != "geom") continue;
    // The geom's own class replaces the body's class entirely; the two are not merged.
    const std::string geom_class = attribute(child.second, "class").value_or(body_class);
    MjcfGeomDefaults s;
    if (const auto it = classes.find(geom_class); it != classes.end()) s = it->second;
    merge_mjcf_geom_defaults(child.second, s);
    // A geom is dropped only when both masks are 0. With contype 0 and conaffinity unset, 0 | 1 is
    // 1 and it stays. Dropped geoms do not advance k.
    if ((s.contype.value_or(1) | s.conaffinity.value_or(1)) == 0) continue;
    if (const auto name = attribute(child.second, "name"))
      names[*name] = body_name + "_" + std::to_string(k);
    // Unnamed colliding geoms are counted too. In a body "hand" with a non-colliding geom, an
    // unnamed colliding one and then a colliding "palm", the last maps to "hand_1".
    ++k;
  }
  for (const auto & child : body) {
    if (child.first != "body") continue;
    collect_mjcf_collision_geom_names(
      child.second, attribute(child.second, "name").value_or(""), body_class, classes, names);
  }
}

}  // namespace

std::unordered_map<std::string, std::string> build_mjcf_collision_name_map(
  const std::string & mjcf_file)
{
  std::unordered_map<std::string, std::string> names;
  try {
    ptree document;
    boost::property_tree::read_xml(mjcf_file, document);
    const auto mujoco = document.get_child_optional("mujoco");
    if (!mujoco) return names;
    std::unordered_map<std::string, MjcfGeomDefaults> classes;
    if (const auto defaults = mujoco->get_child_optional("default"))
      parse_mjcf_default_tree(*defaults, MjcfGeomDefaults{}, classes);
    const auto worldbody = mujoco->get_child_optional("worldbody");
    if (!worldbody) return names;
    for (const auto & child : *worldbody) {
      if (child.first != "body") continue;
      collect_mjcf_collision_geom_names(
        child.second, attribute(child.second, "name").value_or(""), "", classes, names);
    }
  } catch (const std::exception & e) {
    // A file that cannot be read or parsed is reported and yields an empty map, so the lookup
    // still has its exact and prefix attempts.
    std::cerr << "Failed to parse MJCF collision geom names from " << mjcf_file << ": " << e.what()
              << "\n";
  }
  return names;
}

std::optional<pinocchio::GeomIndex> resolve_geometry_id(
  const pinocchio::GeometryModel & geometry_model, const std::string & name,
  const std::unordered_map<std::string, std::string> & names)
{
  const auto & objects = geometry_model.geometryObjects;
  const auto exact = [&](const std::string & wanted) -> std::optional<pinocchio::GeomIndex> {
    for (std::size_t i = 0; i < objects.size(); ++i)
      if (objects[i].name == wanted) return i;
    return std::nullopt;
  };
  if (const auto id = exact(name)) return id;
  if (const auto it = names.find(name); it != names.end()) {
    // A mapped name that no geometry object carries is not final; the search goes on to the prefix
    // match.
    if (const auto id = exact(it->second)) return id;
  }
  std::optional<pinocchio::GeomIndex> candidate;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The part before the last underscore serves as the prefix: object "hand_0" has cut = 4, so
    // the wanted name "hand_palm" matches it through "hand".
    const auto cut = objects[i].name.rfind('_');
    if (cut == std::string::npos) continue;
    if (name.size() < cut || name.compare(0, cut, objects[i].name, 0, cut) != 0) continue;
    // If "hand_0" and "hand_1" both exist, "hand_palm" fits both, and no result is returned rather
    // than an arbitrary one.
    if (candidate) return std::nullopt;  // ambiguous
    candidate = i;
  }
  return candidate;
}

}  // namespace tobrin_qp_controller::detail
