#include "engine_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sodium.h>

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

// The server reads its key from this descriptor ("--api-key-file /dev/fd/3"):
// a pipe the key was written into, so it is on no disk and in no process list.
constexpr int kKeyFd = 3;

// A key of 64 hex digits, new for every server started.
std::string make_api_key() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  std::string key(hex);
  sodium_memzero(hex, sizeof hex);
  return key;
}

// Moves a descriptor to 10 or above (close-on-exec), clear of the numbers the
// child's standard streams and its key take.
int high_fd(int fd) {
  if (fd < 0 || fd >= 10) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// A pipe holding `key` and a line end, its write side closed: what the
// server reads at start. The read side is returned, or -1 with errno.
int key_pipe(const std::string& key) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  std::string line = key + "\n";  // far below a pipe's capacity: the write never blocks
  ssize_t w;
  do w = ::write(p[1], line.data(), line.size());
  while (w < 0 && errno == EINTR);
  int err = errno;
  sodium_memzero(line.data(), line.size());
  ::close(p[1]);
  if (w != static_cast<ssize_t>(line.size())) {
    ::close(p[0]);
    errno = w < 0 ? err : EIO;
    return -1;
  }
  return high_fd(p[0]);
}

// Runs jobs on one thread that lives as long as the process. The kernel's
// parent-death signal follows the thread that forked the child, and the task
// pool's workers come and go: a server forked on one would die with it.
class SpawnThread {
 public:
  static SpawnThread& get() {
    static SpawnThread* t = new SpawnThread;  // never torn down: it may outlive main's statics
    return *t;
  }
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  SpawnThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Starts the server with its output in the boot log (or nowhere when the
// log cannot be opened) and its key on descriptor 3. The server gets SIGKILL
// when the application dies, however it dies.
Spawned spawn_server(const std::string& dir, const std::vector<std::string>& args, const std::string& log_path,
                     const std::string& key) {
  std::string program = (fs::path(dir) / "llama-server").string();
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  return SpawnThread::get().run([&]() -> Spawned {
    Spawned out;
    int key_fd = key_pipe(key);
    if (key_fd < 0) {
      out.error = errno;
      return out;
    }
    int log_fd = high_fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    int err_fd = log_fd >= 0 ? ::fcntl(log_fd, F_DUPFD_CLOEXEC, 10) : -1;
    int null_fd = high_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // The child reports a failure before or of exec through this pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      out.error = errno;
      for (int fd : {log_fd, err_fd, null_fd, key_fd})
        if (fd >= 0) ::close(fd);
      return out;
    }
    report[0] = high_fd(report[0]);
    report[1] = high_fd(report[1]);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
      int out_fd = log_fd >= 0 ? log_fd : null_fd;
      int e_fd = err_fd >= 0 ? err_fd : null_fd;
      int err = 0;
      // Every descriptor here is 10 or above, so none is overwritten before it is copied.
      if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(e_fd, 2) < 0 || ::dup2(key_fd, kKeyFd) < 0 ||
          ::chdir(dir.c_str()) != 0) {
        err = errno;
      } else {
        ::execve(program.c_str(), argv.data(), environ);
        err = errno;
      }
      ssize_t w = ::write(report[1], &err, sizeof err);
      (void)w;
      ::_exit(127);
    }
    int fork_errno = errno;
    ::close(report[1]);
    for (int fd : {log_fd, err_fd, null_fd, key_fd})
      if (fd >= 0) ::close(fd);
    if (pid < 0) {
      ::close(report[0]);
      out.error = fork_errno;
      return out;
    }
    int child_err = 0;
    ssize_t n;
    do n = ::read(report[0], &child_err, sizeof child_err);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
      ::waitpid(pid, nullptr, 0);
      out.error = child_err;
      return out;
    }
    out.pid = pid;
    return out;
  });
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
  // The server's own lines go to the boot log, so that a failed start says
  // why; the key comes from the pipe on descriptor 3.
  return {"-m",       main_model,           "--mmproj", projector, "--host", "127.0.0.1",
          "--port",   std::to_string(port), "-c",       "8192",    "-t",     std::to_string(threads),
          "--no-webui", "--jinja",          "--api-key-file", "/dev/fd/" + std::to_string(kKeyFd),
          "-ngl",     "99"};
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
    std::string key = make_api_key();

    std::unique_ptr<ChildProcess> child;
    uint64_t launch_id = 0;
    {
      // Spawned and listed under one lock, so that quitting cannot miss it.
      std::lock_guard lk(st.launch_mu);
      if (st.shutting_down) return std::string(kLaunchFailed);
      Spawned s = spawn_server(*dir, args, log, key);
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

    bool recorded = false;
    std::thread outdated_watcher;
    {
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
        outdated_watcher = record_engine_locked(st, port, std::move(key), std::move(child));
        recorded = true;
      } else {
        end_process(child);
        if (st.shutting_down) return std::string(kLaunchFailed);
      }
    }
    if (recorded) {
      // The watcher of a server that ended meanwhile; it returns at once.
      if (outdated_watcher.joinable()) outdated_watcher.join();
      return std::nullopt;
    }
  }
  return std::string(kLaunchFailed);
}

JobError start_engine(shell::AppHandle& app, EngineState& st) { return start_engine(engine_env(app), st); }

}  // namespace sorvio::engine
