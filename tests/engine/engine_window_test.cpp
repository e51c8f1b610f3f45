// The engine commands called from the page of the real window.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/private_network.h"
#include "../support/skip.h"
#include "../support/http_client.h"
#include "../support/http_server.h"
#include "../support/process_util.h"
#include "../support/recording_proxy.h"
#include "../support/stand_in_engine.h"

using nlohmann::json;

TEST(EngineWindow, CommandsAnswerThePage) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("engine-cmds");
  auto child = testproc::start(
      {SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_ENGINE_SCRIPTS) + "/engine_commands.js", "--timeout", "60000"},
      home);
  auto status = child.wait_exit(90000);
  ASSERT_TRUE(status.has_value()) << "harness did not end";
  ASSERT_EQ(*status, 0) << child.output();
  std::string out = child.output();
  json r = testproc::last_json_report(out);
  ASSERT_TRUE(r.contains("info")) << out;
  EXPECT_TRUE(r["info"]["ok"]);
  auto& info = r["info"]["value"];
  EXPECT_EQ(info["engineOk"], false);
  EXPECT_EQ(info["modelBytes"], 3382522816ull);
  EXPECT_EQ(info["modelHave"], 0);
  EXPECT_EQ(info["port"], 0);
  EXPECT_EQ(info["error"], "");
  EXPECT_EQ(r["infoKeys"], json({"engineOk", "modelReady", "modelBytes", "modelHave", "running", "port", "device",
                                 "error", "supported", "cudaUpgrade"}));
  EXPECT_TRUE(r["stop"]["ok"]);
  EXPECT_TRUE(r["stop"]["value"].is_null());
  for (const char* k : {"noWhich", "numberWhich"}) {
    EXPECT_FALSE(r[k]["ok"]) << k;
    ASSERT_TRUE(r[k]["error"].is_string()) << k << ": the rejection is a plain string";
    std::string e = r[k]["error"];
    EXPECT_NE(e.find("which"), std::string::npos) << e;
    EXPECT_NE(e.find("model_download"), std::string::npos) << e;
  }
  EXPECT_TRUE(r["start"]["ok"]);
  EXPECT_EQ(r["start"]["value"]["error"], "AI 引擎还没下载：回到设置里点「下载 AI 模型」会自动装好");
  EXPECT_FALSE(r["caseDiffers"]["ok"]);
  EXPECT_EQ(r["caseDiffers"]["error"], "command Engine_Stop not found");
}

namespace {

namespace fs = std::filesystem;

bool healthy(int port) {
  testsupport::LoopbackConnection c(port);
  return c.connected() && c.send_text("GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n") && c.status() == 200;
}

// The stand-in server's pid once it answers its health check (it notes each
// start with its pid and arguments in fake-launches.txt), or -1.
pid_t wait_for_healthy_server(const fs::path& launches, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(launches);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream cells(line);
      for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
      if (f.size() > 10 && f[8] == "--port" && healthy(std::stoi(f[9]))) return std::stoi(f[0]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace

// A logout, a shutdown or a kill ends the application: the engine it started
// must not outlive it.
TEST(EngineWindow, EndingTheApplicationBySignalEndsTheEngine) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  struct Case {
    const char* name;
    int sig;
    int status;  // the application's exit status
    const char* page = nullptr;
  } cases[] = {
      {"SIGTERM", SIGTERM, 0},
      {"SIGINT", SIGINT, 0},
      {"SIGHUP", SIGHUP, 0},
      {"SIGKILL: no exit path runs, the server dies with its parent", SIGKILL, 128 + SIGKILL},
      // The frame clock runs without pause while a spinner turns.
      {"SIGTERM while a row spinner turns", SIGTERM, 0, "index.html?preview=1&n=7&ringdemo"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = testproc::fresh_home(std::string("engine-signal-") + std::to_string(c.sig) + (c.page ? "-page" : ""));
    fs::path server_dir = testsupport::install_stand_in_engine(testsupport::app_data(home), "ok", false);
    std::string leftovers = home + "/leftovers.txt";

    std::vector<std::string> argv = {SORVIO_HARNESS_BIN, "--eval",
                                     std::string(SORVIO_ENGINE_SCRIPTS) + "/engine_start_and_wait.js", "--timeout",
                                     "120000"};
    if (c.page) argv.insert(argv.end(), {"--page", c.page, "--size", "1600x1000"});
    auto child = testproc::start(argv, home, {"SORVIO_ISOLATED_LEFTOVERS=" + leftovers});
    pid_t app = child.wait_program(20000);
    ASSERT_GT(app, 0) << "the application did not start";
    pid_t server = wait_for_healthy_server(server_dir / "fake-launches.txt", 60000);
    ASSERT_GT(server, 0) << "the engine did not start";

    ASSERT_EQ(kill(app, c.sig), 0);
    auto status = child.wait_exit(30000);
    ASSERT_TRUE(status.has_value()) << "the application did not end";
    EXPECT_EQ(*status, c.status);
    std::ifstream in(leftovers);
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left.find("llama-server"), std::string::npos) << "still running when the application ended:\n" << left;
    fs::remove_all(home);
  }
}

namespace {

// A 4×4 red JPEG.
const std::string kRedJpeg(
    "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00\x43\x00"
    "\x10\x0b\x0c\x0e\x0c\x0a\x10\x0e\x0d\x0e\x12\x11\x10\x13\x18\x28\x1a\x18\x16\x16\x18\x31\x23\x25\x1d"
    "\x28\x3a\x33\x3d\x3c\x39\x33\x38\x37\x40\x48\x5c\x4e\x40\x44\x57\x45\x37\x38\x50\x6d\x51\x57\x5f\x62"
    "\x67\x68\x67\x3e\x4d\x71\x79\x70\x64\x78\x5c\x65\x67\x63\xff\xdb\x00\x43\x01\x11\x12\x12\x18\x15\x18"
    "\x2f\x1a\x1a\x2f\x63\x42\x38\x42\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
    "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
    "\x63\x63\x63\x63\x63\x63\x63\x63\xff\xc0\x00\x11\x08\x00\x04\x00\x04\x03\x01\x22\x00\x02\x11\x01\x03"
    "\x11\x01\xff\xc4\x00\x15\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05"
    "\xff\xc4\x00\x14\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc4\x00"
    "\x15\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x06\xff\xc4\x00\x14\x11"
    "\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xda\x00\x0c\x03\x01\x00\x02"
    "\x11\x03\x11\x00\x3f\x00\x8a\x00\xb5\xe3\xff\xd9"
    , 287);

}  // namespace

// With a proxy in the environment (as proxy tools and offices set it, in any
// of the ways people write it), what goes to this machine never passes
// through it: the engine's chat, an image route, a file read of the binary
// path (its secret and the file's path in the address), and the page's and
// the native half's requests to every way of writing this machine's address.
// Every other host goes to the proxy, from both halves alike, unless no_proxy
// exempts it; a proxy that asks for the credentials in its address gets them
// from both, with every request from its first byte: the page's CORS
// preflights and tunnels included. Plain http goes as a request for the
// address, never as a tunnel.
TEST(EngineWindow, AProxyInTheEnvironmentNeverCarriesLoopbackRequests) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  if (!testproc::network_of_its_own()) SORVIO_SKIP_OR_FAIL_IN_CI("a network namespace of its own needs root");
  using testsupport::RecordingListener;
  enum class Via { Http, Socks, HttpWithCredentials };
  // Basic, "sorvio user:p@ss:w": the credentials of the address below, decoded.
  const std::string good_auth = "Basic c29ydmlvIHVzZXI6cEBzczp3";
  struct Case {
    const char* name;
    Via via;
    std::map<std::string, std::string> env;  // "{proxy}" stands for the proxy's host:port
    std::set<std::string> exempt;            // remote addresses no_proxy keeps direct
    bool all_direct = false;
    bool unreadable = false;  // nothing that would take the proxy is sent, from either half
    bool preflight = false;   // the page also sends a request that the web view checks with a preflight first
  } cases[] = {
      {"http_proxy and https_proxy", Via::Http,
       {{"http_proxy", "http://{proxy}"}, {"https_proxy", "http://{proxy}"}, {"HTTP_PROXY", "http://{proxy}"},
        {"HTTPS_PROXY", "http://{proxy}"}},
       {}, false, false, true},
      {"all_proxy alone, http://", Via::Http, {{"all_proxy", "http://{proxy}"}}},
      {"all_proxy alone, socks5h://", Via::Socks, {{"ALL_PROXY", "socks5h://{proxy}"}}},
      {"host:port", Via::Http, {{"http_proxy", "{proxy}"}, {"HTTPS_PROXY", "{proxy}"}}},
      {"padded values", Via::Http, {{"http_proxy", "  http://{proxy} \t"}, {"https_proxy", "\t{proxy}\n"}}},
      {"no_proxy=*", Via::Http, {{"http_proxy", "http://{proxy}"}, {"https_proxy", "http://{proxy}"}, {"no_proxy", " * "}},
       {}, true},
      {"no_proxy with a domain suffix", Via::Http,
       {{"http_proxy", "http://{proxy}"}, {"https_proxy", "http://{proxy}"}, {"NO_PROXY", "example.org, .exempt.invalid"}},
       {"page.exempt.invalid", "native.exempt.invalid"}},
      {"no_proxy with a CIDR range", Via::Http,
       {{"http_proxy", "http://{proxy}"}, {"https_proxy", "http://{proxy}"}, {"no_proxy", "203.0.113.0/24"}},
       {"203.0.113.1", "203.0.113.2"}},
      {"credentials in the URL", Via::HttpWithCredentials,
       {{"http_proxy", "http://sorvio%20user:p%40ss%3Aw@{proxy}"}, {"https_proxy", "http://sorvio%20user:p%40ss%3Aw@{proxy}"}},
       {}, false, false, true},
      {"credentials in http_proxy alone, https taking it too", Via::HttpWithCredentials,
       {{"http_proxy", "http://sorvio%20user:p%40ss%3Aw@{proxy}"}}, {}, false, false, true},
      {"a value that is no proxy address", Via::Http, {{"http_proxy", "ftp://{proxy}"}}, {}, true, true},
  };
  // An address of this machine that is not loopback, where a request that
  // wrongly went direct instead of failing would land; none on a machine
  // without a network.
  std::string lan;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a && lan.empty(); a = a->ifa_next)
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && !(a->ifa_flags & IFF_LOOPBACK) && (a->ifa_flags & IFF_UP)) {
        char b[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, b, sizeof b);
        lan = b;
      }
    freeifaddrs(list);
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingListener proxy(c.via == Via::Socks ? RecordingListener::Kind::Socks5 : RecordingListener::Kind::HttpProxy,
                            "127.0.0.1", c.via == Via::HttpWithCredentials ? good_auth : "");
    RecordingListener target(RecordingListener::Kind::Target, "127.0.0.1");
    // A machine without IPv6 has no [::1] to reach.
    RecordingListener target6(RecordingListener::Kind::Target, "::1");
    RecordingListener elsewhere(RecordingListener::Kind::Target, "0.0.0.0");
    ASSERT_TRUE(proxy.listening() && target.listening() && elsewhere.listening());

    std::string home = testproc::fresh_home("engine-proxy");
    testsupport::install_stand_in_engine(testsupport::app_data(home), "ok", false);
    fs::path dir = fs::path(home) / "user";
    fs::create_directories(dir);
    std::ofstream(dir / "photo.jpg", std::ios::binary) << kRedJpeg;
    std::ofstream(dir / "notes.txt") << "本地笔记";

    // Names that resolve nowhere, so that only the proxy could answer for them.
    const std::string hub = "https://sorvio-proxy-only.invalid";
    const std::string t = std::to_string(target.port()), t6 = std::to_string(target6.port());
    json page = json::array(), native = json::array();
    std::set<std::string> remote_hosts = {"sorvio-proxy-only.invalid"};
    for (std::string half : {"page", "native"}) {
      json& urls = half == "page" ? page : native;
      std::string n = half == "page" ? "1" : "2";
      for (std::string host : {half + "-plain.invalid", half + "-secure.invalid", half + ".exempt.invalid",
                               "203.0.113." + n, "198.51.100." + n}) {
        remote_hosts.insert(host);
        urls.push_back((host == half + "-secure.invalid" ? "https://" : "http://") + host + "/probe");
      }
      if (c.unreadable && !lan.empty())
        urls.push_back("http://" + lan + ":" + std::to_string(elsewhere.port()) + "/" + half + "/lan");
      for (std::string loop : {"127.0.0.1:" + t, "127.1:" + t, "localhost:" + t, "localhost.:" + t, "[::1]:" + t6,
                               "[::ffff:127.0.0.1]:" + t})
        if (target6.listening() || loop[1] != ':') urls.push_back("http://" + loop + "/" + half + "/" + loop);
    }

    std::vector<std::string> env;
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                          "NO_PROXY"}) {
      auto it = c.env.find(v);
      std::string value = it == c.env.end() ? "" : it->second;
      if (auto at = value.find("{proxy}"); at != std::string::npos)
        value.replace(at, 7, "127.0.0.1:" + std::to_string(proxy.port()));
      env.push_back(std::string(v) + "=" + value);
    }
    // An AI service of the user's own, as 测试连接 reaches it.
    json preflight = json::array();
    if (c.preflight) {
      remote_hosts.insert("cloud.sorvio.invalid");
      preflight.push_back("http://cloud.sorvio.invalid/v1/chat/completions");
    }
    json arg = {{"dir", dir.string()}, {"remote", hub}, {"page", page}, {"native", native}, {"preflight", preflight}};
    auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_ENGINE_SCRIPTS) + "/loopback_direct.js",
                                  "--arg", arg.dump(), "--timeout", "90000", "--engine-hub", hub},
                                 home, env, c.unreadable);
    auto status = child.wait_exit(120000);
    ASSERT_TRUE(status.has_value()) << "harness did not end";
    ASSERT_EQ(*status, 0) << child.output();
    json r = testproc::last_json_report(child.output());
    ASSERT_TRUE(r.contains("chat")) << child.output();

    EXPECT_EQ(r["started"], json({{"running", true}, {"error", ""}}));
    EXPECT_EQ(r["chat"]["status"], 200) << r["chat"];
    EXPECT_NE(r["chat"].value("text", "").find("样例名称"), std::string::npos) << r["chat"];
    EXPECT_EQ(r["image"]["status"], 200) << r["image"];
    EXPECT_EQ(r["image"]["width"], "4") << r["image"];
    EXPECT_EQ(r["file"], json({{"status", 200}, {"text", "本地笔记"}}));
    EXPECT_TRUE(r["remote"].contains("error")) << "only the proxy could have answered: " << r["remote"];
    EXPECT_TRUE(r["download"].contains("error")) << r["download"];

    // Every way of writing this machine reached it directly, from both halves.
    std::set<std::string> at_target;
    for (auto* l : {&target, &target6})
      for (auto& e : l->entries()) at_target.insert(e.what);
    for (auto& p : r["page"]) {
      std::string url = p["url"];
      if (url.find("/page/") == std::string::npos || url.find("/lan") != std::string::npos) continue;
      EXPECT_EQ(p.value("status", 0), 200) << p;
      EXPECT_TRUE(at_target.count("POST " + url.substr(url.find("/page/")))) << url << " did not reach this machine";
    }
    for (auto& n : r["native"]) {
      std::string url = n["url"];
      if (c.unreadable && url.find("/native/") == std::string::npos)
        EXPECT_EQ(n["said"], "代理设置无法识别（http_proxy），请求没有发出") << url;
      if (url.find("/native/") == std::string::npos || url.find("/lan") != std::string::npos) continue;
      // libcurl asks the system's resolver for "localhost.", which knows only
      // "localhost"; in a network without a route out that reads as no network.
      if (url.find("//localhost.:") != std::string::npos)
        EXPECT_TRUE(n["said"] == "" || n["said"].get<std::string>().rfind("找不到服务器 localhost.", 0) == 0 ||
                    n["said"] == "没有网络连接（Could not resolve host: localhost.）")
            << n;
      else
        EXPECT_EQ(n["said"], "") << url;
    }

    // Which remote hosts reached the proxy: each one, unless exempted.
    std::set<std::string> expected, seen, authorised;
    if (!c.all_direct)
      for (auto& h : remote_hosts)
        if (!c.exempt.count(h)) expected.insert(h);
    std::set<std::string> preflighted;
    for (auto& e : proxy.entries()) {
      // "CONNECT host:443", "POST http://host/probe", "HEAD http://host/", "SOCKS host:80".
      std::string w = e.what;
      EXPECT_NE(w, "(nothing)") << "a connection to the proxy that said nothing";
      if (c.via == Via::HttpWithCredentials) EXPECT_EQ(e.auth, good_auth) << "sent without the proxy's credentials: " << w;
      if (w.rfind("CONNECT ", 0) == 0)
        EXPECT_NE(w.substr(w.size() - 3), ":80") << "plain http asked for as a tunnel: " << w;
      if (w.rfind("OPTIONS http://cloud.sorvio.invalid/", 0) == 0) preflighted.insert(e.auth);
      EXPECT_EQ(w.find("127."), std::string::npos) << "a loopback request went to the proxy: " << w;
      EXPECT_EQ(w.find("localhost"), std::string::npos) << w;
      EXPECT_EQ(w.find("::1"), std::string::npos) << w;
      EXPECT_EQ(w.find("::ffff"), std::string::npos) << w;
      EXPECT_EQ(w.find("7f00"), std::string::npos) << w;
      std::string host = w.substr(w.find(' ') + 1);
      if (host.rfind("http://", 0) == 0) host = host.substr(7, host.find('/', 7) - 7);
      host = host.substr(0, host.rfind(':') == std::string::npos || host.find('/') != std::string::npos ? host.size() : host.rfind(':'));
      seen.insert(host);
      if (e.auth == good_auth) authorised.insert(host);
    }
    if (c.unreadable) {
      expected.clear();
      for (auto& e : elsewhere.entries()) ADD_FAILURE() << "went direct instead of failing: " << e.what;
      std::string out = child.errors();
      const std::string said = "proxy: http_proxy=\"ftp://127.0.0.1:" + std::to_string(proxy.port()) + "\" is not a proxy";
      auto first = out.find(said);
      EXPECT_NE(first, std::string::npos) << "not said in the boot log:\n" << out;
      EXPECT_EQ(out.find(said, first + 1), std::string::npos) << "said more than once";
    }
    EXPECT_EQ(seen, expected);
    if (c.via == Via::HttpWithCredentials) EXPECT_EQ(authorised, expected) << "sent without the proxy's credentials";
    if (c.preflight) {
      // The proxy answers 502: the page's request itself never follows.
      EXPECT_EQ(preflighted, std::set<std::string>{c.via == Via::HttpWithCredentials ? good_auth : ""})
          << "the preflight did not reach the proxy as a request for the address: " << r["preflight"];
    }
    fs::remove_all(home);
  }
}

// However a desktop user writes a no_proxy entry (ranges in IPv6 or
// v4-mapped form, ranges with host bits, internationalised names either
// way, a port, a leading dot or "*."), the page and the native half send an
// address the same way: both through the proxy or both straight to it.
// Nothing here can be reached directly: the addresses are documentation
// ones and the names are under .invalid, so a direct request fails where it
// starts and only the proxy ever hears of a host.
TEST(EngineWindow, EveryNoProxyFormSendsBothHalvesTheSameWay) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  if (!testproc::network_of_its_own()) SORVIO_SKIP_OR_FAIL_IN_CI("a network namespace of its own needs root");
  using testsupport::RecordingListener;
  struct Case {
    const char* no_proxy;
    std::vector<std::string> direct, proxied;  // hosts, as written in the address both halves are given
  } cases[] = {
      {"::/0", {"192.0.2.2", "[2001:db8::2]"}, {"other.sorvio.invalid"}},
      {"::ffff:192.0.2.0/120", {"192.0.2.2"}, {"198.51.100.2"}},
      {"192.0.2.1/24", {"192.0.2.2"}, {"198.51.100.2"}},
      {"2001:db8::1/32", {"[2001:db8:1::2]"}, {"192.0.2.2"}},
      {"bücher.invalid", {"bücher.invalid", "www.bücher.invalid"}, {"bucher.invalid"}},
      {"xn--bcher-kva.invalid", {"bücher.invalid"}, {"other.sorvio.invalid"}},
      {"*.bücher.invalid", {"www.bücher.invalid"}, {"other.sorvio.invalid"}},
      {"ports.sorvio.invalid:8080, 192.0.2.2:8080", {"ports.sorvio.invalid", "192.0.2.2"}, {"198.51.100.2"}},
      {".lead.sorvio.invalid", {"a.lead.sorvio.invalid", "lead.sorvio.invalid"}, {"other.sorvio.invalid"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.no_proxy);
    RecordingListener proxy(RecordingListener::Kind::HttpProxy);
    ASSERT_TRUE(proxy.listening());
    std::string home = testproc::fresh_home("engine-no-proxy");
    json urls = json::array();
    for (auto* hosts : {&c.direct, &c.proxied})
      for (auto& h : *hosts) urls.push_back("http://" + h + "/");
    const std::string p = "http://127.0.0.1:" + std::to_string(proxy.port());
    std::vector<std::string> env = {"http_proxy=" + p, "https_proxy=" + p, "no_proxy=" + std::string(c.no_proxy)};
    auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_ENGINE_SCRIPTS) + "/proxy_ways.js",
                                  "--arg", json{{"urls", urls}}.dump(), "--timeout", "60000"},
                                 home, env);
    auto status = child.wait_exit(90000);
    ASSERT_TRUE(status.has_value()) << "harness did not end";
    ASSERT_EQ(*status, 0) << child.output();
    json r = testproc::last_json_report(child.output());
    ASSERT_TRUE(r.contains("native")) << child.output();

    // The page's request reaches the proxy as "POST http://host/", the
    // native check as "HEAD http://host/"; the proxy sees names in punycode.
    std::set<std::string> page_seen, native_seen;
    for (auto& e : proxy.entries()) {
      std::string w = e.what;
      auto sp = w.find(' ');
      if (sp == std::string::npos || w.compare(sp + 1, 7, "http://") != 0) {
        ADD_FAILURE() << "not a request for an address: " << w;
        continue;
      }
      std::string host = w.substr(sp + 8, w.find('/', sp + 8) - sp - 8);
      (w.rfind("POST ", 0) == 0 ? page_seen : native_seen).insert(host);
    }
    auto wire = [](std::string h) {
      for (auto [from, to] : {std::pair{"bücher", "xn--bcher-kva"}})
        if (auto at = h.find(from); at != std::string::npos) h.replace(at, std::strlen(from), to);
      return h;
    };
    for (auto& h : c.direct) {
      EXPECT_FALSE(page_seen.count(wire(h))) << h << ": the page's request went to the proxy";
      EXPECT_FALSE(native_seen.count(wire(h))) << h << ": the native check went to the proxy";
    }
    for (auto& h : c.proxied) {
      EXPECT_TRUE(page_seen.count(wire(h))) << h << ": the page's request did not go to the proxy";
      EXPECT_TRUE(native_seen.count(wire(h))) << h << ": the native check did not go to the proxy";
    }
    fs::remove_all(home);
  }
}
