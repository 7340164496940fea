// The exported control surface of the simulated controller (dorvo_sim.h).
#include <DorvoSDK/dorvo_sim.h>

#include <cstring>
#include <string>

#include "sim_controller.hpp"

using dorvo_sim::Controller;

extern "C" {

// A null text is passed on as an empty string, so both configure in the same way.
int dorvo_sim_configure(const char * text)
{
  return Controller::instance().configure(text ? text : "");
}

int dorvo_sim_set(const char * key, const char * value)
{
  if (!key || !value) { return -1; }
  return Controller::instance().set(key, value);
}

// Returns the full log length without the terminator, however much was copied. A caller can pass
// null and 0 to learn the length, then allocate one byte more.
size_t dorvo_sim_call_log(char * buffer, size_t size)
{
  const std::string text = Controller::instance().call_log();
  if (buffer && size > 0) {
    // One byte is kept for the terminator, so a size of 8 copies at most 7 characters. The size >
    // 0 test keeps size - 1 from wrapping.
    const size_t count = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
  }
  return text.size();
}

void dorvo_sim_clear_call_log(void)
{
  Controller::instance().clear_call_log();
}

int dorvo_sim_terminal_inject(int channel, const uint8_t * bytes, int count)
{
  return Controller::instance().terminal_inject(channel, bytes, count);
}

int dorvo_sim_terminal_take(int channel, uint8_t * bytes, int capacity)
{
  return Controller::instance().terminal_take(channel, bytes, capacity);
}

int64_t dorvo_sim_frames(void)
{
  return Controller::instance().frames();
}

}  // extern "C"
