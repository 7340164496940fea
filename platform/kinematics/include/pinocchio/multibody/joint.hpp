// Joint models: one class with a kind tag, so that the algorithms dispatch with
// a switch over contiguous storage. The named types (JointModelRZ, ...) only
// construct the matching kind, as pinocchio's joint variants do.
#pragma once

#include <pinocchio/multibody/fwd.hpp>

#include <Eigen/Core>
#include <string>

namespace pinocchio
{

enum class JointKind
{
  RX,
  RY,
  RZ,  // revolute about a principal axis
  PX,
  PY,
  PZ,                  // prismatic along a principal axis
  RevoluteUnaligned,   // revolute about a unit axis
  PrismaticUnaligned,  // prismatic along a unit axis
  FreeFlyer,           // q = (x, y, z, qx, qy, qz, qw), v = (linear, angular), both local
  Spherical,           // q = (qx, qy, qz, qw), v = local angular velocity
};

class JointModel
{
public:
  JointModel() = default;
  explicit JointModel(JointKind kind, const Eigen::Vector3d & axis = Eigen::Vector3d::UnitZ());

  JointKind kind() const { return kind_; }
  // Unit axis of the one-coordinate joints, in the joint frame.
  const Eigen::Vector3d & axis() const { return axis_; }

  int nq() const { return nq_; }
  int nv() const { return nv_; }
  int idx_q() const { return idx_q_; }
  int idx_v() const { return idx_v_; }
  JointIndex id() const { return id_; }
  void setIndexes(JointIndex id, int q, int v)
  {
    id_ = id;
    idx_q_ = q;
    idx_v_ = v;
  }

  // "JointModelRZ", "JointModelPZ", "JointModelRevoluteUnaligned", ...
  std::string shortname() const;
  std::string classname() const { return shortname(); }
  bool isRevolute() const;
  bool isPrismatic() const;

private:
  JointKind kind_ = JointKind::RZ;
  Eigen::Vector3d axis_ = Eigen::Vector3d::UnitZ();
  int nq_ = 1;
  int nv_ = 1;
  int idx_q_ = -1;
  int idx_v_ = -1;
  JointIndex id_ = 0;
};

struct JointModelRX : JointModel
{
  JointModelRX() : JointModel(JointKind::RX, Eigen::Vector3d::UnitX()) {}
};
struct JointModelRY : JointModel
{
  JointModelRY() : JointModel(JointKind::RY, Eigen::Vector3d::UnitY()) {}
};
struct JointModelRZ : JointModel
{
  JointModelRZ() : JointModel(JointKind::RZ, Eigen::Vector3d::UnitZ()) {}
};
struct JointModelPX : JointModel
{
  JointModelPX() : JointModel(JointKind::PX, Eigen::Vector3d::UnitX()) {}
};
struct JointModelPY : JointModel
{
  JointModelPY() : JointModel(JointKind::PY, Eigen::Vector3d::UnitY()) {}
};
struct JointModelPZ : JointModel
{
  JointModelPZ() : JointModel(JointKind::PZ, Eigen::Vector3d::UnitZ()) {}
};
struct JointModelRevoluteUnaligned : JointModel
{
  explicit JointModelRevoluteUnaligned(const Eigen::Vector3d & axis)
  : JointModel(JointKind::RevoluteUnaligned, axis)
  {}
};
struct JointModelPrismaticUnaligned : JointModel
{
  explicit JointModelPrismaticUnaligned(const Eigen::Vector3d & axis)
  : JointModel(JointKind::PrismaticUnaligned, axis)
  {}
};
struct JointModelFreeFlyer : JointModel
{
  JointModelFreeFlyer() : JointModel(JointKind::FreeFlyer) {}
};
struct JointModelSpherical : JointModel
{
  JointModelSpherical() : JointModel(JointKind::Spherical) {}
};

}  // namespace pinocchio
