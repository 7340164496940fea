// MJCF document reading shared by the model and geometry builders: include
// expansion, compiler settings, default classes and the walk over the first
// body tree, producing everything both builders need.
#pragma once

#include <pinocchio/multibody/model.hpp>

#include <Eigen/Core>
#include <map>
#include <string>
#include <vector>

namespace pinocchio
{
namespace mjcf
{
namespace detail
{

using Attributes = std::map<std::string, std::string>;

// One geom of the tree with its attributes after defaults.
struct GeomRecord
{
  std::string body;                                // owning body's name
  std::string name;                                // MJCF name, may be empty
  std::string type;                                // sphere, capsule, ...
  Eigen::Vector3d size = Eigen::Vector3d::Zero();  // MuJoCo size semantics (half lengths)
  SE3 pose;                                        // in the owning body's frame
  int contype = 1;
  int conaffinity = 1;
};

struct ParsedModel
{
  Model model;
  std::vector<GeomRecord> geoms;  // document order
};

// Reads the file (or, with from_text, the XML text) into a model and its geoms.
ParsedModel parse(const std::string & source, bool from_text, const JointModel * root_joint);

}  // namespace detail
}  // namespace mjcf
}  // namespace pinocchio
