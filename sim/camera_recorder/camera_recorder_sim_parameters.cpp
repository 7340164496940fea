/*
 * Supplies the names, defaults and help texts of the camera recorder simulator's parameters, from
 * one table that serves both its declarations and its help.
 */
#include "camera_recorder_sim_parameters.hpp"

namespace tobrin_sim
{

const program_parameters::ParameterTable & camera_recorder_sim_parameters()
{
  // Built once, on the first call; callers may keep the reference for the life of the program.
  static const program_parameters::ParameterTable table = [] {
    program_parameters::ParameterTable t;
    t.add("answer_delay", 0.0, "s; a later answer comes from a timer, the node keeps serving")
      .add("stop_answer_delay", 0.0, "s; the same for stops only, which take the larger of the two")
      .add("reject_start", false)
      .add("reject_stop", false)
      .add("reject_first_stops", 0, "that many stops are refused, the later ones accepted")
      .add("never_answer", false)
      .add(
        "events_file", "",
        "when set, every request is appended to it as a line \"start <dir>\" or \"stop\"");
    return t;
  }();
  return table;
}

}  // namespace tobrin_sim
