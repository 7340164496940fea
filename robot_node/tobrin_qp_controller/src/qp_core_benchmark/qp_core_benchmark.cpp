// stepgauge: times the whole-body QP core on one robot configuration and
// prints one CSV row; fails when joints told to stand still moved or the head
// did not move as far as required. Standard error says what was in force
// (collision pairs, velocity limits, collision rows per step) and the step
// time percentiles, back to back and, with --period-ms, at the controller's
// cadence.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <yaml-cpp/yaml.h>

#include <sys/resource.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using tobrin_qp_controller::QpControllerCore;

// The argument after the first one equal to `name` (argv[1] .. argv[argc-2]).
std::string arg_value(
  int argc, char ** argv, const std::string & name, const std::string & fallback)
{
  // Stopping one short of the end means that an option given last, without a value, yields the
  // fallback. The first match wins, and the word after it is taken as it is, even if it looks like
  // another option.
  for (int i = 1; i + 1 < argc; ++i)
    if (name == argv[i]) return argv[i + 1];
  return fallback;
}

std::string yaml_string(
  const YAML::Node & params, const std::string & key, const std::string & fallback)
{
  const YAML::Node value = params[key];
  if (!value) return fallback;
  // A key that is present but null is kept apart from a missing one: it gives the text "null", not
  // the fallback.
  if (value.IsNull()) return "null";
  return value.as<std::string>();
}

int yaml_int(const YAML::Node & params, const std::string & key, int fallback)
{
  const YAML::Node value = params[key];
  // The fallback covers only a missing key. A value that is not an integer throws and ends the run
  // through main().
  if (!value) return fallback;
  return value.as<int>();
}

double yaml_double(const YAML::Node & params, const std::string & key, double fallback)
{
  const YAML::Node value = params[key];
  if (!value) return fallback;
  return value.as<double>();
}

// A double holds whole nanoseconds exactly up to 2^53, about 104 days of clock time, which is
// ample for differences in microseconds.
double monotonic_ns()
{
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

// Runs to the last argument, unlike arg_value(), because a flag has no value after it.
bool has_flag(int argc, char ** argv, const char * name)
{
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

// Counts for the whole process since its start, so callers take the difference of two readings
// around a phase.
long minor_page_faults()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Step times and what the steps built, for one timed phase.
// A set-up the program will not measure, as opposed to a failure of the run.
struct Refusal : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// One timed phase. step_us holds a time per step, while the other two fields are totals that
// print() turns into per-step means.
struct PhaseFigures
{
  std::vector<double> step_us;
  std::uint64_t collision_rows = 0;
  long page_faults = 0;

  void print(const std::string & label)
  {
    // Sorting in place loses the order of the steps, so print() belongs after the phase has ended.
    std::sort(step_us.begin(), step_us.end());
    const auto pct = [this](double f) {
      // The rank is cut down to a whole index: with 1000 steps p50 reads entry 499 and p99 reads
      // entry 989.
      return step_us.empty() ? 0.0
                             : step_us[static_cast<std::size_t>(f * (step_us.size() - 1))];
    };
    // At least 1, so that an empty phase prints zeros instead of dividing by zero.
    const double n = static_cast<double>(std::max<std::size_t>(1, step_us.size()));
    std::cerr << "stepgauge: " << label << ": " << step_us.size() << " steps, step p50 " << pct(0.5)
              << " us, p99 " << pct(0.99) << " us, max " << (step_us.empty() ? 0.0 : step_us.back())
              << " us, " << static_cast<double>(collision_rows) / n << " collision rows and "
              << static_cast<double>(page_faults) / n << " minor page faults per step\n";
  }
};

// Moves the perturbed targets every step: from the offset target back to the
// anchor and out again at 0.5 Hz of the core's own time, so that the solve
// never settles on still targets.
struct TargetSweep
{
  std::vector<std::pair<std::string, pinocchio::SE3>> anchors;  // task, unperturbed pose
  double amplitude = 0.0;

  void apply(QpControllerCore & core, std::uint64_t step) const
  {
    if (anchors.empty()) return;
    // Time is counted in steps, not read from a clock, so the targets follow the same path on a
    // fast and a slow machine.
    const double t = static_cast<double>(step) * core.dt();
    // A raised cosine between amplitude and 0. With amplitude 0.1 the offset is 0.1 at t = 0, 0.05
    // at 0.5 s, 0 at 1 s and 0.1 again at 2 s.
    const double offset = amplitude * 0.5 * (1.0 + std::cos(2.0 * M_PI * 0.5 * t));
    for (const auto & [task, anchor] : anchors) {
      // Starts from a copy of the anchor each time, so offsets do not add up over the steps.
      pinocchio::SE3 pose = anchor;
      pose.translation().x() += offset;
      core.set_named_task_target(task, pose, true);
    }
  }
};

int run(int argc, char ** argv)
{
  const std::string robot = arg_value(argc, argv, "--robot", "pelk_v2");
  const std::string solver = arg_value(argc, argv, "--solver", "daqp");
  const double seconds = std::max(0.001, std::stod(arg_value(argc, argv, "--seconds", "1.0")));
  const int warmup = std::max(0, std::stoi(arg_value(argc, argv, "--warmup", "20")));
  const int lock_prefix = std::max(0, std::stoi(arg_value(argc, argv, "--lock-prefix", "0")));
  const int scale_prefix = std::max(0, std::stoi(arg_value(argc, argv, "--scale-prefix", "0")));
  const double prefix_scale =
    std::clamp(std::stod(arg_value(argc, argv, "--prefix-scale", "1.0")), 0.0, 1.0);
  const double perturb = std::stod(arg_value(argc, argv, "--perturb", "0.0"));
  const double head_yaw_perturb = std::stod(arg_value(argc, argv, "--head-yaw-perturb", "0.0"));
  const double min_head_displacement =
    std::max(0.0, std::stod(arg_value(argc, argv, "--min-head-displacement", "0.0")));
  const double period_ms = std::max(0.0, std::stod(arg_value(argc, argv, "--period-ms", "0")));
  const bool allow_no_pairs = has_flag(argc, argv, "--allow-no-pairs");

  const std::string qp_share = ament_index_cpp::get_package_share_directory("tobrin_qp_controller");
  const std::string description_share =
    ament_index_cpp::get_package_share_directory("tobrin_description");
  const std::string params_file =
    arg_value(argc, argv, "--params-file", qp_share + "/config/" + robot + "/robot_param.yaml");

  const YAML::Node root = YAML::LoadFile(params_file);
  YAML::Node params(YAML::NodeType::Map);
  if (root.IsMap() && root["/**"] && root["/**"].IsMap() && root["/**"]["ros__parameters"])
    params = root["/**"]["ros__parameters"];

  QpControllerCore::Options options;
  options.config_root = qp_share;
  std::string scene = yaml_string(params, "mink_scene_file", "scene_teleop_vexa.xml");
  // A bare scene name is looked up in the description package's mjcf directory, while an absolute
  // path is used as given.
  if (!scene.empty() && scene.front() != '/') scene = description_share + "/mjcf/" + scene;
  options.model_file = scene;
  options.ik_tasks_file = yaml_string(params, "ik_tasks_file", "ik_tasks.yaml");
  options.collision_pairs_file = yaml_string(params, "collision_pairs_file", "");
  options.velocity_limits_file = yaml_string(params, "velocity_limits_file", "");
  // The floor of 1 Hz keeps dt finite and at most 1 s. The fallback of 250 Hz gives dt = 0.004.
  const double frequency = std::max(1.0, yaml_double(params, "control_frequency_hz", 250.0));
  options.dt = 1.0 / frequency;
  const int body_joint_num = std::max(0, yaml_int(params, "body_joint_num", 6));
  const int head_joint_count = std::max(0, yaml_int(params, "ik_head_joint_count", 2));
  options.posture_cost = yaml_double(params, "posture_cost", 0.5);
  options.damping_cost = yaml_double(params, "damping_cost", 0.2);
  options.kinetic_cost = yaml_double(params, "kinetic_cost", 0.0001);
  options.qp_damping = yaml_double(params, "qp_damping", 0.1);
  options.collision_minimum_distance = yaml_double(params, "collision_minimum_distance", 0.005);
  options.collision_detection_distance = yaml_double(params, "collision_detection_distance", 0.15);
  options.qp_solver = solver;

  QpControllerCore core(options);
  // Lock and scale are set before the first step, so the warmup already runs under them.
  core.set_locked_velocity_prefix(lock_prefix);
  core.set_velocity_limit_prefix_scale(scale_prefix, prefix_scale);

  const pinocchio::Model & model = core.robot_model();
  const int nv = model.nv;
  int velocity_limited = 0;
  // Only positive, finite limits count as limiting, so a joint with limit 0 is not in this number.
  for (const double limit : core.joint_velocity_limits())
    if (limit > 0.0 && std::isfinite(limit)) ++velocity_limited;
  // Printed ahead of the refusal below, so that a refused run still shows what was in force.
  std::cerr << "stepgauge: in force: " << core.collision_pair_count() << " collision pairs, "
            << velocity_limited << " of " << nv << " joints velocity-limited, targets "
            << (perturb != 0.0 ? "swept by " + std::to_string(perturb) + " m along x at 0.5 Hz"
                               : std::string("still"))
            << "\n";
  // A figure without the collision rows looks faster than the controller can be.
  if (core.collision_pair_count() == 0 && !allow_no_pairs)
    throw Refusal(
      "no collision pairs in force (collision_pairs_file '" + options.collision_pairs_file +
      "'); pass --allow-no-pairs to measure without them");
  // How many leading joints must stand still. --lock-prefix 5 gives 5; without a lock,
  // --scale-prefix 3 with --prefix-scale 0 gives 3; otherwise it is 0 and the check at the end is
  // skipped.
  const int stationary = lock_prefix >= 1 ? lock_prefix : (prefix_scale == 0.0 ? scale_prefix : 0);
  const int stationary_count = std::min(nv, stationary);
  // The head joints are taken to follow the body joints: with 6 body and 2 head joints they are 6
  // and 7. Both numbers are cut to nv so that the loops below stay inside q.
  const int head_begin = std::min(nv, body_joint_num);
  const int head_count = std::min(head_joint_count, nv - head_begin);
  // Copied before the warmup, so movement during the warmup counts in the displacements too.
  const Eigen::VectorXd q0 = core.configuration();

  for (int i = 0; i < warmup; ++i)
    if (!core.step().ok) throw std::runtime_error("warmup core step failed");

  TargetSweep sweep;
  sweep.amplitude = perturb;
  if (perturb != 0.0) {
    // Kinematics on separate data, at the configuration the warmup ended in, so the anchors are
    // where the robot really stands.
    pinocchio::Data data(model);
    pinocchio::forwardKinematics(model, data, core.configuration());
    pinocchio::updateFramePlacements(model, data);
    for (const auto & [task, frame] :
         {std::pair<const char *, const char *>{"left_hand", "left_tool"},
          std::pair<const char *, const char *>{"torso", "torso_link"}}) {
      // A robot without one of these frames is swept by the other alone, or not at all.
      if (!model.existFrame(frame)) continue;
      sweep.anchors.emplace_back(task, data.oMf[model.getFrameId(frame)]);
    }
    // Puts the targets at full amplitude for the first timed step; the loop below moves them only
    // from step 1 on.
    sweep.apply(core, 0);
  }
  if (head_yaw_perturb != 0.0 && model.existFrame("eyes_link")) {
    pinocchio::Data data(model);
    pinocchio::forwardKinematics(model, data, core.configuration());
    pinocchio::updateFramePlacements(model, data);
    pinocchio::SE3 pose = data.oMf[model.getFrameId("eyes_link")];
    // Multiplying from the left turns the head about the world's z axis, whatever its present
    // tilt, and leaves its position alone. This target is set once and not swept.
    pose.rotation() =
      Eigen::AngleAxisd(head_yaw_perturb, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
      pose.rotation();
    core.set_named_task_target("head", pose, true);
  }

  std::vector<double> max_accel(static_cast<std::size_t>(nv), 0.0);
  std::vector<double> previous_v(static_cast<std::size_t>(nv), 0.0);
  // The configuration after the warmup, so the first difference below covers exactly one step.
  std::vector<double> previous_q(
    core.configuration().data(), core.configuration().data() + core.configuration().size());
  std::vector<double> v(static_cast<std::size_t>(nv), 0.0);
  bool have_previous_v = false;
  double stationary_displacement = 0.0;
  double head_displacement = 0.0;
  std::uint64_t steps = 0;
  const double dt = core.dt();
  PhaseFigures back_to_back;
  // Room for about a million times up front, so that push_back never reallocates during the
  // measurement. Once it is full, further times are not stored.
  back_to_back.step_us.reserve(1 << 20);
  const long faults_before = minor_page_faults();
  const double start = monotonic_ns();
  const double deadline = start + seconds * 1e9;
  // The clock is compared between steps only, so the last step may end past the deadline.
  for (double now = start; now < deadline;) {
    // Moving the targets lies outside the before/after pair: it is missing from the step times but
    // included in the overall rate.
    if (steps > 0) sweep.apply(core, steps);
    const double before = monotonic_ns();
    const QpControllerCore::StepResult result = core.step();
    const double after = monotonic_ns();
    if (back_to_back.step_us.size() < back_to_back.step_us.capacity())
      back_to_back.step_us.push_back((after - before) / 1e3);
    back_to_back.collision_rows += static_cast<std::uint64_t>(core.last_collision_row_count());
    now = after;
    if (!result.ok) throw std::runtime_error("core step failed");
    const std::vector<double> & q = result.q;
    // Positions and velocities share an index only when their counts agree. For other models the
    // displacements and accelerations stay 0.
    if (q.size() == static_cast<std::size_t>(nv)) {
      for (int i = 0; i < stationary_count; ++i)
        stationary_displacement = std::max(stationary_displacement, std::abs(q[i] - q0[i]));
      for (int i = head_begin; i < head_begin + head_count; ++i)
        head_displacement = std::max(head_displacement, std::abs(q[i] - q0[i]));
      for (int i = 0; i < nv; ++i) {
        v[i] = (q[i] - previous_q[i]) / dt;
        // The first velocity has no predecessor, and comparing it with the initial zeros would
        // show a false jump. Later ones are differenced: a change of 0.02 rad/s at dt = 0.004
        // counts as 5 rad/s^2.
        if (have_previous_v)
          max_accel[i] = std::max(max_accel[i], std::abs(v[i] - previous_v[i]) / dt);
      }
      previous_q = q;
      previous_v = v;
      have_previous_v = true;
    }
    ++steps;
  }
  // Wall time of the whole loop with its bookkeeping, so the rate comes out somewhat lower than
  // the step times alone suggest.
  const double measured = (monotonic_ns() - start) / 1e9;
  back_to_back.page_faults = minor_page_faults() - faults_before;
  const double rate = measured > 0.0 ? static_cast<double>(steps) / measured : 0.0;
  const double largest =
    max_accel.empty() ? 0.0 : *std::max_element(max_accel.begin(), max_accel.end());

  // In a run only the header and the row go to standard output, so they can be piped into a file.
  // They are printed before the displacement checks and appear even if those fail the run.
  std::cout << "robot,solver,iterations,measurement_seconds,cpp_core_step_fps,nq,nv,max_accel\n";
  std::cout << robot << "," << solver << "," << steps << "," << measured << "," << rate << ","
            << model.nq << "," << nv << "," << largest << "\n";
  std::cout.flush();
  std::cerr << "per-joint max |accel| (rad/s^2):";
  for (int i = 0; i < nv; ++i)
    std::cerr << " " << i << "=" << max_accel[static_cast<std::size_t>(i)];
  std::cerr << "\n";
  back_to_back.print("back to back");

  // The same step at the controller's cadence: a pause between steps lets the
  // caches and the core's frequency go cold, as in the running controller.
  if (period_ms > 0.0) {
    PhaseFigures paced;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(period_ms));
    const auto paced_start = std::chrono::steady_clock::now();
    const auto paced_end = paced_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(seconds));
    // Expected number of steps plus a margin: 1 s at 4 ms reserves 266 entries.
    paced.step_us.reserve(static_cast<std::size_t>(seconds * 1e3 / period_ms) + 16);
    const long paced_faults_before = minor_page_faults();
    auto next = paced_start;
    // Counting on from the first phase continues the sweep without a jump in the targets.
    for (std::uint64_t k = steps; std::chrono::steady_clock::now() < paced_end; ++k) {
      next += period;
      // Waits for a fixed point in time, so the step's own duration does not stretch the period.
      // After an overrun the following steps start at once until the schedule is met again.
      std::this_thread::sleep_until(next);
      sweep.apply(core, k);
      const double before = monotonic_ns();
      if (!core.step().ok) throw std::runtime_error("core step failed");
      if (paced.step_us.size() < paced.step_us.capacity())
        paced.step_us.push_back((monotonic_ns() - before) / 1e3);
      paced.collision_rows += static_cast<std::uint64_t>(core.last_collision_row_count());
    }
    paced.page_faults = minor_page_faults() - paced_faults_before;
    std::ostringstream label;
    label << "every " << period_ms << " ms";
    paced.print(label.str());
  }

  // Both displacement checks use the back-to-back phase; the paced steps do not enter them.
  if (stationary != 0) {
    std::cerr << "stationary velocity prefix=" << stationary_count
              << " max displacement=" << stationary_displacement << "\n";
    if (stationary_displacement > 1e-10)
      throw std::runtime_error("stationary velocity prefix moved during benchmark");
  }
  if (head_yaw_perturb != 0.0) std::cerr << "head max displacement=" << head_displacement << "\n";
  // The default requirement of 0 can never exceed the displacement, so this check bites only when
  // the option is given.
  if (min_head_displacement > head_displacement)
    throw std::runtime_error("head did not move by the required benchmark displacement");
  return 0;
}

}  // namespace

constexpr const char * kUsage =
  "usage: stepgauge [--robot NAME] [--solver daqp] [--seconds S] [--warmup N]\n"
  "                 [--lock-prefix N] [--scale-prefix N] [--prefix-scale F]\n"
  "                 [--perturb METRES] [--head-yaw-perturb RAD] [--min-head-displacement D]\n"
  "                 [--params-file robot_param.yaml] [--period-ms MS] [--allow-no-pairs]\n"
  "Times the QP core's step for --seconds (default 1.0) on the robot's parameter file\n"
  "(default <share>/tobrin_qp_controller/config/<robot>/robot_param.yaml; robots: pelk_v2,\n"
  "brenlo_v1, zun) and prints the CSV header and one row:\n"
  "  robot,solver,iterations,measurement_seconds,cpp_core_step_fps,nq,nv,max_accel\n"
  "Without --perturb or --head-yaw-perturb the targets stay where they are (max_accel 0);\n"
  "--perturb sweeps the left-hand and torso targets along x every step (0.5 Hz).\n"
  "Standard error shows what is in force (collision pairs, velocity-limited joints,\n"
  "collision rows per step) and the step time p50/p99; --period-ms also times the step\n"
  "with that pause between steps, as the controller runs it (e.g. 4 at 250 Hz). A robot\n"
  "file without collision pairs is refused unless --allow-no-pairs is given.\n";

int main(int argc, char ** argv)
{
  // Searched before anything else is parsed, so help is shown even next to arguments that run()
  // would reject.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
  }
  try {
    // Refusal is itself a std::exception, so its handler has to stand first. Both return 1, and
    // only the message tells a refusal from a failure, such as a number std::stod cannot read.
    return run(argc, argv);
  } catch (const Refusal & e) {
    std::cerr << "stepgauge refused: " << e.what() << "\n";
    return 1;
  } catch (const std::exception & e) {
    std::cerr << "qp_core_benchmark failed: " << e.what() << "\n";
    return 1;
  }
}
