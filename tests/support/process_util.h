// Starting the application under test in a home of its own, through
// sorvio_isolated: a session bus of its own for each run, and every process
// the run started ended with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_folders.h"

namespace testproc {

#ifndef SORVIO_ISOLATED_BIN
#error "SORVIO_ISOLATED_BIN must name the sorvio_isolated program"
#endif

// Every process the process table lists.
inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A process may end while its file is read (the read fails with ESRCH, which
// a stream would throw): it then reads as empty, like one already gone.
inline std::string proc_file(pid_t pid, const char* what) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/" + what).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The web process of the window whose program is `app`, or -1.
inline pid_t web_process_of(pid_t app) {
  const std::string name = "WebKitWebProces";  // as the kernel cuts it to 15 bytes
  for (pid_t p : all_pids()) {
    std::string stat = proc_file(p, "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == app && stat.compare(open + 1, name.size(), name) == 0) return p;
  }
  return -1;
}

struct Child {
  pid_t pid = -1;  // the isolating runner; signals TERM, INT and HUP sent to it reach the program
  std::string program;
  std::string out_path;

  // The program's own process (the runner's child running it); -1 when it
  // has not started or has ended.
  pid_t program_pid() const {
    if (pid <= 0) return -1;
    for (pid_t p : all_pids()) {
      std::string line = proc_file(p, "stat");
      auto close = line.rfind(')');  // the name may hold blanks and parentheses
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      char state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid != pid) continue;
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
      if (!ec && std::filesystem::equivalent(exe, program, ec)) return p;
    }
    return -1;
  }
  // Waits up to `ms` for the program to be running; its pid, or -1.
  pid_t wait_program(int ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      pid_t p = program_pid();
      if (p > 0 || std::chrono::steady_clock::now() > until) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits up to `ms` for the process to end; its exit status, or nullopt.
  std::optional<int> wait_exit(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string output() const {
    std::ifstream in(out_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Standard error of a program started with keep_stderr.
  std::string errors() const {
    std::ifstream in(out_path.substr(0, out_path.rfind('/')) + "/stderr.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The runner kills the program and everything the run started.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGUSR1);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A harness run's report: the last line of its output that is a JSON object
// (null when there is none).
inline nlohmann::json last_json_report(const std::string& out) {
  nlohmann::json report;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    auto j = nlohmann::json::parse(out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos), nullptr,
                                   false);
    if (!j.is_discarded() && j.is_object()) report = j;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return report;
}

// A fresh home folder (XDG folders below it) for one run, removed when the
// test process ends.
inline std::string fresh_home(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / ("sorvio-test-" + tag + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  testsupport::remove_at_exit(dir);
  return dir.string();
}

// Starts argv with HOME and the XDG folders under `home`, plus `env`
// ("NAME=value"); stdout goes to a file.
// With `keep_stderr`, the program's standard error goes to {home}/stderr.txt
// (Child::errors()) instead of the test's own.
inline Child start(const std::vector<std::string>& argv, const std::string& home,
                   const std::vector<std::string>& env = {}, bool keep_stderr = false) {
  Child c;
  c.program = argv.at(0);
  c.out_path = home + "/stdout.txt";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    for (auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    FILE* f = freopen(c.out_path.c_str(), "w", stdout);
    if (keep_stderr) f = freopen((home + "/stderr.txt").c_str(), "w", stderr);
    (void)f;
    std::vector<char*> args{const_cast<char*>(SORVIO_ISOLATED_BIN)};
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  c.pid = pid;
  return c;
}

}  // namespace testproc
