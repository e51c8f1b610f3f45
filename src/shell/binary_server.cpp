#include "binary_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fs_ops.h"
#include "socket_io.h"
#include "shell.h"
#include "task_pool.h"

namespace sorvio::shell {

namespace {

using Clock = std::chrono::steady_clock;

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a + 1));
}

// Query text as the page's encodeURIComponent writes it ('+' also a blank).
std::string url_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i <= q.size()) {
    size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view pair = q.substr(i, j - i);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out[url_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
    }
    i = j + 1;
  }
  return out;
}

// A header name: the token characters of HTTP, nothing else (no blank before
// the colon, no line folded onto the one before).
bool token_text(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  return true;
}

bool route_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void set_blocking(int fd, bool blocking) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, blocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
}

void set_timeout(int fd, int option, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

struct BinaryServer::Impl {
  // A request whose head passed every check, on its way to a worker.
  struct Head {
    std::string method, service_and_route;
    std::map<std::string, std::string> query, headers;
    uint64_t content_length = 0;
    bool keep_alive = true;
  };

  struct Conn {
    int fd = -1;
    std::string buf;           // received and not yet used
    Clock::time_point since;   // first byte of the current head, last body byte, or idle since
    bool in_head = false;      // the current request has begun
    // A body being read on the loop: it grows with the bytes that arrive,
    // never with the length the head announced.
    bool in_body = false;
    Head head;
    std::vector<uint8_t> body;
    Clock::time_point body_deadline;
    ~Conn() {
      if (fd >= 0) ::close(fd);
    }
  };

  AppHandle* app = nullptr;
  std::string secret, origin;
  Limits lim;
  int listen_fd = -1, ep = -1, wake = -1;
  std::thread loop_thread;
  std::unique_ptr<TaskPool> pool;
  std::atomic<bool> stopping{false};
  std::map<int, std::unique_ptr<Conn>> conns;  // the loop's, while a head is read
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> returned;  // kept-alive connections back from workers
  std::set<int> in_workers;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }

  std::string cors_headers() const {
    return "Access-Control-Allow-Origin: " + origin +
           "\r\nAccess-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length, X-Image-Width, "
           "X-Image-Height, X-Source-Width, X-Source-Height, X-Video-Duration\r\nVary: Origin\r\n";
  }

  // A short answer from the loop itself; the connection ends unless kept.
  bool answer_small(Conn& c, int status, const std::string& extra_headers, bool keep) {
    std::string body = status >= 400 ? std::string(reason(status)) : std::string();
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra_headers +
                      "Cache-Control: no-store\r\nContent-Type: text/plain;charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: " + (keep ? "keep-alive" : "close") + "\r\n\r\n" +
                      body;
    ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return keep && n == static_cast<ssize_t>(out.size());
  }

  void drop(int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    conns.erase(fd);
  }

  void watch(std::unique_ptr<Conn> c) {
    int fd = c->fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return;
    conns[fd] = std::move(c);
    // A kept-alive connection may hold the next request already.
    if (!conns[fd]->buf.empty()) try_head(fd);
  }

  void accept_all() {
    for (;;) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (static_cast<int>(conns.size()) >= lim.max_connections) evict_oldest();
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->since = Clock::now();
      watch(std::move(c));
    }
  }

  // Room for a new connection: the one that has taken longest over its head
  // (or sat idle longest) gives way. A real page's head arrives at once.
  void evict_oldest() {
    int worst = -1;
    Clock::time_point oldest = Clock::time_point::max();
    for (auto& [fd, c] : conns)
      if (c->since < oldest) oldest = c->since, worst = fd;
    if (worst >= 0) drop(worst);
  }

  void on_readable(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    if (c.in_body) return read_body(fd, c);
    char chunk[16384];
    bool ended = false;
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return drop(fd);
      if (n == 0) {
        // The client has sent all it will; a complete request is still answered.
        ended = true;
        break;
      }
      if (!c.in_head) {
        c.in_head = true;
        c.since = Clock::now();
      }
      c.buf.append(chunk, static_cast<size_t>(n));
      // Never hold more than one head's worth: judge what is there first.
      if (c.buf.size() > lim.max_head_bytes) break;
    }
    if (!c.buf.empty()) try_head(fd);
    if (ended && conns.count(fd)) drop(fd);
  }

  // Takes what has arrived of a body, a bounded amount per turn so that one
  // fast sender cannot keep the loop from the others.
  void read_body(int fd, Conn& c) {
    const uint64_t want = c.head.content_length;
    char chunk[65536];
    size_t turn = 0;
    while (c.body.size() < want && turn < (4u << 20)) {
      size_t room = static_cast<size_t>(std::min<uint64_t>(want - c.body.size(), sizeof chunk));
      ssize_t n = ::recv(fd, chunk, room, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return drop(fd);  // the client gave up: nothing to answer
      // Room doubles with what came, up to the announced length.
      size_t need = c.body.size() + static_cast<size_t>(n);
      if (need > c.body.capacity())
        c.body.reserve(static_cast<size_t>(std::min<uint64_t>(want, std::max<size_t>(need, c.body.capacity() * 2))));
      c.body.insert(c.body.end(), chunk, chunk + n);
      turn += static_cast<size_t>(n);
      c.since = Clock::now();
    }
    if (c.body.size() == want) to_worker(fd);
  }

  // A complete request leaves the loop for a worker.
  void to_worker(int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    std::shared_ptr<Conn> conn(conns[fd].release());
    conns.erase(fd);
    conn->in_body = false;
    {
      std::lock_guard lk(mu);
      in_workers.insert(fd);
    }
    pool->spawn([this, conn] { serve(conn); });
  }

  void try_head(int fd) {
    Conn& c = *conns[fd];
    size_t end = c.buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      size_t first_eol = c.buf.find("\r\n");
      size_t last_eol = c.buf.rfind("\r\n");
      size_t open_line = last_eol == std::string::npos ? c.buf.size() : c.buf.size() - last_eol - 2;
      if (first_eol == std::string::npos && c.buf.size() > lim.max_line_bytes) {
        answer_small(c, 414, "", false);
        return drop(fd);
      }
      if (open_line > lim.max_line_bytes || c.buf.size() > lim.max_head_bytes) {
        answer_small(c, 431, "", false);
        return drop(fd);
      }
      return;
    }
    if (end + 4 > lim.max_head_bytes) {
      answer_small(c, 431, "", false);
      return drop(fd);
    }
    std::string head_text = c.buf.substr(0, end);
    c.buf.erase(0, end + 4);
    Head head;
    int status = judge(head_text, head);
    if (status == 204) {
      // The page's preflight: answered here, the connection kept.
      bool keep = answer_small(c, 204,
                               "Access-Control-Allow-Origin: " + origin +
                                   "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                                   "Access-Control-Allow-Headers: Range, Content-Type\r\n"
                                   "Access-Control-Max-Age: 600\r\nVary: Origin\r\n",
                               head.keep_alive);
      if (!keep) return drop(fd);
      c.in_head = false;
      c.since = Clock::now();
      if (!c.buf.empty()) try_head(fd);
      return;
    }
    if (status != 0) {
      // Whatever follows a refused head cannot be told from a request.
      answer_small(c, status, status == 403 ? "" : cors_headers(), false);
      return drop(fd);
    }
    // Passed: the body (what of it has come) is taken here, the rest as it
    // arrives; a worker sees only complete requests.
    size_t have = static_cast<size_t>(std::min<uint64_t>(head.content_length, c.buf.size()));
    c.body.assign(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(have));
    c.buf.erase(0, have);
    c.head = std::move(head);
    if (c.body.size() == c.head.content_length) return to_worker(fd);
    c.in_body = true;
    c.since = Clock::now();
    c.body_deadline = c.since + lim.body_deadline + std::chrono::seconds(c.head.content_length >> 24);
  }

  // 0 when the request may go on to a worker, 204 for a preflight, or the
  // status of the refusal. Nothing of a body has been read at this point.
  int judge(const std::string& text, Head& head) {
    size_t eol = text.find("\r\n");
    std::string_view line = std::string_view(text).substr(0, eol);
    if (line.size() > lim.max_line_bytes) return 414;
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return 400;
    std::string method(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return 400;
    head.keep_alive = version == "HTTP/1.1";
    if (!token_text(method)) return 400;
    size_t pos = eol == std::string::npos ? text.size() : eol + 2;
    while (pos < text.size()) {
      size_t next = text.find("\r\n", pos);
      if (next == std::string::npos) next = text.size();
      std::string_view h = std::string_view(text).substr(pos, next - pos);
      if (h.size() > lim.max_line_bytes) return 431;
      // A folded line, a blank before the colon, a bare CR or LF: a head two
      // readers could read two ways is refused.
      size_t colon = h.find(':');
      if (colon == std::string_view::npos || !token_text(h.substr(0, colon))) return 400;
      std::string_view value = h.substr(colon + 1);
      if (value.find_first_of("\r\n") != std::string_view::npos) return 400;
      std::string name = lower(std::string(h.substr(0, colon)));
      bool single = name == "content-length" || name == "transfer-encoding" || name == "origin" || name == "range" ||
                    name == "host";
      if (!head.headers.emplace(name, trim(value)).second) {
        if (single) return 400;
        head.headers[name] += ", " + trim(value);
      }
      pos = next + 2;
    }
    auto header = [&](const char* name) -> const std::string* {
      auto it = head.headers.find(name);
      return it == head.headers.end() ? nullptr : &it->second;
    };
    if (auto conn = header("connection")) {
      std::string v = lower(*conn);
      if (v.find("close") != std::string::npos) head.keep_alive = false;
      else if (v.find("keep-alive") != std::string::npos) head.keep_alive = true;
    }
    // The route and its secret: "/{secret}/__sorvio/{service}/{route}".
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    const std::string_view marker = "/__sorvio/";
    if (path.size() < 1 + secret.size() + marker.size() || path[0] != '/') return 404;
    if (!same_secret(path.substr(1, secret.size()), secret)) return 404;
    std::string_view rest = path.substr(1 + secret.size());
    if (rest.substr(0, marker.size()) != marker) return 404;
    rest.remove_prefix(marker.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || !route_word(rest.substr(0, slash)) || !route_word(rest.substr(slash + 1)))
      return 404;
    // Another origin (a web page the user visits, say) is turned away
    // whatever it guessed of the address.
    if (auto o = header("origin"); o && *o != origin) return 403;
    if (method == "OPTIONS") return 204;
    if (method != "GET" && method != "HEAD" && method != "POST") return 405;
    if (header("transfer-encoding")) return 411;
    if (auto len = header("content-length")) {
      if (len->empty() || len->size() > 19 || len->find_first_not_of("0123456789") != std::string::npos) return 400;
      head.content_length = std::stoull(*len);
      if (head.content_length > lim.max_body_bytes) return 413;
    }
    head.method = method;
    head.service_and_route = std::string(rest);
    if (q != std::string_view::npos) head.query = parse_query(target.substr(q + 1));
    return 0;
  }

  // On a worker: lets the service answer the complete request, writes the answer.
  void serve(const std::shared_ptr<Conn>& c) {
    bool keep = serve_one(*c);
    std::lock_guard lk(mu);
    in_workers.erase(c->fd);
    if (!keep || stopping) return;  // the descriptor closes with the last holder
    auto back = std::make_unique<Conn>();
    back->fd = c->fd;
    back->buf = std::move(c->buf);
    back->since = Clock::now();
    back->in_head = !back->buf.empty();
    c->fd = -1;
    returned.push_back(std::move(back));
    uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) { /* the loop wakes on its own tick */ }
  }

  bool serve_one(Conn& c) {
    Head& head = c.head;
    set_blocking(c.fd, true);
    set_timeout(c.fd, SO_SNDTIMEO, lim.send_stall);
    BinaryRequest req;
    req.method = head.method == "HEAD" ? "GET" : head.method;
    req.query = std::move(head.query);
    req.headers = std::move(head.headers);
    req.body = std::move(c.body);
    c.body = {};
    BinaryResponse r = app->dispatch_binary(RequestOrigin{"main", true}, head.service_and_route, std::move(req));
    return write_answer(c.fd, r, head.method == "HEAD", head.keep_alive);
  }

  bool write_answer(int fd, BinaryResponse& r, bool head_only, bool keep) {
    std::map<std::string, std::string> headers = {{"Cache-Control", "no-store"}};
    for (auto& [k, v] : r.headers) headers[k] = v;
    std::shared_ptr<OwnedFd> file;
    if (r.file) {
      file = r.file->fd;
      if (!file) {
        struct stat st;
        int f = fsops::open_regular_for_reading(r.file->path, st);
        if (f < 0) r = BinaryResponse::error(500, "读取文件失败：" + fsops::error_text(errno));
        else file = std::make_shared<OwnedFd>(f);
      }
    }
    uint64_t length = r.file ? r.file->length : r.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n" + cors_headers();
    for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Type: " + r.mime + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: " + (keep ? "keep-alive" : "close") + "\r\n\r\n";
    if (!head_only && !r.file) out.append(reinterpret_cast<const char*>(r.body.data()), r.body.size());
    if (!send_all(fd, out.data(), out.size())) return false;
    if (head_only || !r.file) return keep;
    off_t off = static_cast<off_t>(r.file->offset);
    uint64_t left = length;
    while (left > 0) {
      ssize_t n = ::sendfile(fd, file->fd, &off, static_cast<size_t>(std::min<uint64_t>(left, 1u << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the file shrank, or the reader stalled: the answer cannot be finished
      left -= static_cast<uint64_t>(n);
    }
    return keep;
  }

  void sweep() {
    auto now = Clock::now();
    std::vector<int> late;
    for (auto& [fd, c] : conns) {
      if (c->in_body) {
        if (now - c->since > lim.body_stall || now > c->body_deadline) late.push_back(fd);
        continue;
      }
      auto limit = c->in_head ? lim.head_deadline : lim.idle_timeout;
      if (now - c->since > limit) late.push_back(fd);
    }
    for (int fd : late) {
      if (conns[fd]->in_head) answer_small(*conns[fd], 408, "", false);
      drop(fd);
    }
  }

  void run() {
    epoll_event events[64];
    while (!stopping) {
      int n = epoll_wait(ep, events, 64, 200);
      for (int i = 0; i < n && !stopping; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_fd) {
          accept_all();
        } else if (fd == wake) {
          uint64_t v;
          if (::read(wake, &v, sizeof v) < 0) { /* nothing pending */ }
          std::vector<std::unique_ptr<Conn>> back;
          {
            std::lock_guard lk(mu);
            back.swap(returned);
          }
          for (auto& c : back) {
            set_blocking(c->fd, false);
            watch(std::move(c));
          }
        } else {
          on_readable(fd);
        }
      }
      sweep();
    }
  }
};

BinaryServer::BinaryServer() : impl_(std::make_unique<Impl>()) {}

BinaryServer::~BinaryServer() { stop(); }

bool BinaryServer::start(AppHandle& app, const std::string& page_origin) { return start(app, page_origin, Limits{}); }

bool BinaryServer::start(AppHandle& app, const std::string& page_origin, const Limits& limits) {
  Impl& s = *impl_;
  s.app = &app;
  s.secret = random_hex(40);
  s.origin = page_origin;
  s.lim = limits;
  s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s.listen_fd, 128) != 0 ||
      getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return false;
  s.ep = epoll_create1(EPOLL_CLOEXEC);
  s.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.ep < 0 || s.wake < 0) return false;
  for (int fd : {s.listen_fd, s.wake}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(s.ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  }
  s.pool = std::make_unique<TaskPool>(limits.workers);
  base_url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/" + s.secret;
  s.loop_thread = std::thread([impl = impl_.get()] { impl->run(); });
  return true;
}

void BinaryServer::stop() {
  if (!impl_ || !impl_->loop_thread.joinable()) return;
  Impl& s = *impl_;
  s.stopping = true;
  uint64_t one = 1;
  if (::write(s.wake, &one, sizeof one) < 0) { /* the loop ends on its next tick */ }
  s.loop_thread.join();
  {
    // Workers blocked on a socket return at once.
    std::lock_guard lk(s.mu);
    for (int fd : s.in_workers) ::shutdown(fd, SHUT_RDWR);
  }
  s.pool.reset();
  s.conns.clear();
  s.returned.clear();
}

}  // namespace sorvio::shell
