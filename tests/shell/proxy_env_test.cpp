// The one reading of the proxy variables, and the web view's settings made
// from it: for every address, the page's proxy resolver (GLib's, as the web
// view's network process builds it from those settings) must pick what the
// native half picks.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "src/shell/proxy_env.h"

using sorvio::shell::PageProxySettings;
using sorvio::shell::ProxyEnvironment;

namespace {

ProxyEnvironment read_env(const std::map<std::string, std::string>& vars) {
  return ProxyEnvironment::read([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

// What the native half sends `url` to: "direct", "unreadable" or the proxy's address.
std::string native(const ProxyEnvironment& env, const std::string& url) {
  auto r = env.route(url);
  if (!r.proxy) return "direct";
  return r.proxy->unreadable ? "unreadable" : r.proxy->uri();
}

// What the web view's resolver answers for `url`, as its network process
// builds it from the settings; "system" when the settings leave it alone.
std::string page(const PageProxySettings& s, const std::string& url) {
  if (s.mode == PageProxySettings::Mode::System) return "system";
  if (s.mode == PageProxySettings::Mode::None) return "direct://";
  std::vector<const char*> ignore;
  for (auto& h : s.ignore_hosts) ignore.push_back(h.c_str());
  ignore.push_back(nullptr);
  GProxyResolver* r = g_simple_proxy_resolver_new(s.default_proxy.empty() ? nullptr : s.default_proxy.c_str(),
                                                  const_cast<char**>(ignore.data()));
  for (auto& [scheme, uri] : s.scheme)
    g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(r), scheme.c_str(), uri.c_str());
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(r, url.c_str(), nullptr, &error);
  std::string out = proxies && proxies[0] ? proxies[0] : (error ? error->message : "nothing");
  g_strfreev(proxies);
  if (error) g_error_free(error);
  g_object_unref(r);
  return out;
}

// The page's answer in the native half's terms.
std::string page_as_native(const std::string& answer) {
  if (answer == "direct://") return "direct";
  if (answer.rfind("unreadable-proxy://", 0) == 0) return "unreadable";
  if (answer.rfind("socks5://", 0) == 0) return "socks5h://" + answer.substr(9);  // GLib's SOCKS 5 leaves names to the proxy
  return answer;
}

// Every way the page and the native half may write this machine; the web
// view writes some of them its own way before they reach its resolver.
const char* const kThisMachine[] = {
    "http://127.0.0.1:8080/x",  "http://127.1:8080/",          "http://127.9.8.7/",       "http://0x7f.1/",
    "http://localhost:11434/",  "http://LOCALHOST/",           "http://localhost.:11434/", "http://ollama.localhost/",
    "http://[::1]:11434/",      "http://[::ffff:127.0.0.1]/",  "http://[::ffff:7f00:1]/", "https://127.0.0.1/",
    "https://localhost./",      "http://0.0.0.0:8080/",        "http://[::]:8080/",
};

}  // namespace

TEST(ProxyEnv, ReadingTheVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> expect;  // url → where it goes
  } cases[] = {
      {"nothing set", {}, {{"http://example.com/", "direct"}, {"https://example.com/", "direct"}}},
      {"http_proxy and https_proxy, each for its scheme",
       {{"http_proxy", "http://p1:3128"}, {"https_proxy", "http://p2:3129"}},
       {{"http://example.com/", "http://p1:3128"}, {"https://example.com/", "http://p2:3129"},
        {"ws://example.com/", "direct"}}},
      {"https takes the http proxy when nothing else is set",
       {{"http_proxy", "http://p1:3128"}},
       {{"http://example.com/", "http://p1:3128"}, {"https://example.com/", "http://p1:3128"},
        {"ws://example.com/", "direct"}}},
      {"https takes all_proxy before the http proxy",
       {{"http_proxy", "http://p1:3128"}, {"all_proxy", "socks5://s:1080"}},
       {{"http://example.com/", "http://p1:3128"}, {"https://example.com/", "socks5://s:1080"}}},
      {"https_proxy alone leaves plain http direct",
       {{"https_proxy", "http://p2:3129"}},
       {{"http://example.com/", "direct"}, {"https://example.com/", "http://p2:3129"}}},
      {"upper case", {{"HTTP_PROXY", "http://P1:3128"}, {"HTTPS_PROXY", "p2:1"}},
       {{"http://example.com/", "http://P1:3128"}, {"https://example.com/", "http://p2:1"}}},
      {"lower case first", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:2"}},
       {{"http://example.com/", "http://low:1"}}},
      {"an empty lower case gives way", {{"http_proxy", "  "}, {"HTTP_PROXY", "http://up:2"}},
       {{"http://example.com/", "http://up:2"}}},
      {"all_proxy alone", {{"all_proxy", "http://p:8080"}},
       {{"http://example.com/", "http://p:8080"}, {"https://example.com/", "http://p:8080"}}},
      {"all_proxy under a scheme's own", {{"all_proxy", "socks5h://s:1080"}, {"https_proxy", "http://h:3128"}},
       {{"http://example.com/", "socks5h://s:1080"}, {"https://example.com/", "http://h:3128"}}},
      {"socks schemes", {{"http_proxy", "socks4://a:1"}, {"https_proxy", "SOCKS5://b:2"}, {"all_proxy", "socks4a://c:3"}},
       {{"http://example.com/", "socks4://a:1"}, {"https://example.com/", "socks5://b:2"}, {"ftp://x/", "socks4a://c:3"}}},
      {"host:port, padded, default ports", {{"http_proxy", " \tproxy.corp:3128 \n"}, {"https_proxy", "https://sec"},
                                            {"all_proxy", "socks5h://s"}},
       {{"http://example.com/", "http://proxy.corp:3128"}, {"https://example.com/", "https://sec:443"},
        {"ftp://example.com/", "socks5h://s:1080"}}},
      {"a path after the address", {{"http_proxy", "http://p:3128/"}}, {{"http://example.com/", "http://p:3128"}}},
      {"an IPv6 proxy", {{"http_proxy", "[2001:db8::1]:3128"}}, {{"http://example.com/", "http://[2001:db8::1]:3128"}}},
      {"credentials stay as written", {{"http_proxy", "http://us%40er:p%3Ass@p:3128"}},
       {{"http://example.com/", "http://us%40er:p%3Ass@p:3128"}}},
      {"values that are no proxy address",
       {{"http_proxy", "ftp://p:21"}, {"https_proxy", "p:99999"}, {"all_proxy", "p q:1"}},
       {{"http://example.com/", "unreadable"}, {"https://example.com/", "unreadable"}, {"ftp://x/", "unreadable"},
        {"http://127.0.0.1/", "direct"}}},
      {"no_proxy=*", {{"http_proxy", "p:1"}, {"no_proxy", " * "}}, {{"http://example.com/", "direct"}}},
      {"no_proxy domains, with or without a dot",
       {{"http_proxy", "p:1"}, {"https_proxy", "p:1"}, {"NO_PROXY", "example.com, .corp.net,*.lan  Intranet"}},
       {{"http://example.com/", "direct"},
        {"https://www.example.com./", "direct"},
        {"http://EXAMPLE.COM:8080/", "direct"},
        {"http://notexample.com/", "http://p:1"},
        {"http://example.com.evil/", "http://p:1"},
        {"http://corp.net/", "direct"},
        {"http://a.b.corp.net/", "direct"},
        {"http://host.lan/", "direct"},
        {"http://intranet/", "direct"},
        {"http://x.intranet/", "direct"}}},
      {"no_proxy addresses and ranges",
       {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8,192.168.1.7,2001:db8::/32,[fe80::1]:80,172.16.0.0/33"}},
       {{"http://10.2.3.4/", "direct"},
        {"http://10.2.3.4:8080/", "direct"},
        {"http://11.0.0.1/", "http://p:1"},
        {"http://[::ffff:10.9.9.9]/", "direct"},
        {"http://192.168.1.7/", "direct"},
        {"http://192.168.1.8/", "http://p:1"},
        {"http://[2001:db8:1::5]/", "direct"},
        {"http://[2001:db9::5]/", "http://p:1"},
        {"http://[fe80::1]/", "direct"},
        {"http://172.16.0.1/", "http://p:1"},
        {"http://10.example.com/", "http://p:1"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnvironment env = read_env(c.vars);
    for (auto& [url, where] : c.expect) EXPECT_EQ(native(env, url), where) << url;
    for (const char* url : kThisMachine) EXPECT_EQ(native(env, url), "direct") << url;
  }
}

TEST(ProxyEnv, ValuesThatCannotBeReadAreSaidOnceWithoutTheirCredentials) {
  ProxyEnvironment env = read_env({{"http_proxy", "ftp://me:secret@p:21"},
                                   {"https_proxy", "http://p:3128"},
                                   {"no_proxy", "10.0.0.0/99,example.com"}});
  ASSERT_EQ(env.problems().size(), 2u);
  EXPECT_NE(env.problems()[0].find("http_proxy=\"ftp://***@p:21\""), std::string::npos) << env.problems()[0];
  EXPECT_EQ(env.problems()[0].find("secret"), std::string::npos);
  EXPECT_NE(env.problems()[1].find("10.0.0.0/99"), std::string::npos) << env.problems()[1];
  EXPECT_EQ(native(env, "https://example.com/"), "direct");
  EXPECT_EQ(native(env, "https://example.org/"), "http://p:3128");
  EXPECT_TRUE(read_env({{"http_proxy", "p:1"}, {"no_proxy", "a.b, 10.0.0.0/8"}}).problems().empty());
}

// Plain-http requests to a proxy with credentials carry them; nothing else does.
TEST(ProxyEnv, ProxyAuthorizationGoesOnlyToAProxyThatCarriesPlainHttp) {
  ProxyEnvironment env = read_env(
      {{"http_proxy", "http://us%40er:p%3Ass@proxy.corp:3128"}, {"https_proxy", "http://u:p@p2:1"}, {"no_proxy", ".lan"}});
  EXPECT_EQ(env.proxy_authorization("http://example.com/x"), "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"
  EXPECT_EQ(env.proxy_authorization("HTTP://example.com/x"), "Basic dXNAZXI6cDpzcw==");
  for (const char* url : {"https://example.com/", "http://127.0.0.1:11434/", "http://localhost./", "http://nas.lan/",
                          "ws://example.com/"})
    EXPECT_EQ(env.proxy_authorization(url), "") << url;
  EXPECT_EQ(read_env({{"http_proxy", "http://p:1"}}).proxy_authorization("http://example.com/"), "");
  EXPECT_EQ(read_env({{"http_proxy", "socks5://u:p@s:1"}}).proxy_authorization("http://example.com/"), "");
  EXPECT_EQ(read_env({{"http_proxy", "ftp://u:p@s:1"}}).proxy_authorization("http://example.com/"), "");
}

// The page decides as the native half does, for every environment and address.
TEST(ProxyEnv, ThePageDecidesAsTheNativeHalf) {
  const std::map<std::string, std::string> envs[] = {
      {{"http_proxy", "http://p1:3128"}, {"https_proxy", "http://p2:3129"}},
      {{"http_proxy", "http://p1:3128"}},
      {{"all_proxy", "proxy.corp:8080"}},
      {{"ALL_PROXY", " socks5h://s:1080 "}},
      {{"https_proxy", "socks4a://s:1080"}, {"all_proxy", "http://a:1"}},
      {{"http_proxy", "http://u:p@p:1"}, {"no_proxy", "*"}},
      {{"http_proxy", "p:1"}, {"https_proxy", "p:1"}, {"no_proxy", "example.com, .corp.net,*.lan"}},
      {{"http_proxy", "p:1"}, {"https_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8,192.168.1.7,2001:db8::/32"}},
      {{"http_proxy", "ftp://p:21"}, {"https_proxy", "http://p:2"}},
  };
  const char* const urls[] = {
      "http://example.com/",      "https://example.com/",   "https://www.example.com./", "http://notexample.com/",
      "http://a.b.corp.net/",     "http://host.lan/",       "https://api.openai.invalid/v1", "http://10.2.3.4/",
      "http://11.0.0.1/",         "http://[::ffff:a02:304]/", "http://192.168.1.7/",     "http://[2001:db8:1::5]/",
      "http://[2001:db9::5]/",    "ws://example.com/",
  };
  for (auto& vars : envs) {
    ProxyEnvironment env = read_env(vars);
    PageProxySettings s = env.page_settings();
    std::string name;
    for (auto& [k, v] : vars) name += k + "=" + v + " ";
    SCOPED_TRACE(name);
    ASSERT_NE(s.mode, PageProxySettings::Mode::System) << "any proxy variable gives the page settings of its own";
    for (const char* url : urls) EXPECT_EQ(page_as_native(page(s, url)), native(env, url)) << url;
    // The forms the web view hands its resolver: 127.1 and 0x7f.1 as
    // 127.0.0.1, [::ffff:127.0.0.1] as [::ffff:7f00:1].
    for (const char* url : kThisMachine) {
      std::string u = url;
      for (auto [from, to] : {std::pair{"127.1:", "127.0.0.1:"}, std::pair{"0x7f.1", "127.0.0.1"},
                              std::pair{"LOCALHOST", "localhost"}, std::pair{"::ffff:127.0.0.1", "::ffff:7f00:1"}})
        if (auto at = u.find(from); at != std::string::npos) u.replace(at, std::strlen(from), to);
      EXPECT_EQ(page(s, u), "direct://") << u;
    }
  }
  EXPECT_EQ(read_env({{"no_proxy", "example.com"}}).page_settings().mode, PageProxySettings::Mode::System);
}

// Every way a desktop user writes a no_proxy entry gets one answer: the
// native half's, and the page's resolver built from the same reading. The
// page's addresses are as the web view writes them (names in punycode,
// v4-mapped addresses in hex).
TEST(ProxyEnv, EveryNoProxyFormGetsOneAnswerFromBothHalves) {
  const std::string proxy = "http://p:3128";
  struct Case {
    const char* no_proxy;
    std::vector<std::string> direct, proxied;
    std::vector<std::string> native_direct = {};  // as the native half may be handed them
  } cases[] = {
      {"::/0", {"http://192.0.2.2/", "http://[2001:db8::1]/", "http://[::ffff:c000:202]/"}, {"http://example.com/"}},
      {"::ffff:192.0.2.0/120", {"http://192.0.2.2/", "https://192.0.2.255/", "http://[::ffff:c000:202]/"},
       {"http://192.0.3.1/", "http://[2001:db8::1]/"}, {"http://[::ffff:192.0.2.2]/"}},
      {"192.0.2.1/24", {"http://192.0.2.2/", "http://192.0.2.0/", "http://[::ffff:c000:202]/"},
       {"http://192.0.3.1/", "http://192.0.1.255/"}},
      {"2001:db8::1/32", {"http://[2001:db8:5::1]/"}, {"http://[2001:db9::1]/", "http://192.0.2.2/"}},
      {"::ffff:0:0/96", {"http://192.0.2.2/", "http://198.51.100.7/"}, {"http://[2001:db8::1]/"}},
      {"bücher.example", {"http://xn--bcher-kva.example/", "https://www.xn--bcher-kva.example/"},
       {"http://bucher.example/", "http://example/"}, {"http://bücher.example/", "http://WWW.BÜCHER.example/"}},
      {"xn--bcher-kva.example", {"http://xn--bcher-kva.example/"}, {"http://bucher.example/"},
       {"http://bücher.example/"}},
      {"*.bücher.example", {"http://a.xn--bcher-kva.example/"}, {"http://xn--cher-kva.example/"}},
      {"example.com:8080", {"http://example.com/", "http://example.com:8080/", "https://a.example.com:8443/"},
       {"http://example.org/"}},
      {"192.0.2.2:8080", {"http://192.0.2.2/", "http://192.0.2.2:8080/"}, {"http://192.0.2.3/"}},
      {"[2001:db8::1]:8080", {"http://[2001:db8::1]/"}, {"http://[2001:db8::2]/"}},
      {".example.com", {"http://example.com/", "http://a.b.example.com/"}, {"http://badexample.com/"}},
      {"*.example.com", {"http://example.com/", "http://a.example.com/"}, {"http://example.co/"}},
      {"EXAMPLE.com.", {"http://example.com/", "http://www.example.com./"}, {"http://example.net/"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.no_proxy);
    ProxyEnvironment env = read_env({{"http_proxy", "p:3128"}, {"https_proxy", "p:3128"}, {"no_proxy", c.no_proxy}});
    EXPECT_TRUE(env.problems().empty()) << env.problems()[0];
    PageProxySettings s = env.page_settings();
    for (auto& url : c.direct) {
      EXPECT_EQ(native(env, url), "direct") << url;
      EXPECT_EQ(page(s, url), "direct://") << url;
    }
    for (auto& url : c.proxied) {
      EXPECT_EQ(native(env, url), proxy) << url;
      EXPECT_EQ(page(s, url), proxy) << url;
    }
    for (auto& url : c.native_direct) EXPECT_EQ(native(env, url), "direct") << url;
    for (const char* url : kThisMachine) EXPECT_EQ(native(env, url), "direct") << url;
  }
}

// A proxy with credentials that carries HTTP is reached through the relay;
// others keep their own address.
TEST(ProxyEnv, OnlyAnHttpProxyWithCredentialsIsRelayed) {
  std::vector<std::string> asked;
  auto relay = [&](const sorvio::shell::ProxyServer& p) {
    asked.push_back(p.uri());
    return std::string("http://127.0.0.1:9");
  };
  struct Case {
    std::map<std::string, std::string> vars;
    std::vector<std::pair<std::string, std::string>> scheme;  // what the page is given
    std::string default_proxy;
  } cases[] = {
      {{{"http_proxy", "http://walker:secret@p:3128"}},
       {{"http", "http://127.0.0.1:9"}, {"https", "http://127.0.0.1:9"}}},
      {{{"http_proxy", "http://p:3128"}, {"https_proxy", "http://u:pw@q:1"}},
       {{"http", "http://p:3128"}, {"https", "http://127.0.0.1:9"}}},
      {{{"all_proxy", "socks5://u:pw@s:1080"}}, {{"http", "socks5://u:pw@s:1080"}, {"https", "socks5://u:pw@s:1080"}},
       "socks5://u:pw@s:1080"},
      {{{"all_proxy", "http://u:pw@a:1"}}, {{"http", "http://127.0.0.1:9"}, {"https", "http://127.0.0.1:9"}},
       "http://127.0.0.1:9"},
      {{{"http_proxy", "https://u:pw@t:443"}}, {{"http", "https://u:pw@t:443"}, {"https", "https://u:pw@t:443"}}},
  };
  for (auto& c : cases) {
    PageProxySettings s = read_env(c.vars).page_settings(relay);
    EXPECT_EQ(s.scheme, c.scheme) << c.vars.begin()->second;
    EXPECT_EQ(s.default_proxy, c.default_proxy) << c.vars.begin()->second;
  }
  EXPECT_FALSE(asked.empty());
  for (auto& uri : asked) EXPECT_NE(uri.find('@'), std::string::npos) << "relayed without credentials: " << uri;
}
