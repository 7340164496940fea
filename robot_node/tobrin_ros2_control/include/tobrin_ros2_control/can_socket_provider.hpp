// Where the hardware link's CAN bridge gets its sockets from. The robot uses
// raw SocketCAN sockets; tests hand in one end of a socketpair carrying the
// same 16-byte struct can_frame records.
#pragma once

#include <string>

class CanSocketProvider
{
public:
  virtual ~CanSocketProvider() = default;
  // An open descriptor for the named interface, or -1 (the provider logs why).
  // The caller owns and closes the descriptor.
  virtual int open(const std::string & interface_name) = 0;
};

// Raw CAN sockets bound to a SocketCAN interface by name.
class SocketCanProvider : public CanSocketProvider
{
public:
  int open(const std::string & interface_name) override;
};
