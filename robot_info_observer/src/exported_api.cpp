// The exported plain functions: argument checks first (they change nothing),
// then the observer; no exception crosses this boundary.
#include <new>

#include "hesk/robot_info_observer.h"
#include "observer.hpp"

// No padding is involved: four 32-bit fields (16), three 64-bit fields (24) and the 24-byte id
// make 64.
static_assert(sizeof(HeskObserverRecord) == 64, "record layout");
// 8 + 8 + 8 + 24 + 24 = 72. A changed field breaks the build here instead of callers that rely on
// the published size.
static_assert(sizeof(HeskObserverStatus) == 72, "status layout");
static_assert(
  alignof(HeskObserverRecord) == 8 && alignof(HeskObserverStatus) == 8, "record alignment");

// What the opaque C handle points to. It holds the observer by value, so creating and deleting the
// handle also starts and joins the observer's thread.
struct hesk_observer
{
  hesk_observer(const char * robot_info_topic, const char * string_topic)
  : observer(robot_info_topic, string_topic)
  {}
  hesk_robot_info::Observer observer;
};

extern "C" {

__attribute__((visibility("default"))) int32_t hesk_observer_abi(void)
{
  return HESK_OBSERVER_ABI;
}
__attribute__((visibility("default"))) int32_t hesk_observer_record_size(void)
{
  return sizeof(HeskObserverRecord);
}
__attribute__((visibility("default"))) int32_t hesk_observer_status_size(void)
{
  return sizeof(HeskObserverStatus);
}
__attribute__((visibility("default"))) int32_t hesk_observer_record_align(void)
{
  return alignof(HeskObserverRecord);
}
__attribute__((visibility("default"))) int32_t hesk_observer_status_align(void)
{
  return alignof(HeskObserverStatus);
}

__attribute__((visibility("default"))) int32_t hesk_observer_open(
  int32_t abi, const char * robot_info_topic, const char * string_topic,
  hesk_observer ** out_handle)
{
  // The order matters: out_handle is tested before it is dereferenced, and the names before their
  // first character is read. An empty name fails the '/' test.
  if (
    out_handle == nullptr || *out_handle != nullptr || abi != HESK_OBSERVER_ABI ||
    robot_info_topic == nullptr || string_topic == nullptr || robot_info_topic[0] != '/' ||
    string_topic[0] != '/') {
    return -1;
  }
  // The handle is assigned only after construction succeeded, so after -3 it is still null and
  // open can be tried again.
  try {
    *out_handle = new hesk_observer(robot_info_topic, string_topic);
    return 0;
  } catch (...) {
    return -3;
  }
}

__attribute__((visibility("default"))) int32_t hesk_observer_take(
  hesk_observer * h, HeskObserverRecord * record, int32_t record_size, void * payload,
  uint32_t payload_capacity)
{
  // A negative record_size becomes a huge unsigned value in this comparison and is rejected too.
  if (
    h == nullptr || record == nullptr || record_size != sizeof(HeskObserverRecord) ||
    payload == nullptr) {
    return -1;
  }
  try {
    return h->observer.take(*record, payload, payload_capacity);
  } catch (...) {
    return -3;
  }
}

__attribute__((visibility("default"))) int32_t hesk_observer_status(
  hesk_observer * h, HeskObserverStatus * status, int32_t status_size)
{
  if (status == nullptr || status_size != sizeof(HeskObserverStatus) || h == nullptr) { return -1; }
  try {
    // Filled locally first, so the caller's record stays untouched if an exception ends the call.
    // With a sticky error the record is still written, and the error is returned as well.
    HeskObserverStatus filled;
    const int32_t result = h->observer.status(filled);
    *status = filled;
    return result;
  } catch (...) {
    return -3;
  }
}

__attribute__((visibility("default"))) int32_t hesk_observer_reset(hesk_observer * h)
{
  if (h == nullptr) { return -1; }
  try {
    return h->observer.reset();
  } catch (...) {
    return -3;
  }
}

__attribute__((visibility("default"))) int32_t hesk_observer_close(hesk_observer ** h) noexcept
{
  if (h == nullptr) { return -1; }
  // close sets the handle to null, so closing the same variable twice returns 0.
  if (*h == nullptr) { return 0; }
  // Waits for the observer's thread to finish its current round.
  delete *h;
  *h = nullptr;
  return 0;
}

}  // extern "C"
