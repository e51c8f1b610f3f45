// The page's way to an HTTP proxy that asks for credentials. The web view's
// network library sends the proxy's credentials only once the proxy has
// refused a request: a CORS preflight went out bare (and was refused), and
// after the challenge it tunnelled even plain http. The web view is given
// this relay on 127.0.0.1 as a proxy without credentials instead; it passes
// every request on to the user's proxy unchanged but for the
// Proxy-Authorization it adds to each request head, so that each carries
// them from its first byte, plain http stays an absolute-URI request, and
// https stays the CONNECT the web view asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxy_env.h"

namespace sorvio::shell {

class ProxyRelay {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing; nullptr when it
  // cannot. Only connections from this user's own processes are served.
  static std::unique_ptr<ProxyRelay> start(const ProxyServer& upstream);
  ~ProxyRelay();
  ProxyRelay(const ProxyRelay&) = delete;
  ProxyRelay& operator=(const ProxyRelay&) = delete;

  // "http://127.0.0.1:port".
  std::string uri() const;

  struct State;

 private:
  explicit ProxyRelay(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace sorvio::shell
