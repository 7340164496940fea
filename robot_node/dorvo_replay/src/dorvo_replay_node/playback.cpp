// Playback start, stop and the playback thread: the loaded entries go out at
// their recorded relative timing with fresh stamps, under the replay source
// session, until the bag ends, a stop, a supersession or the shutdown.

#include <algorithm>

#include "dorvo_replay/playback_schedule.hpp"
#include "dorvo_replay/replay_names.hpp"
#include "dorvo_replay_node.hpp"
#include "replay_texts.hpp"
#include "reply.hpp"

namespace dorvo_replay
{

// Holds state_mutex_ from the first check to the reply, so starts and stops of playback and
// recording cannot interleave. The reply goes out once the thread is launched, not when the bag
// has been played.
template <typename Reply>
void DorvoReplayNode::start_playback(const std::shared_ptr<Reply> & reply, const std::string & name)
{
  std::lock_guard<std::mutex> state(state_mutex_);
  // Besides answering the caller, this keeps the reason in playback_error_. Where `why` is given,
  // that more exact cause is kept there and the caller still gets the general text.
  const auto refuse = [&](int64_t code, const std::string & text, const std::string & why = "") {
    fail_with_status(reply, code, text);
    std::lock_guard<std::mutex> status(status_mutex_);
    playback_error_ = why.empty() ? text : why;
  };
  if (hesk::shutdown_requested.load() || node_stopped_) {
    fail_response(reply, 13, texts::kShuttingDown);
    return;
  }
  if (recording_) { return refuse(9, texts::kPlaybackWhileRecording); }
  // A playback that ended by itself leaves a finished but joinable thread. It has to be joined
  // before playback_thread_ is assigned again, as assigning over a joinable std::thread terminates
  // the process.
  if (playback_thread_.joinable()) {
    if (playback_active_) { return refuse(4, texts::kPlaybackActive); }
    playback_thread_.join();
  }
  hesk::ActivityLease lease;
  try {
    lease.acquire(get_namespace());
  } catch (const std::exception & e) {
    fail_response(reply, 9, e.what());
    return;
  }
  const std::string requested = trim(name);
  // An empty name skips this check, since resolve_playback_bag then picks the bag from the node's
  // own settings.
  if (!requested.empty() && !bag_path_inside(expand_user(requested), expand_user(record_dir_))) {
    return refuse(5, texts::kBagNameOutside + requested);
  }
  std::string folder;
  std::vector<BagEntry> entries;
  try {
    folder = resolve_playback_bag(name);
    if (folder.empty()) { return refuse(5, texts::kNoPlaybackBag); }
    entries = load_bag_entries_off_thread(folder);
  } catch (const std::exception & e) {
    // Also a record_dir that cannot be scanned: reported, never fatal.
    return refuse(6, texts::kLoadFailed + std::string(e.what()));
  }
  if (entries.empty()) { return refuse(7, texts::kNoMessages + folder); }
  // Without a session the requests go out plain; with nobody taking them a
  // "started" would claim a playback that reaches nothing.
  const bool has_ik = std::any_of(
    entries.begin(), entries.end(), [](const BagEntry & e) { return e.kind == ik_request; });
  if (
    !auto_switch_joint_cmd_source_ && has_ik &&
    replay_request_publisher_->get_subscription_count() == 0) {
    return refuse(
      10, std::string(texts::kNoReplayListener) + replay_request_publisher_->get_topic_name());
  }
  // The source is taken only after the bag has been found, loaded and seen to hold entries, so a
  // bad bag never switches the robot's input.
  if (!acquire_playback_source()) { return refuse(10, texts::kAcquireFailed, acquire_failure_); }
  bool superseded = false;
  {
    // Another selection may have been observed since the acquisition. Within the same epoch, an
    // acquired revision of 7 and an observed 8 mean superseded, while an observed 7 lets the
    // playback start. The assignment also clears a stop request left by the previous playback,
    // under the lock the publishing step uses.
    std::lock_guard<std::mutex> playback(playback_mutex_);
    superseded = auto_switch_joint_cmd_source_ &&
                 ((!observed_epoch_.empty() && observed_epoch_ != acquired_epoch_) ||
                  observed_revision_ > acquired_revision_);
    playback_stop_requested_ = superseded;
  }
  if (superseded) {
    release_playback_source(-1);
    fail_response(reply, 10, texts::kSupersededBeforeStart);
    return;
  }
  {
    // Set before the thread exists because playback_loop clears the same fields at its end. With a
    // very short bag, setting them afterwards could mark a finished playback as active.
    std::lock_guard<std::mutex> status(status_mutex_);
    replay_request_published_ = false;
    playback_active_ = true;
    active_playback_bag_uri_ = folder;
    last_message_ = texts::kPlaybackStarted + folder;
    playback_error_.clear();
  }
  // The thread uses the lease and the sequence counter without taking state_mutex_, so both must
  // be in place before it starts.
  playback_lease_ = std::move(lease);
  envelope_sequence_ = 0;
  // The entries are moved, not copied, since a bag can be large. The lambda is mutable so that it
  // can move them on into playback_loop.
  playback_thread_ = std::thread([this, folder, entries = std::move(entries)]() mutable {
    playback_loop(std::move(folder), std::move(entries));
  });
  const std::string message = last_status();
  success_response(reply, message);
  RCLCPP_INFO(get_logger(), "%s", message.c_str());
}

// Sets the stop flag, then waits for the thread to finish. It also succeeds when nothing is
// playing. As state_mutex_ is held during the join, code running on the playback thread must not
// take that mutex.
template <typename Reply>
void DorvoReplayNode::stop_playback(const std::shared_ptr<Reply> & reply)
{
  std::lock_guard<std::mutex> state(state_mutex_);
  {
    // The inner scope frees playback_mutex_ before the join. The thread takes that mutex for each
    // entry and could not finish if it were still held.
    std::lock_guard<std::mutex> playback(playback_mutex_);
    playback_stop_requested_ = true;
  }
  if (playback_thread_.joinable()) { playback_thread_.join(); }
  {
    // Runs after the join, so "stopped" replaces the finished or failed text the thread has just
    // written.
    std::lock_guard<std::mutex> status(status_mutex_);
    playback_active_ = false;
    replay_request_published_ = false;
    active_playback_bag_uri_.clear();
    last_message_ = texts::kPlaybackStopped;
  }
  const std::string message = last_status();
  success_response(reply, message);
  RCLCPP_INFO(get_logger(), "%s", message.c_str());
}

template void DorvoReplayNode::start_playback(
  const std::shared_ptr<tobrin_msgs::srv::Int::Response> &, const std::string &);
template void DorvoReplayNode::start_playback(
  const std::shared_ptr<tobrin_msgs::srv::DorvoReplay::Response> &, const std::string &);
template void DorvoReplayNode::stop_playback(
  const std::shared_ptr<tobrin_msgs::srv::Int::Response> &);
template void DorvoReplayNode::stop_playback(
  const std::shared_ptr<tobrin_msgs::srv::DorvoReplay::Response> &);

bool DorvoReplayNode::playback_should_end() const
{
  return !rclcpp::ok() || playback_stop_requested_ || hesk::shutdown_requested.load();
}

// Called with playback_mutex_ held by playback_loop. Messages are copied out of the entry before
// they are stamped, because a looping playback publishes the same entry again.
void DorvoReplayNode::publish_entry(const BagEntry & entry)
{
  const rclcpp::Time stamp = now();
  switch (entry.kind) {
    case ik_request: {
      IKRequest request = entry.request;
      request.header.stamp = stamp;
      request.joint_state.header.stamp = stamp;
      // Revision 0 stands for no held session here, and the request then goes out plain.
      if (acquired_revision_ != 0) {
        // Under a held session the request goes out as an envelope of that
        // selection, which the multiplexer forwards in either input mode.
        IKInputEnvelope envelope;
        envelope.request = std::move(request);
        envelope.target_semantics = 0;
        envelope.source = replay_joint_cmd_source_;
        envelope.owner_epoch = acquired_epoch_;
        envelope.selection_revision = acquired_revision_;
        // Incremented before use, so the first envelope of a playback carries 1. The count runs on
        // across loop passes.
        envelope.sequence = ++envelope_sequence_;
        envelope.provenance_verified = false;
        replay_envelope_publisher_->publish(envelope);
      } else {
        replay_request_publisher_->publish(request);
      }
      std::lock_guard<std::mutex> status(status_mutex_);
      replay_request_published_ = true;
      break;
    }
    case hand_left:
    case hand_right: {
      JointState joints = entry.hand_joint_state;
      joints.header.stamp = stamp;
      (entry.kind == hand_left ? hand_left_publisher_ : hand_right_publisher_)->publish(joints);
      break;
    }
    case gripper_left:
    case gripper_right: {
      // Float32 has no header, so a gripper value goes out without a stamp.
      Float32 value;
      value.data = entry.gripper;
      (entry.kind == gripper_left ? gripper_left_publisher_ : gripper_right_publisher_)
        ->publish(value);
      break;
    }
    default:
      break;
  }
}

// Body of the playback thread. Exceptions are caught here because one that left a thread function
// would terminate the process; the text ends up in the last message instead.
void DorvoReplayNode::playback_loop(std::string bag_folder, std::vector<BagEntry> entries)
{
  PlaybackSchedule schedule;
  schedule.loop = loop_playback_;
  for (const BagEntry & entry : entries) { schedule.stamps_ns.push_back(entry.stamp_ns); }
  std::string failure;
  try {
    run_playback(
      schedule, [this] { return playback_should_end(); },
      [&](std::size_t k) {
        // Published only after the stop flag is read under the lock that a
        // stop or a supersession sets it under.
        std::lock_guard<std::mutex> playback(playback_mutex_);
        if (playback_should_end()) { return false; }
        publish_entry(entries[k]);
        return true;
      });
  } catch (const std::exception & e) {
    failure = e.what();
    RCLCPP_ERROR(get_logger(), "%s%s", texts::kPlaybackFailed, failure.c_str());
  }
  RCLCPP_INFO(get_logger(), "IKRequest playback finished: %s", bag_folder.c_str());
  // The source and the lease are given back before playback_active_ turns false, so whoever reads
  // it as false finds both already released.
  release_playback_source(-1);
  playback_lease_.release();
  std::lock_guard<std::mutex> status(status_mutex_);
  playback_active_ = false;
  replay_request_published_ = false;
  active_playback_bag_uri_.clear();
  last_message_ = failure.empty() ? texts::kPlaybackFinished + bag_folder
                                  : texts::kPlaybackFailed + bag_folder + ": " + failure;
}

}  // namespace dorvo_replay
