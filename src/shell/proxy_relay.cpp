#include "proxy_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "socket_io.h"

namespace sorvio::shell {

namespace {

constexpr size_t kMaxHead = 64 * 1024;

uint16_t local_port(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return rc == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
}

// The relay adds the user's credentials, so only the user's own processes
// may use it: the kernel's table of TCP sockets names the owner of the
// connecting end.
bool from_this_user(int fd) {
  uint16_t ours = local_port(fd, false), theirs = local_port(fd, true);
  if (!ours || !theirs) return false;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
    if (!f) continue;
    auto lc = local.find(':'), rc = remote.find(':');
    if (lc == std::string::npos || rc == std::string::npos) continue;
    if (std::strtoul(local.c_str() + lc + 1, nullptr, 16) == theirs &&
        std::strtoul(remote.c_str() + rc + 1, nullptr, 16) == ours)
      return uid == static_cast<unsigned long>(::getuid());
  }
  return false;
}

int connect_to(const std::string& raw_host, uint16_t port) {
  std::string host = raw_host;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  return fd;
}

// Follows the page's requests on one connection, head by head, so that
// each head gets the credentials and nothing inside a body is touched.
class Framer {
 public:
  explicit Framer(std::string auth) : auth_(std::move(auth)) {}

  // Moves what `in` holds that can be passed on to `out`; false for what is
  // not an HTTP request.
  bool feed(std::string& in, std::string& out) {
    for (;;) {
      switch (phase_) {
        case Phase::Raw:
          out += in;
          in.clear();
          return true;
        case Phase::Head: {
          while (in.rfind("\r\n", 0) == 0) in.erase(0, 2);
          auto end = in.find("\r\n\r\n");
          if (end == std::string::npos) return in.size() <= kMaxHead;
          std::string head = in.substr(0, end + 2);
          in.erase(0, end + 4);
          if (!rewrite(head, out)) return false;
          break;
        }
        case Phase::Body:
        case Phase::ChunkData: {
          size_t k = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
          out.append(in, 0, k);
          in.erase(0, k);
          left_ -= k;
          if (left_ > 0) return true;
          phase_ = phase_ == Phase::Body ? Phase::Head : Phase::ChunkSize;
          break;
        }
        case Phase::ChunkSize:
        case Phase::Trailer: {
          auto end = in.find("\r\n");
          if (end == std::string::npos) return in.size() <= kMaxHead;
          std::string line = in.substr(0, end);
          out += line + "\r\n";
          in.erase(0, end + 2);
          if (phase_ == Phase::Trailer) {
            if (line.empty()) phase_ = Phase::Head;
            break;
          }
          char* stop = nullptr;
          left_ = std::strtoull(line.c_str(), &stop, 16);
          if (stop == line.c_str()) return false;
          if (left_ == 0) {
            phase_ = Phase::Trailer;
          } else {
            left_ += 2;  // the chunk's closing CRLF
            phase_ = Phase::ChunkData;
          }
          break;
        }
      }
    }
  }

 private:
  enum class Phase { Head, Body, ChunkSize, ChunkData, Trailer, Raw };

  static bool named(const std::string& line, const char* name) {
    size_t n = std::strlen(name);
    return line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0;
  }

  // `head` ends with the CRLF of its last line.
  bool rewrite(const std::string& head, std::string& out) {
    size_t eol = head.find("\r\n");
    std::string request = head.substr(0, eol);
    if (request.find(' ') == std::string::npos) return false;
    out += request + "\r\nProxy-Authorization: " + auth_ + "\r\n";
    uint64_t length = 0;
    bool chunked = false;
    for (size_t at = eol + 2; at < head.size();) {
      size_t next = head.find("\r\n", at);
      std::string line = head.substr(at, next - at);
      at = next + 2;
      // The page's own value, if any, never reaches the proxy.
      if (named(line, "Proxy-Authorization")) continue;
      if (named(line, "Content-Length")) length = std::strtoull(line.c_str() + 15, nullptr, 10);
      if (named(line, "Transfer-Encoding") && strcasestr(line.c_str(), "chunked")) chunked = true;
      out += line + "\r\n";
    }
    out += "\r\n";
    if (strncasecmp(request.c_str(), "CONNECT ", 8) == 0) {
      phase_ = Phase::Raw;  // a tunnel: what follows is the page's TLS
    } else if (chunked) {
      phase_ = Phase::ChunkSize;
    } else if (length > 0) {
      left_ = length;
      phase_ = Phase::Body;
    }
    return true;
  }

  std::string auth_;
  Phase phase_ = Phase::Head;
  uint64_t left_ = 0;
};

}  // namespace

struct ProxyRelay::State {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::string upstream_host;
  uint16_t upstream_port = 0;
  std::string auth;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  ~State() {
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }
};

namespace {

void serve(std::shared_ptr<ProxyRelay::State> st, int client);

}  // namespace

std::unique_ptr<ProxyRelay> ProxyRelay::start(const ProxyServer& upstream) {
  auto st = std::make_shared<State>();
  st->upstream_host = upstream.host;
  st->upstream_port = upstream.port;
  st->auth = upstream.basic_authorization();
  st->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (st->listen_fd < 0 || ::bind(st->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(st->listen_fd, 64) != 0 || ::getsockname(st->listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(st->wake, O_CLOEXEC) != 0)
    return nullptr;
  st->port = ntohs(a.sin_port);
  State* raw = st.get();
  st->acceptor = std::thread([raw, weak = std::weak_ptr<State>(st)] {
    for (;;) {
      pollfd p[2] = {{raw->listen_fd, POLLIN, 0}, {raw->wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (raw->stopping) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(raw->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!from_this_user(c)) {
        ::close(c);
        continue;
      }
      auto held = weak.lock();
      if (!held) {
        ::close(c);
        return;
      }
      try {
        std::thread(serve, std::move(held), c).detach();
      } catch (const std::system_error&) {
        ::close(c);
      }
    }
  });
  return std::unique_ptr<ProxyRelay>(new ProxyRelay(std::move(st)));
}

ProxyRelay::ProxyRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProxyRelay::~ProxyRelay() {
  state_->stopping = true;
  char b = 0;
  (void)!::write(state_->wake[1], &b, 1);
  if (state_->acceptor.joinable()) state_->acceptor.join();
}

std::string ProxyRelay::uri() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

namespace {

// One connection of the page: its requests go to the proxy with the
// credentials; the proxy's answers come back untouched, on a thread of
// their own so that neither direction waits for the other.
void serve(std::shared_ptr<ProxyRelay::State> st, int client) {
  int up = connect_to(st->upstream_host, st->upstream_port);
  if (up < 0) {
    ::close(client);  // the page sees the proxy unreachable, as it would without the relay
    return;
  }
  std::thread back([client, up] {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !send_all(client, buf, static_cast<size_t>(n))) break;
    }
    // Wakes the other direction, which may be waiting for the page's next request.
    ::shutdown(client, SHUT_RDWR);
  });
  Framer framer(st->auth);
  std::string in, out;
  char buf[16384];
  bool clean = true;
  for (;;) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    out.clear();
    clean = framer.feed(in, out);
    if (!send_all(up, out.data(), out.size()) || !clean) break;
  }
  ::shutdown(up, clean ? SHUT_WR : SHUT_RDWR);
  back.join();
  ::close(up);
  ::close(client);
}

}  // namespace

}  // namespace sorvio::shell
