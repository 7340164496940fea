// Simulated VR headset application: answers the robot's discovery
// announcement, holds the TCP session with heartbeats, streams hand and body
// datagrams that follow a scripted operator, sends the button stream while
// the robot asks for it, and receives (and can print) the end-effector
// feedback.  Written from the wire formats alone, so that it checks the
// robot side instead of sharing its code.  Defaults talk to 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "operator_alignment.hpp"
#include "operator_script.hpp"

namespace
{

using Clock = std::chrono::steady_clock;
// The signal handlers set it and the loop in run() polls it, so a signal ends the loop in the
// ordinary way and the sockets are closed.
std::atomic<bool> g_stop{false};

// Filled by parse_options and read-only afterwards. Times are in seconds; a duration of 0 means no
// limit.
struct Options
{
  std::string robot = "127.0.0.1";    // where the robot listens
  std::string address = "127.0.0.1";  // the headset's own address
  std::string announce_address;       // where announcements arrive; default robot's x.y.z.255
  int tcp_port = 9010, left_port = 9000, right_port = 9001, body_port = 9004;
  int feedback_left_port = 9002, feedback_right_port = 9003, discovery_port = 8888;
  int button_port = 9870, control_port = 9871;
  std::string name = "HeskHeadset", model = "SimHeadset", app_version = "sim-1";
  bool tcp = true, body = true, buttons = true, discovery = true, print_feedback = false;
  bool echo_heartbeat = false;
  double heartbeat_period = 1.0, rate_hz = 50.0, duration = 0.0;
  std::string script;
};

void usage(std::FILE * out)
{
  std::fprintf(
    out,
    "Usage: headset_sim [options]\n"
    "  --robot ADDR            robot address (default 127.0.0.1)\n"
    "  --address ADDR          this headset's address, every socket binds it (default 127.0.0.1)\n"
    "  --announce-address ADDR address the robot's announcements arrive at\n"
    "                          (default: the robot's address with last group 255)\n"
    "  --script FILE           operator script, YAML or JSON (default: the built-in motion)\n"
    "  --duration S            stop after S seconds (default: run until SIGINT/SIGTERM)\n"
    "  --rate HZ               hand and body datagrams per second (default 50)\n"
    "  --heartbeat-period S    TCP heartbeat period (default 1.0)\n"
    "  --echo-heartbeat        answer the robot's time with an 8-byte echo heartbeat\n"
    "  --name TEXT --model TEXT --app-version TEXT   discovery reply (default HeskHeadset)\n"
    "  --no-tcp --no-body --no-buttons --no-discovery   leave a protocol out\n"
    "  --print-feedback        print every feedback datagram\n"
    "  --ros-args ...          ignored (what a launcher appends)\n"
    "  --tcp-port --left-port --right-port --body-port --feedback-left-port\n"
    "  --feedback-right-port --discovery-port --button-port --control-port N\n");
}

// Each table maps an option to the address of its field in o, so a new option of a known kind
// needs one table row, a field and a usage line. An option given twice keeps the last value. Bad
// input throws, and main() reports it.
Options parse_options(int argc, char ** argv)
{
  Options o;
  std::map<std::string, int *> ports = {
    {"--tcp-port", &o.tcp_port},
    {"--left-port", &o.left_port},
    {"--right-port", &o.right_port},
    {"--body-port", &o.body_port},
    {"--feedback-left-port", &o.feedback_left_port},
    {"--feedback-right-port", &o.feedback_right_port},
    {"--discovery-port", &o.discovery_port},
    {"--button-port", &o.button_port},
    {"--control-port", &o.control_port}};
  std::map<std::string, std::string *> texts = {
    {"--robot", &o.robot},
    {"--address", &o.address},
    {"--announce-address", &o.announce_address},
    {"--script", &o.script},
    {"--name", &o.name},
    {"--model", &o.model},
    {"--app-version", &o.app_version}};
  std::map<std::string, double *> numbers = {
    {"--duration", &o.duration},
    {"--rate", &o.rate_hz},
    {"--heartbeat-period", &o.heartbeat_period}};
  // These take no value; naming one clears its field, which is true by default.
  std::map<std::string, bool *> offs = {
    {"--no-tcp", &o.tcp},
    {"--no-body", &o.body},
    {"--no-buttons", &o.buttons},
    {"--no-discovery", &o.discovery}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A launcher appends the ROS arguments it gives every program.
    if (a == "--ros-args") { break; }
    if (a == "--help" || a == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (a == "--print-feedback") {
      o.print_feedback = true;
      continue;
    }
    if (a == "--echo-heartbeat") {
      o.echo_heartbeat = true;
      continue;
    }
    if (offs.count(a)) {
      *offs[a] = false;
      continue;
    }
    // Options without a value are handled above, so whatever gets here consumes the next argument,
    // even one that begins with dashes.
    if (i + 1 >= argc) { throw std::runtime_error("missing value after " + a); }
    const std::string v = argv[++i];
    if (ports.count(a)) {
      // std::stoi throws on text that does not start with a number, which ends the program with a
      // message like the range check does.
      const int p = std::stoi(v);
      if (p < 1 || p > 65535) { throw std::runtime_error(a + " must be 1..65535"); }
      *ports[a] = p;
    } else if (texts.count(a)) {
      *texts[a] = v;
    } else if (numbers.count(a)) {
      *numbers[a] = std::stod(v);
    } else {
      throw std::runtime_error("unknown option " + a);
    }
  }
  if (o.announce_address.empty()) {
    o.announce_address = o.robot.substr(0, o.robot.rfind('.') + 1) + "255";
  }
  // The negated comparisons also refuse NaN, which std::stod accepts as text and which would pass
  // a test for <= 0. Both values set intervals, and the rate is a divisor.
  if (!(o.rate_hz > 0.0) || !(o.heartbeat_period > 0.0)) {
    throw std::runtime_error("--rate and --heartbeat-period must be positive");
  }
  return o;
}

// Takes dotted IPv4 addresses only: inet_pton resolves no host names, so "localhost" throws.
sockaddr_in endpoint(const std::string & address, int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  return a;
}

// Returns a bound socket that the caller must close. It is non-blocking because run() reads each
// socket until nothing is left, and a blocking read would halt the whole loop there. Port 0 lets
// the system choose a free one.
int udp_socket(const std::string & address, int port)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) { throw std::runtime_error("socket: " + std::string(std::strerror(errno))); }
  // Must be set before bind. On Linux it lets UDP sockets that all set it share a port, for
  // instance when robot and headset run on one machine.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in local = endpoint(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    throw std::runtime_error(
      "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  return fd;
}

void send_to(int fd, const std::string & payload, const sockaddr_in & to)
{
  ::sendto(
    fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// ----------------------------------------------------------- wire formats

uint16_t modbus_crc(const uint8_t * p, size_t n)
{
  // Starting from all ones makes leading zero bytes change the result too.
  uint16_t crc = 0xFFFF;
  while (n-- > 0) {
    crc ^= *p++;
    // Works from the lowest bit up: when the bit shifted out is 1, the polynomial in its
    // bit-reversed form, 0xA001, is mixed in.
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
  }
  return crc;
}

// Builds a fixed frame of 745 bytes: the marker at 0..4, the sequence at 5..8, one byte per button
// at 701..704 and the checksum at 743..744. The rest stays zero.
std::vector<uint8_t> button_frame(const std::array<bool, 4> & b, uint32_t sequence)
{
  std::vector<uint8_t> f(745, 0);
  std::memcpy(f.data(), "PICO9", 5);
  std::memcpy(f.data() + 5, &sequence, sizeof sequence);  // filler the robot does not read
  for (size_t i = 0; i < 4; ++i) { f[701 + i] = b[i] ? 1 : 0; }
  // Computed last, as it covers the 743 bytes before it. The low byte goes first: 0x1234 is stored
  // as 34 12.
  const uint16_t crc = modbus_crc(f.data(), 743);
  f[743] = static_cast<uint8_t>(crc & 0xFF);
  f[744] = static_cast<uint8_t>(crc >> 8);
  return f;
}

// Headset-to-robot frame: 3F, command, N (u32 LE), body, A5 (short form).
std::vector<uint8_t> headset_frame(uint8_t command, const std::vector<uint8_t> & body)
{
  std::vector<uint8_t> f = {0x3F, command};
  // The length counts the body alone. An 11-byte body gives 0B 00 00 00 and a frame of 1 + 1 + 4 +
  // 11 + 1 = 18 bytes.
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) { f.push_back(static_cast<uint8_t>(n >> (8 * i))); }
  f.insert(f.end(), body.begin(), body.end());
  f.push_back(0xA5);
  return f;
}

// The joystick keys are left out entirely when the state has no joystick, so a receiver can tell a
// missing stick from a centred one.
nlohmann::json hand_json(const headset_sim::HandState & h)
{
  nlohmann::json j = {{"px", h.px}, {"py", h.py},     {"pz", h.pz},
                      {"qx", h.qx}, {"qy", h.qy},     {"qz", h.qz},
                      {"qw", h.qw}, {"grip", h.grip}, {"triggerValue", h.trigger}};
  if (h.has_joystick) {
    j["joystickX"] = h.joystick_x;
    j["joystickY"] = h.joystick_y;
    j["joystickClick"] = h.click;
  }
  return j;
}

// Starting from an empty object makes a body without joints go out as {} and not as null. A height
// that is not positive is omitted, and every joint gets the identity rotation because the script
// state holds positions only.
nlohmann::json body_json(const headset_sim::OperatorState & s)
{
  nlohmann::json j = nlohmann::json::object();
  if (s.user_height > 0.0) { j["user_height"] = s.user_height; }
  for (const auto & [name, p] : s.body) {
    j[name] = {{"px", p[0]}, {"py", p[1]}, {"pz", p[2]}, {"qx", 0.0},
               {"qy", 0.0},  {"qz", 0.0},  {"qw", 1.0}};
  }
  return j;
}

// ------------------------------------------------ hands from the feedback

// Where the robot shows a hand (operator space, from the feedback datagrams).
std::optional<headset_sim::HandPose> parse_feedback(const std::string & text)
{
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so ends here.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) { return std::nullopt; }
  headset_sim::HandPose a;
  // Each key is paired with the field it fills. One missing, non-numeric or non-finite value drops
  // the whole pose, so a half-filled one is not returned.
  for (const auto & [key, value] :
       {std::pair<const char *, double *>{"px", &a.px}, {"py", &a.py}, {"pz", &a.pz},
        {"qx", &a.qx}, {"qy", &a.qy}, {"qz", &a.qz}, {"qw", &a.qw}}) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) { return std::nullopt; }
    *value = it->get<double>();
    if (!std::isfinite(*value)) { return std::nullopt; }
  }
  // Scales the quaternion to unit length: (0, 0, 0, 2) has n = 2 and becomes (0, 0, 0, 1). A
  // length below 0.5 is refused, which also rules out dividing by zero.
  const double n = std::sqrt(a.qx * a.qx + a.qy * a.qy + a.qz * a.qz + a.qw * a.qw);
  if (n < 0.5) { return std::nullopt; }
  a.qx /= n;
  a.qy /= n;
  a.qz /= n;
  a.qw /= n;
  return a;
}

// --------------------------------------------------------------- TCP session

class TcpSession
{
public:
  // Keeps a reference, so the options must outlive the session; in run() they do.
  explicit TcpSession(const Options & o) : o_(o) {}
  ~TcpSession() { close_fd(); }

  // Called on every pass of the loop in run(). It either tries to connect or sends a due
  // heartbeat, takes in what has arrived and handles the complete frames. Without data it returns
  // at once.
  void step(Clock::time_point now)
  {
    if (fd_ < 0) {
      if (now >= next_connect_) { connect_now(now); }
      return;
    }
    if (now >= next_heartbeat_) {
      std::vector<uint8_t> body;
      // Until the robot's time has been received the heartbeat goes out with an empty body, even
      // with the echo switched on.
      if (o_.echo_heartbeat && have_robot_time_) { body = robot_time_; }
      send(headset_frame(0x23, body));
      // Counted from now, not from the missed due time, so a stall is not followed by a burst of
      // heartbeats.
      next_heartbeat_ = now + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(o_.heartbeat_period));
    }
    uint8_t buf[4096];
    while (true) {
      // The socket itself is blocking, so this flag is what keeps the read from waiting.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      // 0 is an orderly close by the peer; EAGAIN and EWOULDBLOCK just mean that nothing is
      // waiting. Any other error ends the session, and a new attempt follows a second later.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        std::printf(
          "tcp disconnected (%s)\n", n == 0 ? "closed by the robot" : std::strerror(errno));
        std::fflush(stdout);
        close_fd();
        next_connect_ = now + std::chrono::seconds(1);
        return;
      }
      if (n < 0) { break; }
      // TCP keeps no message boundaries: a frame may come in pieces or several at once, so bytes
      // gather here until a frame is complete.
      rx_.insert(rx_.end(), buf, buf + n);
    }
    // Robot frames: CF, command, N, body, 8-byte time, A5.
    while (rx_.size() >= 15) {
      // Out of step with the stream, it drops one byte at a time until a possible frame start is
      // in front.
      if (rx_[0] != 0xCF) {
        rx_.erase(rx_.begin());
        continue;
      }
      const uint32_t n =
        rx_[2] | (rx_[3] << 8) | (rx_[4] << 16) | (static_cast<uint32_t>(rx_[5]) << 24);
      // A start byte met by chance inside other data can be followed by a huge length; without
      // this bound the parser would wait for bytes that do not come.
      if (n > 4096) {
        rx_.erase(rx_.begin());
        continue;
      }
      // The 15 bytes around the body are start 1, command 1, length 4, time 8 and end 1. An
      // incomplete frame stays in rx_ for the next call.
      if (rx_.size() < n + 15) { break; }
      // The end byte sits at 14 + n, index 22 for a body of 8. If it does not match, just the
      // first byte is dropped, because the real start may lie within what looked like a frame.
      if (rx_[14 + n] != 0xA5) {
        rx_.erase(rx_.begin());
        continue;
      }
      if (rx_[1] == 0x23 && n == 8) {
        // The body begins at offset 6, after start, command and length; its 8 bytes are kept
        // unchanged for the echo.
        robot_time_.assign(rx_.begin() + 6, rx_.begin() + 14);
        have_robot_time_ = true;
        std::printf("heartbeat reply %u bytes\n", n + 15);
        std::fflush(stdout);
      }
      rx_.erase(rx_.begin(), rx_.begin() + n + 15);
    }
  }

private:
  void connect_now(Clock::time_point now)
  {
    // Set before the attempt, so every way of failing below leads to a pause of a second, counted
    // from now.
    next_connect_ = now + std::chrono::seconds(1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) { return; }
    // Port 0 fixes the address the robot sees and leaves the port to the system.
    const sockaddr_in local = endpoint(o_.address, 0);
    const sockaddr_in robot = endpoint(o_.robot, o_.tcp_port);
    if (
      ::bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<const sockaddr *>(&robot), sizeof robot) != 0) {
      close_fd();
      return;
    }
    std::printf("tcp connected\n");
    std::fflush(stdout);
    const std::string hello = "headset_sim";
    // The greeting and the app version open each new connection. The heartbeat is due at once, so
    // it follows on the next step.
    send(headset_frame(0x19, std::vector<uint8_t>(hello.begin(), hello.end())));
    send(headset_frame(0x6C, std::vector<uint8_t>(o_.app_version.begin(), o_.app_version.end())));
    next_heartbeat_ = now;
  }

  void send(const std::vector<uint8_t> & bytes)
  {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the program. The result is ignored, since step() notices a lost connection when it
    // reads.
    if (fd_ >= 0) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  }

  // Can be called repeatedly, also without a connection. Clearing rx_ keeps the rest of a cut-off
  // frame from being joined to the first bytes of the next connection.
  void close_fd()
  {
    if (fd_ >= 0) { ::close(fd_); }
    fd_ = -1;
    rx_.clear();
  }

  const Options & o_;
  int fd_ = -1;
  Clock::time_point next_connect_{};
  Clock::time_point next_heartbeat_{};
  std::vector<uint8_t> rx_;
  std::vector<uint8_t> robot_time_;
  bool have_robot_time_ = false;
};

std::string read_file(const std::string & path)
{
  std::ifstream in(path);
  if (!in) { throw std::runtime_error("cannot read " + path); }
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One thread does everything: each pass serves the TCP session, sends the datagrams when a tick is
// due, then waits briefly and empties the receiving sockets. It returns on a signal or after the
// duration; setup errors throw.
int run(const Options & o)
{
  // Loaded before a socket is opened, so an unreadable script fails first.
  const headset_sim::OperatorScript script =
    o.script.empty() ? headset_sim::OperatorScript::builtin()
                     : headset_sim::OperatorScript::parse(read_file(o.script));
  const int sender = udp_socket(o.address, 0);
  const int control = udp_socket(o.address, o.control_port);
  const int feedback_left = udp_socket(o.address, o.feedback_left_port);
  const int feedback_right = udp_socket(o.address, o.feedback_right_port);
  // Bound to the address that announcements are sent to, because on Linux a socket bound to a
  // unicast address receives no broadcasts. -1 marks discovery as switched off.
  const int announcements = o.discovery ? udp_socket(o.announce_address, o.discovery_port) : -1;
  const sockaddr_in to_left = endpoint(o.robot, o.left_port);
  const sockaddr_in to_right = endpoint(o.robot, o.right_port);
  const sockaddr_in to_body = endpoint(o.robot, o.body_port);
  const sockaddr_in to_buttons = endpoint(o.robot, o.button_port);
  const sockaddr_in to_discovery = endpoint(o.robot, o.discovery_port);
  TcpSession tcp(o);
  // Changed by the control messages below; the button stream runs only while it is true.
  bool linked = false;
  uint32_t sequence = 0;
  std::printf("headset_sim %s -> robot %s\n", o.address.c_str(), o.robot.c_str());
  std::fflush(stdout);
  const auto run_start = Clock::now();

  // A script that starts from the robot's hands lines up with them (see
  // operator_alignment.hpp); its clock starts then.
  const bool from_feedback = script.hands_from_feedback();
  headset_sim::OperatorAlignment alignment(script);
  // The alignment gets both its queries and its feedback in this one time base, seconds since
  // run_start; mixing in t would shift them against each other.
  const auto seconds = [&](Clock::time_point t) {
    return std::chrono::duration<double>(t - run_start).count();
  };
  const auto start = Clock::now();
  const auto period =
    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate_hz));
  auto next_tick = start;
  while (!g_stop.load()) {
    const auto now = Clock::now();
    if (o.duration > 0.0 && std::chrono::duration<double>(now - run_start).count() >= o.duration) {
      break;
    }
    const double t = std::chrono::duration<double>(now - start).count();
    if (o.tcp) { tcp.step(now); }
    if (now >= next_tick) {
      next_tick += period;
      // Adding the period keeps the average rate, but after a stall the missed ticks are skipped.
      // With a period of 20 ms, a tick due at 100 ms and served at 150 ms moves to 120, which has
      // passed, so the next is at 170.
      if (next_tick < now) { next_tick = now + period; }
      std::optional<headset_sim::OperatorState> hands;
      if (from_feedback) {
        // Empty as long as the alignment has no hands to give; no hand datagrams are sent then.
        hands = alignment.at(seconds(now));
        for (const auto & line : alignment.events) { std::printf("%s\n", line.c_str()); }
        if (!alignment.events.empty()) { std::fflush(stdout); }
        alignment.events.clear();
      } else {
        hands = script.at(t);
      }
      // Body and buttons still need a state while the hands are withheld, so the plain script
      // supplies it.
      const headset_sim::OperatorState s = hands ? *hands : script.at(t);
      if (hands) {
        send_to(sender, hand_json(s.left).dump(), to_left);
        send_to(sender, hand_json(s.right).dump(), to_right);
      }
      if (o.body && s.has_body) { send_to(sender, body_json(s).dump(), to_body); }
      if (o.buttons && linked) {
        const auto frame = button_frame(s.buttons, ++sequence);
        ::sendto(
          sender, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(&to_buttons),
          sizeof to_buttons);
      }
    }
    // The announcement socket comes last so that a count of 3 leaves it out. The wait of at most 2
    // ms also bounds how late a tick, a TCP step or a stop request is noticed.
    pollfd fds[4] = {
      {control, POLLIN, 0},
      {feedback_left, POLLIN, 0},
      {feedback_right, POLLIN, 0},
      {announcements, POLLIN, 0}};
    ::poll(fds, announcements >= 0 ? 4 : 3, 2);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(control, buf, sizeof buf, 0)) > 0) {
      const std::string text(buf, static_cast<size_t>(n));
      // Checking linked as well makes a repeated request harmless: only a real change is printed.
      if (text == "APLYLINK" && !linked) {
        linked = true;
        std::printf("link APLYLINK\n");
      }
      if (text == "RELEASELINK" && linked) {
        linked = false;
        std::printf("link RELEASELINK\n");
      }
      std::fflush(stdout);
    }
    for (const auto & [fd, side] :
         {std::pair<int, const char *>{feedback_left, "left"}, {feedback_right, "right"}}) {
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        const int index = fd == feedback_left ? 0 : 1;
        // A datagram that does not parse is kept from the alignment but can still be printed
        // below.
        if (const auto a = parse_feedback(std::string(buf, static_cast<size_t>(n)))) {
          alignment.feedback(index, *a, seconds(now));
        }
        if (o.print_feedback) {
          // The length is passed explicitly because recv does not terminate the text with a zero.
          std::printf("feedback %s %.*s\n", side, static_cast<int>(n), buf);
          std::fflush(stdout);
        }
      }
    }
    if (announcements >= 0) {
      while ((n = ::recv(announcements, buf, sizeof buf, 0)) > 0) {
        const auto j =
          nlohmann::json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false);
        // The object test must come first, since value() throws on other JSON types. Announcements
        // under another name get no reply.
        if (!j.is_object() || j.value("name", "") != "HeskHost") { continue; }
        // The ordered type keeps the keys as written here; plain nlohmann::json would sort them by
        // name.
        const nlohmann::ordered_json reply = {
          {"name", o.name}, {"model", o.model}, {"app_version", o.app_version}};
        send_to(sender, reply.dump(), to_discovery);
      }
    }
  }
  // Skips the -1 of a disabled discovery socket. The TCP connection is closed by the session's
  // destructor.
  for (int fd : {sender, control, feedback_left, feedback_right, announcements}) {
    if (fd >= 0) { ::close(fd); }
  }
  return 0;
}

}  // namespace

// The handlers are installed first, so a signal during setup is remembered and ends the loop
// before its first pass. Exceptions from the options, the script or the sockets become one line on
// stderr and exit code 1.
int main(int argc, char ** argv)
{
  ::signal(SIGINT, [](int) { g_stop.store(true); });
  ::signal(SIGTERM, [](int) { g_stop.store(true); });
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception & e) {
    std::fprintf(stderr, "headset_sim: %s\n", e.what());
    return 1;
  }
}
