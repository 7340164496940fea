/*
 * Builds the multiplexer's parameter table once and hands out the same instance to the node and to
 * the help output, so defaults and descriptions can't drift apart.
 */
#include "ik_request_mux_parameters.hpp"

#include <string>
#include <vector>

namespace tobrin_qp_controller
{

const program_parameters::ParameterTable & ik_request_mux_parameters()
{
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference.
  static const program_parameters::ParameterTable table = [] {
    program_parameters::ParameterTable t;
    // Names and topics match by position: source 1, the default, is "teleop" on
    // control/ik_request/vr. Source 0 has an empty topic and so no input.
    t.add("source_names", std::vector<std::string>{"idle", "teleop", "vla", "replay"})
      .add(
        "source_topics",
        std::vector<std::string>{
          "", "control/ik_request/vr", "control/ik_request/vla", "control/ik_request/replay"},
        "one per source; an empty list takes the default")
      .add("output_topic", "control/ik_request")
      .add("switch_service", "control/ik_request_mux/select")
      .add("set_ik_input_service", "control/set_ik_input")
      .add("publish_cached_on_switch", true, "accepted, unused")
      .add("clear_target_cache_on_switch", true, "accepted, unused (nothing is cached)")
      .add("publish_disable_on_switch", true)
      .add("active_source", 1, "the source selected at start")
      .add_computed(
        "source_modes", rclcpp::PARAMETER_STRING_ARRAY,
        "\"explicit\" for every source, \"legacy\" for source 3 (replay)");
    return t;
  }();
  return table;
}

}  // namespace tobrin_qp_controller
