// The relay between the web view and a proxy that asks for credentials: each
// request head it passes on carries them, and nothing else it passes on is
// changed, whatever the bodies hold.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "src/shell/proxy_env.h"
#include "src/shell/proxy_relay.h"

using sorvio::shell::ProxyEnvironment;
using sorvio::shell::ProxyRelay;

namespace {

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer ends or stays silent for 10 s.
std::string read_all(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A proxy that keeps everything one connection sent it, and answers `reply`
// once the sender has said all.
struct CapturingProxy {
  int fd = -1;
  uint16_t port = 0;
  std::string got;
  std::thread t;
  explicit CapturingProxy(std::string reply) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    t = std::thread([this, reply] {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      got = read_all(c);
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // What the connection sent, once it ended.
  std::string received() {
    if (t.joinable()) t.join();
    return got;
  }
  ~CapturingProxy() {
    ::shutdown(fd, SHUT_RDWR);
    if (t.joinable()) t.join();
    ::close(fd);
  }
};

}  // namespace

TEST(ProxyRelay, EveryRequestHeadCarriesTheCredentialsAndNothingElseChanges) {
  // "walker:secret"
  const std::string auth = "Proxy-Authorization: Basic d2Fsa2VyOnNlY3JldA==\r\n";
  const std::string tricky_body = "\r\n\r\nGET http://inside.example/ HTTP/1.1\r\nProxy-Authorization: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent, passed;
  } cases[] = {
      {"a plain request for an address",
       "GET http://cloud.example.test/v1/models HTTP/1.1\r\nHost: cloud.example.test\r\n\r\n",
       "GET http://cloud.example.test/v1/models HTTP/1.1\r\n" + auth + "Host: cloud.example.test\r\n\r\n"},
      {"a preflight, then the request on the same connection",
       "OPTIONS http://c.test/v1 HTTP/1.1\r\nHost: c.test\r\nAccess-Control-Request-Method: POST\r\n\r\n"
       "POST http://c.test/v1 HTTP/1.1\r\nHost: c.test\r\nContent-Length: " + std::to_string(tricky_body.size()) +
           "\r\n\r\n" + tricky_body + "GET http://c.test/next HTTP/1.1\r\n\r\n",
       "OPTIONS http://c.test/v1 HTTP/1.1\r\n" + auth + "Host: c.test\r\nAccess-Control-Request-Method: POST\r\n\r\n"
       "POST http://c.test/v1 HTTP/1.1\r\n" + auth + "Host: c.test\r\nContent-Length: " +
           std::to_string(tricky_body.size()) + "\r\n\r\n" + tricky_body + "GET http://c.test/next HTTP/1.1\r\n" + auth +
           "\r\n"},
      {"the page's own value is replaced",
       "GET http://c.test/ HTTP/1.1\r\nproxy-authorization: Basic Zm9vOmJhcg==\r\nHost: c.test\r\n\r\n",
       "GET http://c.test/ HTTP/1.1\r\n" + auth + "Host: c.test\r\n\r\n"},
      {"a chunked body, then another request",
       "POST http://c.test/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1e\r\n\r\n\r\nGET http://x/ HTTP/1.1\r\n\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n"
       "GET http://c.test/after HTTP/1.1\r\n\r\n",
       "POST http://c.test/up HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n"
       "1e\r\n\r\n\r\nGET http://x/ HTTP/1.1\r\n\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n"
       "GET http://c.test/after HTTP/1.1\r\n" + auth + "\r\n"},
      {"a tunnel: what follows is the page's own",
       "CONNECT cloud.example.test:443 HTTP/1.1\r\nHost: cloud.example.test:443\r\n\r\n" + tricky_body,
       "CONNECT cloud.example.test:443 HTTP/1.1\r\n" + auth + "Host: cloud.example.test:443\r\n\r\n" + tricky_body},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    CapturingProxy upstream(reply);
    ASSERT_NE(upstream.port, 0);
    ProxyEnvironment env = ProxyEnvironment::read([&](const char* name) -> const char* {
      static std::string value;
      value = "http://walker:secret@127.0.0.1:" + std::to_string(upstream.port);
      return std::string(name) == "http_proxy" ? value.c_str() : nullptr;
    });
    const auto* server = env.route("http://cloud.example.test/").proxy;
    ASSERT_NE(server, nullptr);
    auto relay = ProxyRelay::start(*server);
    ASSERT_TRUE(relay);
    ASSERT_EQ(relay->uri().rfind("http://127.0.0.1:", 0), 0u);
    int fd = connect_loopback(static_cast<uint16_t>(std::stoi(relay->uri().substr(17))));
    ASSERT_GE(fd, 0);
    // Sent in small pieces, so that heads and bodies arrive split anywhere.
    for (size_t at = 0; at < c.sent.size(); at += 7)
      ASSERT_GT(::send(fd, c.sent.data() + at, std::min<size_t>(7, c.sent.size() - at), MSG_NOSIGNAL), 0);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), reply) << "the proxy's answer comes back as it was";
    ::close(fd);
    EXPECT_EQ(upstream.received(), c.passed);
  }
}

// The relay adds the user's credentials, so another user's program on this
// machine gets nothing through it: its connection is closed unanswered and
// nothing reaches the proxy.
TEST(ProxyRelay, AnotherUsersConnectionIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to run as root to connect as another user";
  CapturingProxy upstream("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(upstream.port, 0);
  sorvio::shell::ProxyServer server;
  server.scheme = "http";
  server.host = "127.0.0.1";
  server.port = upstream.port;
  server.user = server.user_raw = "walker";
  server.password = server.password_raw = "secret";
  auto relay = ProxyRelay::start(server);
  ASSERT_TRUE(relay);
  const uint16_t port = static_cast<uint16_t>(std::stoi(relay->uri().substr(17)));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // nobody: answered with anything at all is a failure (exit 1).
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = connect_loopback(port);
    if (fd < 0) ::_exit(3);
    const std::string req = "GET http://c.test/ HTTP/1.1\r\nHost: c.test\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::_exit(read_all(fd).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become another user, 3: could not connect, 1: answered";
  // This user's own connection still goes through.
  int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string req = "GET http://c.test/ HTTP/1.1\r\n\r\n";
  ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
  ::shutdown(fd, SHUT_WR);
  EXPECT_FALSE(read_all(fd).empty());
  ::close(fd);
  EXPECT_EQ(upstream.received(), "GET http://c.test/ HTTP/1.1\r\nProxy-Authorization: Basic d2Fsa2VyOnNlY3JldA==\r\n\r\n")
      << "only this user's request reached the proxy";
}
