// The native engine state: the recorded inference server, its port and label.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine_env.h"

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

// Where the recorded server listens and the key it asks of every request
// but /health.
struct EngineEndpoint {
  uint16_t port = 0;
  std::string key;
};

struct EngineState {
  std::mutex port_mu;
  uint16_t port = 0;  // 0: no server recorded
  std::string key;    // with the port: made for each start, kept in memory only
  std::mutex child_mu;
  std::unique_ptr<ChildProcess> child;
  // With `child`: which recording this is, and the thread that waits for
  // that server's end and then forgets it (reaped, port 0).
  uint64_t child_serial = 0;
  std::thread watcher;
  std::mutex device_mu;
  std::string device;

  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;
  ~EngineState();

  uint16_t get_port() {
    std::lock_guard lk(port_mu);
    return port;
  }
  void set_port(uint16_t p) {
    std::lock_guard lk(port_mu);
    port = p;
    key.clear();
  }
  EngineEndpoint get_endpoint() {
    std::lock_guard lk(port_mu);
    return {port, key};
  }
  void set_endpoint(uint16_t p, std::string k) {
    std::lock_guard lk(port_mu);
    port = p;
    key = std::move(k);
  }
  std::string get_device() {
    std::lock_guard lk(device_mu);
    return device;
  }
  void set_device(std::string d) {
    std::lock_guard lk(device_mu);
    device = std::move(d);
  }

  // Servers still starting belong to their launch, not to `child`; they are
  // listed here so that quitting can end them too. Independent of the three
  // locks above; taken before any of them, never after.
  std::mutex launch_mu;
  std::map<uint64_t, pid_t> launching;  // launch id → process still starting
  uint64_t next_launch = 1;
  std::atomic<bool> shutting_down{false};  // set by the exit hook; no launch records or spawns after it
};

// The status record the page receives.
struct EngineInfo {
  bool engine_ok = false;
  bool model_ready = false;
  uint64_t model_bytes = 0;
  uint64_t model_have = 0;
  bool running = false;
  uint16_t port = 0;
  std::string device;
  std::string error;
  bool supported = true;
  bool cuda_upgrade = false;
};

EngineInfo collect_engine_info(const EngineEnv& env, EngineState& st);
EngineInfo collect_engine_info(shell::AppHandle& app, EngineState& st);
// One compact JSON object, the ten keys in their fixed order.
std::string serialize_engine_info(const EngineInfo& info);

// The folder that holds the llama-server program, first of the seven places.
std::optional<std::string> find_llama_server_dir(const EngineDirs& dirs);
std::optional<std::string> find_llama_server_dir(shell::AppHandle& app);

// Raw HTTP/1.0 GET /health on 127.0.0.1:port; true when the first read holds " 200".
bool probe_health(uint16_t port);

// Kills and reaps the recorded server and forgets it. Never fails.
void stop_engine(EngineState& st);
// Records a healthy server (port, key, empty label, process) and starts
// watching it: a server that ends, by itself or killed by anyone, is reaped
// at once and forgotten as by a stop. The caller holds the child lock and
// nothing is recorded yet; the watcher of an earlier server is handed back,
// to be joined once the lock is released.
[[nodiscard]] std::thread record_engine_locked(EngineState& st, uint16_t port, std::string key,
                                               std::unique_ptr<ChildProcess> child);
// Forgets the recorded server if it has ended (reaping it); true when it had.
bool forget_ended_engine(EngineState& st);
// The exit hook's form: stops the engine if the state is managed, and ends
// every server that a launch is still waiting for.
void stop_engine_on_exit(EngineState& st);
void stop_engine_on_exit(shell::AppHandle& app);

}  // namespace sorvio::engine
