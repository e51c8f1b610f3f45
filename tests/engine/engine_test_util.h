// Shared pieces of the engine tests: temporary folders, an engine
// environment aimed at them, loopback servers and captured events.
#pragma once

#include <arpa/inet.h>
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

#include <httplib.h>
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

// A port on which nothing listens.
inline uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A cpp-httplib server on 127.0.0.1 that records what it was asked.
struct HttpServer {
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  struct Seen {
    std::string path;
    std::string range;  // value of the Range header, or ""
    std::string user_agent;
  };
  std::vector<Seen> seen;

  HttpServer() {
    srv.set_logger([this](const httplib::Request& req, const httplib::Response&) {});
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu);
      seen.push_back({req.path, req.get_header_value("Range"), req.get_header_value("User-Agent")});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  void start() {
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpServer() {
    srv.stop();
    if (thread.joinable()) thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<Seen> requests() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// How a served file answers.
enum class Serve {
  Full,          // 200, whole body, Content-Length
  Ranged,        // 206 for a Range, else 200
  IgnoreRange,   // 200 with the whole body whatever the Range
  NotFound,      // 404
  NoLength,      // 200, chunked, no Content-Length
  ShortNoLength, // chunked, ends cleanly after `cut` bytes
  Drop,          // Content-Length announced, connection dropped after `cut` bytes
  DropThenRanged // first request drops after `cut`, later ones answer ranges
};

inline void serve_file(HttpServer& s, const std::string& path, std::shared_ptr<std::string> body, Serve how,
                       size_t cut = 0, int chunk_delay_ms = 0) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  s.srv.Get(path, [=](const httplib::Request& req, httplib::Response& res) {
    int call = (*calls)++;
    Serve mode = how;
    if (mode == Serve::DropThenRanged) mode = call == 0 ? Serve::Drop : Serve::Ranged;
    size_t from = 0;
    if (mode == Serve::Ranged && req.has_header("Range")) {
      std::string r = req.get_header_value("Range");  // bytes=N-
      from = std::stoull(r.substr(6));
      if (from >= body->size()) {
        res.status = 416;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(body->size() - 1) + "/" +
                         std::to_string(body->size()));
    }
    switch (mode) {
      case Serve::NotFound:
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      case Serve::NoLength:
      case Serve::ShortNoLength: {
        size_t end = mode == Serve::NoLength ? body->size() : cut;
        res.set_chunked_content_provider("application/octet-stream", [=](size_t off, httplib::DataSink& sink) {
          if (off >= end) {
            sink.done();
            return true;
          }
          size_t n = std::min<size_t>(65536, end - off);
          sink.write(body->data() + off, n);
          return true;
        });
        return;
      }
      case Serve::Drop:
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [=](size_t off, size_t len, httplib::DataSink& sink) {
                                   if (off >= cut) return false;  // drops the connection
                                   sink.write(body->data() + off, std::min(len, cut - off));
                                   return true;
                                 });
        return;
      default: {
        size_t total = body->size() - from;
        res.set_content_provider(total, "application/octet-stream",
                                 [=](size_t off, size_t len, httplib::DataSink& sink) {
                                   if (chunk_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(chunk_delay_ms));
                                   sink.write(body->data() + from + off, std::min<size_t>(len, 65536));
                                   return true;
                                 });
      }
    }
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
