#include "binary_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <httplib.h>

#include "shell.h"

namespace sorvio::shell {

namespace {

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct BinaryServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::string secret;
  std::string origin;
};

BinaryServer::BinaryServer() : impl_(std::make_unique<Impl>()) {}

BinaryServer::~BinaryServer() { stop(); }

bool BinaryServer::start(AppHandle& app, const std::string& page_origin) {
  impl_->secret = random_hex(40);
  impl_->origin = page_origin;
  Impl* impl = impl_.get();
  auto& srv = impl->server;

  auto cors = [impl](httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", impl->origin);
    res.set_header("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length, X-Image-Width, X-Image-Height, X-Source-Width, X-Source-Height");
    res.set_header("Vary", "Origin");
    res.set_header("Cache-Control", "no-store");
  };

  // Another origin (a web page the user visits, say) is turned away before
  // anything runs, whatever it guessed of the address.
  srv.set_pre_routing_handler([impl, cors](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != impl->origin) {
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    // Ranges are the services' to apply: the server must not cut the answer again.
    const_cast<httplib::Request&>(req).ranges.clear();
    cors(res);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const std::string pattern = R"(/([0-9a-f]+)/__sorvio/([a-z_]+/[a-z_]+))";
  auto handle = [impl, &app, cors](const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.matches[1], impl->secret)) {
      res.status = 404;
      return;
    }
    BinaryRequest breq;
    breq.method = req.method;
    for (auto& [k, v] : req.params) breq.query[k] = v;
    for (auto& [k, v] : req.headers) {
      std::string n = k;
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      breq.headers[n] = v;
    }
    breq.body.assign(req.body.begin(), req.body.end());
    BinaryResponse r = app.dispatch_binary(RequestOrigin{"main", true}, req.matches[2], std::move(breq));
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.set_header(k, v);
    if (!r.file) {
      res.set_content(reinterpret_cast<const char*>(r.body.data()), r.body.size(), r.mime);
      return;
    }
    int fd = ::open(r.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      res.status = 500;
      res.set_content(std::string("读取文件失败：") + std::strerror(errno), "text/plain;charset=utf-8");
      return;
    }
    auto shared_fd = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    const uint64_t base = r.file->offset;
    res.set_content_provider(
        static_cast<size_t>(r.file->length), r.mime,
        [shared_fd, base](size_t offset, size_t length, httplib::DataSink& sink) {
          static thread_local std::vector<char> buf(1 << 20);
          size_t want = std::min(length, buf.size());
          ssize_t n = ::pread(*shared_fd, buf.data(), want, static_cast<off_t>(base + offset));
          if (n <= 0) return false;
          return sink.write(buf.data(), static_cast<size_t>(n));
        });
  };
  srv.Get(pattern, handle);
  srv.Post(pattern, handle);
  srv.Options(pattern, [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Range, Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
    res.status = 204;
  });

  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  base_url_ = "http://127.0.0.1:" + std::to_string(port) + "/" + impl->secret;
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  return true;
}

void BinaryServer::stop() {
  if (!impl_) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace sorvio::shell
