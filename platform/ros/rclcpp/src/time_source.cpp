/*
 * Switches a node's clock to times received on "/clock" and back, following the boolean
 * use_sim_time. The constructor and the parameter callback both go through enable(), which creates
 * or drops the reader; the reader's callback then feeds decoded stamps to the clock. A non-null
 * reader_ is itself the "on" state, and mutex_ guards it because clock data arrives on another
 * thread.
 */
#include "time_source.hpp"

#include "context_impl.hpp"
#include "rclcpp/node.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace rclcpp::detail
{

TimeSource::TimeSource(Node & node)
: clock_(node.get_clock()),
  context_(node.get_node_base_interface()->get_context()),
  node_id_(node.get_node_base_interface()->registry_id()),
  parameters_(node.get_node_parameters_interface().get())
{
  bool use_sim_time = false;
  if (node.has_parameter("use_sim_time")) {
    use_sim_time = node.get_parameter("use_sim_time").as_bool();
  } else {
    use_sim_time = node.declare_parameter("use_sim_time", false);
  }
  parameter_handle_ =
    node.add_on_set_parameters_callback([this](const std::vector<Parameter> & params) {
      rcl_interfaces::msg::SetParametersResult result;
      result.successful = true;
      for (const auto & p : params) {
        if (p.get_name() != "use_sim_time") { continue; }
        if (p.get_type() != PARAMETER_BOOL) {
          result.successful = false;
          result.reason = "use_sim_time parameter must be a boolean";
          return result;
        }
        enable(p.as_bool());
      }
      return result;
    });
  enable(use_sim_time);
}

TimeSource::~TimeSource()
{
  // The callback captures this, so it is removed before the members it uses are torn down.
  if (parameter_handle_) {
    parameters_->remove_on_set_parameters_callback(parameter_handle_.get());
  }
  // Declared outside the locked block so the reader dies after the unlock: its teardown waits for
  // a running on_clock_data(), which may be waiting for mutex_.
  std::unique_ptr<RawReader> reader;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reader = std::move(reader_);
  }
}

void TimeSource::enable(bool on)
{
  std::unique_ptr<RawReader> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeating the current value keeps the reader and the time; the constructor's enable(false)
    // ends here too.
    if (on == static_cast<bool>(reader_)) { return; }
    if (on) {
      // Time stands at zero until the first "/clock" message.
      clock_->set_ros_time_override(true, 0);
      reader_ = std::make_unique<RawReader>(
        context_, "rt/clock", "rosgraph_msgs::msg::dds_::Clock_", ClockQoS(),
        [this] { on_clock_data(); }, node_id_);
    } else {
      old = std::move(reader_);
      clock_->set_ros_time_override(false);
    }
  }
  context_->impl().notify_all();
}

// Runs on a DDS thread, as rclcpp's dedicated clock thread would.
void TimeSource::on_clock_data()
{
  std::vector<uint8_t> cdr;
  RawSampleInfo info;
  bool any = false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Null when enable(false) or the destructor took the reader while this call waited for the lock.
  if (!reader_) { return; }
  while (reader_->take(cdr, info)) {
    try {
      rosidl_runtime_cpp::CdrReader r(cdr.data(), cdr.size());
      int32_t sec = 0;
      uint32_t nanosec = 0;
      r.read(sec);
      r.read(nanosec);
      // Widened before multiplying, since 3 s in nanoseconds overflows 32 bits: sec 3, nanosec 5
      // gives 3000000005.
      clock_->set_ros_time_value(static_cast<int64_t>(sec) * 1000000000LL + nanosec);
      any = true;
    } catch (const rosidl_runtime_cpp::CdrError &) {
      // a malformed clock message leaves the time as it was
    }
  }
  if (any) { context_->impl().notify_all(); }
}

}  // namespace rclcpp::detail
