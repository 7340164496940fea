// railyard as a separate process, shipped defaults on simulated time: a
// switch blend cut short (the clock stepping back, the robot's feedback
// pausing) resumes as a blend from where the robot stands, which is where
// the output stopped. The output never steps to the source's command in one
// message.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tobrin_test/sim_clock.hpp>

#include "railyard_probe.hpp"

namespace railyard_test
{
namespace
{

std::vector<std::string> on_sim_time(std::vector<std::string> argv)
{
  argv.insert(argv.end(), {"--ros-args", "-p", "use_sim_time:=true"});
  return argv;
}

struct Cut
{
  const char * name;
  // Runs while the blend is under way; the peers are those of the case.
  std::function<void(tobrin_test::SimClock &, ChildProcess & feedback, Probe &)> apply;
};

double largest_step(const std::vector<double> & samples)
{
  double largest = 0.0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    largest = std::max(largest, std::abs(samples[i] - samples[i - 1]));
  }
  return largest;
}

TEST_F(RailyardTest, BlendCutShortResumesWithoutAStep)
{
  const std::vector<Cut> cuts = {
    {"the clock steps back 2 s",
     [](tobrin_test::SimClock & clock, ChildProcess &, Probe &) { clock.step(-2s); }},
    {"the feedback pauses 0.7 s",
     [](tobrin_test::SimClock &, ChildProcess & feedback, Probe & probe) {
       ::kill(feedback.pid(), SIGUSR1);
       probe.spin_for(700ms);
       ::kill(feedback.pid(), SIGUSR2);
     }},
  };
  // Each repetition cuts at another phase of the 2 s blend.
  const std::vector<std::chrono::milliseconds> phases = {800ms, 400ms, 1200ms};
  for (const Cut & cut : cuts) {
    SCOPED_TRACE(cut.name);
    tobrin_test::SimClock clock("railyard_sim_clock");
    // Defaults: sources control/teleop_ik, control/model, control/replay of
    // legacy commands, a 2 s blend, idle at start.
    ChildProcess railyard(on_sim_time({RAILYARD_PATH}));
    // A robot that takes each arm command at once, its reports paused on
    // SIGUSR1 and let go on on SIGUSR2.
    ChildProcess feedback(on_sim_time(peer_command({"feedback", "arm=0.1", "follow=1"})));
    ChildProcess far(on_sim_time(peer_command({"legacy", "prefix=control/model", "value=1.0"})));
    ChildProcess near(on_sim_time(peer_command({"legacy", "prefix=control/replay", "value=0.1"})));
    Probe probe("interrupted_blend_probe");
    ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));

    int source = 1;
    for (const auto phase : phases) {
      const double goal = source == 1 ? 1.0 : 0.1;
      probe.left.clear();
      ASSERT_TRUE(probe.switch_to(source).success) << railyard.output();
      probe.spin_for(phase);
      const std::size_t before_cut = probe.left.size();
      cut.apply(clock, feedback, probe);
      ASSERT_TRUE(
        probe.spin_until([&] { return !probe.left.empty() && probe.left.back() == goal; }, 15s))
        << "phase " << phase.count() << " ms: the output reaches source " << source;
      const std::vector<double> samples(probe.left.begin(), probe.left.end());
      ASSERT_GT(before_cut, 5u) << "the blend was under way at the cut";
      // A 2 s blend over 0.9 rad moves under 7 mrad per 10 ms tick; late ticks
      // of a loaded machine stay far below the 0.2 rad and more of a jump.
      EXPECT_LT(largest_step(samples), 0.1)
        << "phase " << phase.count() << " ms: " << ::testing::PrintToString(samples);
      source = source == 1 ? 2 : 1;
    }
  }
}

}  // namespace
}  // namespace railyard_test
