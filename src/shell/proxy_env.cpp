#include "proxy_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sorvio::shell {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A host as written in an address, bare: no brackets, zone, trailing dot or
// capitals.
std::string bare_host(const std::string& raw) {
  std::string host = raw;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string::npos) host.erase(zone);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return lower(host);
}

// The address a host names when it is written as one: IPv4 in the forms the
// resolver takes (127.1, 0x7f.1), as a v4-mapped IPv6 address, or IPv6.
bool host_address(const std::string& bare, unsigned char out[16]) {
  in_addr v4{};
  if (!bare.empty() && bare.find(':') == std::string::npos && inet_aton(bare.c_str(), &v4) != 0) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    return true;
  }
  return false;
}

bool v4_mapped(const unsigned char a[16]) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

bool in_prefix(const unsigned char a[16], const unsigned char b[16], unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "192.0.2.1/24" names the range 192.0.2.0/24: the bits past the prefix
// say nothing, and the web view's resolver refuses a range that has them.
template <class R>
void mask(R& r) {
  for (unsigned i = 0; i < 16; ++i) {
    unsigned start = i * 8;
    if (start >= r.prefix) r.addr[i] = 0;
    else if (r.prefix - start < 8) r.addr[i] &= static_cast<unsigned char>(0xff << (8 - (r.prefix - start)));
  }
}

// A name in the form the wire carries it: an internationalised name
// ("bücher.example") as punycode ("xn--bcher-kva.example"), as the page's
// address parser writes it too. An unreadable name is kept as written.
std::string ascii_name(const std::string& name) {
  if (!g_hostname_is_non_ascii(name.c_str())) return name;
  gchar* ascii = g_hostname_to_ascii(name.c_str());
  std::string out = ascii ? lower(ascii) : name;
  g_free(ascii);
  return out;
}

bool percent_decode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
      return false;
    out += static_cast<char>(std::strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
    i += 2;
  }
  return true;
}

bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// "scheme://user:password@host:port/", each part but the host optional
// ("host:port" is an HTTP proxy). False when it is not a proxy address.
bool parse_proxy(const std::string& value, ProxyServer& out) {
  std::string rest = value;
  out.scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string::npos) {
    out.scheme = lower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (const char* s : kSchemes) known |= out.scheme == s;
  if (!known) return false;
  // A path after the address ("http://proxy:3128/") says nothing to a proxy.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    out.user_raw = info.substr(0, colon);
    out.password_raw = colon == std::string::npos ? "" : info.substr(colon + 1);
    if (!percent_decode(out.user_raw, out.user) || !percent_decode(out.password_raw, out.password)) return false;
    for (char c : info)
      if (space(c) || c == '/' || c == '\\') return false;
  }
  std::string port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(0, close + 1);
    in6_addr v6{};
    if (inet_pton(AF_INET6, out.host.substr(1, out.host.size() - 2).c_str(), &v6) != 1) return false;
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
    for (char c : out.host)
      if (!host_name_char(c)) return false;
  }
  if (out.host.empty()) return false;
  if (has_port) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    long n = std::strtol(port.c_str(), nullptr, 10);
    if (n < 1 || n > 65535) return false;
    out.port = static_cast<uint16_t>(n);
  } else {
    out.port = out.scheme == "https" ? 443 : 1080;  // libcurl's defaults
  }
  return true;
}

// The value with any credentials hidden, for the log.
std::string without_credentials(const std::string& value) {
  auto start = value.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = value.find_first_of("/?#", start);
  auto at = value.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return value;
  return value.substr(0, start) + "***" + value.substr(at);
}

// The first of a variable's spellings that holds more than spaces.
std::optional<std::pair<std::string, std::string>> variable(const ProxyEnvironment::Lookup& lookup, const char* lower_name,
                                                            const char* upper_name) {
  for (const char* name : {lower_name, upper_name}) {
    const char* v = lookup(name);
    if (!v) continue;
    std::string t = trim(v);
    if (!t.empty()) return std::make_pair(std::string(name), t);
  }
  return std::nullopt;
}

std::string address_text(const unsigned char a[16], bool v6) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6)
    inet_ntop(AF_INET6, a, buf, sizeof buf);
  else
    inet_ntop(AF_INET, a + 12, buf, sizeof buf);
  return buf;
}

// A proxy address as GLib's resolver (and so the web view) takes it: it
// knows no "socks5h", and its SOCKS 5 leaves the name to the proxy anyway.
std::string page_uri(const ProxyServer& p) {
  // A value that cannot be read points nowhere: a scheme no one speaks fails
  // the request instead of letting it go direct.
  if (p.unreadable) return "unreadable-proxy://0.0.0.0:9";
  ProxyServer copy = p;
  if (copy.scheme == "socks5h") copy.scheme = "socks5";
  return copy.uri();
}

}  // namespace

bool is_loopback_host(const std::string& raw) {
  std::string host = bare_host(raw);
  if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) return true;
  unsigned char a[16];
  if (!host_address(host, a)) return false;
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a, loop6, 16) == 0 || (v4_mapped(a) && a[12] == 127);
}

bool is_this_machine(const std::string& raw) {
  if (is_loopback_host(raw)) return true;
  unsigned char a[16];
  static const unsigned char any6[16] = {};
  static const unsigned char any4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return host_address(bare_host(raw), a) && (std::memcmp(a, any6, 16) == 0 || std::memcmp(a, any4, 16) == 0);
}

std::string ProxyServer::uri() const {
  std::string out = scheme + "://";
  if (!user_raw.empty() || !password_raw.empty()) out += user_raw + (password_raw.empty() ? "" : ":" + password_raw) + "@";
  return out + host + ":" + std::to_string(port);
}

ProxyEnvironment ProxyEnvironment::read(const Lookup& lookup) {
  ProxyEnvironment env;
  struct Slot {
    std::optional<ProxyServer>* into;
    const char *lower, *upper;
  } slots[] = {{&env.http_, "http_proxy", "HTTP_PROXY"},
               {&env.https_, "https_proxy", "HTTPS_PROXY"},
               {&env.all_, "all_proxy", "ALL_PROXY"}};
  for (auto& s : slots) {
    auto v = variable(lookup, s.lower, s.upper);
    if (!v) continue;
    env.variables_.push_back(*v);
    ProxyServer p;
    if (!parse_proxy(v->second, p)) {
      p = ProxyServer{};
      p.unreadable = true;
      env.problems_.push_back(v->first + "=\"" + without_credentials(v->second) +
                              "\" is not a proxy address (scheme://host:port with http, https, socks4, socks4a, socks5 "
                              "or socks5h); requests it would carry are not sent");
    }
    p.variable = v->first;
    *s.into = std::move(p);
  }
  if (auto no = variable(lookup, "no_proxy", "NO_PROXY")) {
    env.variables_.push_back(*no);
    std::string entry;
    auto take = [&] {
      std::string e = lower(trim(entry));
      entry.clear();
      if (e.empty()) return;
      if (e == "*") {
        env.no_proxy_all_ = true;
        return;
      }
      if (e.find('/') != std::string::npos) {
        auto slash = e.find('/');
        std::string addr = bare_host(e.substr(0, slash)), bits = e.substr(slash + 1);
        Range r;
        in_addr v4{};
        in6_addr v6{};
        bool ok = !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos;
        unsigned n = ok ? static_cast<unsigned>(std::strtoul(bits.c_str(), nullptr, 10)) : 0;
        if (ok && inet_pton(AF_INET, addr.c_str(), &v4) == 1 && n <= 32) {
          r.addr[10] = r.addr[11] = 0xff;
          std::memcpy(r.addr + 12, &v4, 4);
          r.prefix = 96 + n;
        } else if (ok && inet_pton(AF_INET6, addr.c_str(), &v6) == 1 && n <= 128) {
          r.v6 = true;
          std::memcpy(r.addr, &v6, 16);
          r.prefix = n;
        } else {
          env.problems_.push_back(no->first + ": \"" + e + "\" is not an address range; left out");
          return;
        }
        mask(r);
        env.ranges_.push_back(r);
        return;
      }
      // "[::1]:8080", "host:8080": the port does not narrow it.
      if (e.front() == '[') {
        e = e.substr(0, e.find(']') + 1);
      } else if (std::count(e.begin(), e.end(), ':') == 1) {
        e = e.substr(0, e.find(':'));
      }
      std::string host = bare_host(e);
      while (host.rfind("*.", 0) == 0) host.erase(0, 2);
      while (!host.empty() && host.front() == '.') host.erase(0, 1);
      if (host.empty()) return;
      unsigned char a[16];
      in_addr v4{};
      in6_addr v6{};
      if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        host_address(host, a);
        Range r;
        r.v6 = !v4_mapped(a);
        std::memcpy(r.addr, a, 16);
        r.prefix = 128;
        env.ranges_.push_back(r);
        return;
      }
      env.domains_.push_back(ascii_name(host));
    };
    for (char c : no->second) {
      if (c == ',' || space(c))
        take();
      else
        entry += c;
    }
    take();
  }
  return env;
}

const ProxyEnvironment& ProxyEnvironment::process() {
  static const ProxyEnvironment env = [] {
    ProxyEnvironment e = read([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
    for (const auto& line : e.problems_) std::fprintf(stderr, "proxy: %s\n", line.c_str());
    return e;
  }();
  return env;
}

bool ProxyEnvironment::exempt(const std::string& raw) const {
  if (no_proxy_all_) return true;
  std::string host = ascii_name(bare_host(raw));
  unsigned char a[16];
  if (host_address(host, a)) {
    for (const auto& r : ranges_)
      if (in_prefix(a, r.addr, r.prefix)) return true;
    return false;
  }
  for (const auto& d : domains_) {
    if (host == d) return true;
    if (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
        host[host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

// A scheme's own proxy, then all_proxy; https without either takes the
// http proxy, as the desktop's own resolver does, so that nothing bypasses
// a proxy the user set for the web.
const ProxyServer* ProxyEnvironment::for_scheme(const std::string& scheme_raw) const {
  std::string scheme = lower(scheme_raw);
  if (scheme == "http" && http_) return &*http_;
  if (scheme == "https" && https_) return &*https_;
  if (all_) return &*all_;
  if (scheme == "https" && http_) return &*http_;
  return nullptr;
}

ProxyRoute ProxyEnvironment::route(const std::string& scheme, const std::string& host) const {
  if (is_this_machine(host)) return {};
  const ProxyServer* p = for_scheme(scheme);
  if (!p || exempt(host)) return {};
  return {p};
}

ProxyRoute ProxyEnvironment::route(const std::string& url) const {
  auto sep = url.find("://");
  if (sep == std::string::npos) return route("", "");
  std::string rest = url.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[')
    host = authority.substr(0, authority.find(']') + 1);
  else
    host = authority.substr(0, authority.find(':'));
  return route(url.substr(0, sep), host);
}

PageProxySettings ProxyEnvironment::page_settings(const Relay& relay) const {
  PageProxySettings out;
  if (!any_proxy()) return out;
  if (no_proxy_all_) {
    out.mode = PageProxySettings::Mode::None;
    return out;
  }
  out.mode = PageProxySettings::Mode::Custom;
  auto uri = [&](const ProxyServer& p) {
    if (relay && !p.unreadable && p.scheme == "http" && !p.user.empty())
      if (std::string relayed = relay(p); !relayed.empty()) return relayed;
    return page_uri(p);
  };
  if (all_) out.default_proxy = uri(*all_);
  for (const char* scheme : {"http", "https"})
    if (const ProxyServer* p = for_scheme(scheme)) out.scheme.emplace_back(scheme, uri(*p));
  // This machine, as the page may write it: the web view normalises 127.1
  // to 127.0.0.1 and [::ffff:127.0.0.1] to [::ffff:7f00:1], and keeps the
  // trailing dot of "localhost.".
  out.ignore_hosts = {"localhost", "localhost.", "127.0.0.0/8", "::1", "::ffff:127.0.0.0/104", "0.0.0.0",
                      "::ffff:0.0.0.0", "::"};
  for (const auto& d : domains_) {
    out.ignore_hosts.push_back(d);
    out.ignore_hosts.push_back(d + ".");
  }
  for (const auto& r : ranges_) {
    if (r.v6) {
      out.ignore_hosts.push_back(address_text(r.addr, true) + "/" + std::to_string(r.prefix));
      // The IPv4 addresses the range holds as v4-mapped ones ("::/0",
      // "::ffff:192.0.2.0/120"), which the resolver would only compare with
      // IPv6 addresses.
      static const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (r.prefix <= 96 && in_prefix(mapped, r.addr, r.prefix))
        out.ignore_hosts.push_back("0.0.0.0/0");
      else if (r.prefix > 96 && v4_mapped(r.addr))
        out.ignore_hosts.push_back(address_text(r.addr, false) + "/" + std::to_string(r.prefix - 96));
    } else {
      // An IPv4 range holds the same addresses written as v4-mapped IPv6.
      out.ignore_hosts.push_back(address_text(r.addr, false) + "/" + std::to_string(r.prefix - 96));
      out.ignore_hosts.push_back("::ffff:" + address_text(r.addr, false) + "/" + std::to_string(r.prefix));
    }
  }
  return out;
}

std::string ProxyEnvironment::proxy_authorization(const std::string& url) const {
  if (lower(url.substr(0, 7)) != "http://") return "";
  const ProxyServer* p = route(url).proxy;
  if (!p || p->unreadable || (p->scheme != "http" && p->scheme != "https")) return "";
  return p->basic_authorization();
}

std::string ProxyServer::basic_authorization() const {
  if (unreadable || user.empty()) return "";
  std::string in = user + ":" + password;
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(in.data()), in.size());
  std::string out = std::string("Basic ") + encoded;
  g_free(encoded);
  return out;
}

}  // namespace sorvio::shell
