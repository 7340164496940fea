// The MJCF subset reader. Refuses what it does not understand instead of
// skipping it, except element kinds that have no bearing on kinematics or
// inertia.
#include "mjcf_tree.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <Eigen/Eigenvalues>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace pinocchio
{
namespace mjcf
{
namespace detail
{
namespace
{

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

const double kPi = 3.14159265358979323846;

// Every refusal in the reader ends here as std::invalid_argument, which readKeyframes catches for
// an unreadable qpos. The noreturn mark lets functions such as boolean() end on a call to it
// without a return value.
[[noreturn]] void fail(const std::string & what)
{
  throw std::invalid_argument("MJCF: " + what);
}

// ---------------------------------------------------------------- XML and includes

const char * kAttr = "<xmlattr>";

// Bounds on what a document may expand to. The XML parser, the tree and the
// body walk all recurse, so nesting is limited well below what the stack
// holds; includes multiply, so the expanded document is limited in elements
// and in bytes read. Robot models use a small fraction of each.
constexpr std::size_t kMaxNesting = 128;
// Checked in expandIncludes, where <include> elements count too, and so do the elements they bring
// in.
constexpr std::size_t kMaxElements = 100000;
// 64 shifted left by 20 is 67108864 bytes, or 64 MiB; the error messages shift back by 20 to print
// it.
constexpr std::uintmax_t kMaxBytes = 64u << 20;

// One instance lives for a whole parse and is passed by reference through every include, so a file
// included twice is charged twice.
struct Budget
{
  std::size_t elements = 0;
  std::uintmax_t bytes = 0;
};

// Refuses text whose elements nest deeper than kMaxNesting before the
// recursive XML parser sees it. Malformed text is left to the parser.
void checkNesting(const std::string & text, const std::string & source)
{
  std::size_t depth = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Gives the position just after the marker, or n when it is missing, which ends the scan.
  const auto skipPast = [&](const char * end, std::size_t from) {
    const std::size_t at = text.find(end, from);
    return at == std::string::npos ? n : at + std::char_traits<char>::length(end);
  };
  while (i < n) {
    i = text.find('<', i);
    if (i == std::string::npos) break;
    // The comment and CDATA tests must precede the "<!" test, which would match both and stop at
    // the first '>' inside them.
    if (text.compare(i, 4, "<!--") == 0) {
      i = skipPast("-->", i + 4);
      continue;
    }
    if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = skipPast("]]>", i + 9);
      continue;
    }
    if (text.compare(i, 2, "<?") == 0) {
      i = skipPast("?>", i + 2);
      continue;
    }
    if (text.compare(i, 2, "<!") == 0) {
      i = skipPast(">", i + 2);
      continue;
    }
    if (text.compare(i, 2, "</") == 0) {
      // A stray closing tag leaves the depth at zero; the unsigned counter would otherwise wrap to
      // a huge value.
      if (depth > 0) --depth;
      i = skipPast(">", i + 2);
      continue;
    }
    std::size_t k = i + 1;
    while (k < n && !std::isspace(static_cast<unsigned char>(text[k])) && text[k] != '/' &&
           text[k] != '>')
      ++k;
    // Used in the error message alone, hence cut to 64 characters.
    const std::string name = text.substr(i + 1, std::min<std::size_t>(k - i - 1, 64));
    char quote = 0;
    // Finds the tag's real end: in <a b="x>y"> the first '>' is inside quotes and does not count.
    for (; k < n; ++k) {
      const char c = text[k];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // A tag that is never closed ends the scan and is left for the parser to reject.
    if (k >= n) break;
    // A self-closing tag skips the increment, as it has no end tag to undo it. The 128th open
    // level passes and the 129th fails.
    if (text[k - 1] != '/' && ++depth > kMaxNesting)
      fail(
        "'" + source + "': elements nested deeper than " + std::to_string(kMaxNesting) +
        " levels at <" + name + ">");
    i = k + 1;
  }
}

// The nesting check must run first, since read_xml recurses. Parser errors are rethrown through
// fail(), so callers see one exception type; source appears in messages alone.
pt::ptree parseXmlText(const std::string & text, const std::string & source)
{
  checkNesting(text, source);
  pt::ptree doc;
  std::istringstream in(text);
  try {
    pt::read_xml(in, doc, pt::xml_parser::no_comments);
  } catch (const pt::xml_parser_error & e) {
    fail("cannot read '" + source + "': " + e.what());
  }
  return doc;
}

// Only regular files are read (a device or a pipe could feed the reader
// forever), and only as many bytes as the budget has left.
pt::ptree readXmlFile(const fs::path & file, Budget & budget)
{
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (ec || !fs::exists(st)) fail("cannot read '" + file.string() + "': no such file");
  if (!fs::is_regular_file(st)) fail("cannot read '" + file.string() + "': not a regular file");
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) fail("cannot read '" + file.string() + "': " + ec.message());
  // Subtracting from the limit avoids an overflowing sum. It cannot wrap, since no step lets
  // budget.bytes pass kMaxBytes.
  if (size > kMaxBytes - budget.bytes)
    fail(
      "cannot read '" + file.string() + "': the model's files exceed " +
      std::to_string(kMaxBytes >> 20) + " MiB");
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read '" + file.string() + "'");
  std::string text(static_cast<std::size_t>(size), '\0');
  // Reads no more than the size just checked, so a file that grows meanwhile cannot exceed the
  // budget.
  in.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<std::size_t>(in.gcount()));  // a file that shrank meanwhile
  // Charges the bytes really read, not the size reported beforehand.
  budget.bytes += text.size();
  return parseXmlText(text, file.string());
}

// Replaces every <include file="..."/> by the children of the included file's
// <mujoco> element, in place, so that each element is visited once. Paths are
// relative to the main file's folder. `depth` is the nesting of node's
// children in the expanded document.
void expandIncludes(
  pt::ptree & node, const fs::path & dir, int include_depth, std::size_t depth, Budget & budget)
{
  // The main document is level 0, so sixteen nested includes pass. A file that includes itself
  // stops here if no other limit is reached first.
  if (include_depth > 16) fail("includes nested deeper than 16 levels (a cycle?)");
  // The iterator is advanced by hand because the branch for includes inserts before it and then
  // erases it.
  for (auto it = node.begin(); it != node.end();) {
    if (it->first == kAttr) {
      ++it;
      continue;
    }
    if (++budget.elements > kMaxElements)
      fail(
        "the model expands to more than " + std::to_string(kMaxElements) + " elements (at <" +
        it->first + ">)");
    // The text check sees one file at a time; this one catches nesting built up across included
    // files.
    if (depth > kMaxNesting)
      fail(
        "elements nested deeper than " + std::to_string(kMaxNesting) + " levels at <" + it->first +
        ">");
    if (it->first != "include") {
      expandIncludes(it->second, dir, include_depth, depth + 1, budget);
      ++it;
      continue;
    }
    // The '.' separates path steps in a property tree, so this reads the file entry under the
    // attribute node.
    const auto file = it->second.get_optional<std::string>(std::string(kAttr) + ".file");
    if (!file) fail("<include> without a file attribute");
    fs::path path(*file);
    if (path.is_relative()) path = dir / path;
    pt::ptree included = readXmlFile(path, budget);
    auto root = included.get_child_optional("mujoco");
    if (!root) fail("included file '" + path.string() + "' has no <mujoco> element");
    // The included content is expanded before it is spliced in. It keeps the same depth because
    // its elements take the place of <include>, and it is counted during this call.
    expandIncludes(*root, dir, include_depth + 1, depth, budget);
    for (auto & c : *root) {
      // Attributes of the included <mujoco> are dropped; the main file's own stay in force.
      if (c.first == kAttr) continue;
      // Moved in by swapping, not copied.
      auto at = node.insert(it, pt::ptree::value_type(c.first, pt::ptree()));
      at->second.swap(c.second);
    }
    // erase returns the element after the include. The spliced children lie before it, so they are
    // neither visited nor counted again.
    it = node.erase(it);
  }
}

// An element without attributes gives an empty map.
Attributes attributesOf(const pt::ptree & el)
{
  Attributes a;
  if (auto x = el.get_child_optional(kAttr))
    for (const auto & kv : *x) a[kv.first] = kv.second.data();
  return a;
}

bool has(const Attributes & a, const std::string & k)
{
  return a.count(k) != 0;
}

// The fallback covers an absent attribute alone: one that is present but empty returns the empty
// text.
std::string get(const Attributes & a, const std::string & k, const std::string & fallback = "")
{
  const auto it = a.find(k);
  return it == a.end() ? fallback : it->second;
}

// Each blank-separated token must be used up whole, so "1.5x" fails because stod stops after 3 of
// 4 characters. Values such as "nan" and "inf" parse but fail the finite test, and an out-of-range
// number fails through the exception. Empty text gives an empty list.
std::vector<double> numbers(const std::string & text, const std::string & where)
{
  std::istringstream in(text);
  std::vector<double> v;
  std::string tok;
  while (in >> tok) {
    std::size_t used = 0;
    double x = 0.0;
    try {
      x = std::stod(tok, &used);
    } catch (const std::exception &) {
      used = 0;
    }
    if (used != tok.size() || !std::isfinite(x))
      fail(where + ": '" + text + "' is not a list of numbers");
    v.push_back(x);
  }
  return v;
}

// An absent attribute reads as empty text and so fails on the count. Callers can index the result
// up to n - 1.
std::vector<double> numbersN(
  const Attributes & a, const std::string & k, std::size_t n, const std::string & where)
{
  const std::vector<double> v = numbers(get(a, k), where + " attribute " + k);
  if (v.size() != n) fail(where + ": attribute " + k + " needs " + std::to_string(n) + " numbers");
  return v;
}

// The fallback applies when the attribute is absent; a present one must hold exactly three
// numbers.
Eigen::Vector3d vec3(
  const Attributes & a, const std::string & k, const Eigen::Vector3d & fallback,
  const std::string & where)
{
  if (!has(a, k)) return fallback;
  const auto v = numbersN(a, k, 3, where);
  return Eigen::Vector3d(v[0], v[1], v[2]);
}

bool boolean(const Attributes & a, const std::string & k, bool fallback, const std::string & where)
{
  if (!has(a, k)) return fallback;
  const std::string v = get(a, k);
  if (v == "true") return true;
  if (v == "false") return false;
  fail(where + ": attribute " + k + " must be true or false, not '" + v + "'");
}

int integer(const Attributes & a, const std::string & k, int fallback, const std::string & where)
{
  if (!has(a, k)) return fallback;
  const std::string v = get(a, k);
  std::size_t used = 0;
  int x = 0;
  try {
    x = std::stoi(v, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  // Blanks may follow the number, but "3.5" fails: stoi stops at the dot, which is not a blank.
  // Empty text makes stoi throw and ends here as well.
  if (used == 0 || v.find_first_not_of(" \t", used) != std::string::npos)
    fail(where + ": attribute " + k + " must be an integer, not '" + v + "'");
  return x;
}

// ---------------------------------------------------------------- compiler

struct Compiler
{
  // Applies to axisangle and euler orientations and to hinge ranges; slide ranges are not
  // converted.
  bool degrees = true;
  std::string eulerseq = "xyz";
  // With "auto", a body's <inertial> is used when there is one, and its geoms otherwise.
  std::string inertiafromgeom = "auto";
  bool autolimits = false;
  std::string meshdir;
};

// Anything off the list is an error, so a misspelt attribute cannot pass as if it had been left
// out.
void checkAttributes(
  const Attributes & a, const std::set<std::string> & allowed, const std::string & where)
{
  for (const auto & kv : a)
    if (!allowed.count(kv.first)) fail(where + ": attribute '" + kv.first + "' is not supported");
}

// Changes just the settings that are present, so several <compiler> elements add up and the later
// one wins where they overlap.
void readCompiler(const pt::ptree & el, Compiler & c)
{
  const Attributes a = attributesOf(el);
  const std::string where = "<compiler>";
  checkAttributes(
    a, {"angle",           "eulerseq",   "meshdir",           "texturedir",       "assetdir",
        "inertiafromgeom", "autolimits", "boundmass",         "boundinertia",     "settotalmass",
        "balanceinertia",  "coordinate", "strippath",         "discardvisual",    "convexhull",
        "usethread",       "fusestatic", "inertiagrouprange", "exactmeshinertia", "fitaabb"},
    where);
  if (has(a, "angle")) {
    const std::string v = get(a, "angle");
    if (v != "degree" && v != "radian") fail(where + ": angle must be degree or radian");
    c.degrees = v == "degree";
  }
  if (has(a, "eulerseq")) {
    const std::string s = get(a, "eulerseq");
    // Upper and lower case may be mixed, as in "xYz"; orientation() decides letter by letter.
    if (s.size() != 3 || s.find_first_not_of("xyzXYZ") != std::string::npos)
      fail(where + ": bad eulerseq '" + s + "'");
    c.eulerseq = s;
  }
  if (has(a, "inertiafromgeom")) {
    const std::string v = get(a, "inertiafromgeom");
    if (v != "true" && v != "false" && v != "auto")
      fail(where + ": inertiafromgeom must be true, false or auto");
    c.inertiafromgeom = v;
  }
  c.autolimits = boolean(a, "autolimits", c.autolimits, where);
  if (has(a, "meshdir")) c.meshdir = get(a, "meshdir");
  // Settings that would change masses or placements are accepted only at their defaults.
  if (has(a, "coordinate") && get(a, "coordinate") != "local")
    fail(where + ": only coordinate=\"local\" is supported");
  if (boolean(a, "balanceinertia", false, where)) fail(where + ": balanceinertia is not supported");
  if (boolean(a, "discardvisual", false, where)) fail(where + ": discardvisual is not supported");
  if (has(a, "boundmass") && numbersN(a, "boundmass", 1, where)[0] != 0.0)
    fail(where + ": boundmass is not supported");
  if (has(a, "boundinertia") && numbersN(a, "boundinertia", 1, where)[0] != 0.0)
    fail(where + ": boundinertia is not supported");
  // Zero and negative values pass, since they ask for no rescaling; a positive total would change
  // the masses.
  if (has(a, "settotalmass") && numbersN(a, "settotalmass", 1, where)[0] > 0.0)
    fail(where + ": settotalmass is not supported");
  if (has(a, "inertiagrouprange")) {
    // This is the same group range that Walker::body applies when it adds up geom inertias.
    const auto g = numbersN(a, "inertiagrouprange", 2, where);
    if (g[0] != 0.0 || g[1] != 5.0) fail(where + ": only inertiagrouprange=\"0 5\" is supported");
  }
}

// ---------------------------------------------------------------- default classes

// Per class: element kind (joint, geom, site) -> attributes.
using ClassDefaults = std::map<std::string, Attributes>;
using DefaultTable = std::map<std::string, ClassDefaults>;

const std::set<std::string> kIgnoredDefaultChildren = {
  "mesh", "material", "motor",  "position", "velocity", "general",  "camera",      "light",
  "pair", "equality", "tendon", "cylinder", "muscle",   "adhesion", "intvelocity", "damper"};

// Starts from a copy of the parent's attributes, lays its own over them, stores the result, then
// descends.
void readDefaults(
  const pt::ptree & el, const ClassDefaults & inherited, bool top, DefaultTable & table)
{
  const Attributes a = attributesOf(el);
  checkAttributes(a, {"class"}, "<default>");
  // The outermost class may go unnamed and is then "main"; a nested class must have a name, as
  // elements could not refer to it otherwise.
  const std::string name = has(a, "class") ? get(a, "class") : (top ? "main" : "");
  if (name.empty()) fail("a nested <default> needs a class attribute");
  if (table.count(name) && name != "main") fail("default class '" + name + "' is defined twice");
  ClassDefaults mine = inherited;
  for (const auto & c : el) {
    if (c.first == kAttr) continue;
    if (c.first == "joint" || c.first == "geom" || c.first == "site") {
      // Overrides go attribute by attribute: with damping 1 and armature 0.1 inherited, a child
      // that sets damping 2 keeps armature 0.1.
      for (const auto & kv : attributesOf(c.second)) mine[c.first][kv.first] = kv.second;
    } else if (c.first != "default" && !kIgnoredDefaultChildren.count(c.first)) {
      fail("<default class=\"" + name + "\">: element <" + c.first + "> is not supported");
    }
  }
  table[name] = mine;
  // A second loop, so nested classes inherit all of this class's attributes even if those are
  // written after them.
  for (const auto & c : el)
    if (c.first == "default") readDefaults(c.second, mine, false, table);
}

// The element's attributes over the defaults of its class.
Attributes withDefaults(
  const pt::ptree & el, const std::string & kind, const std::string & childclass,
  const DefaultTable & table, const std::string & where)
{
  // The element's own class comes first, then the childclass in force, then "main". Attributes
  // written on the element override those of the chosen class.
  Attributes own = attributesOf(el);
  const std::string cls =
    has(own, "class") ? get(own, "class") : (childclass.empty() ? "main" : childclass);
  Attributes a;
  const auto it = table.find(cls);
  if (it == table.end()) {
    // A file without a <default> has no "main" entry, which is normal; any other missing class is
    // an error.
    if (cls != "main") fail(where + ": unknown default class '" + cls + "'");
  } else if (it->second.count(kind)) {
    a = it->second.at(kind);
  }
  for (const auto & kv : own) a[kv.first] = kv.second;
  // Removed so that the lists of allowed attributes need not name it.
  a.erase("class");
  return a;
}

// ---------------------------------------------------------------- orientation

Eigen::Quaterniond axisQuaternion(char axis, double angle)
{
  // Every letter other than x and y gives z; readCompiler has already limited the letters to these
  // three.
  const int k = (axis == 'x' || axis == 'X') ? 0 : (axis == 'y' || axis == 'Y') ? 1 : 2;
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::Unit(k)));
}

// Smallest rotation taking z onto the given direction.
Eigen::Quaterniond zAxisQuaternion(const Eigen::Vector3d & dir, const std::string & where)
{
  const double n = dir.norm();
  // Written as a negation so that a NaN length is refused too.
  if (!(n > 1e-12)) fail(where + ": zero-length axis");
  const Eigen::Vector3d z = dir / n;
  // The rotation axis is perpendicular to z and the direction, and the product's length is the
  // sine of the angle. For (1, 0, 0) it is (0, 1, 0) with sine 1 and cosine 0: a quarter turn
  // about y.
  const Eigen::Vector3d c = Eigen::Vector3d::UnitZ().cross(z);
  const double s = c.norm();
  // Near the z line the cross product vanishes and gives no usable axis, so both directions are
  // handled apart.
  if (s < 1e-10) {
    if (z.z() > 0) return Eigen::Quaterniond::Identity();
    // Eigen's constructor takes w first, so these numbers are w = 0, x = 1.
    return Eigen::Quaterniond(0.0, 1.0, 0.0, 0.0);  // half turn about x
  }
  return Eigen::Quaterniond(Eigen::AngleAxisd(std::atan2(s, z.z()), c / s));
}

// Accepts at most one of the five forms and returns the identity when there is none. The angle
// unit affects axisangle and euler alone.
Eigen::Matrix3d orientation(const Attributes & a, const Compiler & comp, const std::string & where)
{
  int given = 0;
  for (const char * k : {"quat", "axisangle", "euler", "xyaxes", "zaxis"})
    given += has(a, k) ? 1 : 0;
  if (given > 1) fail(where + ": more than one orientation given");
  const double unit = comp.degrees ? kPi / 180.0 : 1.0;
  if (has(a, "quat")) {
    const auto v = numbersN(a, "quat", 4, where);
    // The file's order is w x y z, the same as this constructor's. Normalizing below keeps rounded
    // file values from giving a matrix that also scales.
    Eigen::Quaterniond q(v[0], v[1], v[2], v[3]);
    if (!(q.norm() > 1e-12)) fail(where + ": zero quaternion");
    return q.normalized().toRotationMatrix();
  }
  if (has(a, "axisangle")) {
    const auto v = numbersN(a, "axisangle", 4, where);
    const Eigen::Vector3d axis(v[0], v[1], v[2]);
    if (!(axis.norm() > 1e-12)) fail(where + ": zero axisangle axis");
    return Eigen::AngleAxisd(v[3] * unit, axis.normalized()).toRotationMatrix();
  }
  if (has(a, "euler")) {
    const auto v = numbersN(a, "euler", 3, where);
    Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
    // "xyz" multiplies on the right and gives Rx * Ry * Rz; "XYZ" multiplies on the left and gives
    // Rz * Ry * Rx.
    for (int i = 0; i < 3; ++i) {
      const char ax = comp.eulerseq[i];
      const Eigen::Quaterniond r = axisQuaternion(ax, v[i] * unit);
      // Lower case: axes that move with the frame; upper case: fixed axes.
      q = std::islower(static_cast<unsigned char>(ax)) ? q * r : r * q;
    }
    return q.normalized().toRotationMatrix();
  }
  if (has(a, "xyaxes")) {
    const auto v = numbersN(a, "xyaxes", 6, where);
    Eigen::Vector3d x(v[0], v[1], v[2]), y(v[3], v[4], v[5]);
    if (!(x.norm() > 1e-12)) fail(where + ": zero x axis in xyaxes");
    x.normalize();
    // Keeps x and removes from y its part along x: x = (1, 0, 0) with y = (1, 1, 0) gives y = (0,
    // 1, 0). The third column then completes a right-handed frame.
    y -= x.dot(y) * x;
    if (!(y.norm() > 1e-12)) fail(where + ": xyaxes axes are parallel");
    y.normalize();
    Eigen::Matrix3d R;
    R << x, y, x.cross(y);
    return R;
  }
  if (has(a, "zaxis"))
    return zAxisQuaternion(vec3(a, "zaxis", Eigen::Vector3d::UnitZ(), where), where)
      .toRotationMatrix();
  return Eigen::Matrix3d::Identity();
}

// Missing parts fall back to zero translation and no rotation, so an element with neither sits at
// its parent's origin.
SE3 pose(const Attributes & a, const Compiler & comp, const std::string & where)
{
  return SE3(orientation(a, comp, where), vec3(a, "pos", Eigen::Vector3d::Zero(), where));
}

// ---------------------------------------------------------------- geoms

const std::set<std::string> kGeomAttributes = {
  "name",      "type",     "size",        "pos",     "quat",        "axisangle", "euler",
  "xyaxes",    "zaxis",    "fromto",      "contype", "conaffinity", "condim",    "group",
  "priority",  "friction", "solmix",      "solref",  "solimp",      "margin",    "gap",
  "rgba",      "material", "mass",        "density", "mesh",        "hfield",    "fluidshape",
  "fluidcoef", "user",     "shellinertia"};

// size keeps the file's radii and half-lengths, with zero for entries not given; pose is relative
// to the body.
struct GeomShape
{
  std::string type;
  Eigen::Vector3d size = Eigen::Vector3d::Zero();
  SE3 pose;
};

GeomShape geomShape(const Attributes & a, const Compiler & comp, const std::string & where)
{
  GeomShape g;
  g.type = get(a, "type", "sphere");
  static const std::set<std::string> known = {
    "plane", "hfield", "sphere", "capsule", "ellipsoid", "cylinder", "box", "mesh", "sdf"};
  if (!known.count(g.type)) fail(where + ": unknown geom type '" + g.type + "'");
  const std::vector<double> s =
    has(a, "size") ? numbers(get(a, "size"), where + " attribute size") : std::vector<double>{};
  // Sizes beyond the third are read and checked as numbers but not kept.
  for (std::size_t i = 0; i < s.size() && i < 3; ++i) g.size[i] = s[i];
  if (has(a, "fromto")) {
    if (g.type != "capsule" && g.type != "cylinder")
      fail(where + ": fromto is supported only for capsules and cylinders");
    // The two end points already fix the placement, so a second one would be ambiguous.
    if (
      has(a, "pos") || has(a, "quat") || has(a, "axisangle") || has(a, "euler") ||
      has(a, "xyaxes") || has(a, "zaxis"))
      fail(where + ": fromto together with pos or an orientation");
    const auto f = numbersN(a, "fromto", 6, where);
    const Eigen::Vector3d p0(f[0], f[1], f[2]), p1(f[3], f[4], f[5]);
    if (s.empty()) fail(where + ": size (radius) is missing");
    // The half-length replaces any second size number. End points (0, 0, 0) and (0, 0, 1) give
    // 0.5, with the centre at (0, 0, 0.5) and the geom's z axis along the segment. Coinciding
    // points fail in zAxisQuaternion.
    g.size[1] = 0.5 * (p1 - p0).norm();
    g.pose = SE3(zAxisQuaternion(p1 - p0, where).toRotationMatrix(), 0.5 * (p0 + p1));
    return g;
  }
  g.pose = pose(a, comp, where);
  // Planes, meshes and the other remaining types need no size here. They may appear as geoms, and
  // geomInertia refuses them if they must supply mass.
  const std::size_t need = g.type == "sphere"                              ? 1
                           : (g.type == "capsule" || g.type == "cylinder") ? 2
                           : (g.type == "box" || g.type == "ellipsoid")    ? 3
                                                                           : 0;
  if (s.size() < need)
    fail(where + ": size needs " + std::to_string(need) + " numbers for a " + g.type);
  return g;
}

// Mass and inertia of a solid primitive about its centre, in its own frame.
Inertia geomInertia(const GeomShape & g, const Attributes & a, const std::string & where)
{
  const double r = g.size[0], h = g.size[1];
  double volume = 0.0;
  // Computed even when a mass is given: the capsule needs the density, and types without an
  // inertia formula must fail here.
  if (g.type == "sphere")
    volume = 4.0 / 3.0 * kPi * r * r * r;
  else if (g.type == "capsule")
    volume = kPi * r * r * (2.0 * h + 4.0 / 3.0 * r);
  else if (g.type == "cylinder")
    volume = kPi * r * r * 2.0 * h;
  else if (g.type == "box")
    volume = 8.0 * g.size[0] * g.size[1] * g.size[2];
  else if (g.type == "ellipsoid")
    volume = 4.0 / 3.0 * kPi * g.size[0] * g.size[1] * g.size[2];
  else
    fail(
      where + ": the inertia of a " + g.type +
      " geom is not supported; give the body an <inertial>");
  double mass = 0.0;
  if (has(a, "mass")) {
    mass = numbersN(a, "mass", 1, where)[0];
  } else {
    // An explicit mass wins over density, which defaults to 1000. A box with half-sizes of 0.1 has
    // volume 0.008 and so mass 8.
    mass = (has(a, "density") ? numbersN(a, "density", 1, where)[0] : 1000.0) * volume;
  }
  if (mass < 0.0) fail(where + ": negative mass");
  // A zero volume gives density zero rather than a division by zero. The capsule branch is the one
  // that uses this value, to share the mass between cylinder and caps.
  const double density = volume > 0.0 ? mass / volume : 0.0;
  Eigen::Vector3d d = Eigen::Vector3d::Zero();
  if (g.type == "sphere") {
    d.setConstant(0.4 * mass * r * r);
  } else if (g.type == "capsule") {
    // Cylinder plus two hemispheres moved out to the cylinder's ends.
    const double height = 2.0 * h;
    const double ms = density * 4.0 / 3.0 * kPi * r * r * r;
    const double mc = density * kPi * r * r * height;
    // ms covers both caps together. Each cap's centre lies 3/8 r beyond the cylinder's end, which
    // gives the term 0.375 * r * height. With height 0 the expression falls back to the sphere's
    // 0.4 * ms * r * r.
    const double lateral = mc * (3.0 * r * r + height * height) / 12.0 +
                           ms * (0.4 * r * r + height * height / 4.0 + 0.375 * r * height);
    d << lateral, lateral, mc * r * r / 2.0 + ms * 0.4 * r * r;
  } else if (g.type == "cylinder") {
    const double height = 2.0 * h;
    const double lateral = mass * (3.0 * r * r + height * height) / 12.0;
    d << lateral, lateral, mass * r * r / 2.0;
  } else if (g.type == "box") {
    const Eigen::Vector3d s = g.size;
    // Dividing by 3 goes with half-sizes: a full side of 2y gives (2y)^2 / 12 = y^2 / 3.
    d << mass * (s.y() * s.y() + s.z() * s.z()) / 3.0, mass * (s.x() * s.x() + s.z() * s.z()) / 3.0,
      mass * (s.x() * s.x() + s.y() * s.y()) / 3.0;
  } else {
    const Eigen::Vector3d s = g.size;
    // With three equal radii this becomes 0.4 * mass * r * r, as for the sphere.
    d << mass * (s.y() * s.y() + s.z() * s.z()) / 5.0, mass * (s.x() * s.x() + s.z() * s.z()) / 5.0,
      mass * (s.x() * s.x() + s.y() * s.y()) / 5.0;
  }
  // Finite inputs can still overflow in the products above, so the results are tested as well.
  if (!std::isfinite(mass) || !d.allFinite())
    fail(where + ": its mass or inertia is not finite (size or density too large)");
  return Inertia(mass, Eigen::Vector3d::Zero(), d.asDiagonal().toDenseMatrix());
}

// Finite, and still finite once moved to the body's origin (as the
// algorithms do), which a far-off centre of mass makes infinite.
bool finite(const Inertia & I)
{
  if (!std::isfinite(I.mass()) || !I.lever().allFinite() || !I.inertia().allFinite()) return false;
  const Eigen::Vector3d & c = I.lever();
  // A centre at 1e200 is finite, but its square is not, so testing the stored values alone would
  // miss it.
  const Eigen::Matrix3d about_origin =
    I.inertia() + I.mass() * (c.squaredNorm() * Eigen::Matrix3d::Identity() - c * c.transpose());
  return about_origin.allFinite();
}

void requireFinite(const SE3 & pose, const std::string & where)
{
  if (!pose.translation().allFinite() || !pose.rotation().allFinite())
    fail(where + ": its placement is not finite (positions too large)");
}

// Every placement may be finite in its parent's frame and still overflow
// once chained from the world (1e308 and 1e308 more), as the algorithms
// chain them: world placements of joints and frames, the inertias moved to
// the world and the model's total mass and centre of mass must be finite.
void requireFiniteInWorld(const Model & model)
{
  // Names the culprit for messages. Several bodies can share a joint, so this is the first one
  // found; a joint that carries none is named by its own name.
  auto body_of = [&](JointIndex j) {
    for (const auto & f : model.frames)
      if (f.type == BODY && f.parentJoint == j) return "body '" + f.name + "'";
    return "joint '" + model.names[j] + "'";
  };
  std::vector<SE3> oMi(model.joints.size(), SE3::Identity());
  Inertia total = Inertia::Zero();
  for (JointIndex j = 0; j < model.joints.size(); ++j) {
    // Uses the fixed placements without joint motion. Parents have lower indices, so their world
    // placement is ready.
    if (j > 0) oMi[j] = oMi[model.parents[j]] * model.jointPlacements[j];
    if (!oMi[j].translation().allFinite() || !oMi[j].rotation().allFinite())
      fail(body_of(j) + ": its placement in the world is not finite (positions too large)");
    // A body without mass has no centre to move.
    if (model.inertias[j].mass() == 0.0 && model.inertias[j].inertia().isZero(0.0)) continue;
    const Inertia in_world = model.inertias[j].se3Action(oMi[j]);
    if (!finite(in_world))
      fail(body_of(j) + ": its mass or inertia in the world is not finite (positions too large)");
    // The running total is tested after each addition, so the message names the joint at which the
    // sum overflows.
    total += in_world;
    if (!finite(total))
      fail(body_of(j) + ": the model's mass or centre of mass is not finite (positions too large)");
  }
  // A frame can lie far from a joint that is itself within range, so frames need their own pass.
  for (const auto & f : model.frames) {
    const SE3 oMf = oMi[f.parentJoint] * f.placement;
    if (!oMf.translation().allFinite() || !oMf.rotation().allFinite())
      fail(
        std::string(
          f.type == BODY    ? "body"
          : f.type == JOINT ? "joint"
                            : "site") +
        " '" + f.name + "': its placement in the world is not finite (positions too large)");
  }
}

// Principal moments of a rigid body: none negative, and each at most the sum
// of the other two (as MuJoCo checks), with a rounding allowance.
void requirePhysicalInertia(const Eigen::Matrix3d & I, const std::string & where)
{
  // Must precede the eigenvalue solver, whose results mean nothing for infinite or NaN entries.
  if (!I.allFinite()) fail(where + ": inertia is not finite");
  const Eigen::Vector3d m =
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(I, Eigen::EigenvaluesOnly).eigenvalues();
  // The allowance grows with the moments: 1e-9 up to a largest moment of 1, and 5e-8 for one of
  // 50.
  const double slack = 1e-9 * std::max(1.0, m.cwiseAbs().maxCoeff());
  if (m.minCoeff() < -slack) fail(where + ": inertia has a negative principal moment");
  // The solver sorts eigenvalues in increasing order, so testing the largest against the other two
  // covers all three inequalities. Moments 1, 2, 3 pass, while 1, 2, 4 fail.
  if (m[0] + m[1] < m[2] - slack)
    fail(where + ": inertia is not physical (principal moments must satisfy A + B >= C)");
}

// ---------------------------------------------------------------- bodies

const std::set<std::string> kIgnoredBodyChildren = {"camera", "light"};
const std::set<std::string> kIgnoredTopLevel = {"option",   "size",    "visual",   "statistic",
                                                "asset",    "contact", "equality", "tendon",
                                                "actuator", "sensor",  "custom"};

// Carries the state of one walk over the body tree. comp and defaults must be complete before
// body() is called, and out grows as it goes. Names are kept in one set per kind, so a joint and a
// body may share a name.
struct Walker
{
  Compiler comp;
  DefaultTable defaults;
  ParsedModel out;
  std::set<std::string> body_names, joint_names, site_names;

  void unique(
    std::set<std::string> & names, const std::string & name, const char * kind, const char * kinds)
  {
    if (name.empty()) fail(std::string("every ") + kind + " needs a name");
    if (!names.insert(name).second) fail(std::string("two ") + kinds + " are named '" + name + "'");
  }

  // parent_body_in_joint: the parent body's frame in its joint's frame.
  void body(
    const pt::ptree & el, JointIndex parent_joint, FrameIndex parent_frame,
    const SE3 & parent_body_in_joint, const std::string & inherited_class, bool at_world)
  {
    // The order of steps below matters: the joint comes first, then its frame, the body frame, the
    // inertia, the sites and the child bodies, because each uses an index that an earlier step
    // returned.
    Model & model = out.model;
    const Attributes a = attributesOf(el);
    const std::string name = get(a, "name");
    const std::string where = "body '" + name + "'";
    checkAttributes(
      a,
      {"name", "pos", "quat", "axisangle", "euler", "xyaxes", "zaxis", "childclass", "mocap",
       "user", "gravcomp"},
      where);
    unique(body_names, name, "body", "bodies");
    if (boolean(a, "mocap", false, where)) fail(where + ": mocap bodies are not supported");
    // A childclass holds for this body and is passed down until a descendant sets another.
    const std::string cls = has(a, "childclass") ? get(a, "childclass") : inherited_class;
    if (has(a, "childclass") && !defaults.count(cls))
      fail(where + ": unknown childclass '" + cls + "'");
    // The body's frame in the parent joint's frame; every later placement in this method starts
    // from it.
    const SE3 in_parent_joint = parent_body_in_joint * pose(a, comp, where);
    requireFinite(in_parent_joint, where);

    // Children in document order, sorted by kind.
    std::vector<const pt::ptree *> joints, geoms, sites, bodies, inertials;
    // Runs in parallel with joints, since the two element names are gathered in one list but are
    // read differently.
    std::vector<bool> free_flags;
    for (const auto & c : el) {
      const std::string & k = c.first;
      if (k == kAttr) continue;
      if (k == "joint" || k == "freejoint") {
        joints.push_back(&c.second);
        free_flags.push_back(k == "freejoint");
      } else if (k == "geom")
        geoms.push_back(&c.second);
      else if (k == "site")
        sites.push_back(&c.second);
      else if (k == "body")
        bodies.push_back(&c.second);
      else if (k == "inertial")
        inertials.push_back(&c.second);
      else if (!kIgnoredBodyChildren.count(k))
        fail(where + ": element <" + k + "> is not supported");
    }
    if (joints.size() > 1) fail(where + ": more than one joint in a body is not supported");
    if (inertials.size() > 1) fail(where + ": more than one <inertial>");

    // Without a joint of its own, the body stays rigidly attached to the parent's joint, and its
    // inertia, sites and children go there.
    JointIndex joint = parent_joint;
    SE3 body_in_joint = in_parent_joint;
    FrameIndex joint_frame = 0;
    if (!joints.empty()) {
      const bool free_tag = free_flags[0];
      // <freejoint> takes nothing from the default classes, while <joint type="free"> does.
      Attributes ja = free_tag ? attributesOf(*joints[0])
                               : withDefaults(*joints[0], "joint", cls, defaults, where);
      const std::string jname = get(ja, "name");
      const std::string jwhere = "joint '" + jname + "' of " + where;
      if (free_tag)
        checkAttributes(ja, {"name", "group"}, jwhere);
      else
        checkAttributes(
          ja,
          {"name",
           "type",
           "axis",
           "pos",
           "range",
           "limited",
           "armature",
           "damping",
           "stiffness",
           "frictionloss",
           "springref",
           "ref",
           "margin",
           "solreflimit",
           "solimplimit",
           "solreffriction",
           "solimpfriction",
           "group",
           "user",
           "actuatorfrcrange",
           "actuatorfrclimited",
           "springdamper",
           "limited"},
          jwhere);
      unique(joint_names, jname, "joint", "joints");
      const std::string type = free_tag ? "free" : get(ja, "type", "hinge");
      if (has(ja, "ref") && numbersN(ja, "ref", 1, jwhere)[0] != 0.0)
        fail(jwhere + ": a non-zero ref is not supported");
      const Eigen::Vector3d jpos = vec3(ja, "pos", Eigen::Vector3d::Zero(), jwhere);
      const Eigen::Vector3d axis = vec3(ja, "axis", Eigen::Vector3d::UnitZ(), jwhere);
      JointModel jm;
      // The joint sits at jpos inside the body, and body_in_joint shifts back by the same amount.
      // With jpos (0, 0, 0.1) the joint moves up by 0.1 and the body lies 0.1 below it, so at zero
      // displacement the body is where the file puts it.
      SE3 placement = in_parent_joint * SE3(Eigen::Matrix3d::Identity(), jpos);
      body_in_joint = SE3(Eigen::Matrix3d::Identity(), -jpos);
      if (type == "hinge" || type == "slide") {
        if (!(axis.norm() > 1e-12)) fail(jwhere + ": zero axis");
        const bool hinge = type == "hinge";
        // The comparisons are exact: "0 0 1" gets the dedicated z joint, while "0 0 2" and "0 0
        // -1" go to the general one.
        if (axis == Eigen::Vector3d::UnitX())
          jm = hinge ? JointModel(JointModelRX()) : JointModel(JointModelPX());
        else if (axis == Eigen::Vector3d::UnitY())
          jm = hinge ? JointModel(JointModelRY()) : JointModel(JointModelPY());
        else if (axis == Eigen::Vector3d::UnitZ())
          jm = hinge ? JointModel(JointModelRZ()) : JointModel(JointModelPZ());
        else
          jm = hinge ? JointModel(JointModelRevoluteUnaligned(axis))
                     : JointModel(JointModelPrismaticUnaligned(axis));
      } else if (type == "ball") {
        jm = JointModelSpherical();
      } else if (type == "free") {
        // Under a root joint supplied by the caller, at_world is false, so the file's own free
        // joint is refused too.
        if (!at_world || parent_joint != 0)
          fail(jwhere + ": a free joint is allowed only on the root body");
        if (jpos != Eigen::Vector3d::Zero()) fail(jwhere + ": a free joint cannot have a pos");
        jm = JointModelFreeFlyer();
        // q holds the body's world pose, as MuJoCo's qpos does.
        placement = SE3::Identity();
        // Joint frame and body frame coincide, so the pos and orientation written on the body do
        // not enter the model.
        body_in_joint = SE3::Identity();
      } else {
        fail(jwhere + ": joint type '" + type + "' is not supported");
      }
      requireFinite(placement, jwhere);
      // Joints are added in the depth-first order of the walk, parents before children, as the
      // forward and backward sweeps of the algorithms require.
      joint = model.addJoint(parent_joint, jm, placement, jname);
      const int iq = model.idx_qs[joint], iv = model.idx_vs[joint];
      // Range: degrees for hinges unless the compiler says radian.
      const std::string limited = get(ja, "limited", "auto");
      if (limited != "true" && limited != "false" && limited != "auto")
        fail(jwhere + ": limited must be true, false or auto");
      // As MuJoCo: a range needs limited or autolimits, rather than being dropped silently.
      if (has(ja, "range") && limited == "auto" && !comp.autolimits)
        fail(jwhere + ": a range without limited; set limited or <compiler autolimits=\"true\">");
      // A range next to limited="false" is left unused, and the model keeps the limits addJoint
      // gave it.
      const bool use_range =
        has(ja, "range") && (limited == "true" || (limited == "auto" && comp.autolimits));
      if (limited == "true" && !has(ja, "range"))
        fail(jwhere + ": limited=\"true\" without a range");
      if (use_range && (type == "hinge" || type == "slide")) {
        const auto r = numbersN(ja, "range", 2, jwhere);
        const double unit = (type == "hinge" && comp.degrees) ? kPi / 180.0 : 1.0;
        if (r[0] > r[1]) fail(jwhere + ": range lower bound above upper bound");
        // A hinge range of "-90 90" in degrees is stored as about -1.5708 and 1.5708.
        model.lowerPositionLimit[iq] = r[0] * unit;
        model.upperPositionLimit[iq] = r[1] * unit;
      }
      if (has(ja, "armature")) {
        const double arm = numbersN(ja, "armature", 1, jwhere)[0];
        // The same value goes on every velocity coordinate of the joint.
        model.armature.segment(iv, model.nvs[joint]).setConstant(arm);
      }
      joint_frame = model.addJointFrame(joint, static_cast<int>(parent_frame));
    } else {
      // A jointless body gets a fixed-joint frame in place of a joint frame, so body frames have
      // such a frame as their parent with or without a joint.
      joint_frame = model.addFrame(
        Frame(name + "_fixed", parent_joint, parent_frame, in_parent_joint, FIXED_JOINT), false);
    }
    const FrameIndex body_frame =
      model.addFrame(Frame(name, joint, joint_frame, body_in_joint, BODY), false);

    // Inertia: the <inertial> element, or the geoms, as the compiler says.
    const bool from_geoms =
      comp.inertiafromgeom == "true" || (comp.inertiafromgeom == "auto" && inertials.empty());
    // Stays zero when the compiler says "false" and there is no <inertial>, which makes the body
    // massless.
    Inertia inertia = Inertia::Zero();
    // With inertiafromgeom="true" an <inertial> that is present is not read at all.
    if (!from_geoms && !inertials.empty()) {
      const Attributes ia = attributesOf(*inertials[0]);
      const std::string iwhere = "<inertial> of " + where;
      checkAttributes(
        ia,
        {"pos", "quat", "axisangle", "euler", "xyaxes", "zaxis", "mass", "diaginertia",
         "fullinertia"},
        iwhere);
      if (!has(ia, "mass") || !has(ia, "pos")) fail(iwhere + ": mass and pos are required");
      const double mass = numbersN(ia, "mass", 1, iwhere)[0];
      if (mass < 0.0) fail(iwhere + ": negative mass");
      const SE3 frame = pose(ia, comp, iwhere);
      Eigen::Matrix3d I;
      // The two flags are equal when both or neither are given, and both cases are errors.
      if (has(ia, "diaginertia") == has(ia, "fullinertia"))
        fail(iwhere + ": give exactly one of diaginertia and fullinertia");
      if (has(ia, "diaginertia")) {
        const auto d = numbersN(ia, "diaginertia", 3, iwhere);
        if (d[0] < 0.0 || d[1] < 0.0 || d[2] < 0.0) fail(iwhere + ": negative diaginertia");
        I = Eigen::Vector3d(d[0], d[1], d[2]).asDiagonal();
      } else {
        const auto f = numbersN(ia, "fullinertia", 6, iwhere);
        // The file's order is xx yy zz xy xz yz; each off-diagonal number is written twice to keep
        // the matrix symmetric.
        I << f[0], f[3], f[4], f[3], f[1], f[5], f[4], f[5], f[2];
      }
      requirePhysicalInertia(I, iwhere);
      requireFinite(frame, iwhere);
      // Turns the matrix into the body's axes. It stays about the centre of mass, which becomes
      // the lever.
      inertia =
        Inertia(mass, frame.translation(), frame.rotation() * I * frame.rotation().transpose());
    }

    int k = 0;
    // Every geom is checked and recorded even when it adds no inertia, because buildGeom takes its
    // shapes from out.geoms.
    for (const pt::ptree * g : geoms) {
      const Attributes ga = withDefaults(*g, "geom", cls, defaults, where);
      const std::string gwhere = "geom " + std::to_string(k++) +
                                 (has(ga, "name") ? " '" + get(ga, "name") + "'" : "") + " of " +
                                 where;
      checkAttributes(ga, kGeomAttributes, gwhere);
      const GeomShape shape = geomShape(ga, comp, gwhere);
      GeomRecord rec;
      rec.body = name;
      rec.name = get(ga, "name");
      rec.type = shape.type;
      rec.size = shape.size;
      rec.pose = shape.pose;
      // Both masks default to 1, so a geom collides unless the file clears them; buildGeom drops
      // it for collision when both are 0.
      rec.contype = integer(ga, "contype", 1, gwhere);
      rec.conaffinity = integer(ga, "conaffinity", 1, gwhere);
      out.geoms.push_back(rec);
      const int group = integer(ga, "group", 0, gwhere);
      requireFinite(shape.pose, gwhere);
      // se3Action moves the inertia from the geom's frame to the body's, where the contributions
      // can be summed.
      if (from_geoms && group >= 0 && group <= 5)
        inertia += geomInertia(shape, ga, gwhere).se3Action(shape.pose);
    }
    if (!finite(inertia))
      fail(where + ": its mass or inertia is not finite (sizes or positions too large)");
    // For a jointless body this is the parent's joint, so welded bodies add up to one inertia
    // there.
    model.appendBodyToJoint(joint, inertia, body_in_joint);

    for (const pt::ptree * s : sites) {
      const Attributes sa = withDefaults(*s, "site", cls, defaults, where);
      const std::string sname = get(sa, "name");
      const std::string swhere = "site '" + sname + "' of " + where;
      checkAttributes(
        sa,
        {"name", "type", "size", "pos", "quat", "axisangle", "euler", "xyaxes", "zaxis", "rgba",
         "group", "material", "user"},
        swhere);
      unique(site_names, sname, "site", "sites");
      // Sites are given in the body's frame and stored relative to the joint.
      const SE3 placement = body_in_joint * pose(sa, comp, swhere);
      requireFinite(placement, swhere);
      model.addFrame(Frame(sname, joint, body_frame, placement, OP_FRAME), false);
    }
    // Finishing each child's whole subtree before the next keeps a subtree's coordinates
    // contiguous, which the inner loop of crbaFromJointJacobians relies on. The nesting limit
    // bounds this recursion.
    for (const pt::ptree * b : bodies) body(*b, joint, body_frame, body_in_joint, cls, false);
  }
};

// Needs the finished model, since nq and the joint kinds decide how a qpos is read. Stores each
// usable key as a reference configuration; keys without a name are passed over.
void readKeyframes(const pt::ptree & el, Model & model)
{
  for (const auto & c : el) {
    if (c.first == kAttr) continue;
    if (c.first != "key") fail("<keyframe>: element <" + c.first + "> is not supported");
    const Attributes a = attributesOf(c.second);
    if (!has(a, "name")) continue;
    Eigen::VectorXd q = Eigen::VectorXd::Zero(model.nq);
    if (!has(a, "qpos")) {
      // MuJoCo's qpos0.
      for (int i = 1; i < model.njoints; ++i) {
        // All zeros is not a rotation: the scalar part, last in the quaternion, is set to 1. It
        // stands at offset 6 in a free joint, after three positions, and at offset 3 in a ball
        // joint.
        if (model.joints[i].kind() == JointKind::FreeFlyer) q[model.idx_qs[i] + 6] = 1.0;
        if (model.joints[i].kind() == JointKind::Spherical) q[model.idx_qs[i] + 3] = 1.0;
      }
      model.referenceConfigurations.emplace(get(a, "name"), q);
      continue;
    }
    std::vector<double> v;
    // An unreadable key costs just that key, unlike the rest of the file, where fail() refuses the
    // model.
    try {
      v = numbers(get(a, "qpos"), "key");
    } catch (const std::invalid_argument &) {
      continue;  // unreadable: left out, as a wrong-sized one is
    }
    // Also guards the indexing below. When the caller adds a free-flyer root to a file with 6
    // hinges, nq is 13, so a key of 6 numbers is left out.
    if (static_cast<int>(v.size()) != model.nq) continue;
    for (int i = 1; i < model.njoints; ++i) {
      const int iq = model.idx_qs[i];
      switch (model.joints[i].kind()) {
        case JointKind::FreeFlyer:  // x y z w qx qy qz -> x y z qx qy qz w
          q.segment<3>(iq) << v[iq], v[iq + 1], v[iq + 2];
          // The file puts the scalar part first and the model puts it last: "1 0 0 0" becomes 0 0
          // 0 1.
          q.segment<4>(iq + 3) << v[iq + 4], v[iq + 5], v[iq + 6], v[iq + 3];
          if (q.segment<4>(iq + 3).norm() > 0.0) q.segment<4>(iq + 3).normalize();
          break;
        case JointKind::Spherical:  // w x y z -> x y z w
          q.segment<4>(iq) << v[iq + 1], v[iq + 2], v[iq + 3], v[iq];
          if (q.segment<4>(iq).norm() > 0.0) q.segment<4>(iq).normalize();
          break;
        default:
          q[iq] = v[iq];
          break;
      }
    }
    model.referenceConfigurations.emplace(get(a, "name"), q);
  }
}

}  // namespace

// Expands includes first, then reads compiler settings, defaults, the body tree and last the
// keyframes, each step using what the earlier ones left. A non-null root_joint is placed between
// the universe and the file's root body.
ParsedModel parse(const std::string & source, bool from_text, const JointModel * root_joint)
{
  pt::ptree doc;
  // XML given as text has no folder, so its relative includes start from the working directory.
  fs::path dir = fs::current_path();
  Budget budget;
  if (from_text) {
    if (source.size() > kMaxBytes)
      fail("the XML text exceeds " + std::to_string(kMaxBytes >> 20) + " MiB");
    // The text is charged to the same budget as the files it includes.
    budget.bytes = source.size();
    checkNesting(source, "XML text");
    std::istringstream in(source);
    try {
      pt::read_xml(in, doc, pt::xml_parser::no_comments);
    } catch (const pt::xml_parser_error & e) {
      fail(std::string("cannot parse the XML text: ") + e.what());
    }
  } else {
    const fs::path file(source);
    if (!fs::is_regular_file(file)) fail("cannot open '" + source + "'");
    doc = readXmlFile(file, budget);
    // Empty for a bare file name, which leaves include paths relative to the working directory.
    dir = file.parent_path();
  }
  auto root = doc.get_child_optional("mujoco");
  if (!root)
    fail("'" + (from_text ? std::string("XML text") : source) + "' has no <mujoco> element");
  // Runs before anything else is read, so compiler settings and defaults in included files count
  // as well. The depth is 2 because <mujoco> itself is level 1.
  expandIncludes(*root, dir, 0, 2, budget);

  Walker w;
  const Attributes ra = attributesOf(*root);
  if (!has(ra, "model")) fail("<mujoco> needs a model attribute");
  w.out.model.name = get(ra, "model");
  // Separate passes for settings and defaults, so their place in the file relative to the bodies
  // does not matter.
  for (const auto & c : *root)
    if (c.first == "compiler") readCompiler(c.second, w.comp);
  for (const auto & c : *root)
    if (c.first == "default") readDefaults(c.second, {}, true, w.defaults);

  JointIndex attach = 0;
  FrameIndex attach_frame = 0;
  if (root_joint) {
    // Added before any body, so it gets the first index after the universe and the whole tree
    // hangs from it.
    attach = w.out.model.addJoint(0, *root_joint, SE3::Identity(), "root_joint");
    attach_frame = w.out.model.addJointFrame(attach, 0);
  }
  bool have_tree = false;
  std::vector<const pt::ptree *> keyframes;
  for (const auto & c : *root) {
    const std::string & k = c.first;
    if (k == kAttr || k == "compiler" || k == "default" || kIgnoredTopLevel.count(k)) continue;
    if (k == "keyframe") {
      // Set aside until the tree is built, since a keyframe may stand before <worldbody> in the
      // file.
      keyframes.push_back(&c.second);
      continue;
    }
    if (k != "worldbody") fail("element <" + k + "> is not supported");
    for (const auto & b : c.second) {
      // One tree: the first body under the world; other world children are scenery.
      if (b.first != "body" || have_tree) continue;
      // Kept outside the loop over elements, so a second <worldbody>, for example from an include,
      // does not start another tree.
      have_tree = true;
      w.body(b.second, attach, attach_frame, SE3::Identity(), "", root_joint == nullptr);
    }
  }
  // Runs once the tree is complete, because the total mass and the chained placements depend on
  // all of it.
  requireFiniteInWorld(w.out.model);
  // The first keyframe of a name wins.
  for (const pt::ptree * k : keyframes) readKeyframes(*k, w.out.model);
  // out is a member, which a plain return would copy; the move hands over its vectors instead.
  return std::move(w.out);
}

}  // namespace detail
}  // namespace mjcf
}  // namespace pinocchio
