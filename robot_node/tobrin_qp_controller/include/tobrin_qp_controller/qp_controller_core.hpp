// Whole-body inverse-kinematics solver: one joint-velocity quadratic program
// per control cycle over a robot model read from MJCF, with Cartesian tasks,
// joint, collision and support-polygon constraints.
//
// The core starts no thread and takes no lock; its owner calls it from one
// thread at a time. It reports through results and plain stderr lines; what
// makes a core unusable leaves the constructor as an exception.
#pragma once

#include <tobrin_qp_controller/qp_step_workspace.hpp>

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial/se3.hpp>

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace YAML
{
class Node;
}

namespace tobrin_qp_controller
{

// Path of a configured file: an empty or absolute file is used as given, a
// file with a folder part lies under <root>/config/, a bare name under
// <root>/config/<subdir>/ (or <root>/config/ without a subdir).
std::string resolve_qp_config_path(
  const std::string & config_root, const std::string & file, const std::string & subdir = "");

// The file that holds the robot model: the first include of the scene, taken
// relative to the scene's folder; the scene itself when it has none.
std::string resolve_pinocchio_mjcf_model_file(const std::string & scene);

class QpControllerCore
{
public:
  struct Options
  {
    std::string config_root;
    std::string model_file;
    std::string ik_tasks_file = "ik_tasks.yaml";
    std::string collision_pairs_file;
    std::string velocity_limits_file;
    double dt = 0.004;
    double posture_cost = 0.5;
    double damping_cost = 0.2;
    double kinetic_cost = 1e-4;
    double qp_damping = 1e-6;
    double collision_minimum_distance = 0.005;
    double collision_detection_distance = 0.15;
    // m/s: the largest separation speed a collision row demands of a pair
    // closer than the minimum distance (infinite: back to the minimum within
    // one period; not positive: the pair is held where it is).
    double collision_recovery_speed = 0.05;
    std::string qp_solver = "daqp";
  };

  struct FrameTask
  {
    std::string name;
    std::string type;
    std::string frame_name;
    std::string root_name;
    double position_cost = 0.0;
    double orientation_cost = 0.0;
    double lm_damping = 1.0;
    bool relative = false;
    bool com = false;
    std::size_t frame_id = 0;
    std::size_t root_frame_id = 0;
    pinocchio::SE3 offset = pinocchio::SE3::Identity();
    pinocchio::SE3 target = pinocchio::SE3::Identity();
    Eigen::Vector3d com_target = Eigen::Vector3d::Zero();
    Eigen::Vector3d cost_xyz = Eigen::Vector3d::Zero();
  };

  struct StepResult
  {
    bool ok = false;
    std::vector<double> q;  // the new configuration; empty when ok is false
  };

  explicit QpControllerCore(const Options & options);
  ~QpControllerCore();
  QpControllerCore(const QpControllerCore &) = delete;
  QpControllerCore & operator=(const QpControllerCore &) = delete;

  // Written by the owner before a step.
  bool hand_tracking_priority = false;
  std::string trace_context;  // JSON text for the coming traced solve
  // Receives each trace line (with its newline) instead of the file, so that
  // the owner can write it off the control thread. Unset: the line is
  // appended to "QP_TRACE_PATH" here, never through a symbolic link.
  std::function<void(std::string && line)> trace_sink;

  // Read access for the owner.
  const pinocchio::Model & robot_model() const { return model; }
  const Eigen::VectorXd & configuration() const { return q; }
  // Empty unless the model file's "home" keyframe was read with nq values.
  const Eigen::VectorXd & home_configuration() const { return q_home; }
  const std::vector<double> & joint_velocity_limits() const { return velocity_limits; }
  double dt() const { return options.dt; }
  // Centre of mass of the last kinematic update, world frame.
  const Eigen::Vector3d & center_of_mass() const { return data.com[0]; }
  std::size_t collision_pair_count() const { return geometry_model.collisionPairs.size(); }
  // Collision rows the last step put into its QP (pairs within the detection distance).
  int last_collision_row_count() const { return workspace.collision_rows; }

  // Per-phase step timing for benchmarks; switching it on clears the sums.
  void set_phase_timing(bool on)
  {
    workspace.phase_timing = on;
    workspace.phase_times = QpPhaseTimes{};
  }
  const QpPhaseTimes & phase_times() const { return workspace.phase_times; }

  // One control cycle: solve, integrate v * dt, clamp to the position limits.
  // Called in the control loop: works in the workspace sized at construction
  // and allocates only the returned vector (every collision pair it accepts
  // has a closed-form distance). A failed solve, or an exception inside it,
  // gives {false, {}} and leaves the configuration unchanged.
  StepResult step();

  // Kinematics, tasks and targets.
  void update_kinematics();
  Eigen::MatrixXd frame_jacobian(std::size_t frame_id);
  pinocchio::SE3 current_task_placement(const FrameTask & task) const;
  bool set_named_task_target(
    const std::string & name, const pinocchio::SE3 & pose, bool apply_offset);
  bool set_named_task_relative_target(const std::string & name, const pinocchio::SE3 & pose);
  void anchor_named_task_to_configuration(const std::string & name);
  void anchor_tasks_to_configuration(bool anchor_com);
  bool sync_configuration_from_positions(const std::vector<double> & positions);
  void set_joint_hold_mask(const std::vector<bool> & mask, const std::vector<double> & values);
  std::optional<std::string> task_root_name(const std::string & name) const;
  std::optional<std::string> task_frame_name(const std::string & name) const;

  // Hand-tracking priority: projector onto the nullspace of the hand rows.
  Eigen::MatrixXd hand_tracking_nullspace();

  // Constraint rows CI v + ci0 >= 0 of the current configuration.
  void build_constraints(Eigen::MatrixXd & CI, Eigen::VectorXd & ci0);
  Eigen::Matrix3Xd point_jacobian(
    const pinocchio::GeometryObject & geometry, const Eigen::Vector3d & point);
  void update_com_velocity_state(const Eigen::VectorXd & v);
  void reset_com_velocity_state();
  std::optional<Eigen::Vector3d> last_zmp() const;

  // Objective and solve.
  bool solve_qp(Eigen::VectorXd & v);
  void add_frame_task(FrameTask & task, Eigen::MatrixXd & H, Eigen::VectorXd & g);
  void add_least_squares(
    Eigen::MatrixXd & H, Eigen::VectorXd & g, const Eigen::MatrixXd & J, const Eigen::VectorXd & e,
    const Eigen::VectorXd & w);

  // True when the coming solve writes a trace object. "QP_TRACE_PATH" and
  // "QP_DEBUG_SOLVE" are read once, at construction.
  bool diagnostic_due() const;

  // Runtime velocity scaling and locking (velocity indices, half-open ranges).
  void set_velocity_limit_scale(double scale);
  double joint_velocity_limit(int joint) const;
  void set_joint_velocity_limit_scale(int joint, double scale);
  void set_locked_velocity_range(int begin, int end);
  void set_locked_velocity_prefix(int count);
  void set_velocity_limit_range_scale(int begin, int end, double scale);
  void set_velocity_limit_prefix_scale(int count, double scale);
  void set_mechanical_energy_prefix_scale(int count, double scale);

  // Loaders, run once by the constructor in this order. Not real-time safe.
  void load_model();
  void load_tasks();
  void load_com_constraint(const YAML::Node & com_constraint);
  void load_limits();
  void load_velocity_limits(const std::string & path);
  void load_joint_indexed_values(
    const std::string & path, const std::string & key, std::vector<double> & values);
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>
  load_collision_pair_groups(const std::string & path);

private:
  friend struct QpControllerCoreTestAccess;

  std::optional<std::size_t> frame_id(const std::string & name);
  void build_collision_pairs();
  void size_workspace();

  // Allocation-free forms used by the step.
  void task_jacobian_into(const FrameTask & task, Eigen::MatrixXd & J);
  void frame_jacobian_into(std::size_t frame_id, Eigen::MatrixXd & J);
  void compute_hand_tracking_nullspace(Eigen::MatrixXd & N);
  void point_jacobian_into(
    const pinocchio::GeometryObject & geometry, const Eigen::Vector3d & point,
    Eigen::Matrix3Xd & J);
  int build_constraint_rows();  // into workspace.A / workspace.b; returns the row count
  bool solve_workspace_qp(int rows, Eigen::VectorXd & v);
  void integrate_clamped(
    const Eigen::VectorXd & q_from, const Eigen::VectorXd & v, Eigen::VectorXd & q_to) const;
  void write_trace(
    std::uint64_t cycle, const Eigen::MatrixXd & H, const Eigen::VectorXd & g,
    const Eigen::MatrixXd & CI, const Eigen::VectorXd & ci0, const Eigen::VectorXd & x,
    const Eigen::VectorXd & lam, int exitflag, int iterations);
  void print_solve_debug_line(
    const Eigen::MatrixXd & H, const Eigen::VectorXd & g, int rows, const Eigen::VectorXd & ci0,
    int exitflag) const;

  std::uint64_t solve_count = 0;
  std::string trace_path;  // "QP_TRACE_PATH" at construction; empty: no trace
  bool trace_enabled = false;
  bool debug_solve_line = false;  // "QP_DEBUG_SOLVE" set at construction
  Options options;
  bool solver_warning_issued = false;
  pinocchio::Model model;
  pinocchio::Data data;
  pinocchio::GeometryModel geometry_model;
  std::unique_ptr<pinocchio::GeometryData> geometry_data;
  Eigen::VectorXd q;
  Eigen::VectorXd q_posture;
  std::vector<FrameTask> tasks;
  std::unordered_map<std::string, std::size_t> task_index;
  std::vector<double> velocity_limits;
  std::vector<double> joint_damping_weights;
  std::vector<double> joint_velocity_scale;
  int locked_velocity_begin = 0;
  int locked_velocity_end = 0;
  std::vector<bool> joint_hold_mask;
  int scaled_velocity_begin = 0;
  int scaled_velocity_end = 0;
  double range_velocity_scale = 1.0;
  Eigen::VectorXd v_previous;
  std::vector<double> acceleration_smoothing_costs;
  std::vector<double> mechanical_energy_costs;
  std::vector<double> loaded_mechanical_energy_costs;
  double velocity_limit_scale = 1.0;
  Eigen::VectorXd q_home;
  bool com_constraint_enabled = false;
  std::vector<Eigen::Vector2d> support_polygon;
  std::vector<Eigen::Vector2d> support_normals;
  double com_margin = 0.0;
  double com_recovery_speed = 0.05;
  int com_constraint_mode = 0;  // 0 centre of mass, 1 zero-moment point
  double zmp_velocity_filter_hz = 0.0;
  Eigen::Vector2d com_velocity_filtered = Eigen::Vector2d::Zero();
  bool com_velocity_valid = false;
  Eigen::MatrixXd com_jacobian;
  bool com_jacobian_needed = false;
  Eigen::Vector2d zmp = Eigen::Vector2d::Zero();
  bool zmp_valid = false;

  QpStepWorkspace workspace;
};

}  // namespace tobrin_qp_controller
