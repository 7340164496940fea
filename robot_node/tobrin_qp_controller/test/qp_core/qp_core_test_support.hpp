// Shared helpers of the QP core tests: stderr capture, scratch folders,
// fixture paths and read access to the core's private state.
#pragma once

#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tobrin_qp_controller
{

// Works only while the core grants this struct access to its private members by this exact name.
// Accessors that return references show the core's live state, so a value read through one follows
// later steps, and the reference must not outlive the core. Those that return scalars or pairs
// give a snapshot.
struct QpControllerCoreTestAccess
{
  static const std::vector<QpControllerCore::FrameTask> & tasks(const QpControllerCore & c)
  {
    return c.tasks;
  }
  static const std::unordered_map<std::string, std::size_t> & task_index(const QpControllerCore & c)
  {
    return c.task_index;
  }
  static const std::vector<double> & damping(const QpControllerCore & c)
  {
    return c.joint_damping_weights;
  }
  static const std::vector<double> & accel_costs(const QpControllerCore & c)
  {
    return c.acceleration_smoothing_costs;
  }
  static const std::vector<double> & energy_costs(const QpControllerCore & c)
  {
    return c.mechanical_energy_costs;
  }
  static const std::vector<double> & loaded_energy_costs(const QpControllerCore & c)
  {
    return c.loaded_mechanical_energy_costs;
  }
  // The distance checks build their own GeometryData from this model, so their results don't
  // depend on what the core computed in its last step.
  static const pinocchio::GeometryModel & geometry(const QpControllerCore & c)
  {
    return c.geometry_model;
  }
  static bool has_geometry_data(const QpControllerCore & c) { return c.geometry_data != nullptr; }
  // Dereferences the pointer without a check, so has_geometry_data() must be true first.
  static pinocchio::GeometryData & geometry_data(QpControllerCore & c) { return *c.geometry_data; }
  static bool com_enabled(const QpControllerCore & c) { return c.com_constraint_enabled; }
  static const std::vector<Eigen::Vector2d> & polygon(const QpControllerCore & c)
  {
    return c.support_polygon;
  }
  static const std::vector<Eigen::Vector2d> & normals(const QpControllerCore & c)
  {
    return c.support_normals;
  }
  static double com_margin(const QpControllerCore & c) { return c.com_margin; }
  static double com_recovery_speed(const QpControllerCore & c) { return c.com_recovery_speed; }
  static int com_mode(const QpControllerCore & c) { return c.com_constraint_mode; }
  static double zmp_filter_hz(const QpControllerCore & c) { return c.zmp_velocity_filter_hz; }
  static bool com_jacobian_needed(const QpControllerCore & c) { return c.com_jacobian_needed; }
  // Writable so that a test can plant a velocity: the failed-solve test sets 0.3 in each entry and
  // then expects zeros after the failing step.
  static Eigen::VectorXd & v_previous(QpControllerCore & c) { return c.v_previous; }
  static const Eigen::VectorXd & q_posture(const QpControllerCore & c) { return c.q_posture; }
  static double velocity_limit_scale(const QpControllerCore & c) { return c.velocity_limit_scale; }
  static double range_scale(const QpControllerCore & c) { return c.range_velocity_scale; }
  static std::pair<int, int> locked(const QpControllerCore & c)
  {
    return {c.locked_velocity_begin, c.locked_velocity_end};
  }
  static std::pair<int, int> scaled(const QpControllerCore & c)
  {
    return {c.scaled_velocity_begin, c.scaled_velocity_end};
  }
  static const QpControllerCore::Options & options(const QpControllerCore & c) { return c.options; }
  static pinocchio::Model & model(QpControllerCore & c) { return c.model; }
  static pinocchio::Data & data(QpControllerCore & c) { return c.data; }
  static Eigen::VectorXd & q(QpControllerCore & c) { return c.q; }
  static std::uint64_t & solve_count(QpControllerCore & c) { return c.solve_count; }
  static Eigen::MatrixXd & com_jacobian(QpControllerCore & c) { return c.com_jacobian; }
  static bool com_velocity_valid(const QpControllerCore & c) { return c.com_velocity_valid; }
  static QpControllerCore::FrameTask & task(QpControllerCore & c, const std::string & name)
  {
    // at() throws std::out_of_range for an unknown task name, while the index it yields is used
    // unchecked, so task_index must stay in step with tasks.
    return c.tasks[c.task_index.at(name)];
  }
};

using Access = QpControllerCoreTestAccess;

// Collects what is written to std::cerr while it lives.
class CerrCapture
{
public:
  // Swaps the stream's buffer and keeps the one it replaced. Nested captures must end in reverse
  // order, or an outer buffer is put back too early.
  CerrCapture() : old_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  // The restore runs before buffer_ is destroyed, so std::cerr isn't left pointing at a dead
  // buffer.
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

private:
  // Must stay declared before old_: members are initialized in declaration order, and the
  // initializer of old_ already uses this buffer.
  std::ostringstream buffer_;
  std::streambuf * old_;
};

inline std::string fixture_dir()
{
  return std::string(QP_CORE_FIXTURES);
}
inline std::string source_dir()
{
  return std::string(TOBRIN_SOURCE_ROOT);
}
// Configuration is read from the source tree, so the tests see edits to it without an install
// step.
inline std::string qp_share()
{
  return source_dir() + "/robot_node/tobrin_qp_controller";
}
inline std::string mjcf_dir()
{
  return source_dir() + "/tobrin_description/mjcf";
}

// A scratch folder removed at the end of the test.
class ScratchDir
{
public:
  ScratchDir()
  {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/qp_core_test_XXXXXX";
    const char * made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~ScratchDir()
  {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string & path() const { return path_; }
  std::string write(const std::string & name, const std::string & text) const
  {
    const std::filesystem::path file = std::filesystem::path(path_) / name;
    // Lets a name carry subfolders: "config/ik_tasks.yaml" creates config first.
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. An existing file is replaced, which lets a loop rewrite the same name.
    std::ofstream(file) << text;
    return file.string();
  }

private:
  std::string path_;
};

// Options of the planar-arms fixture with its own config folder.
inline QpControllerCore::Options planar_options()
{
  QpControllerCore::Options o;
  // The two bare file names below are looked up under this root. A test that points config_root
  // elsewhere must also replace or clear them, as the support polygon test does; model_file is a
  // full path and is unaffected.
  o.config_root = fixture_dir();
  o.model_file = fixture_dir() + "/planar_arms_scene.xml";
  o.velocity_limits_file = "planar_arms.json";
  o.collision_pairs_file = "planar_arms.json";
  o.qp_damping = 0.1;
  return o;
}

// Options of a shipped robot, as its parameter file gives them.
inline QpControllerCore::Options robot_options(
  const std::string & scene, const std::string & tasks, const std::string & limits_and_pairs)
{
  QpControllerCore::Options o;
  o.config_root = qp_share();
  o.model_file = mjcf_dir() + "/" + scene;
  o.ik_tasks_file = tasks;
  // One name serves both settings because limits and pairs live in separate subfolders of config.
  // A caller whose names differ overwrites collision_pairs_file afterwards, and clearing it gives
  // a core without collision pairs.
  o.velocity_limits_file = limits_and_pairs;
  o.collision_pairs_file = limits_and_pairs;
  o.qp_damping = 0.1;
  return o;
}

}  // namespace tobrin_qp_controller
