// Joint mapping, teleop groups and locked ranges.
#include "joint_mapping.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace tobrin_qp_controller
{

namespace
{

// Turns the joint names of the four command groups into configuration indices and derives the
// index ranges that the teleop code works with. Everything rests on one layout: body from 0, then
// head, then seven left-arm and seven right-arm values. layout_matches tests the model's size
// against that layout and is not called by configure_joint_mapping, which checks names and
// indices. Teleop groups and locked ranges are computed from the two counts alone, without looking
// at the model.
constexpr const char * kNotBijection =
  "QP joint mapping is not a scalar bijection with ordered body/head";

}  // namespace

bool layout_matches(
  const pinocchio::Model & model, std::int64_t body_count, std::int64_t head_count)
{
  // Compared unsigned, so that a negative count fails as well.
  if (static_cast<std::uint64_t>(body_count) > 6 || static_cast<std::uint64_t>(head_count) > 3) {
    return false;
  }
  // With B = 6 and H = 2 the model must have 22 values. Requiring nq == nv rules out joints whose
  // position takes more values than their velocity, such as a free-flyer, so one index serves both
  // vectors.
  return model.nq == model.nv && model.nq == body_count + head_count + 14;
}

JointMapping configure_joint_mapping(
  const pinocchio::Model & model, int body_count, int head_count, const GroupJointNames & names)
{
  JointMapping mapping;
  mapping.body_count = body_count;
  mapping.head_count = head_count;
  struct Group
  {
    const char * parameter;
    std::vector<std::string> names;
    int count;
    std::vector<int> * out;
  };
  Group groups[4] = {
    {"body_joint_names", names.body, body_count, &mapping.body},
    {"head_joint_names", names.head, head_count, &mapping.head},
    {"left_arm_joint_names", names.left_arm, 7, &mapping.left_arm},
    {"right_arm_joint_names", names.right_arm, 7, &mapping.right_arm},
  };
  // Shared by all four groups, so a joint listed in two groups is refused just like one listed
  // twice in the same group.
  std::set<int> used;
  int offset = 0;
  for (auto & group : groups) {
    // An omitted list is filled from the model in configuration order. The search starts at joint
    // 1 because joint 0 is Pinocchio's fixed universe. If joints are found for only some slots,
    // the short list fails the count check below.
    if (group.names.empty() && group.count > 0) {
      for (int k = 0; k < group.count; ++k) {
        for (int id = 1; id < model.njoints; ++id) {
          if (model.idx_qs[static_cast<std::size_t>(id)] == offset + k) {
            group.names.push_back(model.names[static_cast<std::size_t>(id)]);
            break;
          }
        }
      }
    }
    if (!group.names.empty() && static_cast<int>(group.names.size()) != group.count) {
      throw std::invalid_argument(std::string(group.parameter) + " count mismatch");
    }
    for (int k = 0; k < static_cast<int>(group.names.size()); ++k) {
      const std::string & name = group.names[static_cast<std::size_t>(k)];
      // This test must come before getJointId, which returns an out-of-range index for an unknown
      // name.
      if (!model.existJointName(name)) { throw std::invalid_argument("unknown QP joint: " + name); }
      const auto id = static_cast<std::size_t>(model.getJointId(name));
      const int qi = model.idx_qs[id];
      const bool scalar = model.nqs[id] == 1 && model.nvs[id] == 1 && qi == model.idx_vs[id];
      // Only body and head must follow configuration order: with B = 6 and H = 2, head slot 1 must
      // sit at index 7. Arm slots may name their joints in any order, and the mapping records
      // where each one lies.
      const bool ordered = offset >= body_count + head_count || qi == offset + k;
      if (!scalar || used.count(qi) != 0 || !ordered) {
        throw std::invalid_argument(kNotBijection);
      }
      group.out->push_back(qi);
      used.insert(qi);
    }
    offset += group.count;
  }
  // An index at which no joint starts keeps an empty name.
  mapping.q_names.assign(static_cast<std::size_t>(model.nq), "");
  for (int id = 1; id < model.njoints; ++id) {
    const int qi = model.idx_qs[static_cast<std::size_t>(id)];
    if (qi >= 0 && qi < model.nq && model.nqs[static_cast<std::size_t>(id)] > 0) {
      mapping.q_names[static_cast<std::size_t>(qi)] = model.names[static_cast<std::size_t>(id)];
    }
  }
  return mapping;
}

// The array order must match TeleopGroupId. B = 6 and H = 2 give [0,6), [6,8), [8,15) and [15,22).
TeleopGroups make_teleop_groups(int body_count, int head_count)
{
  const int B = body_count;
  const int H = head_count;
  TeleopGroups groups;
  groups[0].first = 0;
  groups[0].end = B;
  groups[0].tasks = {"torso", "pelvis"};
  groups[1].first = B;
  groups[1].end = B + H;
  groups[1].tasks = {"head"};
  groups[2].first = B + H;
  groups[2].end = B + H + 7;
  groups[2].tasks = {"left_hand", "left_elbow"};
  groups[3].first = B + H + 7;
  groups[3].end = B + H + 14;
  groups[3].tasks = {"right_hand", "right_elbow"};
  return groups;
}

const char * teleop_mode_name(std::int32_t mode, const TeleopModeValues & values)
{
  // The mode numbers are settings, not constants, so they are compared in turn; if two are
  // configured equal, the earlier one wins.
  if (mode == values.arms_only) { return "arms_only"; }
  if (mode == values.arms_head) { return "arms_head"; }
  if (mode == values.arms_body) { return "arms_body"; }
  return "full_body";
}

DofRange locked_range_for_mode(
  std::int32_t mode, const TeleopModeValues & values, int body_count, int head_count,
  bool height_only, bool other_source)
{
  const int B = std::max(body_count, 0);
  const int H = head_count;
  if (other_source) { return {}; }
  if (mode == values.arms_only) { return {0, B + H}; }
  if (mode == values.arms_head) { return {0, B}; }
  if (mode == values.arms_body) {
    if (!height_only) { return {B, B + H}; }
    // One range has to cover both the head and the body joints after index 0: B = 6 and H = 2 give
    // [1,8), leaving only index 0 free ahead of the arms.
    return {std::min(1, B), std::max(3, B + H)};
  }
  return height_only ? DofRange{1, 3} : DofRange{};
}

std::string describe_dof_range(const DofRange & range, int body_count, int head_count)
{
  if (range.empty()) { return "none"; }
  std::string words;
  if (body_count > 0 && range.first < body_count) { words = "body"; }
  // With B = 6 and H = 2, [0,8) reads "body+head [0,8)" and [1,3) reads "body [1,3)".
  if (head_count > 0 && range.end > body_count) { words += words.empty() ? "head" : "+head"; }
  return words + " [" + std::to_string(range.first) + "," + std::to_string(range.end) + ")";
}

}  // namespace tobrin_qp_controller
