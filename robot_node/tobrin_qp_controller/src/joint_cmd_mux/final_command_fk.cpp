/*
 * Computes where a joint command puts both tool frames, relative to the robot's base frame. The
 * constructor matches a JSON profile against the MJCF scene and reduces its joints to checked
 * rows, throwing on any mismatch. Each pose request then validates the command, copies its wire
 * values into a configuration vector through those rows and runs forward kinematics. The model and
 * rows are not changed after construction. A separate static check decides freshness from two
 * clocks.
 */
#include "tobrin_qp_controller/final_command_fk.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/mjcf.hpp>

namespace tobrin_qp_controller
{

namespace
{

// The limit is inclusive: an age of 249,999,999 ns passes and 250,000,000 ns does not.
constexpr std::int64_t kFreshNs = 249'999'999;

enum class Wire
{
  left,
  right,
  body,
  head
};

// One "joints" row, read and checked once.
struct Row
{
  Wire group = Wire::left;
  // The slot within the message array of the group, whereas q_index is the place in the model's
  // configuration vector.
  std::size_t index = 0;
  int q_index = 0;
  double lower = 0.0;
  double upper = 0.0;
};

std::size_t wire_length(Wire w)
{
  switch (w) {
    case Wire::left:
      return 7;
    case Wire::right:
      return 7;
    case Wire::body:
      return 6;
    case Wire::head:
      return 3;
  }
  // Reached only by a value outside the enum; a length of 0 lets no index through the range check.
  return 0;
}

[[noreturn]] void refuse(const char * code)
{
  throw std::runtime_error(code);
}

}  // namespace

struct FinalCommandFk::State
{
  nlohmann::json profile;
  pinocchio::Model model;
  pinocchio::FrameIndex base = 0;
  pinocchio::FrameIndex left = 0;
  pinocchio::FrameIndex right = 0;
  bool zun = false;
  int body_used = 0;  // body + lift slots
  int head_used = 0;
  std::vector<Row> rows;
};

// An exception here leaves no object behind, so an existing one has passed every check.
FinalCommandFk::FinalCommandFk(const nlohmann::json & profile, const std::string & scene)
: state_(std::make_unique<State>())
{
  State & s = *state_;
  s.profile = profile;
  pinocchio::mjcf::buildModel(scene, s.model, false);
  // Equal nq and nv exclude joints whose configuration and velocity sizes differ, such as a free
  // joint with 7 and 6. The profile must count the same number of joint values.
  if (profile.at("active_dof") != s.model.nq || s.model.nq != s.model.nv) {
    refuse("PROFILE_FK_DIMENSIONS");
  }
  const nlohmann::json & qp = profile.at("frames").at("qp");
  const std::string base = qp.at("base").get<std::string>();
  const std::string left = qp.at("left_tcp").get<std::string>();
  const std::string right = qp.at("right_tcp").get<std::string>();
  for (const std::string * name : {&base, &left, &right}) {
    // Checked before the lookup, because getFrameId returns an out-of-range index for an unknown
    // name instead of failing.
    if (!s.model.existFrame(*name)) { refuse("PROFILE_FK_FRAME"); }
  }
  s.base = s.model.getFrameId(base);
  s.left = s.model.getFrameId(left);
  s.right = s.model.getFrameId(right);

  s.zun = profile.at("robot_family") == "zun";
  const nlohmann::json & counts = profile.at("group_counts");
  s.body_used = counts.at("body").get<int>() + counts.at("lift").get<int>();
  s.head_used = counts.at("head").get<int>();
  const nlohmann::json & limits = profile.at("robot_position_limits");
  for (const nlohmann::json & row : profile.at("joints")) {
    const std::string name = row.at("qp_name").get<std::string>();
    if (!s.model.existJointName(name)) { refuse("PROFILE_FK_ORDER"); }
    const auto joint = s.model.getJointId(name);
    const int q_index = row.at("q_index").get<int>();
    // Each joint must have one value, and the profile's indices must equal the model's; otherwise
    // a command value would move a different joint.
    if (
      s.model.nqs[joint] != 1 || s.model.nvs[joint] != 1 || q_index != s.model.idx_qs[joint] ||
      row.at("v_index").get<int>() != s.model.idx_vs[joint]) {
      refuse("PROFILE_FK_ORDER");
    }
    Row r;
    r.q_index = q_index;
    const std::string group = row.at("wire_group").get<std::string>();
    if (group == "left") {
      r.group = Wire::left;
    } else if (group == "right") {
      r.group = Wire::right;
    } else if (group == "body") {
      r.group = Wire::body;
    } else if (group == "head") {
      r.group = Wire::head;
    } else {
      refuse("PROFILE_FK_WIRE");
    }
    const nlohmann::json & index = row.at("wire_index");
    // nlohmann::json stores integers as signed or unsigned depending on how they were made, so
    // both are accepted. Fractions and negatives are refused.
    const bool non_negative =
      index.is_number_unsigned() || (index.is_number_integer() && index.get<std::int64_t>() >= 0);
    // For an arm index 6 passes and 7 is refused; for the head the last valid index is 2. This is
    // what permits unchecked indexing in positions.
    if (!non_negative || index.get<std::uint64_t>() >= wire_length(r.group)) {
      refuse("PROFILE_FK_WIRE");
    }
    r.index = index.get<std::size_t>();
    const auto limit = limits.find(name);
    if (
      limit == limits.end() || !limit->is_array() || limit->size() != 2 ||
      !(*limit)[0].is_number() || !(*limit)[1].is_number()) {
      refuse("PROFILE_FK_WIRE");
    }
    r.lower = (*limit)[0].get<double>();
    r.upper = (*limit)[1].get<double>();
    s.rows.push_back(r);
  }
}

// Defined here because unique_ptr needs the complete State to destroy it.
FinalCommandFk::~FinalCommandFk() = default;

const nlohmann::json & FinalCommandFk::profile() const
{
  return state_->profile;
}

const pinocchio::Model & FinalCommandFk::robot_model() const
{
  return state_->model;
}

// Fills poses[0] for left and poses[1] for right. A refused command returns false with poses
// untouched; a non-finite result also returns false, but after poses were written, so callers must
// check the result.
bool FinalCommandFk::positions(
  const tobrin_msgs::msg::JointCommandEnvelope & command,
  std::array<geometry_msgs::msg::Pose, 2> & poses) const
{
  const State & s = *state_;
  if (command.valid_groups != (s.zun ? 3 : 15)) { return false; }
  const auto finite = [](const auto & values) {
    for (double v : values) {
      if (!std::isfinite(v)) { return false; }
    }
    return true;
  };
  // Needed before the limit test below, where NaN would slip through since both of its comparisons
  // are false.
  if (
    !finite(command.left_positions) || !finite(command.right_positions) ||
    !finite(command.body_positions) || !finite(command.head_positions)) {
    return false;
  }
  // Clamping makes a negative count check all six slots; converted directly it would become a huge
  // index and skip the loop.
  for (std::size_t i = static_cast<std::size_t>(std::max(s.body_used, 0)); i < 6; ++i) {
    if (command.body_positions[i] != 0.0) { return false; }
  }
  for (std::size_t i = static_cast<std::size_t>(std::max(s.head_used, 0)); i < 3; ++i) {
    if (command.head_positions[i] != 0.0) { return false; }
  }
  // Model joints without a row stay at their neutral value.
  Eigen::VectorXd q = pinocchio::neutral(s.model);
  for (const Row & r : s.rows) {
    double v = 0.0;
    switch (r.group) {
      case Wire::left:
        v = command.left_positions[r.index];
        break;
      case Wire::right:
        v = command.right_positions[r.index];
        break;
      case Wire::body:
        v = command.body_positions[r.index];
        break;
      case Wire::head:
        v = command.head_positions[r.index];
        break;
    }
    // Limits are inclusive, and one joint out of range refuses the whole command rather than being
    // clamped.
    if (r.lower > v || v > r.upper) { return false; }
    q[r.q_index] = v;
  }
  // Working data is local to the call, so calls share no scratch space.
  pinocchio::Data data(s.model);
  pinocchio::forwardKinematics(s.model, data, q);
  // forwardKinematics places only the joints; without this step the oMf entries read below would
  // not be filled in.
  pinocchio::updateFramePlacements(s.model, data);
  const auto & base = data.oMf[s.base];
  bool ok = true;
  const pinocchio::FrameIndex tcp[2] = {s.left, s.right};
  for (std::size_t k = 0; k < 2; ++k) {
    const auto & frame = data.oMf[tcp[k]];
    // Multiplying by the transposed base rotation expresses the tool in base axes. With an
    // unrotated base at x = 1 and a tool at x = 1.5, the position is x = 0.5.
    const Eigen::Matrix3d rotation = base.rotation().transpose() * frame.rotation();
    const Eigen::Vector3d p =
      base.rotation().transpose() * (frame.translation() - base.translation());
    const Eigen::Quaterniond quaternion(rotation);
    poses[k].position.x = p.x();
    poses[k].position.y = p.y();
    poses[k].position.z = p.z();
    poses[k].orientation.x = quaternion.x();
    poses[k].orientation.y = quaternion.y();
    poses[k].orientation.z = quaternion.z();
    poses[k].orientation.w = quaternion.w();
    ok = ok && rotation.allFinite() && p.allFinite();
  }
  return ok;
}

// Both ages must hold: the stamp's on the ROS clock and the receipt's on the steady clock. A stamp
// of 0, one from the future, or a ROS clock behind last_now_ns fails.
bool FinalCommandFk::fresh(
  std::int64_t stamp_ns, std::int64_t now_ns, std::int64_t received_steady_ns,
  std::int64_t steady_now_ns, std::int64_t last_now_ns)
{
  return stamp_ns > 0 && stamp_ns <= now_ns && now_ns >= last_now_ns &&
         now_ns - stamp_ns <= kFreshNs && steady_now_ns >= received_steady_ns &&
         steady_now_ns - received_steady_ns <= kFreshNs;
}

}  // namespace tobrin_qp_controller
