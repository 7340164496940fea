// MJCF reader for the subset of the format our robot models use.
//
// What it reads: includes (paths relative to the main file's folder),
// <compiler> angle, eulerseq, meshdir, inertiafromgeom, autolimits; <default>
// classes with class and childclass; bodies with pos and quat, axisangle,
// euler, xyaxes or zaxis; <inertial>; hinge, slide, ball and free joints
// (one per body) with axis, pos, range, limited and armature; sites; geoms
// (sphere, capsule, cylinder, box, ellipsoid; fromto for capsule and
// cylinder); keyframes (qpos). Element kinds that do not change kinematics
// or inertia (actuators, sensors, contact, assets, lights, ...) are skipped.
// Anything else throws std::invalid_argument naming the element, as do
// documents past the reader's bounds (elements nested more than 128 levels,
// more than 100,000 elements or 64 MiB of XML after includes, an include of
// something other than a regular file) and non-finite or non-physical masses,
// inertias and placements.
//
// Model layout, as the pinocchio MJCF reader builds it:
// - only the first <body> under <worldbody> is read (one tree);
// - frame 0 "universe"; per body in document order: a JOINT frame named after
//   its joint, or a FIXED_JOINT frame "<body>_fixed" when it has none; then a
//   BODY frame named after the body; then an OP_FRAME per site;
// - a body without joint is welded to its parent joint (its inertia joins it);
// - hinge/slide axes exactly along x, y or z give RX..PZ, others the unaligned
//   kinds; free joints put the body's world pose in q (x y z qx qy qz qw);
// - angles are degrees unless <compiler angle="radian">; a range counts when
//   limited="true", or limited is absent or "auto" and autolimits="true"
//   (without either, a range is refused, as MuJoCo does); limited="false" and
//   joints without a range have +-max() position limits;
// - keyframes become referenceConfigurations (quaternions reordered to x y z w);
//   a keyframe whose qpos does not hold nq values is left out.
#pragma once

#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/joint.hpp>
#include <pinocchio/multibody/model.hpp>

#include <string>

namespace pinocchio
{
namespace mjcf
{

Model & buildModel(const std::string & filename, Model & model, bool verbose = false);
// The tree is attached to root_joint (named "root_joint") instead of the universe.
Model & buildModel(
  const std::string & filename, const JointModel & root_joint, Model & model, bool verbose = false);
Model & buildModelFromXML(const std::string & xml, Model & model, bool verbose = false);

// COLLISION: one object per geom of the read tree whose contype | conaffinity
// is not 0, named "<body>_<k>" with k counting those geoms of the body from 0.
// VISUAL: every geom, k counting all geoms of the body. Plane, hfield and mesh
// geoms in the selection throw std::invalid_argument. The mesh loader argument
// is accepted for the pinocchio spelling and unused.
GeometryModel & buildGeom(
  const Model & model, const std::string & filename, GeometryType type, GeometryModel & geom_model,
  const void * mesh_loader = nullptr);

}  // namespace mjcf
}  // namespace pinocchio
