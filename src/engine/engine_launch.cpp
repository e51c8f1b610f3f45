#include "engine_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace sorvio::engine {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kFallbackPort = 11435;
constexpr const char* kNoServer = "AI 引擎还没下载：回到设置里点「下载 AI 模型」会自动装好";
constexpr const char* kNoModel = "模型还没下载";
constexpr const char* kLaunchFailed =
    "AI 引擎启动失败，请重启电脑后再试（或改用云 API）。若反复失败，把模型目录里的 engine-boot-0.log / "
    "engine-boot-1.log 发给客服";

struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

// Starts the server with its output in the boot log (or nowhere when the
// log cannot be opened).
Spawned spawn_server(const std::string& dir, const std::vector<std::string>& args, const std::string& log_path) {
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int err_fd = log_fd >= 0 ? ::fcntl(log_fd, F_DUPFD_CLOEXEC, 3) : -1;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (log_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = (fs::path(dir) / "llama-server").string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  Spawned out;
  out.error = posix_spawn(&out.pid, program.c_str(), &fa, &attr, argv.data(), environ);
  if (out.error != 0) out.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (log_fd >= 0) ::close(log_fd);
  if (err_fd >= 0) ::close(err_fd);
  return out;
}

void end_process(std::unique_ptr<ChildProcess>& child) {
  if (!child) return;
  child->kill();
  child->wait();
  child.reset();
}

}  // namespace

std::optional<unsigned> available_cpu_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

unsigned clamp_thread_count(std::optional<unsigned> available) {
  return std::clamp(available.value_or(4u), 2u, 12u);
}

std::optional<uint16_t> pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::optional<uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::vector<std::string> server_arguments(const std::string& main_model, const std::string& projector, uint16_t port,
                                          unsigned threads) {
  return {"-m",  main_model,           "--mmproj",    projector, "--host",       "127.0.0.1",
          "--port", std::to_string(port), "-c",       "8192",    "-t",           std::to_string(threads),
          "--no-webui", "--jinja",     "--log-disable", "-ngl",  "99"};
}

JobError start_engine(const EngineEnv& env, EngineState& st) {
  auto dir = find_llama_server_dir(env.dirs);
  if (!dir) return std::string(kNoServer);
  std::string main_path = model_path(env, "main"), proj_path = model_path(env, "mmproj");
  if (!is_regular_file(main_path) || !is_regular_file(proj_path)) return std::string(kNoModel);

  stop_engine(st);
  unsigned threads = clamp_thread_count(available_cpu_threads());
  auto poll = std::chrono::milliseconds(env.tuning.health_poll_ms);
  auto limit = std::chrono::milliseconds(env.tuning.launch_attempt_limit_ms);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto picked = env.tuning.pick_port ? env.tuning.pick_port() : pick_free_port();
    uint16_t port = picked.value_or(kFallbackPort);
    std::string log = (fs::path(models_dir(env)) / ("engine-boot-" + std::to_string(attempt) + ".log")).string();
    auto args = server_arguments(main_path, proj_path, port, threads);

    std::unique_ptr<ChildProcess> child;
    uint64_t launch_id = 0;
    {
      // Spawned and listed under one lock, so that quitting cannot miss it.
      std::lock_guard lk(st.launch_mu);
      if (st.shutting_down) return std::string(kLaunchFailed);
      Spawned s = spawn_server(*dir, args, log);
      if (s.pid < 0) return "引擎启动失败：" + errno_text(s.error);
      child = std::make_unique<ChildProcess>(s.pid);
      launch_id = st.next_launch++;
      st.launching[launch_id] = s.pid;
    }

    bool healthy = false;
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      if (probe_health(port)) {
        healthy = true;
        break;
      }
      {
        // Reaped and unlisted together: quitting never signals a recycled pid.
        std::lock_guard lk(st.launch_mu);
        if (child->try_wait()) {
          st.launching.erase(launch_id);
          break;
        }
      }
      if (st.shutting_down) break;
      if (std::chrono::steady_clock::now() - t0 > limit) break;
      std::this_thread::sleep_for(poll);
    }

    std::lock_guard lk(st.launch_mu);
    st.launching.erase(launch_id);
    if (healthy && !st.shutting_down) {
      std::lock_guard child_lock(st.child_mu);
      if (st.child && !st.child->try_wait()) {
        // A launch running beside this one recorded its server first; that
        // one serves and this one would only be a stray process.
        end_process(child);
        return std::nullopt;
      }
      if (st.child) {
        st.child->wait();
        st.child.reset();
      }
      st.set_port(port);
      st.set_device("");
      st.child = std::move(child);
      return std::nullopt;
    }
    end_process(child);
    if (st.shutting_down) return std::string(kLaunchFailed);
  }
  return std::string(kLaunchFailed);
}

JobError start_engine(shell::AppHandle& app, EngineState& st) { return start_engine(engine_env(app), st); }

}  // namespace sorvio::engine
