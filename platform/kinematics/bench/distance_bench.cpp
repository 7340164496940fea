// Per-call cost of the signed distance for each shape pair the robot models
// use, apart and overlapping: our closed forms beside the general solver
// (FCL, libccd) on the same poses. The general solver runs in a child
// process per pose set, because it can abort on overlapping poses: its time
// is then that of the poses before the abort.
//
// usage: pinocchio_distance_bench [--poses N]
#include <pinocchio/algorithm/geometry.hpp>

#include <Eigen/Geometry>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using pinocchio::SE3;

struct PoseSet
{
  std::vector<SE3> first, second;
};

// Poses of the second shape around the first, kept when the exact distance
// falls in [low, high).
PoseSet poses(
  const coal::CollisionGeometry & a, const coal::CollisionGeometry & b, double reach, double low,
  double high, int count, std::uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> g;
  PoseSet set;
  for (int tries = 0; static_cast<int>(set.first.size()) < count && tries < 1000000; ++tries) {
    const SE3 pa(
      Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix(),
      Eigen::Vector3d::Zero());
    const SE3 pb(
      Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix(),
      reach * Eigen::Vector3d(u(rng), u(rng), u(rng)));
    const double d = pinocchio::distance(a, pa, b, pb).min_distance;
    if (d >= low && d < high) {
      set.first.push_back(pa);
      set.second.push_back(pb);
    }
  }
  return set;
}

// Best of five rounds over the set, nanoseconds per call.
template <typename Query>
double nsPerCall(const PoseSet & set, Query query)
{
  double best = 1e300, sink = 0.0;
  const int repeat =
    std::max<int>(1, 20000 / static_cast<int>(std::max<std::size_t>(1, set.first.size())));
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (int r = 0; r < repeat; ++r)
      for (std::size_t k = 0; k < set.first.size(); ++k)
        sink += query(set.first[k], set.second[k]).min_distance;
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                      (static_cast<double>(repeat) * static_cast<double>(set.first.size()));
    best = std::min(best, ns);
  }
  if (sink == 12345.678) std::puts("");  // keeps the calls
  return best;
}

// The general solver's time per call in a child, pose by pose; when it
// dies, the poses it got through before.
std::string generalSolverInChild(
  const coal::CollisionGeometry & a, const coal::CollisionGeometry & b, const PoseSet & set,
  double & largest_error)
{
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    double record[3] = {0.0, 0.0, 0.0};  // poses done, total ns, largest |difference|
    constexpr int kRepeat = 50;
    for (std::size_t k = 0; k < set.first.size(); ++k) {
      const double general =
        pinocchio::generalSolverDistance(a, set.first[k], b, set.second[k]).min_distance;
      const double exact = pinocchio::distance(a, set.first[k], b, set.second[k]).min_distance;
      double sink = 0.0;
      const auto t0 = Clock::now();
      for (int r = 0; r < kRepeat; ++r)
        sink += pinocchio::generalSolverDistance(a, set.first[k], b, set.second[k]).min_distance;
      const double ns =
        std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRepeat;
      record[0] += 1.0;
      record[1] += ns + (sink == 12345.678 ? 1.0 : 0.0);
      record[2] = std::max(record[2], std::abs(general - exact));
      if (write(fds[1], record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  double record[3] = {0.0, 0.0, 0.0}, in[3];
  while (read(fds[0], in, sizeof(in)) == static_cast<ssize_t>(sizeof(in)))
    std::memcpy(record, in, sizeof(in));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  largest_error = record[2];
  char text[96];
  const double ns = record[0] > 0.0 ? record[1] / record[0] : 0.0;
  if (WIFSIGNALED(status)) {
    std::snprintf(
      text, sizeof(text), "%.0f ns, aborted (signal %d) at pose %.0f", ns, WTERMSIG(status),
      record[0] + 1.0);
  } else {
    std::snprintf(text, sizeof(text), "%.0f ns", ns);
  }
  return text;
}

}  // namespace

int main(int argc, char ** argv)
{
  int count = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
        "usage: pinocchio_distance_bench [--poses N]\n"
        "Time per distance call for each shape pair, apart and overlapping: the closed forms\n"
        "beside the general solver (FCL, libccd) on the same N poses (default 200). The general\n"
        "solver runs in a child process; where it aborts, the poses before the abort are timed.\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--poses") == 0 && i + 1 < argc)
      count = std::max(1, std::atoi(argv[++i]));
  }
  // Sizes of the full-body model's hands, forearms, torso and base.
  const coal::Sphere sphere(0.05);
  const coal::Capsule capsule(0.04, 0.25);
  const coal::Box torso(0.2, 0.32, 0.34);
  const coal::Box base(0.6, 0.48, 0.22);
  const coal::Cylinder cylinder(0.06, 0.3);
  struct Pair
  {
    const char * name;
    const coal::CollisionGeometry &a, &b;
    double reach;
  };
  const std::vector<Pair> pairs = {
    {"sphere-sphere", sphere, sphere, 0.2},
    {"capsule-capsule", capsule, capsule, 0.4},
    {"sphere-box", torso, sphere, 0.35},
    {"capsule-box", torso, capsule, 0.45},
    {"box-box", base, torso, 0.6},
    {"sphere-cylinder", cylinder, sphere, 0.25},
    {"capsule-cylinder", cylinder, capsule, 0.35},
  };
  std::printf(
    "%-18s %-12s %10s   %-40s %s\n", "pair", "poses", "ours", "general solver",
    "largest |difference|");
  for (const Pair & p : pairs) {
    for (const bool overlapping : {false, true}) {
      const PoseSet set = overlapping ? poses(p.a, p.b, p.reach, -0.05, 0.0, count, 7)
                                      : poses(p.a, p.b, p.reach, 0.0, 0.15, count, 7);
      if (set.first.empty()) continue;
      const double ours = nsPerCall(
        set, [&](const SE3 & pa, const SE3 & pb) { return pinocchio::distance(p.a, pa, p.b, pb); });
      double error = 0.0;
      const std::string general = generalSolverInChild(p.a, p.b, set, error);
      std::printf(
        "%-18s %-12s %7.0f ns   %-40s %.2e m\n", p.name, overlapping ? "overlapping" : "apart",
        ours, general.c_str(), error);
    }
  }
  return 0;
}
