// QoS profiles: the builder of rclcpp::QoS and the standard named profiles.
#pragma once

#include <cstddef>
#include <string>

#include "rclcpp/duration.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp
{

// Collects the delivery policies of an endpoint in one rmw profile. A QoSInitialization gives
// history and depth, a base profile the rest, and the setters then change single policies. The
// scoped enums take their numbers from the rmw constants; the policy setters accept either form,
// while the getters return the scoped one. The derived QoS classes add only a constructor with its
// own default history and depth, and qos_check_compatible judges a finished publisher and
// subscription pair.
enum class HistoryPolicy
{
  KeepLast = RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  KeepAll = RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  SystemDefault = RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_HISTORY_UNKNOWN,
};
enum class ReliabilityPolicy
{
  BestEffort = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  Reliable = RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  SystemDefault = RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_RELIABILITY_UNKNOWN,
};
enum class DurabilityPolicy
{
  Volatile = RMW_QOS_POLICY_DURABILITY_VOLATILE,
  TransientLocal = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  SystemDefault = RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_DURABILITY_UNKNOWN,
};
enum class LivelinessPolicy
{
  Automatic = RMW_QOS_POLICY_LIVELINESS_AUTOMATIC,
  ManualByTopic = RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC,
  SystemDefault = RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_LIVELINESS_UNKNOWN,
};

struct QoSInitialization
{
  rmw_qos_history_policy_t history_policy;
  size_t depth;
  QoSInitialization(rmw_qos_history_policy_t policy, size_t depth_)
  : history_policy(policy), depth(depth_)
  {}
  // The result has room for history and depth only, so reliability, durability and the other
  // policies of `rmw_qos` are not carried along.
  static QoSInitialization from_rmw(const rmw_qos_profile_t & rmw_qos);
};

struct KeepAll : public QoSInitialization
{
  // Depth 0 is a filler, since a keep-all history is not bounded by depth.
  KeepAll() : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0) {}
};

struct KeepLast : public QoSInitialization
{
  explicit KeepLast(size_t depth_) : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_LAST, depth_) {}
};

class QoS
{
public:
  // `init` can supply only history and depth; the remaining policies have to come from `initial`.
  explicit QoS(
    const QoSInitialization & init, const rmw_qos_profile_t & initial = rmw_qos_profile_default);
  // Implicit, as in rclcpp, so that `create_publisher<T>("topic", 10)` works.
  QoS(size_t history_depth);  // NOLINT

  // Gives direct access to the stored profile, so writes through it bypass the setters. The
  // reference must not outlive this object.
  rmw_qos_profile_t & get_rmw_qos_profile() { return profile_; }
  const rmw_qos_profile_t & get_rmw_qos_profile() const { return profile_; }

  // Setters return a reference so that calls chain, as in
  // QoS(10).best_effort().durability_volatile(). Copy the result of a chain that starts from a
  // temporary instead of keeping the reference.
  QoS & history(rmw_qos_history_policy_t policy);
  QoS & history(HistoryPolicy policy);
  QoS & keep_last(size_t depth);
  QoS & keep_all();
  QoS & reliability(rmw_qos_reliability_policy_t policy);
  QoS & reliability(ReliabilityPolicy policy);
  QoS & reliable();
  QoS & best_effort();
  QoS & durability(rmw_qos_durability_policy_t policy);
  QoS & durability(DurabilityPolicy policy);
  QoS & durability_volatile();
  QoS & transient_local();
  // An rmw_time_t holds seconds and nanoseconds apart: 1.5 s is {1, 500000000}.
  QoS & deadline(rmw_time_t deadline);
  QoS & deadline(const rclcpp::Duration & deadline);
  QoS & lifespan(rmw_time_t lifespan);
  QoS & lifespan(const rclcpp::Duration & lifespan);
  QoS & liveliness(rmw_qos_liveliness_policy_t policy);
  QoS & liveliness(LivelinessPolicy policy);
  QoS & liveliness_lease_duration(rmw_time_t duration);
  QoS & liveliness_lease_duration(const rclcpp::Duration & duration);
  QoS & avoid_ros_namespace_conventions(bool avoid);

  HistoryPolicy history() const;
  // Meaningful together with a keep-last history; read history() first.
  size_t depth() const { return profile_.depth; }
  ReliabilityPolicy reliability() const;
  DurabilityPolicy durability() const;
  rclcpp::Duration deadline() const;
  rclcpp::Duration lifespan() const;
  LivelinessPolicy liveliness() const;
  rclcpp::Duration liveliness_lease_duration() const;
  bool avoid_ros_namespace_conventions() const { return profile_.avoid_ros_namespace_conventions; }

private:
  rmw_qos_profile_t profile_;
};

bool operator==(const QoS & left, const QoS & right);
bool operator!=(const QoS & left, const QoS & right);

enum class QoSCompatibility
{
  Ok,
  Warning,
  Error
};

struct QoSCheckCompatibleResult
{
  QoSCompatibility compatibility;
  std::string reason;
};

// Whether a publisher with `publisher_qos` reaches a subscription with
// `subscription_qos` (reliability, durability, deadline, liveliness).
QoSCheckCompatibleResult qos_check_compatible(
  const QoS & publisher_qos, const QoS & subscription_qos);

// Adds no data members, like the profile classes after it, so copying one into a plain QoS loses
// nothing.
class ClockQoS : public QoS
{
public:
  // With depth 1 a slow reader finds the latest time and not a backlog of old ones.
  explicit ClockQoS(const QoSInitialization & init = KeepLast(1));
};

class SensorDataQoS : public QoS
{
public:
  // from_rmw passes on just history and depth of the sensor profile, so replacing `init` is a way
  // to change the queue alone.
  explicit SensorDataQoS(
    const QoSInitialization & init = QoSInitialization::from_rmw(rmw_qos_profile_sensor_data));
};

class ParametersQoS : public QoS
{
public:
  explicit ParametersQoS(
    const QoSInitialization & init = QoSInitialization::from_rmw(rmw_qos_profile_parameters));
};

class ParameterEventsQoS : public QoS
{
public:
  explicit ParameterEventsQoS(
    const QoSInitialization & init =
      QoSInitialization::from_rmw(rmw_qos_profile_parameter_events));
};

class ServicesQoS : public QoS
{
public:
  explicit ServicesQoS(
    const QoSInitialization & init = QoSInitialization::from_rmw(rmw_qos_profile_services_default));
};

class SystemDefaultsQoS : public QoS
{
public:
  explicit SystemDefaultsQoS(
    const QoSInitialization & init = QoSInitialization::from_rmw(rmw_qos_profile_system_default));
};

}  // namespace rclcpp
