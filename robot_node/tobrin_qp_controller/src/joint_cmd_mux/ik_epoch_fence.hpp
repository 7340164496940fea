// The IK epoch fence: the joint side's record of the IK selection it last
// accepted, and the rules by which the IK request multiplexer moves it on.
// Plain code; `system_now_ns` is system-clock ns since the Unix epoch.
#pragma once

#include <cstdint>
#include <string>

#include "tobrin_qp_controller/source_session.hpp"

namespace tobrin_qp_controller::joint_mux
{

class IkEpochFence
{
public:
  struct Reply
  {
    bool success = false;
    std::string message;      // "FENCE_ACK", a refusal code or the JSON library's error text
    std::string result_json;  // written for every request
    bool accepted = false;    // the accepted selection moved (not for a repeat)
  };

  // `ik_source_count` is the size of the IK multiplexer's source table: a
  // fence names a source in [0, ik_source_count). With `announced` (the
  // selection the IK multiplexer itself publishes), a fence must name
  // exactly that selection, so no other node can fence a made-up epoch.
  Reply handle(
    const std::string & command_json, const std::string & joint_epoch, std::int64_t system_now_ns,
    int ik_source_count, const SourceSession * announced = nullptr);

  const SourceSession & accepted() const { return accepted_; }

private:
  SourceSession accepted_;    // "", 0, -1 until the first accepted fence
  std::string operation_id_;  // of the last accepted fence
};

}  // namespace tobrin_qp_controller::joint_mux
