// What a process of the window under test takes from now on: its peak memory
// and its CPU time, read from /proc; and waiting for a file a page script leaves.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "process_util.h"

namespace testproc {

// A field of /proc/PID/status in KiB (-1 when the process is gone).
inline long status_kib(pid_t pid, const char* field) {
  std::string status = proc_file(pid, "status");
  auto at = status.find(field);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field));
}

// Peak memory of a process from now on: its high-water mark is set back to
// what it holds now, and read again later.
struct PeakMeter {
  pid_t pid;
  long start = 0;
  void reset() {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    start = status_kib(pid, "VmRSS:");
  }
  long grown_mib() const { return (status_kib(pid, "VmHWM:") - start) / 1024; }
};

// CPU time of a process from now on (its own, and that of the children it
// has waited for), from /proc/PID/stat.
struct CpuMeter {
  pid_t pid;
  double own = 0, children = 0;
  static std::pair<double, double> read(pid_t pid) {
    std::string stat = proc_file(pid, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return {0, 0};
    std::istringstream in(stat.substr(close + 2));
    std::string f[20];
    for (auto& x : f) in >> x;
    // After the name: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {(std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick,
            (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) / tick};
  }
  void reset() { std::tie(own, children) = read(pid); }
  double own_s() const { return read(pid).first - own; }
  double children_s() const { return read(pid).second - children; }
};

inline bool wait_file(const std::filesystem::path& p, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testproc
