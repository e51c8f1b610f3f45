#include "engine_state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "../shell/shell.h"

namespace sorvio::engine {

void ChildProcess::kill() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
}

void ChildProcess::wait() {
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool ChildProcess::try_wait() {
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

void stop_engine(EngineState& st) {
  std::thread watcher;
  {
    std::lock_guard child_lock(st.child_mu);
    std::unique_ptr<ChildProcess> child = std::move(st.child);
    watcher = std::move(st.watcher);
    ++st.child_serial;
    if (child) {
      child->kill();
      child->wait();
      child.reset();
    }
    st.set_port(0);
    st.set_device("");
  }
  // Its server has ended, so it wakes, finds itself outdated and returns.
  if (watcher.joinable()) watcher.join();
}

EngineState::~EngineState() { stop_engine(*this); }

namespace {

// Waits until the recorded server `serial` ends, then forgets it, unless a
// stop or a newer launch has taken its place meanwhile. The pidfd names
// exactly that process, whatever pid numbers are handed out later.
void watch_engine(EngineState* st, uint64_t serial, int pidfd) {
  for (;;) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
    } else {
      // No pidfd on this kernel: look again a few times a second.
      ::poll(nullptr, 0, 250);
    }
    std::lock_guard lk(st->child_mu);
    if (st->child_serial != serial || !st->child) break;
    if (!st->child->try_wait()) continue;
    st->child.reset();
    ++st->child_serial;
    st->set_port(0);
    st->set_device("");
    break;
  }
  if (pidfd >= 0) ::close(pidfd);
}

}  // namespace

std::thread record_engine_locked(EngineState& st, uint16_t port, std::string key, std::unique_ptr<ChildProcess> child) {
  std::thread previous = std::move(st.watcher);
  st.set_endpoint(port, std::move(key));
  st.set_device("");
  // Opened while the process is ours and not yet reaped, so it is this one
  // (close-on-exec by itself). Called directly: this glibc's header declares
  // the wrapper without C linkage.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
  st.child = std::move(child);
  uint64_t serial = ++st.child_serial;
  st.watcher = std::thread(watch_engine, &st, serial, pidfd);
  return previous;
}

bool forget_ended_engine(EngineState& st) {
  std::lock_guard lk(st.child_mu);
  if (!st.child || !st.child->try_wait()) return false;
  st.child.reset();
  ++st.child_serial;
  st.set_port(0);
  st.set_device("");
  return true;
}

void stop_engine_on_exit(EngineState& st) {
  {
    // From here on no launch spawns or records a server; those still
    // starting are killed now and reaped by their launch.
    std::lock_guard lk(st.launch_mu);
    st.shutting_down = true;
    for (auto& [id, pid] : st.launching) ::kill(pid, SIGKILL);
  }
  stop_engine(st);
}

void stop_engine_on_exit(shell::AppHandle& app) {
  if (auto st = app.try_state<EngineState>()) stop_engine_on_exit(*st);
}

EngineInfo collect_engine_info(const EngineEnv& env, EngineState& st) {
  EngineInfo info;
  info.engine_ok = find_llama_server_dir(env.dirs).has_value();
  uint64_t main_size = file_size_or_zero(model_path(env, "main"));
  uint64_t proj_size = file_size_or_zero(model_path(env, "mmproj"));
  // A server that has ended is forgotten before anyone trusts its port.
  forget_ended_engine(st);
  uint16_t port = st.get_port();
  info.running = port != 0 && probe_health(port);
  info.device = st.get_device();
  // The right length alone does not make a model: a damaged download (zeros,
  // another file) is offered again, so its first bytes must be a GGUF header.
  info.model_ready = main_size == env.catalogue.main.size && proj_size == env.catalogue.mmproj.size &&
                     is_gguf_file(model_path(env, "main")) && is_gguf_file(model_path(env, "mmproj"));
  info.model_bytes = env.catalogue.main.size + env.catalogue.mmproj.size;
  info.model_have = main_size + proj_size;
  info.port = port;
  info.error.clear();
  info.supported = true;
  info.cuda_upgrade = false;
  return info;
}

EngineInfo collect_engine_info(shell::AppHandle& app, EngineState& st) { return collect_engine_info(engine_env(app), st); }

namespace {

std::string json_text(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string serialize_engine_info(const EngineInfo& info) {
  std::string out;
  out.reserve(128);
  out += "{\"engineOk\":";
  out += json_bool(info.engine_ok);
  out += ",\"modelReady\":";
  out += json_bool(info.model_ready);
  out += ",\"modelBytes\":" + std::to_string(info.model_bytes);
  out += ",\"modelHave\":" + std::to_string(info.model_have);
  out += ",\"running\":";
  out += json_bool(info.running);
  out += ",\"port\":" + std::to_string(info.port);
  out += ",\"device\":" + json_text(info.device);
  out += ",\"error\":" + json_text(info.error);
  out += ",\"supported\":";
  out += json_bool(info.supported);
  out += ",\"cudaUpgrade\":";
  out += json_bool(info.cuda_upgrade);
  out += "}";
  return out;
}

std::optional<std::string> find_llama_server_dir(const EngineDirs& dirs) {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  if (dirs.resource_dir) {
    fs::path r = *dirs.resource_dir;
    candidates.push_back(r / "llama" / "llama-server");
    candidates.push_back(r / "resources" / "llama" / "llama-server");
    candidates.push_back(r / "llama-server");
  }
  if (dirs.data_dir) candidates.push_back(fs::path(*dirs.data_dir) / "engine" / "llama" / "llama-server");
  if (dirs.exe_dir) {
    fs::path e = *dirs.exe_dir;
    candidates.push_back(e / "llama" / "llama-server");
    candidates.push_back(e / "resources" / "llama" / "llama-server");
    candidates.push_back(e / "llama-server");
  }
  for (auto& c : candidates)
    if (is_regular_file(c.string())) return c.parent_path().string();
  return std::nullopt;
}

std::optional<std::string> find_llama_server_dir(shell::AppHandle& app) { return find_llama_server_dir(engine_env(app).dirs); }

bool probe_health(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    while ((r = ::poll(&p, 1, 500)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{1, 500000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  static const char kRequest[] = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  size_t sent = 0, want = sizeof kRequest - 1;
  while (sent < want) {
    ssize_t n = ::send(fd, kRequest + sent, want - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  char buf[32] = {};
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  // " 200" is plain ASCII, which lossy UTF-8 decoding never alters.
  return std::string_view(buf, static_cast<size_t>(n)).find(" 200") != std::string_view::npos;
}

}  // namespace sorvio::engine
