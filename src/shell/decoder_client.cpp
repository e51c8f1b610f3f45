#include "decoder_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "build_settings.h"
#include "picture_budget.h"

extern char** environ;

namespace sorvio::shell {

namespace {

// The caps of one decode. A picture's address space is its decode budget
// plus what the libraries themselves take (a small decode peaks at about
// 60 MiB of address space: code, loaders, heaps); a video frame's holds one
// 8K frame's decoder state. CPU time stops a picture built to be slow (a
// progressive JPEG of thousands of scans takes minutes); the wall clock
// also ends a child that waits on nothing.
struct Caps {
  uint64_t address_space;
  int cpu_seconds;
  std::chrono::milliseconds wall;
};
constexpr uint64_t kLibraryAllowance = 256ull << 20;
Caps caps_of(DecodeJob::Kind kind) {
  if (kind == DecodeJob::Kind::VideoFrame) return {2048ull << 20, 20, std::chrono::seconds(40)};
  return {static_cast<uint64_t>(picture_budget::kDecodeBudgetBytes) + kLibraryAllowance, 10, std::chrono::seconds(20)};
}

// Children decoding at once: a strip of frames or a folder of previews
// waits its turn instead of starting a process per picture.
class Slots {
 public:
  static Slots& get() {
    static Slots* s = new Slots;  // never torn down: decodes may outlive main's statics
    return *s;
  }
  void take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return used_ < limit_; });
    ++used_;
  }
  void give_back() {
    {
      std::lock_guard lk(mu_);
      --used_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int used_ = 0;
  const int limit_ = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
};

// sorvio-decode beside the program (the build folder), or where the
// installed program's folder points to.
const std::string& decoder_program() {
  static const std::string path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    for (const char* rel : {".", SORVIO_INSTALLED_DECODER_DIR}) {
      auto p = (exe.parent_path() / rel / "sorvio-decode").lexically_normal();
      if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::string();
  }();
  return path;
}

decoder::Answer fail(int status, std::string error) {
  decoder::Answer a;
  a.status = status;
  a.error = std::move(error);
  return a;
}

// The head line the child wrote; its count of bytes follows it.
bool parse_head(const std::string& line, decoder::Answer& a, uint64_t& count) {
  char format[32] = {};
  unsigned long long n = 0;
  int used = 0;
  if (std::sscanf(line.c_str(), "SORVIO-DECODE 1 %d %d %d %d %d %31s %lf %llu%n", &a.status, &a.width, &a.height,
                  &a.source_width, &a.source_height, format, &a.duration, &n, &used) != 8 ||
      static_cast<size_t>(used) != line.size() || a.status < 200 || a.status > 599 || n > static_cast<unsigned long long>(picture_budget::kDecodeBudgetBytes))
    return false;
  if (std::strcmp(format, "-") != 0) a.format = format;
  count = n;
  return true;
}

decoder::Answer spawn_decoder(const DecodeJob& job, int fd) {
  const bool video = job.kind == DecodeJob::Kind::VideoFrame;
  const char* timed_out = video ? "无法解码视频：解码超时" : kDecodeTimedOut;
  const char* died = video ? "无法解码视频：解码器异常退出" : kDecoderDied;
  const std::string& program = decoder_program();
  if (program.empty()) return fail(500, std::string(video ? "无法解码视频：" : "无法解码图片：") + "找不到解码程序 sorvio-decode");
  const Caps caps = caps_of(job.kind);
  const char* out_kind = job.output == decoder::Output::Jpeg ? "jpeg" : job.output == decoder::Output::Size ? "size" : "rgba";
  char fraction[32] = "-";
  if (job.fraction) std::snprintf(fraction, sizeof fraction, "%.6f", *job.fraction);
  std::vector<std::string> args = {"sorvio-decode",
                                   "1",
                                   std::to_string(::getpid()),
                                   video ? "video" : "picture",
                                   out_kind,
                                   std::to_string(job.max_side),
                                   std::to_string(job.quality),
                                   std::to_string(job.offset),
                                   job.length ? std::to_string(*job.length) : "-",
                                   fraction,
                                   std::to_string(caps.address_space),
                                   std::to_string(caps.cpu_seconds)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The parent's environment, with few malloc arenas: each thread's arena
  // would reserve 64 MiB of the capped address space.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "MALLOC_ARENA_MAX=", 17) != 0) env_store.emplace_back(*e);
  env_store.emplace_back("MALLOC_ARENA_MAX=2");
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(500, died);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, ended whole; default signal handling and mask.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return fail(500, died);
  }
  // Its head line, then its bytes read straight where they are kept, until
  // it closes its end or the wall clock runs out.
  std::string head;
  decoder::Answer a;
  uint64_t count = 0;
  bool have_head = false, bad = false, late = false;
  std::vector<uint8_t>& body = a.bytes;
  const auto deadline = std::chrono::steady_clock::now() + caps.wall;
  char buf[1 << 16];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    uint8_t* into = reinterpret_cast<uint8_t*>(buf);
    size_t room = sizeof buf;
    if (have_head && body.size() < count) {
      // Straight into the answer: a full-size picture is never held twice.
      size_t had = body.size();
      body.resize(static_cast<size_t>(std::min<uint64_t>(count, had + (1u << 20))));
      into = body.data() + had;
      room = body.size() - had;
      ssize_t got = ::read(pipe_fds[0], into, room);
      body.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      continue;
    }
    ssize_t got = ::read(pipe_fds[0], into, room);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    if (have_head) {  // more than it announced
      bad = true;
      break;
    }
    head.append(buf, static_cast<size_t>(got));
    size_t eol = head.find('\n');
    if (eol == std::string::npos) {
      if (head.size() > 256) {
        bad = true;
        break;
      }
      continue;
    }
    if (!parse_head(head.substr(0, eol), a, count) || head.size() - eol - 1 > count) {
      bad = true;
      break;
    }
    have_head = true;
    body.reserve(static_cast<size_t>(count));
    body.assign(head.begin() + static_cast<std::ptrdiff_t>(eol) + 1, head.end());
  }
  ::close(pipe_fds[0]);
  if (late || bad) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) return fail(422, timed_out);
  if (bad) return fail(422, died);
  if (WIFSIGNALED(status)) {
    // Past its CPU time: SIGXCPU at the soft cap, SIGKILL at the hard one.
    int sig = WTERMSIG(status);
    return fail(422, sig == SIGXCPU || sig == SIGKILL ? timed_out : died);
  }
  if (!have_head || body.size() != count || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(422, died);
  if (a.status != 200) {
    a.error.assign(body.begin(), body.end());
    body.clear();
  }
  return a;
}

}  // namespace

decoder::Answer run_decoder(const DecodeJob& job, int fd) {
  Slots::get().take();
  decoder::Answer a = spawn_decoder(job, fd);
  Slots::get().give_back();
  return a;
}

decoder::Answer run_decoder_on_bytes(const DecodeJob& job, const std::vector<uint8_t>& bytes) {
  int fd = ::memfd_create("sorvio-picture", MFD_CLOEXEC);
  if (fd < 0) return fail(500, std::string("无法解码图片：") + std::strerror(errno));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return fail(500, std::string("无法解码图片：") + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  DecodeJob whole = job;
  whole.offset = 0;
  whole.length.reset();
  decoder::Answer a = run_decoder(whole, fd);
  ::close(fd);
  return a;
}

}  // namespace sorvio::shell
