// IK task file: joint damping weights, Cartesian tasks and the support-polygon
// constraint on the centre of mass.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <yaml-cpp/yaml.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

namespace tobrin_qp_controller
{

namespace
{

// Turns the YAML task file into the state the solver reads: joint damping weights, the task list
// with its name index, and the support polygon. load_tasks() reads them in that order and sets
// com_jacobian_needed last, since both the tasks and the constraint decide it. Bad input is
// treated by its kind. An unreadable file or a missing task list is reported and ends the load, a
// bad damping weight throws, a task whose frame is not found is dropped, and a bad polygon only
// disables the constraint.
pinocchio::SE3 read_offset(const YAML::Node & node)
{
  pinocchio::SE3 offset = pinocchio::SE3::Identity();
  // An absent offset, or one without exactly seven numbers, counts as no offset.
  if (!node || !node.IsSequence() || node.size() != 7) return offset;
  offset.translation() =
    Eigen::Vector3d(node[0].as<double>(), node[1].as<double>(), node[2].as<double>());
  const Eigen::Vector4d xyzw(
    node[3].as<double>(), node[4].as<double>(), node[5].as<double>(), node[6].as<double>());
  const double norm = xyzw.norm();
  if (norm >= 1e-9) {
    // The file gives x, y, z, w while Eigen's constructor takes w first. Scaling lets unnormalised
    // input through: [0, 0, 2, 2] becomes z = w = 0.707, a quarter turn about z. A norm below 1e-9
    // has no direction and keeps the identity rotation.
    const Eigen::Quaterniond quaternion(
      xyzw[3] / norm, xyzw[0] / norm, xyzw[1] / norm, xyzw[2] / norm);
    offset.rotation() = quaternion.toRotationMatrix();
  }
  return offset;
}

// On false the output is left alone, which is how load_tasks() keeps a task's default cost or
// target without checking the result.
bool read_vector3(const YAML::Node & node, Eigen::Vector3d & out)
{
  if (!node || !node.IsSequence() || node.size() != 3) return false;
  out = Eigen::Vector3d(node[0].as<double>(), node[1].as<double>(), node[2].as<double>());
  return true;
}

}  // namespace

void QpControllerCore::load_tasks()
{
  const std::string path = resolve_qp_config_path(options.config_root, options.ik_tasks_file, "");
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const std::exception & e) {
    std::cerr << "Failed to load IK task file " << path << ": " << e.what() << "\n";
    return;
  }

  if (const YAML::Node weights = root["joint_damping_weights"]) {
    if (!weights.IsMap())
      throw std::invalid_argument("joint_damping_weights must be a joint-name map");
    // Joints the map does not name keep weight 1. Without the section the vector is not filled
    // here, and solve_qp() reads an empty one as 1 for every joint.
    joint_damping_weights.assign(static_cast<std::size_t>(model.nv), 1.0);
    for (const auto & entry : weights) {
      const std::string joint = entry.first.as<std::string>();
      if (!model.existJointName(joint) || !entry.second.IsScalar())
        throw std::invalid_argument("invalid joint_damping_weights entry: " + joint);
      double weight = 0.0;
      try {
        weight = entry.second.as<double>();
      } catch (const YAML::Exception &) {
        throw std::invalid_argument("invalid joint_damping_weights entry: " + joint);
      }
      // Zero is allowed and exempts the joint from damping_cost; the base damping in solve_qp()
      // still holds it.
      if (!std::isfinite(weight) || weight < 0.0)
        throw std::invalid_argument("invalid joint_damping_weights entry: " + joint);
      const auto id = model.getJointId(joint);
      // A joint can own several velocity entries, and all get the same weight: three entries
      // starting at 6 fill 6, 7 and 8.
      for (int k = 0; k < model.nvs[id]; ++k)
        joint_damping_weights[static_cast<std::size_t>(model.idx_vs[id] + k)] = weight;
    }
  }

  const YAML::Node list = root["tasks"];
  if (!list || !list.IsSequence()) {
    std::cerr << "IK task file " << path << " has no tasks list\n";
    return;
  }
  for (const auto & entry : list) {
    FrameTask task;
    if (entry["name"]) task.name = entry["name"].as<std::string>();
    if (entry["type"]) task.type = entry["type"].as<std::string>();
    if (entry["position_cost"]) task.position_cost = entry["position_cost"].as<double>();
    if (entry["orientation_cost"]) task.orientation_cost = entry["orientation_cost"].as<double>();
    if (entry["lm_damping"]) task.lm_damping = entry["lm_damping"].as<double>();
    task.offset = read_offset(entry["offset_se3"]);
    // Centre-of-mass tasks branch off before the frame lookup, since they have no frame and would
    // be dropped there.
    if (task.type == "com") {
      task.com = true;
      read_vector3(entry["cost_xyz"], task.cost_xyz);
      read_vector3(entry["target"], task.com_target);
      tasks.push_back(task);
      task_index[task.name] = tasks.size() - 1;
      continue;
    }
    if (entry["frame_name"]) task.frame_name = entry["frame_name"].as<std::string>();
    const auto frame = frame_id(task.frame_name);
    if (!frame) continue;
    task.frame_id = *frame;
    if (task.type == "relative_frame") {
      task.relative = true;
      if (entry["root_name"]) task.root_name = entry["root_name"].as<std::string>();
      const auto root_frame = frame_id(task.root_name);
      if (!root_frame) continue;
      task.root_frame_id = *root_frame;
    }
    tasks.push_back(task);
    // The index stores positions in tasks, so reordering or erasing tasks would break it. With
    // duplicate names both tasks stay active, but the name leads to the later one.
    if (!task.name.empty()) task_index[task.name] = tasks.size() - 1;
  }

  load_com_constraint(root["com_constraint"]);
  com_jacobian_needed = com_constraint_enabled;
  for (const auto & task : tasks) com_jacobian_needed = com_jacobian_needed || task.com;
}

void QpControllerCore::load_com_constraint(const YAML::Node & node)
{
  // Disabled and emptied first, and enabled only on the last line, so an early return or a
  // throwing conversion never leaves a half-read polygon in force.
  com_constraint_enabled = false;
  support_polygon.clear();
  support_normals.clear();
  if (!node) return;

  const YAML::Node polygon = node["polygon_xy"];
  if (!polygon || !polygon.IsSequence() || polygon.size() < 3) {
    std::cerr << "com_constraint: polygon_xy needs at least 3 [x, y] vertices; disabled\n";
    return;
  }
  std::vector<Eigen::Vector2d> vertices;
  for (const auto & entry : polygon) {
    if (!entry.IsSequence() || entry.size() != 2) {
      std::cerr << "com_constraint: each polygon_xy entry must be [x, y]; disabled\n";
      return;
    }
    vertices.emplace_back(entry[0].as<double>(), entry[1].as<double>());
  }
  const std::size_t n = vertices.size();
  double twice_area = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto & a = vertices[i];
    const auto & b = vertices[(i + 1) % n];
    // Shoelace sum, positive for counterclockwise order. The unit square (0,0), (1,0), (1,1),
    // (0,1) gives 2; listed the other way round it gives -2 and is reversed below.
    twice_area += a.x() * b.y() - b.x() * a.y();
  }
  if (std::abs(twice_area) < 1e-12) {
    std::cerr << "com_constraint: polygon_xy is degenerate; disabled\n";
    return;
  }
  if (twice_area < 0.0) std::reverse(vertices.begin(), vertices.end());

  std::vector<Eigen::Vector2d> normals;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector2d d = vertices[(i + 1) % n] - vertices[i];
    const double length = d.norm();
    if (length < 1e-9) {
      std::cerr << "com_constraint: polygon_xy has a zero-length edge; disabled\n";
      return;
    }
    // With counterclockwise vertices the left-hand normal points inwards: the edge from (0,0) to
    // (1,0) gets (0,1). Normal i belongs to the edge that starts at vertex i, so the two lists
    // must stay in step.
    normals.emplace_back(-d.y() / length, d.x() / length);
  }
  for (std::size_t k = 0; k < n; ++k) {
    // Adding n before subtracting 1 keeps the unsigned index from wrapping at k = 0.
    const Eigen::Vector2d a = vertices[k] - vertices[(k + n - 1) % n];
    const Eigen::Vector2d b = vertices[(k + 1) % n] - vertices[k];
    // The cross product of the incoming and outgoing edge is negative at a right turn, which a
    // convex counterclockwise outline cannot have. Zero, a vertex on a straight edge, is accepted.
    if (a.x() * b.y() - a.y() * b.x() < 0.0) {
      std::cerr << "com_constraint: polygon_xy must be convex; disabled\n";
      return;
    }
  }

  com_margin = node["margin"] ? node["margin"].as<double>() : 0.0;
  com_recovery_speed = node["recovery_speed"] ? node["recovery_speed"].as<double>() : 0.05;
  // 0 stands for "com" and 1 for "zmp". An unknown mode is reported but keeps the constraint on,
  // as "com".
  com_constraint_mode = 0;
  if (node["mode"]) {
    const std::string mode = node["mode"].as<std::string>();
    if (mode == "zmp") {
      com_constraint_mode = 1;
    } else if (mode != "com") {
      std::cerr << "com_constraint: unknown mode '" << mode << "'; using 'com'\n";
    }
  }
  zmp_velocity_filter_hz =
    node["zmp_velocity_filter_hz"] ? node["zmp_velocity_filter_hz"].as<double>() : 0.0;

  support_polygon = std::move(vertices);
  support_normals = std::move(normals);
  com_constraint_enabled = true;
}

}  // namespace tobrin_qp_controller
