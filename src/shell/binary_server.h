// The shell's binary path: a loopback HTTP server that carries file bytes
// between the page and the services (reads with Range, writes by POST body).
// The web view streams HTTP far faster than a custom scheme, and its media
// engine plays only http(s) addresses. Every address carries a per-run secret
// that only the main window's local page is given, and answers go only to
// that page's origin.
#pragma once

#include <memory>
#include <string>

namespace sorvio::shell {

class AppHandle;

class BinaryServer {
 public:
  BinaryServer();
  ~BinaryServer();
  BinaryServer(const BinaryServer&) = delete;
  BinaryServer& operator=(const BinaryServer&) = delete;

  // Starts listening on 127.0.0.1 at a free port; false when it cannot.
  bool start(AppHandle& app, const std::string& page_origin);
  void stop();
  // "http://127.0.0.1:{port}/{secret}": the page appends "/__sorvio/{service}/{route}".
  const std::string& base_url() const { return base_url_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string base_url_;
};

}  // namespace sorvio::shell
