/* Plain C interface of libhesk_robot_info_observer, interface version 1.
 *
 * An outside process observes two absolute topics, one of
 * tobrin_msgs/msg/RobotInfo and one of std_msgs/msg/String (the robot node's
 * robot-info and robot-profile publications), and polls the samples as
 * fixed-size records. Samples are queued only while exactly one publisher is
 * on each topic, both of one node, with the expected types; every change of
 * that pair starts a new generation and empties the queue.
 *
 * Every function returns a 32-bit result and never lets an exception out:
 *    1  one record and its payload delivered (take)
 *    0  success; for take: nothing to deliver
 *   -1  bad argument (null pointer, wrong size or version, relative topic,
 *       handle variable not empty)
 *   -2  payload buffer smaller than the next record's payload (it stays queued)
 *   -3  internal failure (sticky once the observer's thread failed)
 *   -4  queue overflow or malformed sample (sticky until hesk_observer_reset)
 *
 * take, status and reset may be called from any thread at the same time;
 * close must not overlap any other call on the same handle. Both records are
 * little-endian and must be 8-byte aligned.
 *
 * The robot profile is latched: the String sample its publisher sent before
 * the observer saw the pair is delivered once the pair becomes valid, and so
 * its source time may precede the start of that generation. Samples of a
 * publisher whose clock lags the observer's are dropped, and status shows
 * ready 0 while that goes on. */
#ifndef HESK_ROBOT_INFO_OBSERVER_H
#define HESK_ROBOT_INFO_OBSERVER_H

#include <stdint.h>

#ifdef __cplusplus
#define HESK_OBSERVER_NOEXCEPT noexcept
extern "C" {
#else
#define HESK_OBSERVER_NOEXCEPT
#endif

#define HESK_OBSERVER_ABI 1
#define HESK_OBSERVER_KIND_ROBOT_INFO 0u
#define HESK_OBSERVER_KIND_STRING 1u
#define HESK_OBSERVER_MAX_PAYLOAD 65536u

/* One received sample (64 bytes). */
typedef struct HeskObserverRecord
{
  uint32_t abi;                  /* 1 */
  uint32_t size;                 /* 64 */
  uint32_t kind;                 /* 0: RobotInfo topic, 1: String topic */
  uint32_t payload_len;          /* 0 .. 65536 */
  uint64_t generation;           /* generation when queued (the current one) */
  int64_t source_timestamp_ns;   /* publisher's source time, > 0 */
  int64_t received_timestamp_ns; /* reception time, >= 0 */
  uint8_t publisher_gid[24];     /* as the ROS graph lists the publisher */
} HeskObserverRecord;

/* The observer's state (72 bytes). */
typedef struct HeskObserverStatus
{
  uint32_t abi;               /* 1 */
  uint32_t size;              /* 72 */
  uint64_t generation;        /* 1 at open, +1 at every change */
  int32_t ready;              /* 1: pair valid, no mismatch, no error, samples not held back */
  int32_t error;              /* sticky error: 0, -3 or -4 */
  uint8_t robot_info_gid[24]; /* the one publisher of the RobotInfo topic, else zeros */
  uint8_t string_gid[24];     /* the one publisher of the String topic, else zeros */
} HeskObserverStatus;

typedef struct hesk_observer hesk_observer;

int32_t hesk_observer_abi(void);
int32_t hesk_observer_record_size(void);
int32_t hesk_observer_status_size(void);
int32_t hesk_observer_record_align(void);
int32_t hesk_observer_status_align(void);

/* Opens an observer on two absolute topic names; *out_handle must be null. */
int32_t hesk_observer_open(
  int32_t abi, const char * robot_info_topic, const char * string_topic,
  hesk_observer ** out_handle);
/* Takes the oldest queued record; its payload goes to `payload` (a non-null
 * buffer of payload_capacity bytes; 0 is allowed for empty payloads). Kind 0
 * payloads are the serialized RobotInfo message, kind 1 the string's bytes. */
int32_t hesk_observer_take(
  hesk_observer * h, HeskObserverRecord * record, int32_t record_size, void * payload,
  uint32_t payload_capacity);
int32_t hesk_observer_status(hesk_observer * h, HeskObserverStatus * status, int32_t status_size);
/* Starts a new generation: empties the queue, clears the sticky -4. */
int32_t hesk_observer_reset(hesk_observer * h);
/* Joins the observer's thread, frees it and sets *h to null. */
int32_t hesk_observer_close(hesk_observer ** h) HESK_OBSERVER_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* HESK_ROBOT_INFO_OBSERVER_H */
