// Index types and enumerations shared by the model, its data and the algorithms.
#pragma once

#include <cstddef>
#include <vector>

namespace pinocchio
{

using Index = std::size_t;
using JointIndex = Index;
using GeomIndex = Index;
using FrameIndex = Index;
using PairIndex = Index;
using IndexVector = std::vector<Index>;

// Bit flags, so that lookups can combine them.
enum FrameType
{
  OP_FRAME = 0x1,
  JOINT = 0x2,
  FIXED_JOINT = 0x4,
  BODY = 0x8,
  SENSOR = 0x10
};

constexpr FrameType kAllFrameTypes = FrameType(OP_FRAME | JOINT | FIXED_JOINT | BODY | SENSOR);

// Frame in which a Jacobian is expressed. LOCAL_WORLD_ALIGNED: velocity of the
// frame origin in world axes. WORLD: spatial velocity at the world origin.
enum ReferenceFrame
{
  WORLD = 0,
  LOCAL = 1,
  LOCAL_WORLD_ALIGNED = 2
};

enum GeometryType
{
  VISUAL,
  COLLISION
};

}  // namespace pinocchio
