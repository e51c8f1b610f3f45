// A listener that notes what every connection to it asks for, and gives
// nothing useful back: as an HTTP proxy (the request line, its
// Proxy-Authorization and User-Agent; 502, or 407 until the expected
// Proxy-Authorization comes), as a SOCKS 5 proxy (the CONNECT's destination, then a
// refusal), or as a plain target (the request line; 200 "ok"). A connection
// that says nothing is noted too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace testsupport {

// Runs one accepting thread that starts a worker for each accepted connection; the worker reads
// according to the kind, notes an entry and sends a fixed reply. An entry is stored before the
// final reply goes out, so a client that has its answer can already be found in entries(), which
// returns a copy. The destructor ends the accepting thread first, then the workers.
class RecordingListener {
 public:
  enum class Kind { HttpProxy, Socks5, Target };
  struct Entry {
    std::string what;   // "GET http://x/p", "CONNECT x:443", "SOCKS x:80", "(nothing)"
    std::string auth;   // Proxy-Authorization as sent
    std::string agent;  // User-Agent as sent
    std::string head;   // the request's head as received
  };

  // `authorization`: the Proxy-Authorization an HTTP proxy asks for; "" asks for none.
  explicit RecordingListener(Kind kind, const std::string& host = "127.0.0.1", std::string authorization = "")
      : kind_(kind), expected_auth_(std::move(authorization)) {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes bind pick a free one, which getsockname then writes back here.
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&a);
      s->sin6_family = AF_INET6;
      inet_pton(AF_INET6, host.c_str(), &s->sin6_addr);
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&a);
      s->sin_family = AF_INET;
      inet_pton(AF_INET, host.c_str(), &s->sin_addr);
      len = sizeof *s;
    }
    // On failure no thread starts, listening() is false and port() stays 0.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: the flag is set before shutdown wakes accept4, so the loop sees it and
  // returns. The accepting thread is joined before workers_ is walked, as it alone adds to it. The
  // descriptor is closed last, so its number cannot be reused while accept4 still uses it. A
  // worker waiting in poll can hold this up for as long as 5 s.
  ~RecordingListener() {
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;

  bool listening() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::vector<Entry> entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These two errors concern a single call or connection; others end the loop.
        if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  // Up to `n` bytes (all of them, or fewer when the peer ends or is silent for 5 s).
  bool read_exact(int c, std::string& out, size_t n) {
    // `n` is the total size wanted in `out`, including what it already holds, and nothing past it
    // is taken from the socket. The 5 s start again with each chunk.
    while (out.size() < n) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0 || stopping_) return false;
      char buf[512];
      ssize_t got = ::recv(c, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  void note(Entry e) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(e));
  }

  static void send_all(int c, const std::string& s) {
    size_t sent = 0;
    while (sent < s.size()) {
      // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
      // whole test process.
      ssize_t n = ::send(c, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  static std::string header(const std::string& head, const std::string& name) {
    // Starting at the first line break skips the request line. The first matching header wins,
    // whatever its case; the colon check keeps a longer name with the same beginning from
    // matching.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
      size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end - pos - 2);
      if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line[name.size()] == ':') {
        size_t v = name.size() + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      pos = end;
    }
    return "";
  }

  void serve(int c) {
    if (kind_ == Kind::Socks5) {
      std::string in;
      // The greeting is the version, a count and that many method bytes: for 05 01 00, two bytes
      // are read, then one more to reach 3. The unsigned cast keeps counts above 127 from turning
      // negative.
      if (!read_exact(c, in, 2) || in[0] != 5 || !read_exact(c, in, 2 + static_cast<unsigned char>(in[1]))) {
        note({"(nothing)", "", "", ""});
        return;
      }
      // Chooses "no authentication" whatever was offered. The explicit length keeps the NUL byte
      // in the string.
      send_all(c, std::string("\x05\x00", 2));
      in.clear();
      if (!read_exact(c, in, 4)) return note({"(nothing)", "", "", ""});
      std::string host;
      unsigned char atyp = static_cast<unsigned char>(in[3]);
      in.clear();
      // Four address bytes and two for the port; the IPv6 case below takes 16 and two.
      if (atyp == 1 && read_exact(c, in, 6)) {
        char b[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, in.data(), b, sizeof b);
        host = b;
      } else if (atyp == 4 && read_exact(c, in, 18)) {
        char b[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, in.data(), b, sizeof b);
        host = "[" + std::string(b) + "]";
      } else if (atyp == 3 && read_exact(c, in, 1) && read_exact(c, in, 1 + static_cast<unsigned char>(in[0]) + 2)) {
        host = in.substr(1, static_cast<unsigned char>(in[0]));
      } else {
        return note({"(nothing)", "", "", ""});
      }
      // The port is the last two bytes in network order, whatever the address type: 0x01 0xBB
      // gives 256 + 187 = 443.
      unsigned port = static_cast<unsigned char>(in[in.size() - 2]) << 8 | static_cast<unsigned char>(in.back());
      note({"SOCKS " + host + ":" + std::to_string(port), "", "", ""});
      send_all(c, std::string("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10));  // host unreachable
      return;
    }
    // HTTP: requests up to the end of their heads (a body is skipped); the
    // connection stays open after a 407, as proxies keep it for the retry.
    std::string buffered;
    // Keeps a connection that goes quiet after a 407 from being noted as "(nothing)" as well.
    bool said = false;
    for (;;) {
      while (buffered.find("\r\n\r\n") == std::string::npos && buffered.size() <= 65536) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0 || stopping_) break;
        char buf[4096];
        ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) break;
        buffered.append(buf, static_cast<size_t>(got));
      }
      auto end = buffered.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!said) note({"(nothing)", "", "", ""});
        return;
      }
      std::string head = buffered.substr(0, end + 4);
      buffered.erase(0, end + 4);
      // A missing header reads as "", which strtoul turns into 0. `buffered` may already hold part
      // of the body, so read_exact only fetches the rest.
      size_t length = std::strtoul(header(head, "Content-Length").c_str(), nullptr, 10);
      if (!read_exact(c, buffered, length)) return;
      buffered.erase(0, length);
      std::string line = head.substr(0, head.find("\r\n"));
      if (auto v = line.rfind(" HTTP/"); v != std::string::npos) line.erase(v);
      note({line, header(head, "Proxy-Authorization"), header(head, "User-Agent"), head});
      said = true;
      if (kind_ == Kind::Target) {
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
                    "Content-Length: 2\r\nConnection: close\r\n\r\nok");
        return;
      }
      // The whole value is compared, scheme included. With no Connection: close in the reply, the
      // client can retry on this connection, and the loop reads on.
      if (!expected_auth_.empty() && header(head, "Proxy-Authorization") != expected_auth_) {
        send_all(c, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"recorder\"\r\n"
                    "Content-Length: 0\r\n\r\n");
        continue;
      }
      send_all(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
  }

  Kind kind_;
  std::string expected_auth_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Set by the destructor, read by the accepting thread and by workers after each poll.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards entries_ and additions to workers_; mutable so that the const entries() can lock it.
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<Entry> entries_;
};

}  // namespace testsupport
