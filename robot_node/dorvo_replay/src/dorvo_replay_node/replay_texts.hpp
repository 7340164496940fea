// The replay node's fixed texts: replies, status messages and log formats.
#pragma once

namespace dorvo_replay::texts
{

// Inline constexpr gives these pointers one definition across the files that include them. They
// are plain C strings, so joining two needs a std::string on one side, as acquire_playback_source
// does with kSourceNotReady.
inline constexpr const char * kStorageIdInvalid = "dorvo_replay recording requires storage_id=mcap";
// One text covers all three kinds of limit, so it does not tell which value was refused.
inline constexpr const char * kLimitsInvalid =
  "recorder timeouts, QoS depths and queue limits must be positive";
inline constexpr const char * kShuttingDown = "REPLAY_SHUTTING_DOWN";

// Recording.
inline constexpr const char * kRecordWhilePlayback =
  "Cannot start recording while playback is active.";
// The trailing colon and space let a detail be appended directly; this holds for the other texts
// that end this way.
inline constexpr const char * kAlreadyRecording = "Already recording: ";
inline constexpr const char * kCameraTransactionUnresolved = "CAMERA_TRANSACTION_UNRESOLVED";
inline constexpr const char * kRecordDirFailed = "Failed to create record directory: ";
inline constexpr const char * kBagExists = "Record bag already exists: ";
inline constexpr const char * kBagOpenFailed = "Failed to open record bag: ";
// bag_path_inside also gives no path for record_dir itself, for a null byte and for a path it
// cannot resolve, so its empty result covers more than this wording.
inline constexpr const char * kBagNameOutside = "Bag name must stay inside record_dir: ";
inline constexpr const char * kBagNameNotUtf8 = "Bag name must be UTF-8 text: ";
inline constexpr const char * kCameraStartFailed = "Failed to start camera recorder: ";
inline constexpr const char * kRecordingStarted = "Started Dorvo recording: ";
// Starts with a space and opens a parenthesis; the code that appends the reason must also close
// it.
inline constexpr const char * kCameraUnavailableSuffix = " (camera unavailable: ";
inline constexpr const char * kRecordingStopped = "Stopped Dorvo recording: ";
inline constexpr const char * kCameraStopWarningSuffix = " (camera stop warning: ";
inline constexpr const char * kDataLoss = "MCAP_WRITE_OR_DROP_ERRORS; recording has data loss";
inline constexpr const char * kCompensationPending = "CAMERA_COMPENSATION_PENDING";
inline constexpr const char * kCompensationAcknowledged = "Camera compensation acknowledged.";
inline constexpr const char * kNotRecording = "Not recording.";
inline constexpr const char * kFinalizeFailed = "MCAP_FINALIZE_FAILED: ";

// Camera.
inline constexpr const char * kCameraDisabled = "camera recording disabled";
inline constexpr const char * kCameraRosDown = "ROS context is shutting down";
inline constexpr const char * kCameraUnavailable = "camera recorder service unavailable: ";
inline constexpr const char * kCameraTimeout = "CAMERA_RESPONSE_TIMEOUT; compensation pending";
inline constexpr const char * kCameraCompensationFailed = "CAMERA_COMPENSATION_FAILED: ";
inline constexpr const char * kCameraNotRecording = "camera was not recording";

// Services.
inline constexpr const char * kInvalidRecordCommand =
  "Invalid record command. Use data=1 start, data=0 stop.";
// The values named here must stay in step with the playback handler in create_services, which
// sends this text.
inline constexpr const char * kInvalidPlaybackCommand =
  "Invalid playback command. Use data=1 start, data=0 stop.";

// Playback.
inline constexpr const char * kPlaybackWhileRecording =
  "Cannot start playback while recording is active.";
inline constexpr const char * kPlaybackActive = "Playback is already active.";
inline constexpr const char * kNoPlaybackBag =
  "No playback bag available. Set name, playback_bag, or record first.";
inline constexpr const char * kLoadFailed = "Failed to load playback bag: ";
inline constexpr const char * kNoMessages = "No messages found in bag: ";
// acquire_playback_source fills acquire_failure_ only when the switch was made but is not ready;
// its other failures leave that field empty.
inline constexpr const char * kAcquireFailed = "Failed to acquire replay input source.";
// The multiplexer's message is appended to this. The result is logged through a "%s" format,
// because a percent sign in that message would otherwise be read as a placeholder.
inline constexpr const char * kSourceNotReady =
  "REPLAY_SOURCE_NOT_READY: the IK request multiplexer selected the replay source but its switch "
  "is not ready: ";
inline constexpr const char * kNoReplayListener =
  "No subscriber for IKRequest on the replay topic (without a session the multiplexer takes "
  "plain requests only from a legacy-mode replay input): ";
// selection_callback counts a different epoch or a higher revision as superseding: with revision 4
// held, another report of 4 changes nothing, but 5 requests a stop.
inline constexpr const char * kSupersededBeforeStart =
  "Replay source was superseded before playback started.";
inline constexpr const char * kPlaybackStarted = "Started IKRequest playback: ";
inline constexpr const char * kPlaybackStopped = "Stopped IKRequest playback.";
inline constexpr const char * kPlaybackFinished = "IKRequest playback finished: ";
inline constexpr const char * kPlaybackFailed = "IKRequest playback failed: ";

// Logs.
inline constexpr const char * kShutdownIncomplete =
  "Shutdown incomplete: Camera transaction or bag finalization failed";
// The log texts with %s are printf formats that take exactly one C string; a changed placeholder
// needs the same change at each call.
inline constexpr const char * kSourceRejected = "Replay source rejected: %s";
// Used both when the request cannot be sent and when its reply fails or cannot be read.
inline constexpr const char * kAcquisitionFailed = "Replay acquisition failed: %s";
// Logged for any answered release without looking at its success flag, so the message alone tells
// the outcome.
inline constexpr const char * kSourceRelease = "Replay source release: %s";
inline constexpr const char * kReleaseFailed = "Replay release failed: %s";
// After this warning the message is dropped, and the last observed revision and epoch stay.
inline constexpr const char * kInvalidSelection = "Invalid mux selection state: %s";
// The placeholder takes the owner string of the late session, not an error text.
inline constexpr const char * kLateAcquireReply =
  "Replay acquisition answered after its time-out (%s); releasing it";

}  // namespace dorvo_replay::texts
