// The node's own forward kinematics: model frames and upper-body task points.
#include <tobrin_qp_controller/wrapper_kinematics_view.hpp>

#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/parsers/mjcf.hpp>

#include <yaml-cpp/yaml.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <exception>

namespace tobrin_qp_controller
{

namespace
{

// [x, y, z, qx, qy, qz, qw]; anything else leaves the identity.
pinocchio::SE3 offset_from_yaml(const YAML::Node & node)
{
  // For example, [0, 0, 0.1, 0, 0, 0, 1] is a shift of 0.1 along z without rotation. A value that
  // is not a number throws, which initialize() turns into a failure.
  if (!node || !node.IsSequence() || node.size() != 7) { return pinocchio::SE3::Identity(); }
  double v[7];
  for (std::size_t i = 0; i < 7; ++i) { v[i] = node[i].as<double>(); }
  // Eigen takes w first, while the file has it last.
  Eigen::Quaterniond rotation(v[6], v[3], v[4], v[5]);
  const double norm = rotation.norm();
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  // A quaternion of almost no length has no direction and dividing by it would blow up, so the
  // rotation stays the identity while the translation is kept. (0, 0, 0, 2) becomes (0, 0, 0, 1).
  if (norm >= 1e-9) {
    rotation.coeffs() /= norm;
    R = rotation.toRotationMatrix();
  }
  return pinocchio::SE3(R, Eigen::Vector3d(v[0], v[1], v[2]));
}

}  // namespace

// Loads the model, then the task list, then computes the first placements. initialized_ is set
// last, because the sync and the frame lookups rely on all three.
bool WrapperKinematicsView::initialize(
  const std::string & scene_file, const std::string & config_root, const std::string & tasks_file,
  const std::vector<std::string> & task_names, std::string * error)
{
  auto fail = [error](const std::string & text) {
    if (error != nullptr) { *error = text; }
    return false;
  };
  tasks_.clear();
  try {
    model_ = pinocchio::Model();
    pinocchio::mjcf::buildModel(resolve_pinocchio_mjcf_model_file(scene_file), model_);
    data_ = pinocchio::Data(model_);
    // The neutral configuration has unit quaternions for joints that use them, so the placements
    // are valid before the first sync.
    q_ = pinocchio::neutral(model_);
  } catch (const std::exception & e) {
    return fail(e.what());
  }
  YAML::Node root;
  try {
    root = YAML::LoadFile(resolve_qp_config_path(config_root, tasks_file, ""));
  } catch (const std::exception & e) {
    return fail(e.what());
  }
  const YAML::Node list = root["tasks"];
  if (!list || !list.IsSequence()) { return fail("ik_tasks.yaml missing tasks sequence"); }
  try {
    for (const auto & entry : list) {
      if (!entry["name"] || !entry["frame_name"]) { continue; }
      const auto name = entry["name"].as<std::string>();
      // Tasks nobody asked for are skipped. A requested task that the file lacks is no failure
      // either: task_world_pose() then returns nothing for it.
      if (std::find(task_names.begin(), task_names.end(), name) == task_names.end()) { continue; }
      VisualTaskConfig config;
      config.frame_name = entry["frame_name"].as<std::string>();
      config.offset = offset_from_yaml(entry["offset_se3"]);
      // When a name occurs twice, the later entry wins.
      tasks_[name] = config;
    }
  } catch (const std::exception & e) {
    // An unreadable entry fails the view, never the node.
    tasks_.clear();
    return fail(e.what());
  }
  update_placements();
  initialized_ = true;
  return true;
}

void WrapperKinematicsView::update_placements()
{
  // The order matters: frame placements are derived from the joint placements that
  // forwardKinematics writes into data_.
  pinocchio::forwardKinematics(model_, data_, q_);
  pinocchio::updateFramePlacements(model_, data_);
}

bool WrapperKinematicsView::sync_configuration(const std::vector<double> & positions)
{
  if (!initialized_ || positions.empty()) { return false; }
  // A short input changes only the leading coordinates, the rest keep their last values; a long
  // one is cut. With nq = 20 and 14 positions, q_[14] to q_[19] stay.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(model_.nq), positions.size());
  for (std::size_t i = 0; i < n; ++i) { q_[static_cast<Eigen::Index>(i)] = positions[i]; }
  update_placements();
  return true;
}

std::optional<pinocchio::SE3> WrapperKinematicsView::frame_world_pose(
  const std::string & name) const
{
  if (!initialized_ || name.empty() || !model_.existFrame(name)) { return std::nullopt; }
  try {
    return data_.oMf[model_.getFrameId(name)];
  } catch (const std::exception &) {
    return std::nullopt;  // several frames of that name
  }
}

std::optional<pinocchio::SE3> WrapperKinematicsView::task_world_pose(const std::string & task) const
{
  const auto it = tasks_.find(task);
  if (it == tasks_.end()) { return std::nullopt; }
  const auto frame = frame_world_pose(it->second.frame_name);
  if (!frame) { return std::nullopt; }
  // The offset is applied in the frame's own axes: a frame at (1, 0, 0) turned 90 degrees about z
  // with offset (0.1, 0, 0) gives (1, 0.1, 0).
  return *frame * it->second.offset;
}

}  // namespace tobrin_qp_controller
