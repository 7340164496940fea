// Forward kinematics of the robot model kept apart from the QP core, so that
// the controller node can look up world placements of model frames and of
// the upper-body task points without touching the core's state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial/se3.hpp>

#include <Eigen/Core>

namespace tobrin_qp_controller
{

// The upper-body tasks whose points the node publishes and places, in order.
inline const std::vector<std::string> kUpperBodyTaskNames = {
  "pelvis", "torso", "head", "left_elbow", "right_elbow", "left_hand", "right_hand"};

class WrapperKinematicsView
{
public:
  struct VisualTaskConfig
  {
    std::string frame_name;                              // model frame the task is attached to
    pinocchio::SE3 offset = pinocchio::SE3::Identity();  // frame -> task point
  };

  // Builds the model from the scene's robot file and reads the frames of the
  // named tasks from the task file (resolved under <config_root>/config/).
  // False, with the reason in *error, when either cannot be read; the view
  // then stays uninitialised and answers every lookup with nothing.
  bool initialize(
    const std::string & scene_file, const std::string & config_root, const std::string & tasks_file,
    const std::vector<std::string> & task_names, std::string * error = nullptr);

  // Copies the first min(nq, size) values and recomputes the placements.
  // False, nothing done, while uninitialised or for an empty vector.
  bool sync_configuration(const std::vector<double> & positions);

  // World placement of a model frame after the last sync.
  std::optional<pinocchio::SE3> frame_world_pose(const std::string & name) const;
  // World pose of a task point: its frame's placement composed with the offset.
  std::optional<pinocchio::SE3> task_world_pose(const std::string & task) const;

  bool initialized() const { return initialized_; }
  const std::map<std::string, VisualTaskConfig> & tasks() const { return tasks_; }

private:
  void update_placements();

  pinocchio::Model model_;
  pinocchio::Data data_;
  Eigen::VectorXd q_;
  std::map<std::string, VisualTaskConfig> tasks_;
  bool initialized_ = false;
};

}  // namespace tobrin_qp_controller
