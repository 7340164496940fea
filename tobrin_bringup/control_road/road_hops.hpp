// Following one input through the programs of a road, for the latency
// benchmarks: each program's publications with their writers' stamps, the
// first that carries the input (by a moved value or by the request
// sequence), the SDK command made of a railyard batch, the floor that the
// programs' periods alone give, and the periods in force.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <rclcpp/parameter_client.hpp>
#include <rclcpp/rclcpp.hpp>

namespace control_road
{

// One publication of a program on the road (or one SDK call): the writer's
// system clock stamp, the request sequence it carries (0: none) and the
// values that carry the step.
struct Seen
{
  long long stamp_ns = 0;
  std::uint64_t sequence = 0;
  std::vector<double> values;
};

// Publications of one program, added from a subscription's thread.
class SeenLog
{
public:
  void add(Seen s)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(s));
  }

  // In stamp order.
  std::vector<Seen> all() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out = seen_;
    std::stable_sort(out.begin(), out.end(), [](const Seen & a, const Seen & b) {
      return a.stamp_ns < b.stamp_ns;
    });
    return out;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

inline double largest_difference(const std::vector<double> & a, const std::vector<double> & b)
{
  double d = 0.0;
  for (std::size_t j = 0; j < a.size() && j < b.size(); ++j) {
    d = std::max(d, std::fabs(a[j] - b[j]));
  }
  return d;
}

// First publication stamped at or after `from_ns` whose values differ from
// the publication before it by more than `threshold`, or nullptr.
inline const Seen * first_moved(const std::vector<Seen> & all, long long from_ns, double threshold)
{
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (
      all[i].stamp_ns >= from_ns &&
      largest_difference(all[i].values, all[i - 1].values) > threshold) {
      return &all[i];
    }
  }
  return nullptr;
}

// First publication stamped at or after `from_ns` that carries request
// `sequence` or a later one (sequence 0: the first from then on), or nullptr.
inline const Seen * first_carrying(
  const std::vector<Seen> & all, long long from_ns, std::uint64_t sequence)
{
  for (const auto & s : all) {
    if (s.stamp_ns >= from_ns && s.sequence >= sequence) { return &s; }
  }
  return nullptr;
}

// Joint values as the simulated SDK logs them: radians to degrees as the
// hardware link converts, printed with six significant digits.
inline std::vector<double> as_logged(const std::vector<double> & radians)
{
  std::vector<double> out;
  for (const double r : radians) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", r * 57.29577951308232);
    out.push_back(std::strtod(text, nullptr));
  }
  return out;
}

// First SDK command stamped at or after `from_ns` whose values are those of
// a railyard output stamped from then on that carries request `sequence` or
// a later one (sequence 0: any output).
inline const Seen * first_sdk_carrying(
  const std::vector<Seen> & sdk, const std::vector<Seen> & railyard, long long from_ns,
  std::uint64_t sequence)
{
  std::vector<std::vector<double>> batches;
  std::size_t next = 0;
  for (const auto & c : sdk) {
    if (c.stamp_ns < from_ns) { continue; }
    for (; next < railyard.size() && railyard[next].stamp_ns <= c.stamp_ns; ++next) {
      if (railyard[next].stamp_ns >= from_ns && railyard[next].sequence >= sequence) {
        batches.push_back(as_logged(railyard[next].values));
      }
    }
    for (const auto & b : batches) {
      if (b == c.values) { return &c; }
    }
  }
  return nullptr;
}

// Percentile of the sum of independent waits, each uniform over its period:
// the latency of a road whose every program waits for its own next period
// and takes no time.
inline double uniform_wait_floor(const std::vector<double> & periods_ms, double p)
{
  constexpr double kGridMs = 0.01;
  std::vector<double> density{1.0};
  for (const double period : periods_ms) {
    const auto n = static_cast<std::size_t>(std::max(1.0, std::round(period / kGridMs)));
    std::vector<double> next(density.size() + n - 1, 0.0);
    for (std::size_t i = 0; i < density.size(); ++i) {
      for (std::size_t j = 0; j < n; ++j) { next[i + j] += density[i] / static_cast<double>(n); }
    }
    density = std::move(next);
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < density.size(); ++i) {
    sum += density[i];
    if (sum >= p) { return (static_cast<double>(i) + 0.5) * kGridMs; }
  }
  return static_cast<double>(density.size()) * kGridMs;
}

// The p-th percentile (nearest rank); NaN for no values.
inline double percentile(std::vector<double> v, double p)
{
  if (v.empty()) { return NAN; }
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// One row per program: its share of the latency, from the previous
// program's first publication of a step (the input for the first) to its
// own, p50 and p99 over the steps, beside the wait its design gives it.
// `at_ms[k][i]`: when program k first published step i, from the input.
inline void print_hop_shares(
  int width, const std::vector<const char *> & names, const std::vector<double> & designed_ms,
  const std::vector<std::vector<double>> & at_ms)
{
  std::printf("%-*s %10s %10s %10s\n", width, "hop (ms)", "p50", "p99", "period");
  for (std::size_t k = 0; k < at_ms.size() && k < names.size(); ++k) {
    std::vector<double> d;
    for (std::size_t i = 0; i < at_ms[k].size(); ++i) {
      d.push_back(at_ms[k][i] - (k == 0 ? 0.0 : at_ms[k - 1][i]));
    }
    std::printf(
      "%-*s %10.2f %10.2f %10.2f\n", width, names[k], percentile(d, 0.50), percentile(d, 0.99),
      designed_ms[k]);
  }
}

// A number parameter of a running node, asked through its parameter
// services; NaN when it does not answer within 10 s. The client joins `keep`,
// since an entity must outlive the executor that spins its node.
inline double parameter_number(
  const rclcpp::Node::SharedPtr & node, const std::string & remote, const std::string & name,
  std::vector<std::shared_ptr<rclcpp::AsyncParametersClient>> & keep)
{
  auto client = std::make_shared<rclcpp::AsyncParametersClient>(node, remote);
  keep.push_back(client);
  if (!client->wait_for_service(std::chrono::seconds(10))) { return std::nan(""); }
  auto values = client->get_parameters({name});
  if (values.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return std::nan("");
  }
  const auto got = values.get();
  if (got.empty()) { return std::nan(""); }
  const auto & v = got[0];
  return v.get_type() == rclcpp::ParameterType::PARAMETER_INTEGER ? static_cast<double>(v.as_int())
         : v.get_type() == rclcpp::ParameterType::PARAMETER_DOUBLE ? v.as_double()
                                                                   : std::nan("");
}

}  // namespace control_road
