// Shared pieces of the engine tests: temporary folders, an engine
// environment aimed at them, files served on loopback and captured events.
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
#include "../support/files.h"
#include "../support/http_server.h"

namespace enginetest {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::answer_ranges;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testsupport::HttpSink;

using testsupport::slurp;
using testsupport::spit;

// A sparse file of the given length.
inline void sized_file(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

// The first bytes of a model file the server loads: the GGUF magic and version 3.
inline const std::string kGgufHead("GGUF\x03\x00\x00\x00", 8);

// A model file: the GGUF header, then zeros up to `size` (sparse).
inline void gguf_file(const fs::path& p, uint64_t size = 8) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << kGgufHead;
  fs::resize_file(p, std::max<uint64_t>(size, kGgufHead.size()));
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

// A TCP socket bound to a port of its own on 127.0.0.1 (`flags` added to its
// type), listening with `backlog` unless that is negative; `port` gets the port.
inline int loopback_socket(int flags, int backlog, uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (backlog >= 0) listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A port on which nothing listens: bound and never listened on, and kept
// until the test process ends, so connections are refused and no one else
// can take the port meanwhile.
inline uint16_t closed_port() {
  uint16_t port = 0;
  loopback_socket(0, -1, port);
  return port;
}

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

// Routes GET `path` on `s` to `body`, answered as `how`; with `delay_ms`,
// the body comes 64 KiB at a time with that pause before each piece.
inline void serve_file(HttpServer& s, const std::string& path, std::shared_ptr<std::string> body, Serve how,
                       size_t cut = 0, int delay_ms = 0) {
  s.get(path, [=](const HttpRequest& req, HttpResponse& res) {
    // Writes body[from, to), stopping at `cut` bytes of the whole answer.
    auto write = [body, delay_ms](HttpSink& sink, uint64_t from, uint64_t to, uint64_t limit) {
      for (uint64_t at = from; at < to && at - from < limit;) {
        uint64_t n = std::min<uint64_t>({to - at, limit - (at - from), delay_ms ? 65536u : 1u << 20});
        if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (!sink.write(std::string_view(*body).substr(at, n))) return false;
        at += n;
      }
      return true;
    };
    auto whole = [&](uint64_t limit) {
      res.stream = [write, to = body->size(), limit](HttpSink& sink) { return write(sink, 0, to, limit); };
    };
    Serve mode = how;
    if (mode == Serve::DropThenRanged) mode = req.call == 0 ? Serve::Drop : Serve::Ranged;
    switch (mode) {
      case Serve::NotFound:
        res.status = 404;
        res.body = "not found";
        break;
      case Serve::NoLength:
        whole(UINT64_MAX);
        break;
      case Serve::ShortNoLength:
        whole(cut);
        break;
      case Serve::Drop:
        whole(cut);
        res.length = body->size();
        break;
      case Serve::Ranged:
        answer_ranges(req, res, body->size(),
                      [write](HttpSink& sink, uint64_t from, uint64_t to) { return write(sink, from, to, UINT64_MAX); });
        break;
      default:
        whole(UINT64_MAX);
        res.length = body->size();
        break;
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
