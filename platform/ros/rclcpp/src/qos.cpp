/*
 * Builds and compares quality of service settings held in one rmw_qos_profile_t. A QoS starts from
 * a preset profile whose history and depth are replaced by a QoSInitialization, and the setters
 * then change single fields and return the object, so calls can be chained as in
 * QoS(10).reliable().transient_local(). qos_check_compatible sets a publisher's profile against a
 * subscription's and reports errors, or warnings when a policy is still undecided. The classes at
 * the end differ in their preset or in a policy fixed by the constructor.
 */
#include "rclcpp/qos.hpp"

namespace rclcpp
{

QoSInitialization QoSInitialization::from_rmw(const rmw_qos_profile_t & rmw_qos)
{
  // Keep-all has no use for a depth, so the profile's depth is dropped. A system default history
  // becomes keep-last with its depth kept: system default with depth 10 gives keep-last 10.
  if (rmw_qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL) { return KeepAll(); }
  return QoSInitialization(
    rmw_qos.history == RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT ? RMW_QOS_POLICY_HISTORY_KEEP_LAST
                                                             : rmw_qos.history,
    rmw_qos.depth);
}

QoS::QoS(const QoSInitialization & init, const rmw_qos_profile_t & initial) : profile_(initial)
{
  // These two always come from init, even when the preset has its own. A sensor data preset
  // combined with KeepLast(20) keeps its other policies but gets depth 20.
  profile_.history = init.history_policy;
  profile_.depth = init.depth;
}

QoS::QoS(size_t history_depth) : QoS(KeepLast(history_depth)) {}

QoS & QoS::history(rmw_qos_history_policy_t policy)
{
  // Changes the policy alone and leaves the depth as it was; keep_last and keep_all set both.
  profile_.history = policy;
  return *this;
}
QoS & QoS::history(HistoryPolicy policy)
{
  // The cast relies on the enumerators of the rclcpp type having the values of their rmw
  // counterparts. The other enum overloads and the getters depend on the same match.
  return history(static_cast<rmw_qos_history_policy_t>(policy));
}
QoS & QoS::keep_last(size_t depth)
{
  profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
  profile_.depth = depth;
  return *this;
}
QoS & QoS::keep_all()
{
  profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
  // Clearing the depth makes two keep-all profiles compare equal whatever depth they had before,
  // as operator== looks at depth too.
  profile_.depth = 0;
  return *this;
}
QoS & QoS::reliability(rmw_qos_reliability_policy_t policy)
{
  profile_.reliability = policy;
  return *this;
}
QoS & QoS::reliability(ReliabilityPolicy policy)
{
  return reliability(static_cast<rmw_qos_reliability_policy_t>(policy));
}
QoS & QoS::reliable()
{
  return reliability(RMW_QOS_POLICY_RELIABILITY_RELIABLE);
}
QoS & QoS::best_effort()
{
  return reliability(RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT);
}
QoS & QoS::durability(rmw_qos_durability_policy_t policy)
{
  profile_.durability = policy;
  return *this;
}
QoS & QoS::durability(DurabilityPolicy policy)
{
  return durability(static_cast<rmw_qos_durability_policy_t>(policy));
}
QoS & QoS::durability_volatile()
{
  return durability(RMW_QOS_POLICY_DURABILITY_VOLATILE);
}
QoS & QoS::transient_local()
{
  return durability(RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL);
}
QoS & QoS::deadline(rmw_time_t deadline)
{
  // A time of zero seconds and zero nanoseconds stands for no deadline in the compatibility check;
  // the lifespan and lease setters store their times unconverted in the same way.
  profile_.deadline = deadline;
  return *this;
}
QoS & QoS::deadline(const Duration & deadline)
{
  // The parameter hides the method of the same name, so this-> is needed to reach the rmw_time_t
  // overload.
  return this->deadline(deadline.to_rmw_time());
}
QoS & QoS::lifespan(rmw_time_t lifespan)
{
  profile_.lifespan = lifespan;
  return *this;
}
QoS & QoS::lifespan(const Duration & lifespan)
{
  // Needs this-> for the same reason as deadline.
  return this->lifespan(lifespan.to_rmw_time());
}
QoS & QoS::liveliness(rmw_qos_liveliness_policy_t policy)
{
  profile_.liveliness = policy;
  return *this;
}
QoS & QoS::liveliness(LivelinessPolicy policy)
{
  return liveliness(static_cast<rmw_qos_liveliness_policy_t>(policy));
}
QoS & QoS::liveliness_lease_duration(rmw_time_t duration)
{
  profile_.liveliness_lease_duration = duration;
  return *this;
}
QoS & QoS::liveliness_lease_duration(const Duration & duration)
{
  return liveliness_lease_duration(duration.to_rmw_time());
}
QoS & QoS::avoid_ros_namespace_conventions(bool avoid)
{
  profile_.avoid_ros_namespace_conventions = avoid;
  return *this;
}

HistoryPolicy QoS::history() const
{
  return static_cast<HistoryPolicy>(profile_.history);
}
ReliabilityPolicy QoS::reliability() const
{
  return static_cast<ReliabilityPolicy>(profile_.reliability);
}
DurabilityPolicy QoS::durability() const
{
  return static_cast<DurabilityPolicy>(profile_.durability);
}
Duration QoS::deadline() const
{
  return Duration::from_rmw_time(profile_.deadline);
}
Duration QoS::lifespan() const
{
  return Duration::from_rmw_time(profile_.lifespan);
}
LivelinessPolicy QoS::liveliness() const
{
  return static_cast<LivelinessPolicy>(profile_.liveliness);
}
Duration QoS::liveliness_lease_duration() const
{
  return Duration::from_rmw_time(profile_.liveliness_lease_duration);
}

namespace
{
// Compares the fields as stored, without normalising: one second written as {1, 0} differs from
// {0, 1000000000}.
bool same_time(const rmw_time_t & a, const rmw_time_t & b)
{
  return a.sec == b.sec && a.nsec == b.nsec;
}
bool unspecified(const rmw_time_t & t)
{
  return t.sec == 0 && t.nsec == 0;
}
// No limit counts as the longest time, so an unset duration sorts after the set ones.
int64_t ns_of(const rmw_time_t & t)
{
  return unspecified(t) ? INT64_MAX : Duration::from_rmw_time(t).nanoseconds();
}
}  // namespace

// Equality covers history, depth and lifespan as well, which qos_check_compatible does not look
// at. Two profiles can therefore differ and still be compatible.
bool operator==(const QoS & left, const QoS & right)
{
  const auto & l = left.get_rmw_qos_profile();
  const auto & r = right.get_rmw_qos_profile();
  return l.history == r.history && l.depth == r.depth && l.reliability == r.reliability &&
         l.durability == r.durability && same_time(l.deadline, r.deadline) &&
         same_time(l.lifespan, r.lifespan) && l.liveliness == r.liveliness &&
         same_time(l.liveliness_lease_duration, r.liveliness_lease_duration) &&
         l.avoid_ros_namespace_conventions == r.avoid_ros_namespace_conventions;
}

bool operator!=(const QoS & left, const QoS & right)
{
  return !(left == right);
}

namespace
{
const char * policy_name(rmw_qos_reliability_policy_t p)
{
  switch (p) {
    case RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT:
      return "system_default";
    case RMW_QOS_POLICY_RELIABILITY_RELIABLE:
      return "reliable";
    case RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT:
      return "best_effort";
    // Covers the rmw "unknown" value and any policy without a case of its own; the other overloads
    // do likewise.
    default:
      return "unknown";
  }
}
const char * policy_name(rmw_qos_durability_policy_t p)
{
  switch (p) {
    case RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT:
      return "system_default";
    case RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL:
      return "transient_local";
    case RMW_QOS_POLICY_DURABILITY_VOLATILE:
      return "volatile";
    default:
      return "unknown";
  }
}
const char * policy_name(rmw_qos_liveliness_policy_t p)
{
  switch (p) {
    case RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT:
      return "system_default";
    case RMW_QOS_POLICY_LIVELINESS_AUTOMATIC:
      return "automatic";
    case RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC:
      return "manual_by_topic";
    default:
      return "unknown";
  }
}

// Compares two optional durations (unspecified = default = none).
void check_duration_pair(
  const rmw_time_t & pub, const rmw_time_t & sub, const char * none_text, const char * less_text,
  QoSCheckCompatibleResult & result)
{
  // A publisher that promises nothing cannot meet a limit the subscription asks for. The reverse
  // is fine: a publisher with a limit serves a subscription without one.
  if (unspecified(pub) && !unspecified(sub)) {
    result.compatibility = QoSCompatibility::Error;
    result.reason += none_text;
  }
  // The subscription may be looser than the publisher but not stricter: 50 ms asked against 100 ms
  // offered is an error, while equal times or 200 ms asked pass.
  if (!unspecified(pub) && !unspecified(sub) && ns_of(sub) < ns_of(pub)) {
    result.compatibility = QoSCompatibility::Error;
    result.reason += less_text;
  }
}

// Overwrites the compatibility outright, so it must run only when no error has been recorded; the
// early return in qos_check_compatible sees to that.
void warn(QoSCheckCompatibleResult & result, const std::string & text)
{
  result.compatibility = QoSCompatibility::Warning;
  result.reason += text;
}
}  // namespace

// Every mismatch found is listed in the reason. Warnings (a policy left to
// the system default, which may turn out either way) only when nothing is an
// error.
QoSCheckCompatibleResult qos_check_compatible(
  const QoS & publisher_qos, const QoS & subscription_qos)
{
  const auto & p = publisher_qos.get_rmw_qos_profile();
  const auto & s = subscription_qos.get_rmw_qos_profile();
  QoSCheckCompatibleResult result{QoSCompatibility::Ok, ""};
  auto error = [&](const char * text) {
    result.compatibility = QoSCompatibility::Error;
    result.reason += text;
  };
  // The publisher has to offer at least what the subscription requests. A reliable publisher with
  // a best effort subscription is therefore no error, and durability and liveliness below follow
  // the same rule.
  if (
    p.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT &&
    s.reliability == RMW_QOS_POLICY_RELIABILITY_RELIABLE) {
    error("ERROR: Best effort publisher and reliable subscription;");
  }
  if (
    p.durability == RMW_QOS_POLICY_DURABILITY_VOLATILE &&
    s.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL) {
    error("ERROR: Volatile publisher and transient local subscription;");
  }
  check_duration_pair(
    p.deadline, s.deadline, "ERROR: Subscription has a deadline, but publisher does not;",
    "ERROR: Subscription deadline is less than publisher deadline;", result);
  if (
    p.liveliness == RMW_QOS_POLICY_LIVELINESS_AUTOMATIC &&
    s.liveliness == RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC) {
    error("ERROR: Publisher's liveliness is automatic and subscription's is manual by topic;");
  }
  check_duration_pair(
    p.liveliness_lease_duration, s.liveliness_lease_duration,
    "ERROR: Subscription has a liveliness lease duration, but publisher does not;",
    "ERROR: Subscription liveliness lease duration is less than publisher;", result);
  // An error is final, so the warnings are not worked out and the reason holds error texts only.
  if (result.compatibility != QoSCompatibility::Ok) { return result; }

  // True for a policy whose real value cannot be told from the profile. The parameters are auto so
  // that one lambda serves three different enum types.
  auto unknown = [](auto policy, auto system_default, auto unknown_value) {
    return policy == system_default || policy == unknown_value;
  };
  const bool pub_rel = unknown(
    p.reliability, RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT, RMW_QOS_POLICY_RELIABILITY_UNKNOWN);
  const bool sub_rel = unknown(
    s.reliability, RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT, RMW_QOS_POLICY_RELIABILITY_UNKNOWN);
  // Warns only where the outcome is open: both sides undecided, an undecided publisher facing a
  // demanding subscription, or a weak publisher facing an undecided subscription. A reliable
  // publisher with an undecided subscription works either way and gives no warning.
  if (pub_rel && sub_rel) {
    warn(
      result, std::string("WARNING: Publisher reliability is ") + policy_name(p.reliability) +
                " and subscription reliability is " + policy_name(s.reliability) + ";");
  } else if (pub_rel && s.reliability == RMW_QOS_POLICY_RELIABILITY_RELIABLE) {
    warn(
      result, std::string("WARNING: Reliable subscription, but publisher is ") +
                policy_name(p.reliability) + ";");
  } else if (p.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT && sub_rel) {
    warn(
      result, std::string("WARNING: Best effort publisher, but subscription is ") +
                policy_name(s.reliability) + ";");
  }
  const bool pub_dur = unknown(
    p.durability, RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT, RMW_QOS_POLICY_DURABILITY_UNKNOWN);
  const bool sub_dur = unknown(
    s.durability, RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT, RMW_QOS_POLICY_DURABILITY_UNKNOWN);
  // The same three cases for durability, with transient local as the demanding side and volatile
  // as the weak one. Its text is appended to any reliability warning.
  if (pub_dur && sub_dur) {
    warn(
      result, std::string("WARNING: Publisher durability is ") + policy_name(p.durability) +
                " and subscription durability is " + policy_name(s.durability) + ";");
  } else if (pub_dur && s.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL) {
    warn(
      result, std::string("WARNING: Transient local subscription, but publisher is ") +
                policy_name(p.durability) + ";");
  } else if (p.durability == RMW_QOS_POLICY_DURABILITY_VOLATILE && sub_dur) {
    warn(
      result, std::string("WARNING: Volatile publisher, but subscription is ") +
                policy_name(s.durability) + ";");
  }
  const bool pub_live = unknown(
    p.liveliness, RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT, RMW_QOS_POLICY_LIVELINESS_UNKNOWN);
  const bool sub_live = unknown(
    s.liveliness, RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT, RMW_QOS_POLICY_LIVELINESS_UNKNOWN);
  // Again the same three cases, with manual by topic as the demanding side and automatic as the
  // weak one.
  if (pub_live && sub_live) {
    warn(
      result, std::string("WARNING: Publisher liveliness is ") + policy_name(p.liveliness) +
                " and subscription liveliness is " + policy_name(s.liveliness) + ";");
  } else if (pub_live && s.liveliness == RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC) {
    warn(
      result, std::string("WARNING: Subscription's liveliness is manual by topic, but "
                          "publisher's is ") +
                policy_name(p.liveliness) + ";");
  } else if (p.liveliness == RMW_QOS_POLICY_LIVELINESS_AUTOMATIC && sub_live) {
    warn(
      result, std::string("WARNING: Publisher's liveliness is automatic, but subscription's "
                          "is ") +
                policy_name(s.liveliness) + ";");
  }
  return result;
}

// Starts from the default profile and fixes reliability in the body, after the base is built, so
// clock data is sent best effort whatever history init asks for.
ClockQoS::ClockQoS(const QoSInitialization & init) : QoS(init)
{
  best_effort();
}
// This class and those below take their policies from an rmw preset, but history and depth still
// come from init.
SensorDataQoS::SensorDataQoS(const QoSInitialization & init)
: QoS(init, rmw_qos_profile_sensor_data)
{}
ParametersQoS::ParametersQoS(const QoSInitialization & init) : QoS(init, rmw_qos_profile_parameters)
{}
ParameterEventsQoS::ParameterEventsQoS(const QoSInitialization & init)
: QoS(init, rmw_qos_profile_parameter_events)
{}
ServicesQoS::ServicesQoS(const QoSInitialization & init)
: QoS(init, rmw_qos_profile_services_default)
{}
// History and depth are not left to the system here: init replaces them as in the other presets,
// while the remaining policies stay at the system default. Such a profile can therefore draw
// warnings from qos_check_compatible.
SystemDefaultsQoS::SystemDefaultsQoS(const QoSInitialization & init)
: QoS(init, rmw_qos_profile_system_default)
{}

}  // namespace rclcpp
