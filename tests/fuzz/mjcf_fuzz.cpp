// The MJCF reader on the input as a model file (and as XML text), with both
// geometry selections. Only std::invalid_argument may leave.
#include <stdexcept>
#include <string>

#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/parsers/mjcf.hpp>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const std::string path = (fuzz_scratch_dir() / "model.xml").string();
  fuzz_write_file(path, data, size);
  try {
    pinocchio::Model model;
    pinocchio::mjcf::buildModel(path, model);
    for (const auto type : {pinocchio::COLLISION, pinocchio::VISUAL}) {
      pinocchio::GeometryModel geometry;
      pinocchio::mjcf::buildGeom(model, path, type, geometry);
    }
  } catch (const std::invalid_argument &) {}
  try {
    pinocchio::Model model;
    pinocchio::mjcf::buildModelFromXML(
      std::string(reinterpret_cast<const char *>(data), size), model);
  } catch (const std::invalid_argument &) {}
  return 0;
}
