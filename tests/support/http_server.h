// The one HTTP/1.1 server of the native tests and stand-ins: listens on a
// loopback address from the moment it is made, answers each connection's
// one request from a table of routes, records every request, and gives full
// control over the wire where a test needs it (lengths that lie, dropped or
// held connections, slow or chunked bodies, raw bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target before '?', percent-decoded
  std::string query;   // after '?', as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string head;  // request line and headers exactly as received, up to the blank line
  int call = 0;      // how many requests its route had answered before this one

  // Case-insensitive; "" when absent.
  std::string header(std::string_view name) const;
  bool has_param(std::string_view name) const;
  // The decoded value of a query parameter; "" when absent.
  std::string param(std::string_view name) const;
};

// Where a streamed body goes. write() is false once the client has gone or
// the server is stopping.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  virtual bool write(std::string_view bytes) = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streamed body instead of `body`, announced as `length` bytes, or sent
  // chunked when no length is set. Returning false drops the connection
  // where it is (no last chunk); so does writing less than announced.
  std::function<bool(HttpSink&)> stream;
  std::optional<uint64_t> length;
  // Sent exactly as given instead of any status line and headers.
  std::optional<std::string> raw;
  // Answers nothing and holds the connection until the client closes it.
  bool stall = false;

  void set(std::string content, const std::string& content_type);
  void header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// Answers from a body of `size` bytes that `part` writes as [from, to): 206
// with Content-Range for "Range: bytes=N-" or "bytes=N-M", 416 for a range
// that starts at or past the end, and 200 with all of it otherwise.
void answer_ranges(const HttpRequest& req, HttpResponse& res, uint64_t size,
                   std::function<bool(HttpSink&, uint64_t from, uint64_t to)> part);

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  // Listens on host:port at once; port 0 lets the system choose (port()
  // tells which). listening() is false when the address could not be had.
  explicit HttpServer(std::string host = "127.0.0.1", uint16_t port = 0);
  // Takes no more connections, ends open ones and joins every thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // http://host:port followed by `path`.
  std::string url(const std::string& path = "") const;

  // `path` is exact, or a prefix when it ends in '*'; method "*" takes any.
  // The first route added that matches answers; anything else gets 404.
  // Routing the same method and path again replaces that route.
  void route(std::string method, std::string path, Handler handler);
  void get(std::string path, Handler handler) { route("GET", std::move(path), std::move(handler)); }
  void post(std::string path, Handler handler) { route("POST", std::move(path), std::move(handler)); }
  // Added to every answer (except raw ones).
  void default_header(std::string name, std::string value);

  // Every request so far, routed or not, in the order they came in.
  std::vector<HttpRequest> requests() const;
  void clear_requests();

 private:
  struct Route {
    std::string method, path;
    Handler handler;
    int calls = 0;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop();
  void serve(int fd);
  void answer(int fd, const HttpRequest& req, HttpResponse& res);
  void reap(bool all);

  std::string host_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, std::string>> default_headers_;
  std::vector<HttpRequest> seen_;
  std::set<int> open_;
  std::list<Worker> workers_;
};

}  // namespace testsupport
