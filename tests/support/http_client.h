// A plain TCP connection to a loopback port, for tests that speak HTTP by
// hand: what a hostile local process can send, or a probe as bare as the
// application's own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace testsupport {

class LoopbackConnection {
 public:
  explicit LoopbackConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~LoopbackConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send_text(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Pushes up to `total` bytes of `fill`; returns how many the server took
  // before it ended the connection.
  uint64_t push(uint64_t total, char fill) {
    std::string chunk(1 << 20, fill);
    uint64_t sent = 0;
    while (sent < total) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 20000) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
      ssize_t n = ::send(fd_, chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - sent)),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    return sent;
  }
  // Everything until the server closes or `idle_ms` pass without a byte.
  std::string read_all(int idle_ms = 20000) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, idle_ms) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The status of the first answer, once its head is in (0: none came).
  int status(int idle_ms = 20000) {
    std::string out;
    char buf[4096];
    while (out.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, idle_ms) <= 0) return 0;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (out.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(out.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace testsupport
