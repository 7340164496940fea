/*
 * Builds the table of parameter names, defaults and help texts that the simulated base controller
 * reads. The node declares its parameters from it and main() prints the help from it, so a default
 * is written in one place. A name changed here must also change in the node's constructor, which
 * asks for it by string.
 */
#include "base_controller_sim_parameters.hpp"

namespace tobrin_sim
{

const program_parameters::ParameterTable & base_controller_sim_parameters()
{
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialisation thread-safe.
  static const program_parameters::ParameterTable table = [] {
    program_parameters::ParameterTable t;
    t.add("rate", 100.0, "Hz; at least 1")
      .add("max_linear_speed", 1.0, "m/s")
      .add("max_angular_speed", 1.5, "rad/s")
      .add("max_linear_accel", 1.0, "m/s^2")
      .add("max_angular_accel", 3.0, "rad/s^2")
      .add("cmd_timeout", 0.5, "s a velocity command counts (the base's own dead-man watchdog)")
      .add("target_gain", 1.5, "1/s; how fast a target pose is approached")
      .add("start_parked", false)
      .add("control_mode_error", 0, "0: accept a control mode; else the error code answered")
      .add("parking_error", 0, "0: accept a parking change; else the error code answered")
      .add("reset_fails", false, "the local-frame reset is refused and leaves the frame as it is")
      .add("reset_delay", 0.0, "s a reset takes before it answers")
      .add(
        "reset_lag", 0.0,
        "s after answering that an accepted reset takes effect; 0: before it answers")
      .add("state_stamp_zero", false, "base states are stamped 0, as by a base without a clock")
      .add(
        "state_stamp_offset", 0.0,
        "s added to the stamps of base states, as by a base whose clock is not synchronised")
      .add("serve_services", true, "false: no control mode, parking or reset service");
    return t;
  }();
  return table;
}

}  // namespace tobrin_sim
