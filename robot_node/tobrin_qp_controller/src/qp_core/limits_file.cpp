// Per-joint velocity limits, smoothing and energy costs and narrowed position
// limits from the limits JSON; ends with the collision pairs.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace tobrin_qp_controller
{

namespace
{

using nlohmann::json;

}  // namespace

// Gives each per-joint vector one entry per velocity index with a neutral value, then lets the
// limits file overwrite entries by joint name. The model must be loaded first, since names,
// indices and the limits to be narrowed come from it. Trouble in a velocity or cost section is
// printed and loading goes on, while a bad position_limits section throws. Narrowing can also move
// the stored configurations, so kinematics computed earlier may be out of date afterwards.
void QpControllerCore::load_limits()
{
  const auto nv = static_cast<std::size_t>(model.nv);
  // Zero means no velocity limit: build_constraint_rows adds a velocity bound only for a positive
  // value, so a joint absent from the file is bounded by its position limits alone.
  velocity_limits.assign(nv, 0.0);
  joint_velocity_scale.assign(nv, 1.0);
  joint_hold_mask.assign(nv, false);
  acceleration_smoothing_costs.assign(nv, 0.0);
  mechanical_energy_costs.assign(nv, 0.0);
  v_previous = Eigen::VectorXd::Zero(model.nv);
  com_velocity_valid = false;
  zmp_valid = false;
  com_velocity_filtered.setZero();

  load_velocity_limits(
    resolve_qp_config_path(options.config_root, options.velocity_limits_file, "velocity_limits"));
  loaded_mechanical_energy_costs = mechanical_energy_costs;
  if (geometry_data) build_collision_pairs();
}

void QpControllerCore::load_velocity_limits(const std::string & path)
{
  load_joint_indexed_values(path, "velocity_limits", velocity_limits);
  load_joint_indexed_values(path, "acceleration_smoothing_costs", acceleration_smoothing_costs);
  load_joint_indexed_values(path, "mechanical_energy_costs", mechanical_energy_costs);
  if (path.empty()) return;
  std::ifstream in(path);
  // A file that cannot be opened has already been reported by the section loads above, so this
  // returns quietly.
  if (!in) return;
  // Not guarded: a limits file that is not JSON makes the core unusable.
  const json document = json::parse(in);
  if (!document.is_object() || !document.contains("position_limits")) return;

  const json & limits = document["position_limits"];
  if (!limits.is_object()) throw std::invalid_argument("position_limits must be a joint-name map");
  for (const auto & item : limits.items()) {
    const std::string & name = item.key();
    if (!model.existJointName(name) || !item.value().is_array() || item.value().size() != 2)
      throw std::invalid_argument("invalid position_limits entry: " + name);
    const double lower = item.value()[0].get<double>();
    const double upper = item.value()[1].get<double>();
    const auto id = model.getJointId(name);
    // Only joints with one position and one velocity coordinate are accepted, because a single
    // lower and upper pair is written to a single index of q.
    if (
      model.nqs[id] != 1 || model.nvs[id] != 1 || !std::isfinite(lower) || !std::isfinite(upper) ||
      lower > upper)
      throw std::invalid_argument("invalid scalar position_limits: " + name);
    const int i = model.idx_qs[id];
    // The file can narrow the model's range but never widen it: a model range of [-2, 2] and an
    // entry of [-1, 3] give [-1, 2].
    const double lo = std::max(lower, model.lowerPositionLimit[i]);
    const double hi = std::min(upper, model.upperPositionLimit[i]);
    // Disjoint ranges end here: [3, 4] against [-2, 2] gives lo = 3 and hi = 2. Entries handled
    // before the throw have already changed the model.
    if (lo > hi) throw std::invalid_argument("empty position_limits intersection: " + name);
    model.lowerPositionLimit[i] = lo;
    model.upperPositionLimit[i] = hi;
    // The stored configurations must lie inside the narrowed range, otherwise the position rows
    // would start out demanding a move back. With hi = 1.2, a q of 1.5 becomes 1.2.
    q[i] = std::clamp(q[i], lo, hi);
    q_posture[i] = std::clamp(q_posture[i], lo, hi);
    // q_home is empty when the model gave no usable home keyframe, hence the size check.
    if (q_home.size() == model.nq) q_home[i] = std::clamp(q_home[i], lo, hi);
  }
}

// Overwrites entries of values for the joints named in one section. Errors are caught here and
// printed; entries written before the error keep their new values.
void QpControllerCore::load_joint_indexed_values(
  const std::string & path, const std::string & key, std::vector<double> & values)
{
  if (path.empty()) return;
  try {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open file");
    const json document = json::parse(in);
    // at() raises the library's type error for a document that is not an object.
    const json section =
      (document.is_object() && !document.contains(key)) ? json::object() : document.at(key);
    if (!section.is_object()) {
      // A null section or an empty array holds no entries and is accepted as nothing to load;
      // other non-object values are reported.
      if (section.empty()) return;
      throw std::runtime_error(
        "section is not a joint-name map but " + std::string(section.type_name()));
    }
    for (const auto & item : section.items()) {
      const std::string & name = item.key();
      if (!model.existJointName(name)) {
        std::cerr << key << " joint '" << name << "' not found in Pinocchio model\n";
        continue;
      }
      if (!item.value().is_number())
        throw std::runtime_error(
          "value of joint '" + name + "' is not a number but " +
          std::string(item.value().type_name()));
      const double x = item.value().get<double>();
      // Zero, negative and NaN values leave the entry as it was.
      if (!(x > 0.0)) continue;
      const auto id = model.getJointId(name);
      // A joint with several velocity coordinates gets the same value in each: with idx_vs 6 and
      // nvs 3, entries 6, 7 and 8 are set.
      for (int k = 0; k < model.nvs[id]; ++k) {
        const auto index = static_cast<std::size_t>(model.idx_vs[id] + k);
        if (index < values.size()) values[index] = x;
      }
    }
  } catch (const std::exception & e) {
    std::cerr << "Failed to load " << key << " from " << path << ": " << e.what() << "\n";
  }
}

}  // namespace tobrin_qp_controller
