// The native engine state: the recorded inference server, its port and label.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace sorvio::shell {
class AppHandle;
}

namespace sorvio::engine {

// A child process owned by whoever holds this handle.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // SIGKILL; never signals a process that has been reaped. Errors are ignored.
  void kill();
  // Waits for the process to end and reaps it. Errors are ignored.
  void wait();
  // Reaps it if it has already ended; true when it has.
  bool try_wait();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct EngineState {
  std::mutex port_mu;
  uint16_t port = 0;  // 0: no server recorded
  std::mutex child_mu;
  std::unique_ptr<ChildProcess> child;
  std::mutex device_mu;
  std::string device;

  uint16_t get_port() {
    std::lock_guard lk(port_mu);
    return port;
  }
  void set_port(uint16_t p) {
    std::lock_guard lk(port_mu);
    port = p;
  }
  std::string get_device() {
    std::lock_guard lk(device_mu);
    return device;
  }
  void set_device(std::string d) {
    std::lock_guard lk(device_mu);
    device = std::move(d);
  }
};

// Kills and reaps the recorded server and forgets it. Never fails.
void stop_engine(EngineState& st);
// The exit hook's form: stops the engine if the state is managed.
void stop_engine_on_exit(shell::AppHandle& app);

}  // namespace sorvio::engine
