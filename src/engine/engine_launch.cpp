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
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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

// The port was answered by, or held by, a program other than the server this
// launch started: nothing is sent to it.
std::string port_taken_text(uint16_t port) {
  return "AI 引擎启动失败：端口 " + std::to_string(port) +
         " 被别的程序占用了（不是灵序坊启动的引擎），没有把任何内容发给它。请再试一次，若反复出现请重启电脑后再试";
}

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

namespace {

// Inodes of the listening TCP sockets that take connections to
// 127.0.0.1:port, from one of /proc/net/tcp and /proc/net/tcp6.
void loopback_listeners(const char* table, bool v6, uint16_t port, std::set<unsigned long>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, skip;
    unsigned long inode = 0;
    f >> slot >> local >> remote >> state;
    for (int i = 0; i < 5; ++i) f >> skip;  // tx:rx, tr:when, retrnsmt, uid, timeout
    f >> inode;
    if (!f || state != "0A") continue;  // LISTEN
    auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    // The address as the kernel prints it: 32-bit words of network-order bytes.
    std::string hex = local.substr(0, colon);
    unsigned char addr[16] = {};
    size_t words = v6 ? 4 : 1;
    if (hex.size() != words * 8) continue;
    for (size_t w = 0; w < words; ++w) {
      uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
      std::memcpy(addr + (v6 ? w * 4 : 12), &word, 4);
    }
    if (!v6) addr[10] = addr[11] = 0xff;
    static const unsigned char any6[16] = {};
    static const unsigned char any4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    static const unsigned char loop4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    if (std::memcmp(addr, any6, 16) == 0 || std::memcmp(addr, any4, 16) == 0 || std::memcmp(addr, loop4, 16) == 0)
      out.insert(inode);
  }
}

// `pid` and every process below it: the server may be started by a wrapper.
std::set<pid_t> process_tree(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');  // the command's name may hold anything
    if (close == std::string::npos) continue;
    std::istringstream f(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (f >> state >> parent) children[parent].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::set<pid_t> tree{pid};
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p])
      if (tree.insert(c).second) todo.push_back(c);
  }
  return tree;
}

std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) out.insert(std::stoul(target.substr(8)));
  }
  return out;
}

}  // namespace

PortHolder port_holder(uint16_t port, pid_t pid) {
  std::set<unsigned long> listening;
  loopback_listeners("/proc/net/tcp", false, port, listening);
  loopback_listeners("/proc/net/tcp6", true, port, listening);
  if (listening.empty()) return PortHolder::Nobody;
  std::set<unsigned long> ours;
  for (pid_t p : process_tree(pid)) ours.merge(socket_inodes(p));
  for (unsigned long inode : listening)
    if (!ours.count(inode)) return PortHolder::Other;
  return PortHolder::Ours;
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

  std::optional<uint16_t> taken;  // the last attempt found its port held by another program
  for (int attempt = 0; attempt < 2; ++attempt) {
    taken.reset();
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
        // An answer proves nothing by itself: another program may have
        // bound the port between its choice and the server's start.
        if (port_holder(port, child->pid()) == PortHolder::Ours)
          healthy = true;
        else
          taken = port;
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
        // A server that could not bind its port has ended by now; whoever
        // holds the port is someone else.
        if (!taken && port_holder(port, child->pid()) == PortHolder::Other) taken = port;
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
  if (taken) return port_taken_text(*taken);
  return std::string(kLaunchFailed);
}

JobError start_engine(shell::AppHandle& app, EngineState& st) { return start_engine(engine_env(app), st); }

}  // namespace sorvio::engine
