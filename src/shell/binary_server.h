// The shell's binary path: a loopback HTTP server that carries file bytes
// between the page and the services (reads with Range, writes by POST body).
// The web view streams HTTP far faster than a custom scheme, and its media
// engine plays only http(s) addresses. Every address carries a per-run secret
// that only the main window's local page is given, and answers go only to
// that page's origin.
//
// Anything else on the machine can connect, so nothing is read that is not
// needed: one event loop reads every request head without blocking, within a
// size cap and a deadline, and judges secret, Origin, route, framing and
// declared body length before a single body byte is read. The loop then reads
// the body as it arrives (held memory grows with the bytes received, not with
// the length announced; a stall or an overall deadline ends it), so slow
// senders hold no worker: a worker gets only complete requests, and answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace sorvio::shell {

class AppHandle;

class BinaryServer {
 public:
  struct Limits {
    size_t max_head_bytes = 16 * 1024;  // request line and headers together
    size_t max_line_bytes = 8 * 1024;   // any one line of them
    uint64_t max_body_bytes = 256ull << 20;
    // From a request's first byte to the end of its head.
    std::chrono::milliseconds head_deadline{10000};
    // Reading a body: at most this long without progress, and in all this
    // long plus a second per 16 MiB.
    std::chrono::milliseconds body_stall{15000};
    std::chrono::milliseconds body_deadline{60000};
    // A connection kept open between requests, with nothing sent.
    std::chrono::milliseconds idle_timeout{60000};
    // Writing an answer: at most this long without the reader taking bytes.
    std::chrono::milliseconds send_stall{30000};
    int max_connections = 256;
    int workers = 16;
  };

  BinaryServer();
  ~BinaryServer();
  BinaryServer(const BinaryServer&) = delete;
  BinaryServer& operator=(const BinaryServer&) = delete;

  // Starts listening on 127.0.0.1 at a free port; false when it cannot.
  bool start(AppHandle& app, const std::string& page_origin);
  bool start(AppHandle& app, const std::string& page_origin, const Limits& limits);
  void stop();
  // "http://127.0.0.1:{port}/{secret}": the page appends "/__sorvio/{service}/{route}".
  const std::string& base_url() const { return base_url_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string base_url_;
};

}  // namespace sorvio::shell
