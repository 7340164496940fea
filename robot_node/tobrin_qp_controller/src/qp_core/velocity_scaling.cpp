// Runtime scaling and locking of joint velocity limits and of the leading
// joints' mechanical-energy costs.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <algorithm>
#include <cmath>

namespace tobrin_qp_controller
{

namespace
{

// [begin, end) clamped into [0, nv]; an end before the begin is empty.
std::pair<int, int> clamp_range(int begin, int end, int nv)
{
  const int b = begin < 0 ? 0 : std::min(begin, nv);
  const int e = end < b ? b : std::min(end, nv);
  return {b, e};
}

}  // namespace

void QpControllerCore::set_velocity_limit_scale(double scale)
{
  // NaN stops the joints rather than lifting their limits.
  velocity_limit_scale = !(scale >= 0.0) ? 0.0 : std::min(1.0, scale);
}

double QpControllerCore::joint_velocity_limit(int joint) const
{
  if (joint < 0 || static_cast<std::size_t>(joint) >= velocity_limits.size()) return 0.0;
  return velocity_limits[static_cast<std::size_t>(joint)];
}

void QpControllerCore::set_joint_velocity_limit_scale(int joint, double scale)
{
  if (joint < 0 || static_cast<std::size_t>(joint) >= joint_velocity_scale.size()) return;
  // A negative or NaN scale stops the joint instead of lifting its limit.
  const double stored = scale >= 0.0 ? scale : 0.0;
  joint_velocity_scale[static_cast<std::size_t>(joint)] = stored;
  if (stored == 0.0) v_previous[joint] = 0.0;
}

void QpControllerCore::set_locked_velocity_range(int begin, int end)
{
  const auto [b, e] = clamp_range(begin, end, model.nv);
  locked_velocity_begin = b;
  locked_velocity_end = e;
  for (int i = b; i < e; ++i) v_previous[i] = 0.0;
}

void QpControllerCore::set_locked_velocity_prefix(int count)
{
  set_locked_velocity_range(0, count);
}

void QpControllerCore::set_velocity_limit_range_scale(int begin, int end, double scale)
{
  const auto [b, e] = clamp_range(begin, end, model.nv);
  scaled_velocity_begin = b;
  scaled_velocity_end = e;
  bool stop = false;
  if (!(scale >= 0.0)) {  // negative or NaN: the range stands still
    range_velocity_scale = 0.0;
    stop = true;
  } else if (scale > 1.0) {
    range_velocity_scale = 1.0;
  } else {
    range_velocity_scale = scale;
    stop = scale == 0.0;
  }
  if (stop)
    for (int i = b; i < e; ++i) v_previous[i] = 0.0;
}

void QpControllerCore::set_velocity_limit_prefix_scale(int count, double scale)
{
  set_velocity_limit_range_scale(0, count, scale);
}

void QpControllerCore::set_mechanical_energy_prefix_scale(int count, double scale)
{
  const int n = count < 0 ? 0 : std::min(count, model.nv);
  const double s = scale > 0.0 ? scale : 0.0;  // NaN counts as 0
  if (loaded_mechanical_energy_costs.size() != mechanical_energy_costs.size())
    loaded_mechanical_energy_costs = mechanical_energy_costs;
  mechanical_energy_costs = loaded_mechanical_energy_costs;
  for (int i = 0; i < n && static_cast<std::size_t>(i) < mechanical_energy_costs.size(); ++i)
    mechanical_energy_costs[static_cast<std::size_t>(i)] =
      loaded_mechanical_energy_costs[static_cast<std::size_t>(i)] * s;
}

}  // namespace tobrin_qp_controller
