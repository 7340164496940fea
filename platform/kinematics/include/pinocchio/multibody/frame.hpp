// Named placement attached to a joint: the joint itself, a body, a site.
#pragma once

#include <pinocchio/multibody/fwd.hpp>
#include <pinocchio/spatial/inertia.hpp>
#include <pinocchio/spatial/se3.hpp>

#include <string>

namespace pinocchio
{

struct Frame
{
  std::string name;
  JointIndex parentJoint = 0;  // joint the frame moves with
  FrameIndex parentFrame = 0;  // frame it was declared under
  SE3 placement;               // in the parent joint's frame
  FrameType type = OP_FRAME;
  Inertia inertia;  // extra inertia carried by the frame (none from the MJCF reader)

  Frame() = default;
  Frame(
    const std::string & name_, JointIndex parent_joint, FrameIndex parent_frame,
    const SE3 & placement_, FrameType type_, const Inertia & inertia_ = Inertia::Zero())
  : name(name_),
    parentJoint(parent_joint),
    parentFrame(parent_frame),
    placement(placement_),
    type(type_),
    inertia(inertia_)
  {}
  Frame(
    const std::string & name_, JointIndex parent_joint, const SE3 & placement_, FrameType type_,
    const Inertia & inertia_ = Inertia::Zero())
  : Frame(name_, parent_joint, 0, placement_, type_, inertia_)
  {}
};

}  // namespace pinocchio
