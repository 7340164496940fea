// The status report on playback_status and the playing flag on playback_key.
#include "recording_playback/bag_playback_node.hpp"
#include "recording_playback/json_text.hpp"

namespace recording_playback
{

// A missing profile or a missing key counts as not ready: the fallbacks 0 and false fail the tests
// for 14 and for the verified flag.
bool BagPlaybackNode::profile_ready() const
{
  return text_or(robot_profile_, "robot_family") == "zun" &&
         integer_or(robot_profile_, "active_dof", 0) == 14 &&
         flag_or(robot_profile_, "control_verified", false);
}

BagPlaybackNode::Json BagPlaybackNode::status_json() const
{
  // playing is a phase value, playing_ a flag that is already set while sources are being
  // selected. Both are needed to tell whether motion is under way.
  const bool moving_phase = phase_ == pre_moving || phase_ == playing;
  Json s = Json::object();
  s["is_playing"] = playing_ && moving_phase;
  // Playback that waits in another phase, such as source selection, is reported as paused. An
  // explicit pause in a moving phase reports is_playing and is_paused both true.
  s["is_paused"] = paused_ || (playing_ && !moving_phase);
  s["error_message"] = last_error_;
  s["load_error"] = load_reason_;
  s["profile_id"] = text_or(robot_profile_, "profile_id");
  s["profile_ready"] = profile_ready();
  s["sources_observed"] = observed_ik_source_.has_value() && observed_joint_source_.has_value();
  s["source_transition_pending"] =
    transition_active_ || pending_mux_request_.has_value() || restore_pending_;
  s["quarantined"] = quarantined_;
  s["revocation_state"] = revocation_state();
  s["revocation_results"] = revocation_results();
  s["recovery_action"] =
    quarantined_ ? "retry_stop; if ownership changed or ACK remains unavailable, safely restart "
                   "Replay module before Load/Play"
                 : "none";
  s["revocation_pending"] = revoke_pending() || joint_grant_.has_value();
  // Stricter than revocation_state being "confirmed": playback must have ended too.
  s["downstream_revoked"] =
    !revoke_pending() && !revoke_failed() && !joint_grant_ && !quarantined_ && !playing_;
  s["consumed_messages"] = consumed_messages_;
  s["consumed_ik_frames"] = consumed_ik_frames_;
  s["last_consumed_bag_time"] = last_consumed_bag_time_s_;
  s["replay_generation"] = replay_grant_generation_;
  s["pre_moving"] = phase_ == pre_moving && playing_;
  s["playback_rate"] = playback_rate_;
  s["playback_mode"] = ik_mode_ ? "ik_request" : "joint_states_fallback";
  s["bag_format"] = replay_format_;
  s["recorded_profile_id"] = recorded_profile_id_;
  s["coalesced_ik_frames"] = scheduler_.coalesced_ik_frames;
  s["ik_boundary_events"] = scheduler_.ik_boundary_events;
  s["submitted_ik_targets"] = scheduler_.submitted_ik_targets;
  s["control_period_ns"] = control_period_ns_;
  s["current_time"] = current_time_s_;
  s["duration"] = bag_duration_s_;
  // 5 s into a 20 s bag gives 0.25; with no duration the division is avoided and 0 is reported.
  s["progress"] = bag_duration_s_ > 0.0 ? current_time_s_ / bag_duration_s_ : 0.0;
  s["bag_path"] = bag_path_.empty() ? Json(nullptr) : Json(bag_path_);
  return s;
}

void BagPlaybackNode::publish_status()
{
  std_msgs::msg::Bool key;
  // Goes false as soon as the cursor reaches the end of the messages, even if playing_ is still
  // set, and is false for an empty bag.
  key.data = playing_ && !paused_ && (phase_ == pre_moving || phase_ == playing) &&
             cursor_ < messages_.size();
  std_msgs::msg::String status;
  status.data = compact_json(status_json());
  status_pub_->publish(status);
  key_pub_->publish(key);
}

}  // namespace recording_playback
