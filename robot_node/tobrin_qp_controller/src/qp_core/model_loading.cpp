// Robot model, start and home configurations and collision geometry from the
// MJCF scene.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/parsers/mjcf.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>

namespace tobrin_qp_controller {

namespace {

bool read_text_file(const std::string &path, std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

std::string resolve_pinocchio_mjcf_model_file(const std::string &scene) {
  std::string text;
  if (!read_text_file(scene, text)) return scene;
  // Plain text search on purpose: the first "<include" and the first file=
  // after it, wherever they stand.
  const auto include = text.find("<include");
  if (include == std::string::npos) return scene;
  const auto file = text.find("file=", include);
  if (file == std::string::npos) return scene;
  const auto open = text.find_first_of("\"'", file);
  if (open == std::string::npos) return scene;
  const auto close = text.find(text[open], open + 1);
  if (close == std::string::npos) return scene;
  const std::filesystem::path included(text.substr(open + 1, close - open - 1));
  if (included.has_root_directory()) return included.string();
  const std::filesystem::path folder = std::filesystem::path(scene).parent_path();
  if (folder.empty()) return included.string();
  return (folder / included).lexically_normal().string();
}

void QpControllerCore::load_model() {
  const std::string mjcf = resolve_pinocchio_mjcf_model_file(options.model_file);
  model = pinocchio::Model();
  pinocchio::mjcf::buildModel(mjcf, model);
  data = pinocchio::Data(model);
  q = pinocchio::neutral(model);

  // The home configuration exists only when the model file gives one of the
  // right size; an unusable keyframe is reported and leaves it empty, so that
  // the owner never mistakes the neutral configuration for home.
  q_home.resize(0);
  std::string text;
  if (read_text_file(mjcf, text)) {
    static const std::regex kHomeKey("<key[^>]*name=[\"']home[\"'][^>]*qpos=[\"']([^\"']+)[\"']",
                                     std::regex::ECMAScript);
    std::smatch match;
    if (std::regex_search(text, match, kHomeKey)) {
      std::istringstream numbers(match[1].str());
      std::vector<double> values;
      double x = 0.0;
      while (numbers >> x) values.push_back(x);
      if (static_cast<int>(values.size()) == model.nq) {
        q = Eigen::Map<const Eigen::VectorXd>(values.data(), model.nq);
        q_home = q;
      } else {
        std::cerr << "MJCF 'home' keyframe has " << values.size() << " qpos values, expected " << model.nq
                  << "; falling back to neutral configuration\n";
      }
    }
  }
  q_posture = q;

  try {
    geometry_model = pinocchio::GeometryModel();
    pinocchio::mjcf::buildGeom(model, mjcf, pinocchio::COLLISION, geometry_model);
    geometry_model.removeAllCollisionPairs();
    geometry_data = std::make_unique<pinocchio::GeometryData>(geometry_model);
  } catch (const std::exception &e) {
    std::cerr << "Failed to load Pinocchio collision geometry: " << e.what() << "\n";
    geometry_data.reset();
  }
  update_kinematics();
}

}  // namespace tobrin_qp_controller
