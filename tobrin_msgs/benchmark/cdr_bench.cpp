// Prints how long CDR encoding and decoding of the system's busiest messages
// take (nanoseconds per message, best of several rounds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sensor_msgs/msg/joint_state.hpp"
#include "tobrin_msgs/msg/ik_input_envelope.hpp"
#include "tobrin_msgs/msg/joint_command_envelope.hpp"
#include "tobrin_msgs/msg/jointfeedback.hpp"

namespace
{

// Times five rounds of calls runs each and returns the smallest round average, because scheduling
// and cache misses only add time and the fastest round is the least disturbed. calls is the
// divisor, so it must not be zero.
template <typename F>
double best_ns_per_call(F && f, int calls)
{
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) { f(); }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / calls);
  }
  return best;
}

template <typename T>
void measure(const char * name, const T & m)
{
  std::vector<uint8_t> bytes = rosidl_runtime_cpp::to_cdr(m);
  // Both timed lambdas feed sink and the final printf reads it, so the optimizer cannot drop the
  // work as unused. A sink still at zero prints the (?) mark.
  size_t sink = 0;
  const double enc = best_ns_per_call([&] { sink += rosidl_runtime_cpp::to_cdr(m).size(); }, 20000);
  T out;
  const double dec = best_ns_per_call(
    [&] {
      rosidl_runtime_cpp::from_cdr(bytes.data(), bytes.size(), out);
      // Adds 1 for each decode that equals the input. The comparison runs inside the timed lambda,
      // so its cost is part of the decode figure.
      sink += out == m;
    },
    20000);
  std::printf(
    "%-34s %6zu bytes  encode %8.1f ns  decode %8.1f ns%s\n", name, bytes.size(), enc, dec,
    sink == 0 ? " (?)" : "");
}

}  // namespace

int main(int argc, char ** argv)
{
  // The benchmark takes no options: a help flag prints the usage to stdout and exits with 0,
  // anything else prints it to stderr and exits with 2.
  if (argc > 1) {
    const std::string arg = argv[1];
    const bool help = arg == "--help" || arg == "-h";
    std::fprintf(
      help ? stdout : stderr,
      "usage: tobrin_msgs_cdr_bench\n"
      "Nanoseconds per CDR encode and decode of the system's busiest messages.\n");
    return help ? 0 : 2;
  }
  tobrin_msgs::msg::JointCommandEnvelope command;
  command.owner_epoch = "1700000000000000000-12345-67890";
  command.header.frame_id = "base_link";
  measure("tobrin_msgs/JointCommandEnvelope", command);

  tobrin_msgs::msg::Jointfeedback feedback;
  measure("tobrin_msgs/Jointfeedback", feedback);

  tobrin_msgs::msg::IKInputEnvelope envelope;
  envelope.request.joint_state.name.assign(14, "joint_name_14");
  envelope.request.joint_state.position.assign(14, 0.5);
  envelope.owner_epoch = "1700000000000000000-12345-67890";
  measure("tobrin_msgs/IKInputEnvelope", envelope);

  sensor_msgs::msg::JointState js;
  for (int i = 0; i < 23; ++i) { js.name.push_back("joint_" + std::to_string(i)); }
  js.position.assign(23, 0.1);
  js.velocity.assign(23, 0.2);
  js.effort.assign(23, 0.3);
  measure("sensor_msgs/JointState (23 joints)", js);
  return 0;
}
