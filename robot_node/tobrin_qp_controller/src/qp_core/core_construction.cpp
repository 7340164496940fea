// Construction order, configured-file paths and the task frame lookup.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>

namespace tobrin_qp_controller
{

std::string resolve_qp_config_path(
  const std::string & config_root, const std::string & file, const std::string & subdir)
{
  if (file.empty() || file.front() == '/') return file;
  if (file.find('/') != std::string::npos) return config_root + "/config/" + file;
  if (!subdir.empty()) return config_root + "/config/" + subdir + "/" + file;
  return config_root + "/config/" + file;
}

QpControllerCore::QpControllerCore(const Options & options_in) : options(options_in), data(model)
{
  // NaN fails the comparison and is replaced as well.
  if (!(options.dt >= 1e-6)) options.dt = 1e-6;
  // Read once: the control loop looks at no environment variable.
  if (const char * path = std::getenv("QP_TRACE_PATH")) {
    trace_path = path;
    trace_enabled = true;
  }
  debug_solve_line = std::getenv("QP_DEBUG_SOLVE") != nullptr;
  load_model();
  load_tasks();
  load_limits();
  anchor_tasks_to_configuration(false);
  size_workspace();
}

QpControllerCore::~QpControllerCore() = default;

std::optional<std::size_t> QpControllerCore::frame_id(const std::string & name)
{
  if (name.empty() || !model.existFrame(name)) {
    std::cerr << "Pinocchio frame '" << name << "' not found; task skipped\n";
    return std::nullopt;
  }
  // Throws std::invalid_argument when several frames carry the name.
  return model.getFrameId(name);
}

std::optional<std::string> QpControllerCore::task_root_name(const std::string & name) const
{
  const auto it = task_index.find(name);
  if (it == task_index.end()) return std::nullopt;
  return tasks[it->second].root_name;
}

std::optional<std::string> QpControllerCore::task_frame_name(const std::string & name) const
{
  const auto it = task_index.find(name);
  if (it == task_index.end()) return std::nullopt;
  return tasks[it->second].frame_name;
}

}  // namespace tobrin_qp_controller
