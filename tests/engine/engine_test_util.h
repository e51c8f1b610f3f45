// Shared pieces of the engine tests: temporary folders, an engine
// environment aimed at them, loopback servers and captured events.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/engine/engine_env.h"

namespace enginetest {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A sparse file of the given length.
inline void sized_file(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sorvio-engine-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

struct Event {
  std::string name;
  json payload;
  std::string text;
  std::chrono::steady_clock::time_point at;
};

struct EventLog {
  std::mutex mu;
  std::vector<Event> events;
  sorvio::engine::EventSink sink() {
    return [this](const std::string& name, const std::string& text) {
      std::lock_guard lk(mu);
      events.push_back({name, json::parse(text), text, std::chrono::steady_clock::now()});
    };
  }
  std::vector<Event> snapshot() {
    std::lock_guard lk(mu);
    return events;
  }
};

// A listening socket on 127.0.0.1 at a free port.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};
inline LoopbackListener listen_loopback(int backlog) {
  LoopbackListener l;
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  listen(l.fd, backlog);
  return l;
}

// A port on which nothing listens: bound and never listened on, and kept
// until the test process ends, so connections are refused and no one else
// can take the port meanwhile.
inline uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A small HTTP/1.1 server on 127.0.0.1 with full control over what goes on
// the wire (lengths that lie, dropped connections, chunked bodies). One
// request per connection; it records what it was asked.
struct Plan {
  int status = 200;
  std::shared_ptr<const std::string> body;  // may be null: empty body
  std::string file;                         // or stream this file
  size_t from = 0;                          // first byte of body/file to send
  bool send_length = true;                  // Content-Length of the remaining bytes
  bool chunked = false;                     // chunked transfer coding instead
  size_t cut = std::string::npos;           // close the connection after this many body bytes
  int delay_ms = 0;                         // pause before each 64 KiB
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpServer {
  struct Seen {
    std::string path;
    std::string range;  // value of the Range header, or ""
    std::string user_agent;
  };
  using Handler = std::function<Plan(const Seen& req, int call)>;

  int listen_fd = -1;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::vector<Seen> seen;
  std::map<std::string, std::pair<Handler, int>> routes;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};

  void route(const std::string& path, Handler h) { routes[path] = {std::move(h), 0}; }

  void start() {
    auto l = listen_loopback(64);
    listen_fd = l.fd;
    port = l.port;
    thread = std::thread([this] {
      for (;;) {
        int c = accept(listen_fd, nullptr, nullptr);
        if (c < 0 || stopping) {
          if (c >= 0) close(c);
          return;
        }
        std::lock_guard lk(mu);
        workers.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~HttpServer() {
    stopping = true;
    if (listen_fd >= 0) {
      shutdown(listen_fd, SHUT_RDWR);
      close(listen_fd);
    }
    if (thread.joinable()) thread.join();
    for (auto& w : workers) w.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<Seen> requests() {
    std::lock_guard lk(mu);
    return seen;
  }

 private:
  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  static std::string header_value(const std::string& head, const std::string& name) {
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon);
      for (auto& ch : k) ch = static_cast<char>(tolower(ch));
      if (k == name) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        return v;
      }
    }
    return "";
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        close(c);
        return;
      }
      head.append(buf, n);
    }
    std::string target = head.substr(head.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    std::string path = target.substr(0, target.find('?'));
    Seen req{target, header_value(head, "range"), header_value(head, "user-agent")};
    Handler h;
    int call = 0;
    {
      std::lock_guard lk(mu);
      seen.push_back(req);
      auto it = routes.find(path);
      if (it != routes.end()) {
        h = it->second.first;
        call = it->second.second++;
      }
    }
    Plan plan;
    if (h)
      plan = h(req, call);
    else
      plan.status = 404;
    respond(c, plan);
    shutdown(c, SHUT_RDWR);
    close(c);
  }
  void respond(int c, const Plan& plan) {
    int fd = -1;
    size_t size = plan.body ? plan.body->size() : 0;
    if (!plan.file.empty()) {
      fd = ::open(plan.file.c_str(), O_RDONLY);
      size = static_cast<size_t>(lseek(fd, 0, SEEK_END));
    }
    size_t remaining = size > plan.from ? size - plan.from : 0;
    std::string h = "HTTP/1.1 " + std::to_string(plan.status) + " X\r\nConnection: close\r\n";
    for (auto& [k, v] : plan.headers) h += k + ": " + v + "\r\n";
    if (plan.chunked)
      h += "Transfer-Encoding: chunked\r\n";
    else if (plan.send_length)
      h += "Content-Length: " + std::to_string(remaining) + "\r\n";
    h += "\r\n";
    if (!send_all(c, h.data(), h.size())) return;
    std::vector<char> chunk(1 << 20);
    size_t sent = 0, limit = std::min(remaining, plan.cut);
    while (sent < limit) {
      size_t n = std::min<size_t>(limit - sent, plan.delay_ms ? 65536 : chunk.size());
      if (plan.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delay_ms));
      const char* p;
      if (fd >= 0) {
        ssize_t r = pread(fd, chunk.data(), n, static_cast<off_t>(plan.from + sent));
        if (r <= 0) break;
        n = static_cast<size_t>(r);
        p = chunk.data();
      } else {
        p = plan.body->data() + plan.from + sent;
      }
      if (plan.chunked) {
        char len[32];
        snprintf(len, sizeof len, "%zx\r\n", n);
        if (!send_all(c, len, strlen(len))) break;
      }
      if (!send_all(c, p, n)) break;
      if (plan.chunked && !send_all(c, "\r\n", 2)) break;
      sent += n;
    }
    if (plan.chunked && plan.cut == std::string::npos) send_all(c, "0\r\n\r\n", 5);
    if (fd >= 0) ::close(fd);
  }
};

// How a served file answers.
enum class Serve {
  Full,          // 200, whole body, Content-Length
  Ranged,        // 206 for a Range (416 past the end), else 200
  IgnoreRange,   // 200 with the whole body whatever the Range
  NotFound,      // 404
  NoLength,      // 200, chunked, no Content-Length
  ShortNoLength, // chunked, ends cleanly after `cut` bytes
  Drop,          // Content-Length announced, connection dropped after `cut` bytes
  DropThenRanged // first request drops after `cut`, later ones answer ranges
};

inline void serve_file(HttpServer& s, const std::string& path, std::shared_ptr<std::string> body, Serve how,
                       size_t cut = 0, int delay_ms = 0) {
  s.route(path, [=](const HttpServer::Seen& req, int call) {
    Plan p;
    p.body = body;
    p.delay_ms = delay_ms;
    Serve mode = how;
    if (mode == Serve::DropThenRanged) mode = call == 0 ? Serve::Drop : Serve::Ranged;
    switch (mode) {
      case Serve::NotFound:
        p.status = 404;
        p.body = std::make_shared<std::string>("not found");
        break;
      case Serve::NoLength:
        p.chunked = true;
        break;
      case Serve::ShortNoLength:
        p.chunked = true;
        p.body = std::make_shared<std::string>(body->substr(0, cut));
        break;
      case Serve::Drop:
        p.cut = cut;
        break;
      case Serve::Ranged:
        if (!req.range.empty()) {
          size_t from = std::stoull(req.range.substr(6));  // bytes=N-
          if (from >= body->size()) {
            p.status = 416;
            p.body = nullptr;
            break;
          }
          p.status = 206;
          p.from = from;
          p.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(body->size() - 1) + "/" +
                                                    std::to_string(body->size())});
        }
        break;
      default:
        break;
    }
    return p;
  });
}

// An engine environment whose folders live under root and whose hosts are
// the given loopback servers.
inline sorvio::engine::EngineEnv test_env(const fs::path& root, EventLog* events = nullptr) {
  sorvio::engine::EngineEnv env;
  env.dirs.data_dir = (root / "data").string();
  env.endpoints.primary_hub = "http://127.0.0.1:" + std::to_string(closed_port());
  env.endpoints.fallback_hub = "http://127.0.0.1:" + std::to_string(closed_port());
  env.endpoints.package_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/engine.tar.gz";
  env.catalogue = {"unsloth/Qwen3-VL-4B-Instruct-GGUF", {"main.gguf", 300000}, {"mmproj.gguf", 120000}};
  env.tuning.connect_timeout_ms = 2000;
  env.tuning.model_read_timeout_s = 5;
  env.tuning.engine_read_timeout_s = 5;
  env.tuning.engine_retry_pause_ms = 50;
  env.tuning.health_poll_ms = 50;
  env.tuning.launch_attempt_limit_ms = 5000;
  if (events) env.emit = events->sink();
  return env;
}

inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace enginetest
