// ros2: the launcher and the node, topic, service and param tools.
#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "interfaces/type_library.hpp"
#include "rclcpp/rclcpp.hpp"

namespace
{

// Goes to standard output for a help request or an empty command line, and to standard error ahead
// of the message for an unknown command.
const char * kUsage =
  "usage: ros2 <command> [<args>]\n"
  "\n"
  "Commands:\n"
  "  interface  interface list | packages | package | show\n"
  "  launch     Run a launch file: ros2 launch <package> <file> | <path> [name:=value ...]\n"
  "  node       node list | info\n"
  "  param      param list | get | set | describe | dump | load\n"
  "  topic      topic list | type | info | echo | pub | hz\n"
  "  service    service list | type | call\n"
  "\n"
  "  Call `ros2 <command> -h` for more detailed usage.\n";

// Help texts of one command. An empty verb map marks a command without verbs, such as launch,
// whose first argument main() must not check against a list.
struct Command
{
  const char * summary;
  std::map<std::string, const char *> verbs;  // verb -> its usage
};

// The table drives both help and checking: main() rejects a command or verb that is not in it
// before any run function is called. A new verb therefore needs an entry here as well as its code.
// A new command also needs its own branch in main(), where the last else takes whatever is left to
// be the service command, and a place in the list of choices written out there.
const std::map<std::string, Command> & commands()
{
  // Built on the first call and kept until the program ends, so the iterators and references
  // main() takes from it stay valid.
  static const std::map<std::string, Command> table{
    {"launch",
     {"usage: ros2 launch <package_name> <launch_file_name> [launch_arguments ...]\n"
      "       ros2 launch <path_to_launch_file> [launch_arguments ...]\n"
      "\n"
      "Run a launch file; launch arguments are written name:=value.\n",
      {}}},
    {"interface",
     {"usage: ros2 interface <verb> [<args>]\n\nShow information about ROS interfaces\n\n"
      "Commands:\n"
      "  list      List all interface types available\n"
      "  package   Output a list of available interface types within one package\n"
      "  packages  Output a list of packages that provide interfaces\n"
      "  show      Output the interface definition\n",
      {{"list",
        "usage: ros2 interface list [-h] [-m] [-s] [-a]\n\nList all interface types available\n\n"
        "  -m, --only-msgs     Print out only the message types\n"
        "  -s, --only-srvs     Print out only the service types\n"
        "  -a, --only-actions  Print out only the action types\n"},
       {"package",
        "usage: ros2 interface package [-h] package_name\n\n"
        "Output a list of available interface types within one package\n"},
       {"packages",
        "usage: ros2 interface packages [-h] [-m] [-s] [-a]\n\n"
        "Output a list of packages that provide interfaces\n"},
       {"show",
        "usage: ros2 interface show [-h] [--all-comments] [--no-comments] type\n\n"
        "Output the interface definition\n\n"
        "  type            Show an interface definition (e.g. \"example_interfaces/msg/String\")\n"
        "  --all-comments  Show all comments, including for nested interface definitions\n"
        "  --no-comments   Show no comments or whitespace\n"}}}},
    {"node",
     {"usage: ros2 node <verb> [<args>]\n\nCommands:\n"
      "  info  Output information about a node\n"
      "  list  Output a list of available nodes\n",
      {{"info",
        "usage: ros2 node info [-h] [--spin-time SPIN_TIME] [--include-hidden] node_name\n\n"
        "Output information about a node\n\n"
        "  --include-hidden  Display hidden topics, services, and actions as well\n"},
       {"list",
        "usage: ros2 node list [-h] [-a] [-c] [--spin-time SPIN_TIME]\n\n"
        "Output a list of available nodes\n\n"
        "  -a, --all          Display all nodes even hidden ones\n"
        "  -c, --count-nodes  Only display the number of nodes discovered\n"}}}},
    {"param",
     {"usage: ros2 param <verb> [<args>]\n\nVarious param related sub-commands\n\nCommands:\n"
      "  describe  Show descriptive information about declared parameters\n"
      "  dump      Show all of the parameters of a node in a YAML file format\n"
      "  get       Get parameter\n"
      "  list      Output a list of available parameters\n"
      "  load      Load parameter file for a node\n"
      "  set       Set parameter\n",
      {{"describe",
        "usage: ros2 param describe [-h] [--include-hidden-nodes] node_name parameter_names "
        "[parameter_names ...]\n\nShow descriptive information about declared parameters\n"},
       {"dump",
        "usage: ros2 param dump [-h] [--include-hidden-nodes] node_name\n\n"
        "Show all of the parameters of a node in a YAML file format\n"},
       {"get",
        "usage: ros2 param get [-h] [--include-hidden-nodes] [--hide-type] node_name "
        "parameter_name\n\nGet parameter\n\n"
        "  --hide-type  Hide the type information\n"},
       {"list",
        "usage: ros2 param list [-h] [--include-hidden-nodes] [--param-prefixes PREFIXES] "
        "[--param-type] [--filter FILTER] [node_name]\n\n"
        "Output a list of available parameters\n\n"
        "  --param-prefixes PREFIXES  Only list parameters with the provided prefixes\n"
        "  --param-type               Print parameter types with parameter names\n"
        "  --filter FILTER            Filter parameter names by a regular expression\n"},
       {"load",
        "usage: ros2 param load [-h] [--include-hidden-nodes] [--no-use-wildcard] node_name "
        "parameter_file\n\nLoad parameter file for a node\n\n"
        "  --no-use-wildcard  Do not load parameters in the '/**' namespace into the node\n"},
       {"set",
        "usage: ros2 param set [-h] [--include-hidden-nodes] node_name parameter_name value\n\n"
        "Set parameter\n"}}}},
    {"topic",
     {"usage: ros2 topic <verb> [<args>]\n\nVarious topic related sub-commands\n\nCommands:\n"
      "  echo  Output messages from a topic\n"
      "  hz    Print the average publishing rate to screen\n"
      "  info  Print information about a topic\n"
      "  list  Output a list of available topics\n"
      "  pub   Publish a message to a topic\n"
      "  type  Print a topic's type\n",
      {{"echo",
        "usage: ros2 topic echo [-h] [--qos-profile ...] [--qos-depth N] [--qos-history ...] "
        "[--qos-reliability ...] [--qos-durability ...] [--full-length] [--no-arr] [--once] "
        "topic_name [message_type]\n\nOutput messages from a topic\n"},
       {"hz",
        "usage: ros2 topic hz [-h] [--window WINDOW] topic_name\n\n"
        "Print the average publishing rate to screen\n"},
       {"info",
        "usage: ros2 topic info [-h] [--spin-time SPIN_TIME] [-v] topic_name\n\n"
        "Print information about a topic\n\n"
        "  -v, --verbose  Prints detailed information like the node name, node namespace, "
        "topic type, GUID and QoS Profile of the publishers and subscribers to this topic\n"},
       {"list",
        "usage: ros2 topic list [-h] [--spin-time SPIN_TIME] [-t] [-c] "
        "[--include-hidden-topics]\n\nOutput a list of available topics\n"},
       {"pub",
        "usage: ros2 topic pub [-h] [-r N] [-p N] [-1 | -t TIMES] [-w WAIT_MATCHING_SUBSCRIPTIONS] "
        "[--keep-alive N] [-n NODE_NAME] [--qos-profile ...] [--qos-depth N] [--qos-history ...] "
        "[--qos-reliability ...] [--qos-durability ...] topic_name message_type [values]\n\n"
        "Publish a message to a topic\n\n"
        "  -r N, --rate N        Publishing rate in Hz (default: 1)\n"
        "  -1, --once            Publish one message and exit\n"
        "  -t TIMES, --times TIMES\n"
        "                        Publish this number of times and then exit\n"
        "  -w WAIT_MATCHING_SUBSCRIPTIONS, --wait-matching-subscriptions "
        "WAIT_MATCHING_SUBSCRIPTIONS\n"
        "                        Wait until finding the specified number of matching "
        "subscriptions (default: 1 with --once or --times, else 0)\n"},
       {"type",
        "usage: ros2 topic type [-h] [--spin-time SPIN_TIME] topic_name\n\n"
        "Print a topic's type\n"}}}},
    {"service",
     {"usage: ros2 service <verb> [<args>]\n\nVarious service related sub-commands\n\n"
      "Commands:\n"
      "  call  Call a service\n"
      "  list  Output a list of available services\n"
      "  type  Output a service's type\n",
      {{"call",
        "usage: ros2 service call [-h] [-r N] service_name service_type [values]\n\n"
        "Call a service\n\n"
        "  service_type  Type of the ROS service (e.g. std_srvs/srv/Empty)\n"
        "  values        Values to fill the service request with in YAML format\n"
        "  -r N, --rate N  Repeat the call at a specific rate in Hz\n"},
       {"list",
        "usage: ros2 service list [-h] [--spin-time SPIN_TIME] [-t] [-c] "
        "[--include-hidden-services]\n\nOutput a list of available services\n"},
       {"type",
        "usage: ros2 service type [-h] [--spin-time SPIN_TIME] service_name\n\n"
        "Output a service's type\n"}}}},
  };
  return table;
}

// Also serves as the predicate with which main() scans the remaining arguments.
bool is_help(const std::string & a)
{
  return a == "-h" || a == "--help";
}

// Quoted verbs for an error message, in the map's sorted order: the node command gives "'info',
// 'list'" however the table is written.
std::string choices(const Command & c)
{
  std::string out;
  for (const auto & kv : c.verbs) { out += (out.empty() ? "" : ", ") + ("'" + kv.first + "'"); }
  return out;
}

}  // namespace

// Handles help and unknown names from the table first, without touching the ROS layer, and only
// then runs the command. The exit status is 2 for a wrong command line, 1 for a failure reported
// by exception, and otherwise what the command returns.
int main(int argc, char ** argv)
{
  // The program name is dropped, so args[0] is the command.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || is_help(args[0])) {
    std::cout << kUsage;
    // Both cases print the same text, but only an explicit request for help counts as success.
    return args.empty() ? 2 : 0;
  }
  const auto command = commands().find(args[0]);
  if (command == commands().end()) {
    std::cerr << kUsage << "ros2: error: invalid choice: '" << args[0]
              << "' (choose from 'interface', 'launch', 'node', 'param', 'service', 'topic')\n";
    return 2;
  }
  // What follows the command: the verb, if it has verbs, and its arguments. The run functions
  // expect the verb still in front.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const Command & cmd = command->second;
  // A help flag in whatever position wins over running the command: `ros2 topic echo /chatter -h`
  // prints the usage of echo and subscribes to nothing. It follows that an argument spelled
  // exactly "-h" or "--help" cannot reach a command as a value.
  if (std::any_of(rest.begin(), rest.end(), is_help)) {
    // Help for the command, or for its verb when one comes first.
    if (cmd.verbs.empty() || rest.empty() || is_help(rest[0])) {
      // Reached by `ros2 node -h`, and by `ros2 launch pkg file -h` because launch has no verbs to
      // look up.
      std::cout << cmd.summary;
      return 0;
    }
    const auto verb = cmd.verbs.find(rest[0]);
    // A help flag does not excuse a wrong verb: `ros2 node foo -h` is an error with status 2, not
    // a page of help.
    if (verb == cmd.verbs.end()) {
      std::cerr << cmd.summary << "ros2 " << args[0] << ": error: invalid choice: '" << rest[0]
                << "' (choose from " << choices(cmd) << ")\n";
      return 2;
    }
    std::cout << verb->second;
    return 0;
  }
  // Lets three cases through to the command itself: a command without verbs, no arguments at all,
  // and a first argument that starts with "-". `ros2 node` alone thus gets its error from
  // run_node_command(), by way of the UsageError handler below.
  if (!cmd.verbs.empty() && !rest.empty() && rest[0][0] != '-' && !cmd.verbs.count(rest[0])) {
    std::cerr << cmd.summary << "ros2 " << args[0] << ": error: invalid choice: '" << rest[0]
              << "' (choose from " << choices(cmd) << ")\n";
    return 2;
  }
  // Set by the command or by a handler, and returned only at the end, so that the shutdown below
  // also runs after a failure.
  int status = 0;
  try {
    if (args[0] == "launch") {
      status = ros2cli::run_launch_command(rest);
    } else if (args[0] == "interface") {
      status = ros2cli::run_interface_command(rest);
    } else if (args[0] == "node") {
      status = ros2cli::run_node_command(rest);
    } else if (args[0] == "param") {
      status = ros2cli::run_param_command(rest);
    } else if (args[0] == "topic") {
      status = ros2cli::run_topic_command(rest);
    } else {
      // Only "service" can be left here, because the table lookup has already refused names
      // outside the six.
      status = ros2cli::run_service_command(rest);
    }
  } catch (const ros2cli::UsageError & e) {
    // Picks the most specific usage: `ros2 topic info` without a name shows that of info, while a
    // missing or unlisted verb falls back to the command's summary. The empty check comes first
    // because rest[0] would not exist.
    const auto verb = rest.empty() ? cmd.verbs.end() : cmd.verbs.find(rest[0]);
    std::cerr << (verb != cmd.verbs.end() ? verb->second : cmd.summary) << "ros2 " << args[0]
              << ": error: " << e.what() << "\n";
    // The same status as for an unknown command or verb, so a script can tell a wrong call from a
    // failed one.
    status = 2;
  } catch (const std::exception & e) {
    // Other failures print only their message; the usage text would not help with them.
    std::cerr << e.what() << std::endl;
    status = 1;
  }
  // Commands that never started the client layer, and those already ended by Ctrl-C, have nothing
  // left to shut down.
  if (rclcpp::ok()) { rclcpp::shutdown(); }
  return status;
}
