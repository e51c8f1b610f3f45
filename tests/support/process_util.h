// Starting the application under test in a home of its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testproc {

struct Child {
  pid_t pid = -1;
  std::string out_path;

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
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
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

// A fresh home folder (XDG folders below it) for one run.
inline std::string fresh_home(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / ("sorvio-test-" + tag + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Starts argv with HOME and the XDG folders under `home`; stdout goes to a file.
inline Child start(const std::vector<std::string>& argv, const std::string& home) {
  Child c;
  c.out_path = home + "/stdout.txt";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    FILE* f = freopen(c.out_path.c_str(), "w", stdout);
    (void)f;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  c.pid = pid;
  return c;
}

}  // namespace testproc
