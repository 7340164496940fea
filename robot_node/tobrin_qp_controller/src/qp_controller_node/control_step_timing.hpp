// Optional record of the control step's duration, of the timer period and
// of the timer's next deadline, for benchmarks. Off by default; when on, it
// writes into buffers reserved in advance, so that recording allocates
// nothing in the loop. Read it only once the executor that runs the node has
// stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tobrin_qp_controller
{

struct ControlStepTiming
{
  // Reserves room for `samples` steps and starts recording.
  void enable(std::size_t samples)
  {
    step_ns.clear();
    period_ns.clear();
    solve_ns.clear();
    start_ns.clear();
    next_deadline_ns.clear();
    step_ns.reserve(samples);
    start_ns.reserve(samples);
    next_deadline_ns.reserve(samples);
    period_ns.reserve(samples);
    solve_ns.reserve(samples);
    last_start_ns = 0;
    enabled = true;
  }
  // next_deadline: the timer's next expiry as the step starts; the timer
  // keeps a fixed grid, so a jump of more than one period between two steps
  // counts the grid points that had no step.
  void record(std::int64_t start, std::int64_t end, std::int64_t next_deadline)
  {
    if (!enabled || step_ns.size() == step_ns.capacity()) { return; }
    step_ns.push_back(end - start);
    start_ns.push_back(start);
    next_deadline_ns.push_back(next_deadline);
    if (last_start_ns != 0) { period_ns.push_back(start - last_start_ns); }
    last_start_ns = start;
  }

  // The QP core's share of a step that solved.
  void record_solve(std::int64_t ns)
  {
    if (enabled && solve_ns.size() < solve_ns.capacity()) { solve_ns.push_back(ns); }
  }

  bool enabled = false;
  std::vector<std::int64_t> step_ns;           // duration of each step, steady ns
  std::vector<std::int64_t> period_ns;         // start-to-start interval, steady ns
  std::vector<std::int64_t> solve_ns;          // QpControllerCore::step() of each solving step
  std::vector<std::int64_t> start_ns;          // start of each step, steady ns
  std::vector<std::int64_t> next_deadline_ns;  // the timer's next expiry then, steady ns
  std::int64_t last_start_ns = 0;
};

}  // namespace tobrin_qp_controller
