// The proxy the user set in the environment (http_proxy, https_proxy,
// all_proxy, no_proxy, in either case), read once and in one way for both
// halves: the native client asks it where each request goes, and the web
// view's proxy settings are made from it. This machine, however its address
// is written, is always reached directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvio::shell {

// True for a host that names this machine: "localhost" (and names under
// it), 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104, with or without brackets,
// a zone or a trailing dot; short IPv4 forms (127.1) count.
bool is_loopback_host(const std::string& host);
// The same, and the unspecified addresses 0.0.0.0 and ::, which reach this
// machine too: a proxy must never carry any of these.
bool is_this_machine(const std::string& host);

struct ProxyServer {
  std::string variable;  // the variable it was read from, as spelled in the environment
  std::string scheme;    // http, https, socks4, socks4a, socks5, socks5h
  std::string host;      // as written; an IPv6 address keeps its brackets
  uint16_t port = 0;     // written, or the default of the scheme (443 for https, 1080 for the rest)
  std::string user, password;          // decoded; empty when none
  std::string user_raw, password_raw;  // as written in the address (percent-encoded)
  bool unreadable = false;             // set, but not a proxy address: nothing it would carry is sent
  // "scheme://[user[:password]@]host:port", as libcurl takes it.
  std::string uri() const;
  // "Basic …" for the credentials, or "" without any.
  std::string basic_authorization() const;
};

// Where one request goes.
struct ProxyRoute {
  const ProxyServer* proxy = nullptr;  // nullptr: straight to the host
};

// What the web view is given. `system`: nothing in the environment, the
// system's own settings stay; `none`: everything goes direct.
struct PageProxySettings {
  enum class Mode { System, None, Custom } mode = Mode::System;
  std::string default_proxy;                                // for any scheme without one of its own; "" when none
  std::vector<std::pair<std::string, std::string>> scheme;  // scheme → proxy URI
  std::vector<std::string> ignore_hosts;                    // as GLib's simple proxy resolver reads them
};

class ProxyEnvironment {
 public:
  using Lookup = std::function<const char*(const char* name)>;
  // Reads the variables through `lookup` (getenv for the process).
  static ProxyEnvironment read(const Lookup& lookup);
  // The process's own, read at the first call. What could not be read is
  // written to stderr then, once.
  static const ProxyEnvironment& process();

  // The proxy (if any) for a request to `url`.
  ProxyRoute route(const std::string& url) const;
  ProxyRoute route(const std::string& scheme, const std::string& host) const;

  // http_proxy, https_proxy or all_proxy is set.
  bool any_proxy() const { return http_ || https_ || all_; }
  // `relay`, when given, is asked for the address the page reaches an HTTP
  // proxy that has credentials through (see proxy_relay.h); "" keeps the
  // proxy's own.
  using Relay = std::function<std::string(const ProxyServer&)>;
  PageProxySettings page_settings(const Relay& relay = {}) const;
  // One line per value that could not be read (credentials hidden).
  const std::vector<std::string>& problems() const { return problems_; }
  // The variables read, name and value as found (for handing the same
  // reading to the web process).
  const std::vector<std::pair<std::string, std::string>>& variables() const { return variables_; }
  // The "Proxy-Authorization" value a plain-http request to `url` carries
  // to its proxy, or "" (no proxy, a SOCKS proxy, no credentials, or https,
  // whose tunnel the proxy authorises on its own).
  std::string proxy_authorization(const std::string& url) const;

 private:
  struct Range {
    bool v6 = false;
    unsigned char addr[16] = {};
    unsigned prefix = 0;
  };
  bool exempt(const std::string& host) const;
  const ProxyServer* for_scheme(const std::string& scheme) const;
  std::optional<ProxyServer> http_, https_, all_;
  bool no_proxy_all_ = false;
  std::vector<std::string> domains_;  // lower case, no leading or trailing dot
  std::vector<Range> ranges_;
  std::vector<std::string> problems_;
  std::vector<std::pair<std::string, std::string>> variables_;
};

}  // namespace sorvio::shell
