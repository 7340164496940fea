// The workspace of each arm from the robot's model: a ball in the base frame
// about the arm's first joint (below the base) whose radius bounds every
// position the arm's tool frame can reach. Revolute and spherical joints keep
// the distance between consecutive joint origins, so the sum of those
// distances and the tool's offset is an upper bound of the reach; a prismatic
// joint adds its travel. A margin covers what the model leaves out.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <pinocchio/multibody/model.hpp>

#include "tobrin_qp_controller/vla_action.hpp"

namespace tobrin_qp_controller
{

inline constexpr double kArmReachMarginM = 0.1;

// The ball of one arm, or nothing when the tool frame does not hang below
// the base frame through joints of bounded travel.
inline std::optional<std::pair<std::array<double, 3>, double>> arm_reach(
  const pinocchio::Model & model, const std::string & base_frame, const std::string & tcp_frame,
  double margin_m = kArmReachMarginM)
{
  if (!model.existFrame(base_frame) || !model.existFrame(tcp_frame)) { return std::nullopt; }
  const pinocchio::Frame & base = model.frames[model.getFrameId(base_frame)];
  const pinocchio::Frame & tcp = model.frames[model.getFrameId(tcp_frame)];
  double reach = tcp.placement.translation().norm();
  pinocchio::JointIndex joint = tcp.parentJoint;
  if (joint == base.parentJoint) { return std::nullopt; }  // no arm between them
  for (;;) {
    using pinocchio::JointKind;
    const JointKind kind = model.joints[joint].kind();
    if (kind == JointKind::FreeFlyer) { return std::nullopt; }
    if (
      kind == JointKind::PX || kind == JointKind::PY || kind == JointKind::PZ ||
      kind == JointKind::PrismaticUnaligned) {
      const int q = model.idx_qs[joint];
      const double travel = std::max(
        std::abs(model.lowerPositionLimit[q]), std::abs(model.upperPositionLimit[q]));
      if (!(travel < pinocchio::Model::kInf)) { return std::nullopt; }
      reach += travel;
    }
    const pinocchio::JointIndex parent = model.parents[joint];
    if (parent == base.parentJoint) { break; }
    if (parent == 0) { return std::nullopt; }  // the base is not above the tool
    reach += model.jointPlacements[joint].translation().norm();
    joint = parent;
  }
  const auto center = base.placement.actInv(model.jointPlacements[joint].translation());
  return std::make_pair(std::array<double, 3>{center.x(), center.y(), center.z()}, reach + margin_m);
}

// Both arms' balls for the frames a profile names ("frames"."qp": "base",
// "left_tcp", "right_tcp"); an arm that cannot be bounded keeps radius 0.
inline TargetWorkspace arm_workspace(const pinocchio::Model & model, const nlohmann::json & profile)
{
  TargetWorkspace workspace;
  const auto frames = profile.find("frames");
  if (frames == profile.end() || !frames->is_object() || !frames->contains("qp")) {
    return workspace;
  }
  const nlohmann::json & qp = frames->at("qp");
  const auto name = [&qp](const char * key) {
    return qp.is_object() && qp.contains(key) && qp.at(key).is_string() ? qp.at(key).get<std::string>()
                                                                       : std::string();
  };
  const char * tcps[] = {"left_tcp", "right_tcp"};
  for (std::size_t arm = 0; arm < 2; ++arm) {
    if (const auto ball = arm_reach(model, name("base"), name(tcps[arm]))) {
      workspace.center[arm] = ball->first;
      workspace.radius_m[arm] = ball->second;
    }
  }
  return workspace;
}

}  // namespace tobrin_qp_controller
