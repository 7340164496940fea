// The position commands the simulated controller received, read from its SDK
// call log as the file grows: per SDK object (0 left arm, 1 right arm, 2
// head, 3 body, 4 lift) the values in the SDK's units (degrees, lift mm),
// and the call's system clock time when the log is stamped.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace control_road
{

struct SdkCommand
{
  int object = -1;
  std::vector<double> values;
  long long stamp_ns = 0;  // 0: the log is not stamped
};

class SdkCommands
{
public:
  explicit SdkCommands(std::string path) : path_(std::move(path)) {}

  // Reads what the log gained since the last call; the number of commands.
  std::size_t update()
  {
    std::ifstream in(path_, std::ios::binary);
    if (!in) { return commands_.size(); }
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) { break; }  // a line still being written: read again next time
      offset_ += line.size() + 1;
      parse(line);
    }
    return commands_.size();
  }

  const std::vector<SdkCommand> & all() const { return commands_; }

  // The values of every command to `object`, oldest first.
  std::vector<std::vector<double>> of(int object) const
  {
    std::vector<std::vector<double>> out;
    for (const auto & c : commands_) {
      if (c.object == object) { out.push_back(c.values); }
    }
    return out;
  }

private:
  void parse(const std::string & line)
  {
    static const std::string kCall = "QZ_L1_Runtime_SetJointPosCmd(1,";
    SdkCommand c;
    std::size_t at = 0;
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {  // "<ns> <call>"
      c.stamp_ns = std::atoll(line.c_str());
      at = line.find(' ');
      if (at == std::string::npos) { return; }
      ++at;
    }
    if (
      line.compare(at, kCall.size(), kCall) != 0 || line.size() < 3 ||
      line.substr(line.size() - 2) != "=0") {
      return;
    }
    const char * p = line.c_str() + at + kCall.size();
    char * end = nullptr;
    c.object = static_cast<int>(std::strtol(p, &end, 10));
    if (*end != ',' || end[1] != '[') { return; }
    p = end + 2;
    while (*p && *p != ']') {
      c.values.push_back(std::strtod(p, &end));
      if (end == p) { return; }
      p = *end == ',' ? end + 1 : end;
    }
    commands_.push_back(std::move(c));
  }

  std::string path_;
  std::size_t offset_ = 0;
  std::vector<SdkCommand> commands_;
};

}  // namespace control_road
