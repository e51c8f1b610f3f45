/*
 * Serves HTTP/1.1 over plain TCP for tests, one request per connection. An accepting thread gives
 * a connection a thread of its own, which reads the request, picks a route, runs the handler and
 * turns the response it filled in into bytes on the socket. One mutex guards the routes, default
 * headers, recorded requests and the set of open sockets; handlers run without it. The worker list
 * needs no lock, as only the accepting thread touches it until the destructor has joined that
 * thread. Routes are looked up per request, so they can be added while the server runs.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace testsupport {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts keep bytes above 127 from reaching tolower() as negative values, which is undefined.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Undoes percent-encoding: "a%20b" gives "a b". A '%' without two hex digits after it is copied as
// it stands, so "100%" comes through unchanged.
std::string decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The undecoded value of the first `name=` pair of the query.
std::optional<std::string> raw_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // Pairs are split before decoding, so an encoded '&' or '=' (%26, %3D) stays part of its name
    // or value. A pair without '=' counts as present with an empty value.
    if (decode(pair.substr(0, eq), true) == name)
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a client that has gone
// into an error return; otherwise SIGPIPE would end the test program.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

class SocketSink : public HttpSink {
 public:
  SocketSink(int fd, bool chunked, const std::atomic<bool>& stopping) : fd_(fd), chunked_(chunked), stopping_(stopping) {}
  bool write(std::string_view bytes) override {
    if (stopping_ || failed_) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the body
    if (chunked_) {
      char size[24];
      // The chunk size goes out in hex: 26 bytes are announced as "1a".
      int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      failed_ = !send_all(fd_, size, static_cast<size_t>(n));
    }
    failed_ = failed_ || !send_all(fd_, bytes.data(), bytes.size());
    if (chunked_) failed_ = failed_ || !send_all(fd_, "\r\n", 2);
    written_ += bytes.size();
    return !failed_;
  }
  uint64_t written() const { return written_; }
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool chunked_;
  const std::atomic<bool>& stopping_;
  bool failed_ = false;
  uint64_t written_ = 0;
};

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  // When a header was sent more than once, the first one wins.
  for (auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return "";
}

bool HttpRequest::has_param(std::string_view name) const { return raw_param(query, name).has_value(); }

std::string HttpRequest::param(std::string_view name) const {
  auto v = raw_param(query, name);
  return v ? decode(*v, true) : "";
}

void HttpResponse::set(std::string content, const std::string& content_type) {
  body = std::move(content);
  // Appends, so a Content-Type set earlier is sent as well.
  header("Content-Type", content_type);
}

void answer_ranges(const HttpRequest& req, HttpResponse& res, uint64_t size,
                   std::function<bool(HttpSink&, uint64_t, uint64_t)> part) {
  uint64_t from = 0, to = size;
  std::string range = req.header("range");
  // A list of several ranges is not split up; it gets the whole body with 200.
  if (range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
    const char* p = range.c_str() + 6;
    char* end = nullptr;
    // strtoull() reports overflow only through errno and never clears it, so an old error would
    // spoil the check below.
    errno = 0;
    unsigned long long first = std::strtoull(p, &end, 10);
    // "bytes=-500" fails here, since strtoull() takes the '-' as a sign and no '-' follows the
    // number; it is answered with the whole body.
    if (end != p && *end == '-' && errno == 0) {
      if (first >= size) {
        res.status = 416;
        res.header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      const char* q = end + 1;
      unsigned long long last = size - 1;
      if (*q) last = std::strtoull(q, &end, 10);
      // `to` is one past the last byte, while the header names the last byte itself. With size
      // 1000, "bytes=200-299" gives from 200, to 300, length 100 and "bytes 200-299/1000";
      // "bytes=200-5000" is cut to end at 1000. A last byte before the first falls back to 200.
      if (!*q || (end != q && !*end && last >= first)) {
        from = first;
        to = std::min<uint64_t>(last + 1, size);
        res.status = 206;
        res.header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                        std::to_string(size));
      }
    }
  }
  res.length = to - from;
  // The stream runs after the handler has returned, so it holds its own copies of the bounds and
  // owns `part`.
  res.stream = [part = std::move(part), from, to](HttpSink& sink) { return part(sink, from, to); };
}

HttpServer::HttpServer(std::string host, uint16_t port) : host_(std::move(host)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (fd < 0 || inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Set only once everything has worked, since listening() reads it. The socket already listens
  // before the thread starts, so a client may connect as soon as the constructor returns.
  listen_fd_ = fd;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  // The order matters. Shutting the listening socket down wakes accept4(), and it is closed only
  // after the join, so its number cannot be reused under the accepting thread. With no new
  // connections possible, shutting down the open ones frees workers blocked on them. The lock is
  // released before reap(), because workers need it to finish.
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  {
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  reap(true);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(mu_);
  // A replaced route keeps its place in the matching order, but its call count starts again at 0.
  for (auto& r : routes_)
    if (r.method == method && r.path == path) return void(r = {std::move(method), std::move(path), std::move(handler), 0});
  routes_.push_back({std::move(method), std::move(path), std::move(handler), 0});
}

void HttpServer::default_header(std::string name, std::string value) {
  std::lock_guard lk(mu_);
  default_headers_.emplace_back(std::move(name), std::move(value));
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void HttpServer::clear_requests() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

void HttpServer::reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // `done` is set as a worker's last step, so joining a finished one hardly waits; with `all`
    // the join waits for the ones still busy.
    if (all || *it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::accept_loop() {
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // A client that gave up before being accepted must not end the loop; other errors do,
      // including the one the destructor's shutdown causes.
      if (!stopping_ && (errno == EINTR || errno == ECONNABORTED)) continue;
      return;
    }
    if (stopping_) {
      ::close(c);
      return;
    }
    {
      std::lock_guard lk(mu_);
      // Listed before its worker starts, so the destructor can reach the connection however early
      // it runs.
      open_.insert(c);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, c, done] {
                          serve(c);
                          *done = true;
                        }),
                        done});
    reap(false);
  }
}

void HttpServer::serve(int fd) {
  // Each way out of serve() goes through here exactly once. The socket leaves `open_` before it is
  // closed; otherwise the destructor could shut down an unrelated descriptor that had got the same
  // number.
  auto finish = [&](bool complete) {
    if (complete) {
      // Let the client read the whole answer before the socket goes: wait
      // for its side to close (or a short while) rather than reset it.
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      // The two seconds count anew after each read, so they limit silence, not the total wait.
      while (::poll(&p, 1, 2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
    {
      std::lock_guard lk(mu_);
      open_.erase(fd);
    }
    ::close(fd);
  };

  std::string data;
  size_t head_end;
  char buf[16384];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || data.size() > (1 << 20)) return finish(false);
    data.append(buf, static_cast<size_t>(n));
  }

  HttpRequest req;
  req.head = data.substr(0, head_end + 4);
  size_t line_end = data.find("\r\n");
  std::string line = data.substr(0, line_end);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return finish(false);
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  // Split at '?' before decoding, so an encoded %3F stays in the path. A '+' is kept too, as it
  // means a space only in the query.
  req.path = decode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (size_t at = line_end + 2; at < head_end;) {
    size_t eol = data.find("\r\n", at);
    std::string h = data.substr(at, eol - at);
    at = eol + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    size_t v = h.find_first_not_of(" \t", colon + 1);
    size_t e = h.find_last_not_of(" \t");
    req.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v, e + 1 - v));
  }

  // The reads above may have gone past the blank line, so the body starts with whatever they
  // already hold.
  req.body = data.substr(head_end + 4);
  std::string length = req.header("content-length");
  if (!length.empty()) {
    uint64_t want = std::strtoull(length.c_str(), nullptr, 10);
    // Such a client holds its body back until told to go on, so without this answer both sides
    // would wait. Nothing is sent if the body is already here.
    if (same_name(req.header("expect"), "100-continue") && req.body.size() < want &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25))
      return finish(false);
    while (req.body.size() < want) {
      ssize_t n = ::recv(fd, buf, std::min<uint64_t>(sizeof buf, want - req.body.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return finish(false);
      req.body.append(buf, static_cast<size_t>(n));
    }
    // Drops bytes beyond the announced length; the loop above guarantees there are at least that
    // many.
    req.body.resize(want);
  }

  Handler handler;
  HttpResponse res;
  {
    std::lock_guard lk(mu_);
    for (auto& r : routes_) {
      bool method_ok = r.method == "*" || r.method == req.method;
      bool path_ok = !r.path.empty() && r.path.back() == '*'
                         ? req.path.compare(0, r.path.size() - 1, r.path, 0, r.path.size() - 1) == 0
                         : req.path == r.path;
      if (method_ok && path_ok) {
        // Copied so that the handler runs after the lock is released: it may be slow, or call the
        // server's own methods, which take the same lock.
        handler = r.handler;
        req.call = r.calls++;
        break;
      }
    }
    // Recorded before the handler runs, so a test can see a request that is still being answered.
    seen_.push_back(req);
    res.headers = default_headers_;
  }
  if (!handler) {
    res.status = 404;
  } else {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      // A handler's fault answers 500 instead of ending the test program.
      res = HttpResponse{};
      res.status = 500;
      res.body = e.what();
    }
  }

  if (res.stall) {
    // Discards what the client sends until it closes, or until the destructor shuts the socket
    // down.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return finish(false);
  }
  if (res.raw) return finish(send_all(fd, res.raw->data(), res.raw->size()));

  bool no_body = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  bool chunked = res.stream && !res.length && !no_body;
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  for (auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n";
  if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else if (!no_body)
    head += "Content-Length: " + std::to_string(res.stream ? *res.length : res.body.size()) + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head.data(), head.size())) return finish(false);
  // A HEAD answer keeps the length or chunked header its GET would have, without the body.
  if (no_body || req.method == "HEAD") return finish(true);
  if (!res.stream) return finish(send_all(fd, res.body.data(), res.body.size()));

  SocketSink sink(fd, chunked, stopping_);
  // A stream may ignore a failed write() and still return true, so the sink is asked as well.
  bool ended = res.stream(sink) && !sink.failed();
  // The closing chunk is sent only after success, so a client can tell a body that was cut short
  // from a complete one.
  if (ended && chunked) ended = send_all(fd, "0\r\n\r\n", 5);
  if (ended && !chunked && sink.written() < *res.length) ended = false;
  finish(ended);
}

}  // namespace testsupport
