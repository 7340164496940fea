// Robot model, start and home configurations and collision geometry from the
// MJCF scene.
#include <tobrin_qp_controller/qp_controller_core.hpp>

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/parsers/mjcf.hpp>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

namespace tobrin_qp_controller
{

namespace
{

bool read_text_file(const std::string & path, std::string & text)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The qpos text of the model file's first keyframe named "home"; none when
// there is no such keyframe, it has no qpos, or the file cannot be read as XML.
std::optional<std::string> home_keyframe_qpos(const std::string & mjcf)
{
  namespace pt = boost::property_tree;
  pt::ptree document;
  try {
    pt::read_xml(mjcf, document);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  const auto root = document.get_child_optional("mujoco");
  if (!root) return std::nullopt;
  for (const auto & [tag, keyframe] : *root) {
    if (tag != "keyframe") continue;
    for (const auto & [key_tag, key] : keyframe) {
      if (key_tag != "key" || key.get("<xmlattr>.name", std::string()) != "home") continue;
      const auto qpos = key.get_optional<std::string>("<xmlattr>.qpos");
      if (!qpos) return std::nullopt;
      return *qpos;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string resolve_pinocchio_mjcf_model_file(const std::string & scene)
{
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

void QpControllerCore::load_model()
{
  const std::string mjcf = resolve_pinocchio_mjcf_model_file(options.model_file);
  model = pinocchio::Model();
  pinocchio::mjcf::buildModel(mjcf, model);
  data = pinocchio::Data(model);
  q = pinocchio::neutral(model);

  // The home configuration exists only when the model file gives one of the
  // right size; an unusable keyframe is reported and leaves it empty, so that
  // the owner never mistakes the neutral configuration for home. The values
  // are the model reader's (it keeps keyframes of exactly nq numbers); the
  // file's own text only says what was wrong with one it left out.
  q_home.resize(0);
  const auto qpos = home_keyframe_qpos(mjcf);
  const auto home = model.referenceConfigurations.find("home");
  if (qpos && home != model.referenceConfigurations.end()) {
    q = home->second;
    q_home = q;
  } else if (qpos) {
    std::istringstream numbers(*qpos);
    std::size_t count = 0;
    double x = 0.0;
    while (numbers >> x) ++count;
    std::cerr << "MJCF 'home' keyframe has " << count << " qpos values, expected " << model.nq
              << "; falling back to neutral configuration\n";
  }
  q_posture = q;

  try {
    geometry_model = pinocchio::GeometryModel();
    pinocchio::mjcf::buildGeom(model, mjcf, pinocchio::COLLISION, geometry_model);
    geometry_model.removeAllCollisionPairs();
    geometry_data = std::make_unique<pinocchio::GeometryData>(geometry_model);
  } catch (const std::exception & e) {
    std::cerr << "Failed to load Pinocchio collision geometry: " << e.what() << "\n";
    geometry_data.reset();
  }
  update_kinematics();
}

}  // namespace tobrin_qp_controller
