// Destruction: nobody keeps command authority, every driven component goes
// to idle, and the link to the controller is closed. Runs after spinning.
#include <iostream>

#include "robot_node_texts.hpp"
#include "tobrin_robot_node.hpp"

namespace texts = tobrin_robot_node::texts;

TobrinRobotNode::~TobrinRobotNode()
{
  revoke_commands();
  // The simulated controller brings a faulted object to idle on a reset and
  // never re-enables a drive, so resetting before the idle switch is safe.
  if (robot && robot->is_connected()) {
    robot->ClearFault(false);
    robot->servo_off();
    robot->ClearFault(false);
    if (robot->disconnect()) {
      std::cout << texts::kUnlinkConfirmed << std::endl;
    } else {
      std::cerr << texts::kUnlinkUnconfirmed << std::endl;
    }
  } else {
    std::cout << texts::kNotConnectedAtShutdown << std::endl;
  }
  robot.reset();
}
