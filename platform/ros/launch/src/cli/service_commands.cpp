// `ros2 service list|type|call`; calls go through the generic client with
// the request and reply types read from the installed .srv files.
#include <yaml-cpp/yaml.h>

#include <future>
#include <iostream>
#include <thread>

#include "cli/cli_node.hpp"
#include "cli/commands.hpp"
#include "cli/graph_commands.hpp"
#include "cli/options.hpp"
#include "interfaces/dynamic_message.hpp"
#include "rclcpp/generic_client.hpp"

namespace ros2cli
{

namespace
{

// Encodes the request once, waits for the service, then sends the same bytes once or, with --rate,
// again and again. Each round waits for its reply before the next begins, so one request at most
// is outstanding.
int call(const std::vector<std::string> & args)
{
  const Options o(args, {"--no-daemon"}, {"--rate|-r"});
  if (o.positional().size() < 2 || o.positional().size() > 3) {
    throw UsageError("usage: ros2 service call <service_name> <service_type> [values] [-r RATE]");
  }
  const std::string type = o.positional()[1];
  const std::string values = o.positional().size() > 2 ? o.positional()[2] : "{}";
  const double rate = o.number("--rate", 0.0);
  // Without --rate the value stays 0, which means a single call further down. Writing the test as
  // `!(rate > 0.0)` also refuses NaN.
  if (o.has("--rate") && !(rate > 0.0)) {
    throw UsageError("argument --rate: must be greater than 0");
  }

  // Bad types and values are refused before anything joins the graph.
  TypeLibrary lib;
  const ServiceDef & srv = lib.service(type);
  YAML::Node yaml;
  try {
    yaml = YAML::Load(values);
  } catch (const YAML::Exception & e) {
    throw TypeError(
      "The passed value needs to be a dictionary in YAML format: " + std::string(e.what()));
  }
  // A null document passes like an empty dictionary; a scalar such as `5` or a list such as `[1]`
  // is refused.
  if (!yaml.IsNull() && !yaml.IsMap()) {
    throw TypeError("The passed value needs to be a dictionary in YAML format");
  }
  std::vector<uint8_t> request;
  request.reserve(256);
  {
    rosidl_runtime_cpp::CdrWriter w(request);
    encode_yaml(lib, srv.request_type, yaml, w);
  }
  // Decoded back from the encoded bytes, so the printed request shows what is sent and not what
  // was typed.
  const std::string request_repr =
    to_repr(decode_cdr(lib, srv.request_type, request.data(), request.size()));
  // The body without its encapsulation header, as the client writes it after its own header.
  const std::vector<uint8_t> body(request.begin() + 4, request.end());

  auto node = make_cli_node();
  auto client = rclcpp::create_generic_client(node, o.positional()[0], srv.type);
  if (!client->wait_for_service(std::chrono::seconds(1))) {
    std::cout << "waiting for service to become available..." << std::endl;
    // There is no overall limit: the one-second steps only let an interrupt end the wait.
    while (rclcpp::ok() && !client->wait_for_service(std::chrono::seconds(1))) {}
  }
  if (!rclcpp::ok()) { return 0; }
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
    std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0.0));
  auto next = std::chrono::steady_clock::now();
  while (rclcpp::ok()) {
    std::cout << "requester: making request: " << request_repr << "\n" << std::endl;
    // Shared with the reply callback, so the promise lives as long as either side still holds it.
    auto reply = std::make_shared<std::promise<std::string>>();
    auto future = reply->get_future();
    // Alignment counts from the body's start, which the 16-byte client header keeps.
    client->async_send_request(
      [&body](rosidl_runtime_cpp::CdrWriter & w) {
        // Single bytes need no alignment in CDR, so the writer adds no padding and the encoded
        // body goes out unchanged.
        for (uint8_t b : body) { w.write(b); }
      },
      [&lib, &srv, reply](rosidl_runtime_cpp::CdrReader & r) {
        try {
          reply->set_value(to_repr(decode(lib, srv.response_type, r)));
        } catch (const std::exception & e) {
          // Carries a decoding failure over to `future.get()` below, which rethrows it there and
          // ends the command with 1.
          reply->set_exception(std::current_exception());
        }
      });
    if (rclcpp::spin_until_future_complete(node, future) != rclcpp::FutureReturnCode::SUCCESS) {
      return 0;  // interrupted
    }
    try {
      std::cout << "response:\n" << future.get() << "\n" << std::endl;
    } catch (const std::exception & e) {
      std::cerr << "Cannot decode the response as " << srv.response_type << ": " << e.what()
                << std::endl;
      return 1;
    }
    if (rate <= 0) { break; }
    // Steps from the planned time, not from now, so delays do not add up. At rate 2 the period is
    // 500 ms; if a reply takes 700 ms, the sleep returns at once and the next request follows
    // directly.
    next += period;
    std::this_thread::sleep_until(next);
  }
  return 0;
}

}  // namespace

int run_service_command(const std::vector<std::string> & args)
{
  const std::string verb = args.empty() ? "" : args[0];
  // With no arguments the range must start at begin() + 0, since skipping a verb would step past
  // the end; the empty verb then falls through to the usage error.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (verb == "list") { return service_list(rest); }
  if (verb == "type") { return names_type(rest, true); }
  if (verb == "call") { return call(rest); }
  throw UsageError("usage: ros2 service {list,type,call} ...");
}

}  // namespace ros2cli
