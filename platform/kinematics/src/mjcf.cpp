// MJCF model and collision geometry builders over the shared tree reader.
#include "mjcf_tree.hpp"

#include <pinocchio/parsers/mjcf.hpp>

#include <iostream>
#include <stdexcept>

namespace pinocchio
{
namespace mjcf
{

namespace
{
void report(const Model & model, bool verbose)
{
  if (!verbose) return;
  std::cout << "MJCF model '" << model.name << "': nq = " << model.nq << ", nv = " << model.nv
            << ", joints = " << model.njoints << ", frames = " << model.nframes << "\n";
}
}  // namespace

// The file is parsed into a separate result first, so a parse error throws before the caller's
// model is changed.
Model & buildModel(const std::string & filename, Model & model, bool verbose)
{
  model = detail::parse(filename, false, nullptr).model;
  report(model, verbose);
  return model;
}

Model & buildModel(
  const std::string & filename, const JointModel & root_joint, Model & model, bool verbose)
{
  // With a root joint supplied, the parser refuses a free joint on the file's own root body.
  model = detail::parse(filename, false, &root_joint).model;
  report(model, verbose);
  return model;
}

Model & buildModelFromXML(const std::string & xml, Model & model, bool verbose)
{
  model = detail::parse(xml, true, nullptr).model;
  report(model, verbose);
  return model;
}

// Reads the file again for its geoms and appends them to geom_model without clearing it. Geom
// poses are relative to their body, so the joint and placement come from the model passed in,
// which may have an extra root joint.
GeometryModel & buildGeom(
  const Model & model, const std::string & filename, GeometryType type, GeometryModel & geom_model,
  const void *)
{
  const detail::ParsedModel parsed = detail::parse(filename, false, nullptr);
  std::string body;
  int k = 0;
  for (const detail::GeomRecord & g : parsed.geoms) {
    // The parser lists all geoms of a body before those of its children, so a change of body
    // restarts the count: base_0, base_1, then arm_0.
    if (g.body != body) {
      body = g.body;
      k = 0;
    }
    // Comes before k++, so skipped geoms use up no number.
    if (type == COLLISION && (g.contype | g.conaffinity) == 0) continue;
    const std::string name = g.body + "_" + std::to_string(k++);
    const std::string where =
      "MJCF: geom " + (g.name.empty() ? name : "'" + g.name + "'") + " of body '" + g.body + "'";
    // MJCF sizes are half-lengths: a capsule of size "0.05 0.2" becomes radius 0.05 and length
    // 0.4. Sphere and ellipsoid radii pass unchanged.
    std::shared_ptr<coal::CollisionGeometry> shape;
    if (g.type == "sphere")
      shape = std::make_shared<coal::Sphere>(g.size[0]);
    else if (g.type == "capsule")
      shape = std::make_shared<coal::Capsule>(g.size[0], 2.0 * g.size[1]);
    else if (g.type == "cylinder")
      shape = std::make_shared<coal::Cylinder>(g.size[0], 2.0 * g.size[1]);
    else if (g.type == "box")
      shape = std::make_shared<coal::Box>(2.0 * g.size);
    else if (g.type == "ellipsoid")
      shape = std::make_shared<coal::Ellipsoid>(g.size);
    else
      throw std::invalid_argument(where + ": type '" + g.type + "' is not supported as geometry");
    const FrameIndex frame = model.getFrameId(g.body, BODY);
    if (frame >= model.frames.size())
      throw std::invalid_argument(where + ": the model has no body '" + g.body + "'");
    const Frame & f = model.frames[frame];
    // Body-in-joint times geom-in-body gives the geom's placement in its joint's frame.
    GeometryObject object(name, f.parentJoint, frame, shape, f.placement * g.pose);
    geom_model.addGeometryObject(object);
  }
  return geom_model;
}

}  // namespace mjcf
}  // namespace pinocchio
