// The neighbours of the bag playback, as one node on the test's side: the IK
// and joint multiplexers' selection sessions and selection topics, the
// joint multiplexer's source-action service and output, the QP status, the
// three replay revoke services and the robot's source-action revoke, and a
// robot whose feedback follows the batches it is sent. Everything a peer saw
// is kept for the test to assert on; each service can be told to refuse, to
// stay silent or to be absent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/int16_multi_array.hpp"
#include "std_msgs/msg/string.hpp"
#include "tobrin_msgs/msg/ik_input_envelope.hpp"
#include "tobrin_msgs/msg/joint_command_envelope.hpp"
#include "tobrin_msgs/msg/jointfeedback.hpp"
#include "tobrin_msgs/srv/json_command.hpp"
#include "tobrin_qp_controller/ik_switch_reply.hpp"

namespace spoolback_peers
{

using json = nlohmann::json;
using JsonCommand = tobrin_msgs::srv::JsonCommand;

// Left arm first, then right: Joint1_L to Joint7_L, then Joint1_R to Joint7_R. The 14-value arrays
// below use the same split, with i for the left arm and i + 7 for the right.
inline std::vector<std::string> zun14_joint_names()
{
  std::vector<std::string> out;
  for (const char * side : {"L", "R"}) {
    for (int j = 1; j <= 7; ++j) { out.push_back("Joint" + std::to_string(j) + "_" + side); }
  }
  return out;
}

// A verified profile of family "zun" with 14 joints and generous limits.
inline json zun_profile(const std::string & profile_id = "zun_test_profile")
{
  json limits = json::array();
  // One lower and upper pair per joint; the count has to match the 14 joint names.
  for (int i = 0; i < 14; ++i) { limits.push_back({-3.0, 3.0}); }
  // The braces decide the JSON shape: a list whose entries are all pairs starting with a string
  // becomes an object, so frames.qp.base reads "base_link". With one brace level fewer, qp would
  // be an array of two strings.
  return json{
    {"profile_id", profile_id},
    {"robot_family", "zun"},
    {"active_dof", 14},
    {"control_verified", true},
    {"model_digest", std::string(64, 'a')},
    {"frames", {{"qp", {{"base", "base_link"}}}}},
    {"planner",
     {{"joint_names", zun14_joint_names()},
      {"limits", limits},
      {"velocity", std::vector<double>(14, 2.0)},
      {"acceleration", std::vector<double>(14, 5.0)}}}};
}

// How one service answers: as the real peer would, with a refusal, never,
// or not at all (not offered).
enum class Answer
{
  normal,
  refuse,
  // The request is recorded but no response is sent, so the client waits until its own timeout.
  silent,
  // Takes effect at construction, where the service is not created. Set later through
  // set_answer(), it acts like silent, because the service already exists.
  absent,
};

// One mutex guards the state shared by service, subscription and timer callbacks and by the test's
// getters. It is not recursive: methods ending in _locked expect it held, while the service
// handlers take it themselves and must be called without it.
class PlaybackNeighbours
{
public:
  struct Options
  {
    json profile = zun_profile();
    // Reported in the QP status and nowhere else; the simulated robot moves on its own 10 ms timer
    // whatever this says.
    std::int64_t control_period_ns = 4'000'000;
    std::array<double, 14> start_positions{};
    std::int32_t ik_source = 1;     // IK multiplexer's selection at start
    std::int32_t joint_source = 0;  // joint multiplexer's selection at start
    // Keys are the relative names given to serve(), such as "control/replay/qp_revoke".
    std::map<std::string, Answer> answers;  // by service name, default normal
    std::string refusal_message = "ACTION_SUPERSEDED";
    // False when the real joint multiplexer runs: its sessions, selection,
    // source actions, replay revoke and output are then its own, and the
    // robot follows that output.
    bool joint_mux = true;
    // The IK multiplexer's switch fence fails: it still switches (and a
    // session is held), but answers success false with the blocked-output
    // text and "ready" false, and forwards nothing.
    bool ik_fence_fails = false;
    // The replay revoke services answer "ACTION_SUPERSEDED" to this many
    // revocations of a grant they hold, as a receiver that adopts a grant
    // late would, before they revoke it.
    int premature_supersessions = 0;
  };

  PlaybackNeighbours(const std::string & ns, Options options)
  : options_(std::move(options)), node_(std::make_shared<rclcpp::Node>("playback_neighbours", ns))
  {
    // Position and target start equal, so the first tick does not move the robot.
    positions_ = target_ = options_.start_positions;
    // Transient local keeps the last message for late subscribers, so the peer under test may
    // start after this node and still receive the profile and selections.
    const auto latched = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
    const auto sensor = rclcpp::SensorDataQoS();
    ik_selection_pub_ = node_->create_publisher<std_msgs::msg::String>("info/ik_request_mux/selection", latched);
    if (options_.joint_mux) {
      joint_selection_pub_ =
        node_->create_publisher<std_msgs::msg::String>("info/joint_cmd_mux/selection", latched);
    }
    robot_state_pub_ = node_->create_publisher<std_msgs::msg::Int16MultiArray>(
      "info/robot_state", rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
    profile_pub_ = node_->create_publisher<std_msgs::msg::String>("info/robot_profile", latched);
    qp_status_pub_ = node_->create_publisher<std_msgs::msg::String>("info/vla_qp_status", latched);
    source_action_pub_ = node_->create_publisher<std_msgs::msg::String>("info/source_action", latched);
    output_pub_ = node_->create_publisher<tobrin_msgs::msg::JointCommandEnvelope>("control/joint_batch", sensor);
    feedback_pub_ = node_->create_publisher<tobrin_msgs::msg::Jointfeedback>("info/joint_feedback", sensor);

    // Both epochs stay fixed for the life of the object. Staleness shows in the revision, which
    // grows with each accepted session request or outside switch.
    ik_.epoch = "ik-epoch-1";
    ik_.source = options_.ik_source;
    ik_.ready = !options_.ik_fence_fails;
    joint_.epoch = "joint-epoch-1";
    joint_.source = options_.joint_source;

    serve("control/ik_request_mux/select/session", [this](const json & rq, JsonCommand::Response & rs) {
      session(ik_, true, rq, rs);
    });
    if (options_.joint_mux) {
      serve("control/joint_cmd_mux/select/session", [this](const json & rq, JsonCommand::Response & rs) {
        session(joint_, false, rq, rs);
      });
      serve("control/source_action/session", [this](const json & rq, JsonCommand::Response & rs) {
        source_action(rq, rs);
      });
    }
    for (const char * name :
         {"control/replay/qp_revoke", "control/replay/mux_revoke", "control/replay/robot_revoke"}) {
      // A second server under the same name would answer alongside the real multiplexer's own.
      if (!options_.joint_mux && std::string(name) == "control/replay/mux_revoke") { continue; }
      const std::string service = name;
      serve(name, [this, service](const json & rq, JsonCommand::Response & rs) {
        replay_revoke(service, rq, rs);
      });
    }
    serve("control/source_action/robot_revoke", [this](const json & rq, JsonCommand::Response & rs) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Compares generations without changing the grant, so repeating the revoke for the same
      // generation succeeds again. With no grant held it reports ACTION_SUPERSEDED.
      rs.success = rq.is_object() && source_action_grant_.is_object() &&
                   rq.value("generation", json()) == source_action_grant_.value("generation", json());
      rs.message = rs.success ? "REVOKED" : "ACTION_SUPERSEDED";
    });

    grant_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "info/replay_action", latched, [this](std::shared_ptr<const std_msgs::msg::String> m) {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
          grants_.push_back(json::parse(m->data));
        } catch (const std::exception &) {
          // A grant that does not parse is kept as null, so the list still has one entry per
          // message received.
          grants_.push_back(nullptr);
        }
      });
    envelope_sub_ = node_->create_subscription<tobrin_msgs::msg::IKInputEnvelope>(
      "control/ik_request/replay/envelope", sensor,
      [this](std::shared_ptr<const tobrin_msgs::msg::IKInputEnvelope> m) { envelope(*m); });
    if (options_.joint_mux) {
      // Here the batches come straight from the playback, and replay_batch() does the
      // multiplexer's work of checking and forwarding them.
      batch_sub_ = node_->create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
        "control/replay/joint_batch", sensor,
        [this](std::shared_ptr<const tobrin_msgs::msg::JointCommandEnvelope> m) { replay_batch(*m); });
    } else {
      // The robot learns the grants from the real multiplexer's announcement.
      source_action_sub_ = node_->create_subscription<std_msgs::msg::String>(
        "info/source_action", latched, [this](std::shared_ptr<const std_msgs::msg::String> m) {
          std::lock_guard<std::mutex> lock(mutex_);
          try {
            // robot_revoke compares against this copy, so a revoke that arrives before the
            // announcement is refused.
            source_action_grant_ = json::parse(m->data);
          } catch (const std::exception &) {
            source_action_grant_ = nullptr;
          }
        });
      batch_sub_ = node_->create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
        "control/joint_batch", sensor,
        [this](std::shared_ptr<const tobrin_msgs::msg::JointCommandEnvelope> m) { follow(*m); });
    }

    publish_selections();
    std_msgs::msg::String profile;
    profile.data = options_.profile.dump();
    profile_pub_->publish(profile);
    timer_ = node_->create_wall_timer(std::chrono::milliseconds(10), [this]() { tick(); });
  }

  // The caller must add this node to an executor; until it spins, no service answers, no
  // subscription delivers and the timer does not tick.
  rclcpp::Node::SharedPtr node() const { return node_; }

  // --- what the peers saw (copies, under the lock) ---
  std::vector<json> session_requests(bool ik) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return ik ? ik_requests_ : joint_requests_;
  }
  std::int32_t selected_source(bool ik) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return ik ? ik_.source : joint_.source;
  }
  // True from an accepted acquire until a release or an outside switch clears the owner.
  bool session_owned(bool ik) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return !(ik ? ik_.owner : joint_.owner).empty();
  }
  std::vector<json> source_action_requests() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_action_requests_;
  }
  // Every request a service received, in order (sessions and revocations).
  std::vector<json> requests(const std::string & service) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused and unanswered requests are listed too, and one that did not parse appears as null.
    // A name with no requests gives an empty list.
    const auto it = requests_by_service_.find(service);
    return it == requests_by_service_.end() ? std::vector<json>{} : it->second;
  }
  // When each request of `requests(service)` arrived (ROS time, ns).
  std::vector<std::int64_t> request_times(const std::string & service) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entry i belongs to entry i of requests(service), because both are appended under one lock.
    const auto it = request_ns_by_service_.find(service);
    return it == request_ns_by_service_.end() ? std::vector<std::int64_t>{} : it->second;
  }

  std::vector<json> grants() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return grants_;
  }
  std::vector<tobrin_msgs::msg::IKInputEnvelope> envelopes() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return envelopes_;
  }
  // Holds the playback's own batches when the joint multiplexer is played here, and the traffic on
  // "control/joint_batch" when the real one runs. Batches that move nothing are included.
  std::vector<tobrin_msgs::msg::JointCommandEnvelope> batches() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  std::array<double, 14> positions() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return positions_;
  }

  // --- steering ---
  void set_answer(const std::string & service, Answer answer)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Applies from the next request on. Setting normal cannot bring up a service that was absent
    // at construction.
    options_.answers[service] = answer;
  }
  // An outside switch of a multiplexer (another owner takes it over).
  void switch_externally(bool ik, std::int32_t source)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Selection & s = ik ? ik_ : joint_;
    s.source = source;
    // Makes the holder's knowledge stale: if it knows revision 1 and this moves to 2, its next
    // update or release with revision 1 fails with SESSION_SUPERSEDED. Clearing the owner lets a
    // new acquire succeed.
    ++s.revision;
    s.owner.clear();
    publish_selections_locked();
  }
  // The result_json of the next successful session reply of that multiplexer.
  void corrupt_next_session_reply(bool ik, const std::string & text)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (ik ? ik_ : joint_).corrupt_reply = text;
  }
  // Silences the joint feedback alone; the robot keeps following its target and its state messages
  // continue.
  void stop_feedback(bool stopped)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    feedback_stopped_ = stopped;
  }

private:
  // A multiplexer's selection and the session held on it. An empty owner means that no session is
  // held, and an empty corrupt_reply that no altered reply is pending.
  struct Selection
  {
    std::string epoch;
    std::uint64_t revision = 0;
    std::int32_t source = 0;
    std::string owner;
    std::string corrupt_reply;
    bool ready = true;
    json to_json(bool ik) const
    {
      json j{{"epoch", epoch}, {"revision", revision}, {"source", source}};
      // The joint multiplexer's selection carries no "ready" key, so a reader must not expect one
      // there.
      if (ik) { j["ready"] = ready; }
      return j;
    }
  };

  using Handler = std::function<void(const json &, JsonCommand::Response &)>;

  // Reads the answers without locking: call it with mutex_ held, or from the constructor before
  // callbacks can run.
  Answer answer_for(const std::string & service) const
  {
    const auto it = options_.answers.find(service);
    return it == options_.answers.end() ? Answer::normal : it->second;
  }

  void serve(const std::string & name, Handler handler)
  {
    if (answer_for(name) == Answer::absent) { return; }
    // A callback that takes the service and the request header has to send the response itself.
    // That is what lets a silent service return without answering.
    services_.push_back(node_->create_service<JsonCommand>(
      name, [this, name, handler](
              std::shared_ptr<rclcpp::Service<JsonCommand>> service,
              std::shared_ptr<rmw_request_id_t> header, std::shared_ptr<JsonCommand::Request> rq) {
        Answer answer;
        json request;
        {
          // Held just for recording and looking up the answer. It must be released before the
          // handler runs, since handlers lock the same mutex.
          std::lock_guard<std::mutex> lock(mutex_);
          answer = answer_for(name);
          try {
            request = json::parse(rq->command_json);
          } catch (const std::exception &) {
            // Handlers get null for unreadable text. Reading a field from it throws, which the
            // catch below turns into REQUEST_INVALID; robot_revoke tests for an object first and
            // answers ACTION_SUPERSEDED.
            request = nullptr;
          }
          requests_by_service_[name].push_back(request);
          request_ns_by_service_[name].push_back(ros_ns());
        }
        if (answer == Answer::silent || answer == Answer::absent) { return; }
        JsonCommand::Response rs;
        if (answer == Answer::refuse) {
          rs.success = false;
          std::lock_guard<std::mutex> lock(mutex_);
          rs.message = options_.refusal_message;
        } else {
          // value() throws on a field of the wrong type. Catching it here gives the client an
          // answer instead of letting the exception escape into the executor.
          try {
            handler(request, rs);
          } catch (const std::exception & e) {
            rs.success = false;
            rs.message = "REQUEST_INVALID";
          }
        }
        service->send_response(*header, rs);
      }));
  }

  // Wall clock time, used for session deadlines. Grants are stamped and expire on the node's ROS
  // clock instead, so the two must not be mixed.
  static std::int64_t system_ns()
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
  }

  std::int64_t ros_ns() const { return node_->get_clock()->now().nanoseconds(); }

  // Handles acquire, update and release on one selection. From revision 0, an acquire by "a" gives
  // revision 1 and an update naming revision 1 gives 2; sending that update again fails, because
  // it still names 1.
  void session(Selection & s, bool ik, const json & rq, JsonCommand::Response & rs)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (ik ? ik_requests_ : joint_requests_).push_back(rq);
    const std::string op = rq.value("op", "");
    const std::string owner = rq.value("owner", "");
    bool ok = false;
    if (op == "acquire") {
      // Epoch and revision are not checked here: the session must be free and the deadline still
      // ahead. A missing deadline reads as 0 and is refused.
      ok = s.owner.empty() && rq.value("deadline_ns", std::int64_t{0}) > system_ns();
    } else if (op == "update" || op == "release") {
      ok = owner == s.owner && rq.value("epoch", "") == s.epoch &&
           rq.value("revision", std::uint64_t{0}) == s.revision;
    }
    if (ok) {
      // A release sets the source as well, so it must name the one to leave selected; without the
      // field, source 0 is selected.
      s.source = rq.value("source", 0);
      ++s.revision;
      s.owner = op == "release" ? "" : owner;
      publish_selections_locked();
    }
    rs.success = ok;
    rs.message = ok ? "" : "SESSION_SUPERSEDED";
    // The switch has already taken effect and been published at this point; the reply alone
    // reports failure.
    if (ok && ik && options_.ik_fence_fails) {
      rs.success = false;
      static const char * names[] = {"idle", "teleop", "vla", "replay"};
      // For source 3 the text ends in "3 (replay)", and a source outside 0 to 3 is named
      // "invalid".
      rs.message = std::string(tobrin_qp_controller::kIkFenceFailedPrefix) +
                   std::to_string(s.source) + " (" +
                   (s.source >= 0 && s.source < 4 ? names[s.source] : "invalid") + ")";
    }
    // Sent with refusals too, so a client whose revision is stale learns the current one.
    rs.result_json = s.to_json(ik).dump();
    // Tests ok rather than rs.success, so a switch with a failed fence uses up the stored text as
    // well. Clearing it limits the change to one reply.
    if (ok && !s.corrupt_reply.empty()) {
      rs.result_json = s.corrupt_reply;
      s.corrupt_reply.clear();
    }
  }

  void source_action(const json & rq, JsonCommand::Response & rs)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source_action_requests_.push_back(rq);
    const std::string operation = rq.value("operation", "");
    if (operation == "revoke") {
      rs.success = rq.is_object() && source_action_grant_.is_object() &&
                   rq.value("generation", json()) == source_action_grant_.value("generation", json());
      // The grant is kept, marked inactive, so its generation can still be compared by a later
      // revoke.
      if (rs.success) { source_action_grant_["active"] = false; }
      rs.message = rs.success ? "REVOKED" : "ACTION_SUPERSEDED";
      return;
    }
    // A grant needs source 3, replay, to be selected and the request to name the exact epoch and
    // revision, so any switch since then invalidates it.
    if (joint_.source != 3 || rq.value("epoch", "") != joint_.epoch ||
        rq.value("revision", std::uint64_t{0}) != joint_.revision) {
      rs.success = false;
      rs.message = "REPLAY_NOT_OWNED";
      return;
    }
    // The grant is the request itself without "operation", so whatever else the client sent comes
    // back in it.
    json grant = rq;
    grant.erase("operation");
    grant["active"] = true;
    grant["version"] = 1;
    // Starts at 1 and is not reused; replay batches carry this number in input_sequence to show
    // which grant they belong to.
    grant["generation"] = ++generation_;
    const std::int64_t now = ros_ns();
    grant["stamp_ns"] = now;
    double duration = 0.0;
    if (operation == "submit_trajectory") {
      grant["trajectory"]["start_ns"] = now;
      duration = grant["trajectory"].value("duration_sec", 0.0);
    }
    // Five seconds plus the trajectory's length: a 2.5 s trajectory expires 7500000000 ns after
    // its stamp, a plain submit after 5 s.
    grant["expires_ns"] = now + static_cast<std::int64_t>((5.0 + duration) * 1e9);
    source_action_grant_ = grant;
    rs.success = true;
    rs.result_json = grant.dump();
    std_msgs::msg::String text;
    text.data = grant.dump();
    source_action_pub_->publish(text);
    // A single submit sets the robot's target directly. A trajectory moves it through the batches
    // that replay_batch() receives.
    if (operation == "submit") {
      for (std::size_t i = 0; i < 7; ++i) {
        target_[i] = grant["left"][i].get<double>();
        target_[i + 7] = grant["right"][i].get<double>();
      }
    }
  }

  void replay_revoke(const std::string & service, const json & rq, JsonCommand::Response & rs)
  {
    // A receiver holds a grant for 500 ms after its stamp; once it lapsed
    // there is nothing to revoke any more.
    std::lock_guard<std::mutex> lock(mutex_);
    json held;
    // Searches from the newest grant back, passing over null entries and inactive grants.
    for (auto it = grants_.rbegin(); it != grants_.rend(); ++it) {
      if (it->is_object() && it->value("active", false)) {
        held = *it;
        break;
      }
    }
    // The grant's own expires_ns decides whether it has lapsed; a grant without one counts as
    // expired. When no grant is held this is false, which keeps the next line from reading fields
    // of a null value.
    const bool current = held.is_object() && ros_ns() < held.value("expires_ns", std::int64_t{0});
    rs.success = current && rq.value("generation", json()) == held.value("generation", json());
    // Counts matching revokes per service and generation, from 0. With premature_supersessions at
    // 2, the first two are refused (0 and 1 are below 2) and the third succeeds.
    if (rs.success && premature_left_[service + rq.value("generation", json()).dump()]++ <
                        options_.premature_supersessions) {
      rs.success = false;
    }
    rs.message = rs.success ? "REVOKED" : "ACTION_SUPERSEDED";
  }

  void envelope(const tobrin_msgs::msg::IKInputEnvelope & m)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    envelopes_.push_back(m);
    // Stands in for the QP controller's output through the joint multiplexer.
    tobrin_msgs::msg::JointCommandEnvelope out;
    out.header.stamp = node_->get_clock()->now();
    out.source = joint_.source + 1;  // the selected source's output
    out.owner_epoch = joint_.epoch;
    out.selection_revision = joint_.revision;
    // Echoes the envelope's number, so an output can be matched to the input that caused it.
    out.input_sequence = m.sequence;
    out.authorized_arms = 3;
    output_pub_->publish(out);
  }

  void replay_batch(const tobrin_msgs::msg::JointCommandEnvelope & m)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(m);
    // A batch must carry the current grant's generation. With grant 2 in force, a late batch
    // numbered 1 is still recorded above but neither moves the robot nor is forwarded.
    if (!source_action_grant_.is_object() ||
        m.input_sequence != source_action_grant_.value("generation", std::uint64_t{0})) {
      return;
    }
    for (std::size_t i = 0; i < 7; ++i) {
      target_[i] = m.left_positions[i];
      target_[i + 7] = m.right_positions[i];
    }
    tobrin_msgs::msg::JointCommandEnvelope out = m;
    output_pub_->publish(out);
  }

  // The robot takes the arms the multiplexer's output authorises.
  void follow(const tobrin_msgs::msg::JointCommandEnvelope & m)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(m);
    for (std::size_t i = 0; i < 7; ++i) {
      // An arm whose bit is clear keeps its earlier target: a mask of 1 changes entries 0 to 6 and
      // leaves 7 to 13 alone.
      if (m.authorized_arms & 1u) { target_[i] = m.left_positions[i]; }
      if (m.authorized_arms & 2u) { target_[i + 7] = m.right_positions[i]; }
    }
  }

  void tick()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The robot follows its command within one period.
    positions_ = target_;
    if (!feedback_stopped_) {
      tobrin_msgs::msg::Jointfeedback feedback;
      feedback.header.stamp = node_->get_clock()->now();
      for (std::size_t i = 0; i < 14; ++i) { feedback.arm_positions[i] = positions_[i]; }
      feedback_pub_->publish(feedback);
    }
    // Tested before the counter grows, so the state goes out on the first tick and then every
    // fifth, about 50 ms apart.
    if (ticks_ % 5 == 0) {
      std_msgs::msg::Int16MultiArray state;
      state.data = {1, 1};
      robot_state_pub_->publish(state);
    }
    // Counts first, so this runs on the 10th tick, the 20th and so on, about every 100 ms.
    if (++ticks_ % 10 == 0) {
      std_msgs::msg::String status;
      status.data = json{{"control_period_ns", options_.control_period_ns}}.dump();
      qp_status_pub_->publish(status);
      publish_selections_locked();
    }
  }

  void publish_selections()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publish_selections_locked();
  }

  // The caller must hold mutex_, because the selections are read here without locking.
  void publish_selections_locked()
  {
    std_msgs::msg::String text;
    text.data = ik_.to_json(true).dump();
    ik_selection_pub_->publish(text);
    // Null when the real joint multiplexer runs, which then announces its own selection.
    if (joint_selection_pub_) {
      text.data = joint_.to_json(false).dump();
      joint_selection_pub_->publish(text);
    }
  }

  Options options_;
  rclcpp::Node::SharedPtr node_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  Selection ik_;
  Selection joint_;
  std::vector<json> ik_requests_;
  std::vector<json> joint_requests_;
  std::vector<json> source_action_requests_;
  std::map<std::string, std::vector<json>> requests_by_service_;
  std::map<std::string, std::vector<std::int64_t>> request_ns_by_service_;  // ROS time of arrival
  // Grants heard on "info/replay_action", which the replay revoke services check. The source
  // action grant below is a separate one.
  std::vector<json> grants_;
  std::vector<tobrin_msgs::msg::IKInputEnvelope> envelopes_;
  std::map<std::string, int> premature_left_;  // premature answers given, by service and generation
  std::vector<tobrin_msgs::msg::JointCommandEnvelope> batches_;
  // Null until a grant is issued here or heard from the real multiplexer.
  json source_action_grant_;
  std::uint64_t generation_ = 0;
  std::array<double, 14> positions_{};
  // Where the robot has been told to go; tick() copies it into positions_.
  std::array<double, 14> target_{};
  bool feedback_stopped_ = false;
  std::uint64_t ticks_ = 0;

  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr ik_selection_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr joint_selection_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr profile_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr qp_status_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr source_action_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr output_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_pub_;
  rclcpp::Publisher<std_msgs::msg::Int16MultiArray>::SharedPtr robot_state_pub_;
  // Holding the pointers keeps the services offered; dropping one would withdraw it.
  std::vector<rclcpp::Service<JsonCommand>::SharedPtr> services_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr grant_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr source_action_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr envelope_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr batch_sub_;
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace spoolback_peers
