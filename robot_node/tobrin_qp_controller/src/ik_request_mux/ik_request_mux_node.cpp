/*
 * Forwards the IK requests of one selected source and keeps the output closed until the joint side
 * has accepted that selection. A switch, plain or through a session, raises the revision, closes
 * the gate, announces the new selection and sends a fence; the caller's reply is held in the
 * fence's completion. The joint side's answer, its deadline, a changed joint epoch or the next
 * switch ends the fence, and the timer retries while the gate is closed. Incoming requests pass
 * through the input gate, which judges them against a snapshot of the current selection. The order
 * of steps matters because all callbacks share this state without locks.
 */
#include "ik_request_mux_node.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "ik_mux_texts.hpp"
#include "ik_request_mux_parameters.hpp"
#include "mux_texts.hpp"
#include "request_json.hpp"
#include "source_table.hpp"
#include "tobrin_qp_controller/source_session.hpp"

namespace tobrin_qp_controller
{
namespace
{

namespace texts = ik_mux::texts;
using namespace std::chrono_literals;

// Commands keep only the newest message. A lost one is not sent again, and a late subscriber gets
// no old command to act on.
rclcpp::QoS command_qos()
{
  return rclcpp::QoS(rclcpp::KeepLast(1)).best_effort().durability_volatile();
}

// Transient local keeps the last state for late subscribers, so a consumer that starts after a
// switch still learns the current selection.
rclcpp::QoS state_qos()
{
  return rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
}

// Wall clock, unlike ros_now_ns(), so simulated ROS time does not change it. Session decisions and
// fence requests use this one; the input gate and the stamps use the ROS clock.
std::int64_t system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

const char * yes_no(bool value)
{
  return value ? "true" : "false";
}

}  // namespace

IkRequestMuxNode::IkRequestMuxNode() : IkRequestMuxNode(rclcpp::NodeOptions()) {}

// The epoch is made once and stays for the node's lifetime, while revision_ counts switches within
// it. The two together identify a selection, so a revision means nothing without its epoch.
IkRequestMuxNode::IkRequestMuxNode(const rclcpp::NodeOptions & options)
: rclcpp::Node("ik_request_mux", options), epoch_(new_source_epoch())
{
  const auto & parameters = ik_request_mux_parameters();
  source_names_ = parameters.declare<std::vector<std::string>>(*this, "source_names");
  source_topics_ = parameters.declare<std::vector<std::string>>(*this, "source_topics");
  output_topic_ = parameters.declare<std::string>(*this, "output_topic");
  switch_service_ = parameters.declare<std::string>(*this, "switch_service");
  set_ik_input_service_ = parameters.declare<std::string>(*this, "set_ik_input_service");
  // accepted for the parameter files that set them; nothing depends on them
  for (const char * unused : {"publish_cached_on_switch", "clear_target_cache_on_switch"}) {
    parameters.declare(*this, unused);
  }
  publish_disable_on_switch_ = parameters.declare<bool>(*this, "publish_disable_on_switch");
  const auto requested = parameters.declare<std::int64_t>(*this, "active_source");
  // The number of topics defines the number of sources, so an empty list is replaced before the
  // names are fitted and the modes are sized.
  if (source_topics_.empty()) {
    source_topics_ =
      parameters.entry("source_topics").default_value.get<std::vector<std::string>>();
  }
  joint_mux::fit_source_names(source_names_, source_topics_.size());
  // The default depends on the topic count and so can't be a fixed table entry. With the four
  // default topics it is explicit for sources 0 to 2 and legacy for 3; a list too short to have a
  // replay source gets no legacy entry.
  std::vector<std::string> default_modes(source_topics_.size(), joint_mux::kExplicitMode);
  if (default_modes.size() > ik_mux::kReplaySource) {
    default_modes[ik_mux::kReplaySource] = joint_mux::kLegacyMode;
  }
  source_modes_ = parameters.declare(*this, "source_modes", default_modes);
  // Modes set by the user must fit the source table; otherwise construction ends here, before any
  // publisher or subscription exists.
  if (!joint_mux::valid_source_modes(source_modes_, source_topics_.size())) {
    throw std::invalid_argument(joint_mux::texts::kModesInvalid);
  }
  // The whole value is range-checked: 2^32 + 1 is not source 1.
  if (requested >= 0 && static_cast<std::uint64_t>(requested) < source_topics_.size()) {
    active_source_ = static_cast<std::size_t>(requested);
  } else {
    RCLCPP_WARN(get_logger(), texts::kInvalidInitialSource, static_cast<long long>(requested));
    active_source_ = 0;
  }

  envelope_pub_ = create_publisher<Envelope>(output_topic_ + "/envelope", command_qos());
  request_pub_ = create_publisher<Request>(output_topic_, command_qos());
  active_source_pub_ =
    create_publisher<std_msgs::msg::Int32>("info/ik_request_mux/active_source", state_qos());
  for (std::size_t i = 0; i < source_topics_.size(); ++i) {
    const std::string & topic = source_topics_[i];
    // A source without a topic can still be selected, but it has no subscription, so nothing is
    // forwarded while it is active.
    if (topic.empty()) { continue; }
    const bool legacy = source_modes_[i] == joint_mux::kLegacyMode;
    // An explicit source is heard on its envelope topic only and a legacy source on its plain
    // topic only, except that a legacy replay source gets both subscriptions.
    if (!legacy || i == ik_mux::kReplaySource) {
      input_subs_.push_back(create_subscription<Envelope>(
        topic + "/envelope", command_qos(),
        [this, i](const Envelope & e) { envelope_callback(i, e); }));
    }
    if (legacy) {
      input_subs_.push_back(create_subscription<Request>(
        topic, command_qos(), [this, i](const Request & r) { legacy_callback(i, r); }));
    }
  }
  // The callback takes the service and the request header instead of filling in a response, so it
  // can return without answering. The reply lambda holds shared pointers to service, header and
  // response, which keeps them alive until the fence ends and the answer is sent.
  const auto int_service = [this](const std::string & name) {
    return create_service<Int>(
      name, [this](
              std::shared_ptr<rclcpp::Service<Int>> service,
              const std::shared_ptr<rmw_request_id_t> header,
              const std::shared_ptr<Int::Request> request) {
        auto response = std::make_shared<Int::Response>();
        handle_switch_request(
          service->get_service_name(), header, request->data, response,
          [service, header, response] { service->send_response(*header, *response); }, {});
      });
  };
  switch_srv_ = int_service(switch_service_);
  // An empty name leaves this second entry out. When present, it runs the same handler as the
  // select service.
  if (!set_ik_input_service_.empty()) { set_ik_input_srv_ = int_service(set_ik_input_service_); }
  selection_pub_ =
    create_publisher<std_msgs::msg::String>("info/ik_request_mux/selection", state_qos());
  session_srv_ = create_service<JsonCommand>(
    switch_service_ + "/session", [this](
                                    std::shared_ptr<rclcpp::Service<JsonCommand>> service,
                                    const std::shared_ptr<rmw_request_id_t> header,
                                    const std::shared_ptr<JsonCommand::Request> request) {
      auto response = std::make_shared<JsonCommand::Response>();
      handle_session(*request, response, [service, header, response] {
        service->send_response(*header, *response);
      });
    });
  fence_client_ = create_client<JsonCommand>("control/joint_mux/fence_ik");
  joint_selection_sub_ = create_subscription<std_msgs::msg::String>(
    "info/joint_cmd_mux/selection", state_qos(),
    [this](const std_msgs::msg::String & m) { joint_selection_callback(m); });
  timer_ = create_wall_timer(20ms, [this] { timer_callback(); });

  // The first selection is treated like a switch. ready_ is still false here, so the first
  // announcement shows a closed gate, and the timer opens it once a fence is accepted.
  inputs_.switched(ros_now_ns());
  publish_active_source();
  std::string table;
  for (std::size_t i = 0; i < source_names_.size(); ++i) {
    table += (i == 0 ? "" : " ") + std::to_string(i) + "=" + source_names_[i];
  }
  RCLCPP_INFO(
    get_logger(), "ik_request_mux ready: %s / %s -> %s (active %zu '%s'), output '%s'",
    set_ik_input_service_.empty() ? "-" : set_ik_input_service_.c_str(), switch_service_.c_str(),
    table.c_str(), active_source_, source_name(active_source_).c_str(), output_topic_.c_str());
}

IkRequestMuxNode::~IkRequestMuxNode() = default;

std::int64_t IkRequestMuxNode::ros_now_ns() const
{
  return get_clock()->now().nanoseconds();
}

// Used for logs and replies, so an index outside the table gives a placeholder instead of an
// out-of-range read.
std::string IkRequestMuxNode::source_name(std::size_t index) const
{
  return index < source_names_.size() ? source_names_[index] : std::string("invalid");
}

std::string IkRequestMuxNode::source_with_name(std::size_t index) const
{
  return std::to_string(index) + " (" + source_name(index) + ")";
}

// Shared by both integer services and by sessions. send_reply is called once, either at once for a
// refused value or when the fence ends. on_switch lets a session record its owner and result in
// the middle of the switch.
void IkRequestMuxNode::handle_switch_request(
  const std::string & service_name, const std::shared_ptr<rmw_request_id_t> & header,
  std::int64_t data, const std::shared_ptr<Int::Response> & response, Callback send_reply,
  Callback on_switch)
{
  const std::string identity = service_request_identity(header);
  const std::size_t old = active_source_;
  RCLCPP_INFO(
    get_logger(), texts::kTraceRequest, service_name.c_str(), identity.c_str(),
    static_cast<long long>(data), static_cast<long long>(data), old, source_name(old).c_str());
  // The sign is tested before the cast, since -1 as an unsigned value would be huge. A refusal
  // leaves the revision, the session owner and any running fence as they were; with four sources
  // the message gives the range 0..3.
  if (data < 0 || static_cast<std::uint64_t>(data) >= source_topics_.size()) {
    response->error_code = static_cast<std::int64_t>(active_source_);
    response->success = false;
    response->message = "Invalid source. Valid range is 0.." +
                        std::to_string(source_topics_.size() - 1) + ". Active source remains " +
                        source_with_name(active_source_);
    RCLCPP_WARN(get_logger(), "%s", response->message.c_str());
    trace_switch_result(service_name, identity, old, *response);
    send_reply();
    return;
  }
  // Ends the previous switch's fence first, while revision_ and active_source_ still describe that
  // switch. Its caller gets a failure reply naming its own source; after the lines below, the
  // reply would mix two selections.
  finish_fence(false);
  // Raised even when the same source is selected again, so each accepted switch needs its own
  // fence and an answer for revision 4 can't open revision 5.
  revision_ += 1;
  inputs_.switched(ros_now_ns());
  ready_ = false;
  // A plain switch takes the selection away from a session. For a session request, on_switch below
  // puts the owner back.
  session_owner_.clear();
  active_source_ = static_cast<std::size_t>(data);
  // Runs after revision and source are set but before the fence, whose completion may run at once
  // and already reads what this callback stores.
  if (on_switch) { on_switch(); }
  // Consumers see the new revision with its gate closed before the fence is requested.
  publish_active_source();
  // A request with only its stamp set goes out on the plain topic. It bypasses the input gate, and
  // no envelope accompanies it.
  if (publish_disable_on_switch_) {
    Request disable;
    disable.header.stamp = get_clock()->now();
    request_pub_->publish(disable);
  }
  const std::size_t switch_source = active_source_;
  // This completion can run inside the call, or later from the joint side's answer, the timer, a
  // joint epoch change or the next switch. It therefore holds copies and shared pointers, not
  // references to the caller's arguments.
  install_fence([this, response, send_reply, service_name, identity, old, switch_source](bool ok) {
    ready_ = ok;
    // A switch whose output stays blocked is not a success, although it
    // stays made: the source is selected and the retry fence may open it.
    response->error_code = static_cast<std::int64_t>(active_source_);
    response->success = ok;
    response->message = std::string(ok ? texts::kSourceSetPrefix : texts::kFenceFailedPrefix) +
                        source_with_name(switch_source);
    // The selection is published before the reply is sent, so the announcement is already on its
    // way when the caller gets its answer.
    publish_active_source();
    trace_switch_result(service_name, identity, old, *response);
    send_reply();
  });
}

void IkRequestMuxNode::trace_switch_result(
  const std::string & service_name, const std::string & identity, std::size_t old_source,
  const Int::Response & response) const
{
  RCLCPP_INFO(
    get_logger(), texts::kTraceResult, service_name.c_str(), identity.c_str(),
    yes_no(response.success), old_source, active_source_, source_name(active_source_).c_str(),
    yes_no(old_source != active_source_), static_cast<long long>(response.error_code),
    response.message.c_str());
}

// The decision is made first against the current epoch, revision and owner. A refusal answers at
// once with the present selection and switches nothing; an accepted request becomes an ordinary
// switch with two callbacks that carry the session's part.
void IkRequestMuxNode::handle_session(
  const JsonCommand::Request & request, const std::shared_ptr<JsonCommand::Response> & response,
  Callback send_reply)
{
  const ik_mux::SessionDecision d = ik_mux::decide_session_request(
    request.command_json, epoch_, revision_, session_owner_, source_topics_.size(),
    system_now_ns());
  if (!d.refusal.empty()) {
    response->success = false;
    response->message = d.refusal;
    response->result_json = ik_mux::selection_json(epoch_, ready_, revision_, active_source_);
    send_reply();
    return;
  }
  // Both objects are shared because the switch may finish after this function has returned. The
  // on_switch callback fills result, and the reply callback reads it later.
  auto switch_response = std::make_shared<Int::Response>();
  auto result = std::make_shared<nlohmann::json>();
  const std::string owner = d.owner;
  const bool keeps_owner = d.op != "release";
  handle_switch_request(
    session_srv_->get_service_name(), nullptr, static_cast<std::int64_t>(d.source), switch_response,
    [this, response, switch_response, result, send_reply] {
      // Success and message come from the switch. The result reports ready only if the gate is
      // open and the revision is still the one recorded at the switch.
      response->success = switch_response->success;
      response->message = switch_response->message;
      (*result)["ready"] = ready_ && (*result)["revision"] == revision_;
      response->result_json = joint_mux::compact_text(*result);
      send_reply();
    },
    [this, owner, keeps_owner, result] {
      // On "release" the owner stays empty, as the switch has already cleared it; every other
      // accepted operation stores its owner here.
      if (keeps_owner) { session_owner_ = owner; }
      *result =
        nlohmann::json{{"epoch", epoch_}, {"revision", revision_}, {"source", active_source_}};
    });
}

void IkRequestMuxNode::publish_active_source()
{
  std_msgs::msg::Int32 active;
  active.data = static_cast<std::int32_t>(active_source_);
  active_source_pub_->publish(active);
  std_msgs::msg::String selection;
  selection.data = ik_mux::selection_json(epoch_, ready_, revision_, active_source_);
  selection_pub_->publish(selection);
}

void IkRequestMuxNode::set_ready(bool ready)
{
  // Consumers read the gate from the kept selection: every change is published.
  if (ready_ != ready) {
    ready_ = ready;
    publish_active_source();
  }
}

// Tracks what the joint side holds, which the next fence must name as its predecessor. An
// unreadable announcement closes the gate but leaves the known epochs and revisions as they were.
void IkRequestMuxNode::joint_selection_callback(const std_msgs::msg::String & message)
{
  ik_mux::JointSelection joint;
  try {
    joint = ik_mux::read_joint_selection(message.data);
  } catch (const std::exception &) {
    set_ready(false);
    return;
  }
  expected_joint_count_ = joint.expected_joint_count;
  // The first announcement also counts as a change, from the empty epoch. A running fence was
  // addressed to the old epoch, so it fails now instead of waiting for its deadline, and the timer
  // sends one with the new epoch.
  if (joint.epoch != joint_epoch_) {
    joint_epoch_ = joint.epoch;
    set_ready(false);
    finish_fence(false);
  }
  // An announcement older than a fence already acknowledged (it can come
  // after the acknowledgement) would name a predecessor the joint side no
  // longer holds.
  const bool stale = joint.upstream_ik_epoch == upstream_ik_epoch_ &&
                     joint.upstream_ik_revision < upstream_ik_revision_;
  // Revisions compare only within one epoch. With revision 7 acknowledged, an announcement of 6 in
  // the same epoch is skipped, while one from another epoch is taken whatever its revision.
  if (!stale) {
    upstream_ik_epoch_ = joint.upstream_ik_epoch;
    upstream_ik_revision_ = joint.upstream_ik_revision;
  }
  // The joint side no longer holds this selection as the accepted one (it
  // was fenced by another IK multiplexer, or restarted): close until fenced again.
  if (ready_ && (upstream_ik_epoch_ != epoch_ || upstream_ik_revision_ != revision_)) {
    set_ready(false);
  }
}

// Expects no fence to be pending, because it overwrites the single completion slot: a switch ends
// the old fence first, and the timer checks the flag.
void IkRequestMuxNode::install_fence(FenceCompletion completion)
{
  // Without a known joint epoch or a reachable service, the completion runs before this function
  // returns. The switch then reports failure at once, and the timer tries again when both are
  // there.
  if (joint_epoch_.empty() || !fence_client_->service_is_ready()) {
    completion(false);
    return;
  }
  const ik_mux::FenceRequest fence = ik_mux::fence_request(
    joint_epoch_, upstream_ik_epoch_, upstream_ik_revision_, epoch_, revision_, active_source_,
    system_now_ns());
  fence_pending_ = true;
  fence_completion_ = std::move(completion);
  fence_deadline_ = std::chrono::steady_clock::now() + 500ms;
  // Each fence gets its own number, which the answer must match, so a late answer to an earlier
  // fence can't complete this one.
  const std::uint64_t generation = ++fence_generation_;
  auto request = std::make_shared<JsonCommand::Request>();
  request->command_json = fence.command_json;
  const std::string operation_id = fence.operation_id;
  const std::string epoch = epoch_;
  const std::uint64_t revision = revision_;
  const auto sent = fence_client_->async_send_request(
    request, [this, generation, operation_id, epoch,
              revision](rclcpp::Client<JsonCommand>::SharedFuture future) {
      if (!fence_pending_ || generation != fence_generation_) { return; }
      bool ok = false;
      // Getting the answer or checking it can throw; that counts as a refusal, so the gate stays
      // closed.
      try {
        const auto reply = future.get();
        ok =
          ik_mux::fence_accepted(reply->success, reply->result_json, operation_id, epoch, revision);
      } catch (const std::exception &) {
        ok = false;
      }
      // The joint side now holds this selection: the next switch names it as
      // its predecessor even before the joint side's announcement arrives.
      if (ok) {
        upstream_ik_epoch_ = epoch;
        upstream_ik_revision_ = revision;
      }
      finish_fence(ok);
    });
  fence_request_id_ = sent.request_id;
}

// Every way a fence can end goes through here. The flag is cleared and the completion moved out
// before it is called, so a completion runs at most once, and a second call returns at the first
// check.
void IkRequestMuxNode::finish_fence(bool ok)
{
  if (!fence_pending_) { return; }
  fence_pending_ = false;
  // A timed-out or replaced request would otherwise stay in the client's list of pending requests.
  fence_client_->remove_pending_request(fence_request_id_);
  FenceCompletion completion = std::move(fence_completion_);
  fence_completion_ = nullptr;
  if (completion) { completion(ok); }
}

void IkRequestMuxNode::timer_callback()
{
  // The deadline is checked on each 20 ms tick, so an unanswered fence ends roughly 500 to 520 ms
  // after it was sent. The retry below can then follow in the same tick.
  if (fence_pending_ && std::chrono::steady_clock::now() >= fence_deadline_) {
    finish_fence(false);
  }
  if (!ready_ && !fence_pending_ && !joint_epoch_.empty() && fence_client_->service_is_ready()) {
    // The retry uses the current revision and can open the gate after a switch has been reported
    // as failed. It sends no second reply; callers learn of the opening from the published
    // selection.
    install_fence([this](bool ok) {
      ready_ = ok;
      publish_active_source();
    });
  }
}

// Gives the input gate a copy of the selection for one message. The owner is reduced to whether
// there is one.
ik_mux::SelectionView IkRequestMuxNode::selection_view() const
{
  ik_mux::SelectionView view;
  view.active_source = active_source_;
  view.ready = ready_;
  view.epoch = epoch_;
  view.revision = revision_;
  view.session_owned = !session_owner_.empty();
  view.expected_joint_count = expected_joint_count_;
  return view;
}

// A plain request has no envelope, so the gate fills one in while admitting it. Both outputs are
// then published, and a refused request reaches neither.
void IkRequestMuxNode::legacy_callback(std::size_t source, const Request & request)
{
  Envelope envelope;
  if (!inputs_.admit_legacy(source, request, selection_view(), ros_now_ns(), envelope)) { return; }
  envelope_pub_->publish(envelope);
  request_pub_->publish(request);
}

// The input already carries its envelope. The request inside is published separately too, so
// subscribers to the plain topic get it from explicit sources as well.
void IkRequestMuxNode::envelope_callback(std::size_t source, Envelope envelope)
{
  if (!inputs_.admit_envelope(source, envelope, selection_view(), ros_now_ns())) { return; }
  envelope_pub_->publish(envelope);
  request_pub_->publish(envelope.request);
}

}  // namespace tobrin_qp_controller
