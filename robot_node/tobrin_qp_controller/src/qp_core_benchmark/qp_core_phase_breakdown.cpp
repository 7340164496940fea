// Per-phase timing of the QP core step (kinematics, objective, rows, solve,
// integration) on a robot configuration, with no collision pairs, with the
// robot's configured pairs and with every pair forced into a row, while the
// hand targets sweep so that the collision and limit rows stay busy. The
// cases with pairs run twice: with every distance through the general solver
// (FCL), in a child process because that solver can abort, then with the
// closed forms. Prints a table and step percentiles.
//
//   qp_core_phase_breakdown [--robot pelk_v2] [--seconds 2] [--params-file F]
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <pinocchio/algorithm/geometry.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace
{

using tobrin_qp_controller::QpControllerCore;

// Returns the argument that follows the first exact match of the name, so a flag given twice keeps
// its first value. The loop ends one short of argc, so a flag in last place, with no value behind
// it, gives the fallback.
std::string arg_value(
  int argc, char ** argv, const std::string & name, const std::string & fallback)
{
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) return argv[i + 1];
  return fallback;
}

// Maps the ROS parameter file onto core options, reading the block under the wildcard node name.
// An unreadable file or a value of the wrong type throws, and main turns that into exit code 1.
QpControllerCore::Options options_from_params(
  const std::string & params_file, const std::string & qp_share,
  const std::string & description_share)
{
  const YAML::Node root = YAML::LoadFile(params_file);
  const YAML::Node p = root["/**"]["ros__parameters"];
  // An absent key tests false and gives the fallback, while a present value that does not convert
  // throws.
  const auto text = [&](const char * key, const std::string & fallback) {
    return p[key] ? p[key].as<std::string>() : fallback;
  };
  const auto number = [&](const char * key, double fallback) {
    return p[key] ? p[key].as<double>() : fallback;
  };
  QpControllerCore::Options o;
  o.config_root = qp_share;
  std::string scene = text("mink_scene_file", "scene_teleop_vexa.xml");
  // An absolute scene path is used as it stands; a bare name is looked up in the description
  // package's mjcf directory.
  o.model_file = scene.front() == '/' ? scene : description_share + "/mjcf/" + scene;
  o.ik_tasks_file = text("ik_tasks_file", "ik_tasks.yaml");
  o.collision_pairs_file = text("collision_pairs_file", "");
  o.velocity_limits_file = text("velocity_limits_file", "");
  // The floor of 1 Hz keeps a zero or negative frequency from giving an infinite or negative
  // period. The default 250 Hz gives 0.004 s.
  o.dt = 1.0 / std::max(1.0, number("control_frequency_hz", 250.0));
  o.posture_cost = number("posture_cost", 0.5);
  o.damping_cost = number("damping_cost", 0.2);
  o.kinetic_cost = number("kinetic_cost", 1e-4);
  o.qp_damping = number("qp_damping", 0.1);
  o.collision_minimum_distance = number("collision_minimum_distance", 0.005);
  o.collision_detection_distance = number("collision_detection_distance", 0.15);
  return o;
}

// Builds its own core, so no core object is carried over from one case to the next. Phase averages
// come from the core's counters, percentiles from the step times sampled here.
void run_case(const char * label, const QpControllerCore::Options & options, double seconds)
{
  QpControllerCore core(options);
  // Anchored hand targets, then a sweep that brings the hands towards each
  // other and the body and back (0.5 Hz).
  const auto & model = core.robot_model();
  // Task name and start pose of the hands found. A hand without a task frame, or whose frame is
  // not in the model, is left out and simply does not sweep.
  std::vector<std::pair<std::string, pinocchio::SE3>> hands;
  for (const char * task : {"left_hand", "right_hand"}) {
    const auto frame = core.task_frame_name(task);
    if (frame && model.existFrame(*frame)) {
      core.update_kinematics();
      QpControllerCore::FrameTask probe;
      probe.frame_id = model.getFrameId(*frame);
      hands.emplace_back(task, core.current_task_placement(probe));
    }
  }
  // Warm-up steps run before phase timing is switched on and before sampling starts, so first-step
  // costs stay out of the results.
  for (int i = 0; i < 50; ++i) core.step();
  core.set_phase_timing(true);
  std::vector<double> step_us;
  // Room for 1,048,576 samples up front, so that up to this count the vector does not reallocate
  // during the timed loop.
  step_us.reserve(1 << 20);
  std::size_t failures = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::uint64_t n = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Simulated time, counted in steps rather than wall time, so the motion per step is the same
    // on a slow and a fast machine. At dt 0.004 s one sweep takes 500 steps.
    const double t = static_cast<double>(n++) * core.dt();
    // Runs smoothly from 0 to 1 and back: 0 at t = 0, 1 at t = 1 s, 0 again at t = 2 s.
    const double s = 0.5 * (1.0 - std::cos(2.0 * M_PI * 0.5 * t));
    for (auto & [task, pose] : hands) {
      pinocchio::SE3 target = pose;
      // The left hand moves towards negative y and the right towards positive y. At s = 1 both are
      // shifted 0.25 m sideways and 0.1 m down from the start pose, which is copied anew so
      // offsets do not add up.
      const double inward = task == "left_hand" ? -1.0 : 1.0;
      target.translation().y() += inward * 0.25 * s;
      target.translation().z() -= 0.1 * s;
      core.set_named_task_target(task, target, true);
    }
    // The clock starts after the targets are set, so a sample holds the step alone.
    const auto t0 = std::chrono::steady_clock::now();
    // A failed step is counted but still timed, and the loop goes on.
    if (!core.step().ok) ++failures;
    step_us.push_back(
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Wall time covers the whole loop, target updates included, so the printed rate is lower than
  // the step times alone would suggest.
  const double wall =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto & p = core.phase_times();
  // At least 1, so the averages below never divide by zero.
  const double steps = static_cast<double>(std::max<std::uint64_t>(1, step_us.size()));
  // Sorting must come before pct, which indexes by rank, and before back() is read as the maximum.
  // With 1000 samples p99 truncates 989.01 to index 989.
  std::sort(step_us.begin(), step_us.end());
  const auto pct = [&](double f) {
    return step_us.empty() ? 0.0 : step_us[static_cast<std::size_t>(f * (step_us.size() - 1))];
  };
  std::printf(
    "%-24s pairs=%3zu steps=%8zu rate=%9.0f/s failed=%zu\n", label, core.collision_pair_count(),
    step_us.size(), static_cast<double>(step_us.size()) / wall, failures);
  std::printf(
    "  per step (us): kinematics %.1f  objective %.1f  rows %.1f  solve %.1f  integrate %.1f\n",
    p.kinematics_ns / steps / 1e3, p.objective_ns / steps / 1e3, p.rows_ns / steps / 1e3,
    p.solve_ns / steps / 1e3, p.integrate_ns / steps / 1e3);
  std::printf(
    "  step time (us): p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", pct(0.5), pct(0.9), pct(0.99),
    step_us.empty() ? 0.0 : step_us.back());
}

}  // namespace

// The case with every distance through the general solver, in a child.
void run_general_solver_case(
  const char * label, const QpControllerCore::Options & options, double seconds)
{
  // Text still buffered here would be copied into the child and printed twice.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    try {
      // Set in the child's copy of the process only, so the cases the parent runs afterwards keep
      // the closed forms.
      pinocchio::setGeneralSolverForAllPairs(true);
      run_case(label, options, seconds);
      std::fflush(stdout);
      // _exit skips the parent's inherited exit handlers and does not flush stdio, hence the flush
      // just before it.
      _exit(0);
    } catch (const std::exception & e) {
      std::fprintf(stderr, "%s: %s\n", label, e.what());
      _exit(1);
    }
  }
  int status = 0;
  // Waiting here also keeps the child from competing for the processor with the next case.
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) std::printf("%-22s aborted (signal %d)\n", label, WTERMSIG(status));
}

int main(int argc, char ** argv)
{
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::printf(
        "usage: qp_core_phase_breakdown [--robot pelk_v2] [--seconds 2] [--params-file F]\n"
        "Per-phase step time of the QP core without pairs, with the robot's pairs and with every\n"
        "pair a row; the cases with pairs through the general distance solver, then the closed "
        "forms.\n");
      return 0;
    }
  }
  try {
    const std::string robot = arg_value(argc, argv, "--robot", "pelk_v2");
    // Text that is not a number makes stod throw, which ends in the handler below. Shorter runs
    // are raised to 0.1 s.
    const double seconds = std::max(0.1, std::stod(arg_value(argc, argv, "--seconds", "2")));
    const std::string qp_share =
      ament_index_cpp::get_package_share_directory("tobrin_qp_controller");
    const std::string description_share =
      ament_index_cpp::get_package_share_directory("tobrin_description");
    // An explicit file replaces the path built from the robot name; the name then serves only for
    // the printed heading.
    const std::string params_file =
      arg_value(argc, argv, "--params-file", qp_share + "/config/" + robot + "/robot_param.yaml");
    QpControllerCore::Options options =
      options_from_params(params_file, qp_share, description_share);
    std::printf("robot %s, dt %.4f s\n", robot.c_str(), options.dt);
    QpControllerCore::Options without_pairs = options;
    without_pairs.collision_pairs_file.clear();
    run_case("no collision pairs", without_pairs, seconds);
    // Worst case: every pair is queried and becomes a row each step.
    QpControllerCore::Options every_pair = options;
    every_pair.collision_detection_distance = 10.0;
    run_general_solver_case("all pairs, FCL", options, seconds);
    run_case("all pairs, closed forms", options, seconds);
    run_general_solver_case("every row, FCL", every_pair, seconds);
    run_case("every row, closed forms", every_pair, seconds);
    return 0;
  } catch (const std::exception & e) {
    std::cerr << "qp_core_phase_breakdown failed: " << e.what() << "\n";
    return 1;
  }
}
