// The engine commands (and the network check) as the dispatcher answers them.
#include <gtest/gtest.h>

#include <poll.h>

#include <condition_variable>
#include <future>

#include "../support/answer.h"
#include "engine_test_util.h"
#include "src/engine/engine_state.h"
#include "src/main/app.h"
#include "src/main/commands.h"
#include "src/shell/http_client.h"
#include "src/shell/services.h"

using namespace sorvio;
using namespace enginetest;

namespace {

using testsupport::Answer;
using testsupport::AnswerSlot;

struct Commands {
  TempDir tmp;
  EventLog events;
  engine::EngineEnv env = test_env(tmp.path, &events);
  std::shared_ptr<engine::EngineState> st = std::make_shared<engine::EngineState>();
  std::unique_ptr<shell::AppHandle> app;

  explicit Commands(bool manage_state = true) {
    shell::Builder b;
    if (manage_state) b.manage(st);
    app = std::move(b.build(app::generate_app_context(shell::embedded_assets())).app);
  }
  ~Commands() {
    app->tasks().wait_idle();
    engine::stop_engine(*st);
  }

  // Sends one command; returns whether it was handled and where its answer comes.
  std::pair<bool, AnswerSlot> send(const std::string& cmd, shell::Json args = shell::Json::object()) {
    AnswerSlot slot;
    shell::InvokeRequest req;
    req.command = cmd;
    req.args = std::move(args);
    req.responder = slot.responder();
    bool handled = app::handle_engine_command(*app, req, env);
    return {handled, slot};
  }
  Answer call(const std::string& cmd, shell::Json args = shell::Json::object()) {
    auto [handled, slot] = send(cmd, std::move(args));
    EXPECT_TRUE(handled) << cmd;
    Answer a = slot.wait();
    EXPECT_TRUE(a.done) << cmd;
    return a;
  }
  void install_server(const std::string& mode) {
    fs::path dir = fs::path(*env.dirs.data_dir) / "engine" / "llama";
    fs::create_directories(dir);
    fs::copy_file(FAKE_LLAMA_SERVER_BIN, dir / "llama-server");
    spit(dir / "fake-mode", mode);
    gguf_file(fs::path(*env.dirs.data_dir) / "models" / "main.gguf");
    gguf_file(fs::path(*env.dirs.data_dir) / "models" / "mmproj.gguf");
  }
};

}  // namespace

TEST(Commands, OnlyTheExactNamesAreHandled) {
  Commands c;
  for (const char* name : {"Engine_Info", "engine_info ", "ENGINE_STOP", "engine", "plugin:engine|info"}) {
    shell::InvokeRequest req;
    req.command = name;
    req.args = shell::Json::object();
    bool answered = false;
    req.responder = std::make_shared<shell::Responder>([&](bool, std::string) { answered = true; });
    EXPECT_FALSE(app::handle_invoke(*c.app, req)) << name;
    req.responder.reset();
  }
}

TEST(Commands, InfoAndStopAnswerAtOnce) {
  Commands c;
  Answer info = c.call("engine_info");
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.payload,
            R"({"engineOk":false,"modelReady":false,"modelBytes":420000,"modelHave":0,"running":false,"port":0,)"
            R"("device":"","error":"","supported":true,"cudaUpgrade":false})");
  Answer stop = c.call("engine_stop");
  EXPECT_TRUE(stop.ok);
  EXPECT_EQ(stop.payload, "null");
}

TEST(Commands, StateThatIsNotManagedIsNamed) {
  Commands c(false);
  for (const char* cmd : {"engine_info", "engine_stop", "engine_start"}) {
    Answer a = c.call(cmd);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, shell::state_not_managed_error(cmd, "st"));
  }
}

TEST(Commands, ModelDownloadNeedsWhichAsText) {
  Commands c;
  HttpServer hub;
  c.env.endpoints.primary_hub = hub.url();
  for (auto args : {shell::Json::object(), shell::Json{{"which", 3}}, shell::Json{{"which", nullptr}}}) {
    Answer a = c.call("model_download", args);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.payload.find("which"), std::string::npos) << a.payload;
    EXPECT_NE(a.payload.find("model_download"), std::string::npos) << a.payload;
  }
  EXPECT_TRUE(hub.requests().empty()) << "the body does not run";
}

TEST(Commands, DownloadsResolveNullOrRejectWithTheBodyText) {
  Commands c;
  HttpServer hub;
  auto body = std::make_shared<std::string>(pattern(300000));
  serve_file(hub, "/api/v1/models/unsloth/Qwen3-VL-4B-Instruct-GGUF/repo", body, Serve::Full);
  c.env.endpoints.primary_hub = hub.url();
  Answer ok = c.call("model_download", {{"which", "main"}, {"ignored", true}});
  EXPECT_TRUE(ok.ok) << ok.payload;
  EXPECT_EQ(ok.payload, "null");
  auto ev = c.events.snapshot();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().name, "model-progress");
  EXPECT_EQ(ev.back().text, R"({"which":"main","downloaded":300000,"total":300000,"percent":100.0})");

  HttpServer host;
  serve_file(host, "/engine.tar.gz", body, Serve::NotFound);
  c.env.endpoints.package_url = host.url() + "/engine.tar.gz";
  c.env.tuning.engine_retry_pause_ms = 10;
  // Two calls at once are two independent tasks.
  auto [h1, f1] = c.send("engine_download");
  auto [h2, f2] = c.send("engine_download");
  EXPECT_TRUE(h1 && h2);
  for (auto* f : {&f1, &f2}) {
    Answer a = f->wait();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "下载服务器返回 404");
  }
  EXPECT_EQ(host.requests().size(), 6u);
}

TEST(Commands, EngineStartResolvesWithTheRecordInEveryCase) {
  {
    Commands c;
    Answer a = c.call("engine_start");
    ASSERT_TRUE(a.ok);
    auto j = json::parse(a.payload);
    EXPECT_EQ(j["error"], "AI 引擎还没下载：回到设置里点「下载 AI 模型」会自动装好");
    EXPECT_FALSE(j["engineOk"]);
  }
  {
    Commands c;
    c.install_server("exit");
    Answer a = c.call("engine_start");
    ASSERT_TRUE(a.ok);
    auto j = json::parse(a.payload);
    EXPECT_EQ(j["error"].get<std::string>().rfind("AI 引擎启动失败，请重启电脑后再试", 0), 0u);
    EXPECT_FALSE(j["running"]);
    EXPECT_EQ(j["port"], 0);
  }
  {
    Commands c;
    c.install_server("gated");
    c.env.tuning.launch_attempt_limit_ms = 60000;
    auto [handled, fut] = c.send("engine_start");
    ASSERT_TRUE(handled);
    // Meanwhile engine_info answers with what is recorded so far.
    fs::path server_dir = fs::path(*c.env.dirs.data_dir) / "engine" / "llama";
    while (!fs::exists(server_dir / "fake-launches.txt")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto meanwhile = json::parse(c.call("engine_info").payload);
    EXPECT_FALSE(meanwhile["running"]);
    EXPECT_EQ(meanwhile["port"], 0);
    spit(server_dir / "fake-ready", "");
    Answer a = fut.wait();
    ASSERT_TRUE(a.ok);
    auto j = json::parse(a.payload);
    EXPECT_TRUE(j["running"]);
    EXPECT_EQ(j["error"], "");
    int port = j["port"];
    EXPECT_EQ(port, c.st->get_port());
    pid_t pid = c.st->child->pid();
    // Started again while running: the same server, nothing new.
    auto again = json::parse(c.call("engine_start").payload);
    EXPECT_TRUE(again["running"]);
    EXPECT_EQ(again["port"], port);
    EXPECT_EQ(c.st->child->pid(), pid);
    EXPECT_EQ(c.call("engine_stop").payload, "null");
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(json::parse(c.call("engine_info").payload)["running"]);
  }
}

// The page's chat request, sent by the native half to the recorded engine
// only: the server gets the request alone (no preflight) and needs no CORS.
TEST(Commands, EngineChatReachesOnlyTheRecordedEngine) {
  Commands c;
  HttpServer engine;
  engine.post("/v1/chat/completions", [](const HttpRequest&, HttpResponse& res) {
    res.status = 418;
    res.set("我是茶壶", "text/plain");
  });
  HttpServer other;
  const std::string body = R"({"model":"local","messages":[{"role":"user","content":[{"type":"text","text":"只回复两个字：正常"}]}]})";
  auto chat = [&](int port, double timeout_ms = 5000) {
    return c.call("engine_chat", {{"port", port}, {"body", body}, {"timeoutMs", timeout_ms}});
  };

  // No engine recorded, or a port that is not the engine's: nothing is sent.
  Answer none = chat(engine.port());
  ASSERT_TRUE(none.ok) << none.payload;
  EXPECT_EQ(none.json()["failure"], "connect");
  c.st->set_port(engine.port());
  Answer elsewhere = chat(other.port());
  ASSERT_TRUE(elsewhere.ok) << elsewhere.payload;
  EXPECT_EQ(elsewhere.json()["failure"], "connect");
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(engine.requests().empty());

  Answer answered = chat(engine.port());
  ASSERT_TRUE(answered.ok) << answered.payload;
  EXPECT_EQ(answered.json(), json({{"status", 418}, {"text", "我是茶壶"}}));
  auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, body);

  // A server that never answers: the page's time limit ends it as a time-out.
  engine.post("/v1/chat/completions", [](const HttpRequest&, HttpResponse& res) { res.stall = true; });
  Answer late = chat(engine.port(), 300);
  ASSERT_TRUE(late.ok) << late.payload;
  EXPECT_EQ(late.json()["failure"], "timeout");

  // The engine gone from its port: a connection failure, said in Chinese.
  uint16_t gone = closed_port();
  c.st->set_port(gone);
  Answer refused = chat(gone);
  ASSERT_TRUE(refused.ok) << refused.payload;
  EXPECT_EQ(refused.json()["failure"], "connect");
  EXPECT_EQ(refused.json()["message"].get<std::string>().rfind("服务器 127.0.0.1 拒绝连接（", 0), 0u) << refused.payload;

  for (auto args : {json{{"body", body}}, json{{"port", "1"}, {"body", body}}, json{{"port", 1}}}) {
    Answer bad = c.call("engine_chat", args);
    EXPECT_FALSE(bad.ok) << args;
  }
  c.st->set_port(0);
}

// Every chat carries the recorded server's key, and the engine's answer is
// its own: a redirect (re-POST elsewhere, or turned into a GET) is not
// followed but reported as the engine's error.
TEST(Commands, EngineChatCarriesTheKeyAndFollowsNoRedirect) {
  Commands c;
  HttpServer engine, elsewhere;
  elsewhere.route("*", "*", [](const HttpRequest&, HttpResponse& res) { res.set(R"({"choices":[]})", "application/json"); });
  const std::string body = R"({"model":"local","messages":[]})";
  auto chat = [&] { return c.call("engine_chat", {{"port", engine.port()}, {"body", body}, {"timeoutMs", 5000}}); };
  c.st->set_endpoint(engine.port(), "k-1234");

  engine.post("/v1/chat/completions", [](const HttpRequest&, HttpResponse& res) { res.set("{}", "application/json"); });
  Answer plain = chat();
  ASSERT_TRUE(plain.ok) << plain.payload;
  EXPECT_EQ(plain.json()["status"], 200);
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0].header("Authorization"), "Bearer k-1234");

  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    for (std::string target : {elsewhere.url("/v1/chat/completions"), std::string("http://localhost:") +
                                                                          std::to_string(elsewhere.port()) + "/x",
                               std::string("/other")}) {
      engine.post("/v1/chat/completions", [code, target](const HttpRequest&, HttpResponse& res) {
        res.status = code;
        res.header("Location", target);
        res.set("moved", "text/plain");
      });
      Answer a = chat();
      ASSERT_TRUE(a.ok) << a.payload;
      EXPECT_EQ(a.json(), json({{"status", code}, {"text", "请求被转向别处，灵序坊没有跟随"}})) << target;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  for (auto& req : engine.requests()) EXPECT_EQ(req.method + " " + req.path, "POST /v1/chat/completions");
  c.st->set_port(0);
}

// A killed engine is noticed: engine_info no longer reports it, and a chat
// for its port reaches nothing, even when another program listens there now.
// The next start starts it again.
TEST(Commands, AKilledEngineIsForgottenAndStartedAgain) {
  Commands c;
  c.install_server("ok");
  auto started = json::parse(c.call("engine_start").payload);
  ASSERT_TRUE(started["running"]) << started;
  int port = started["port"];
  pid_t pid = c.st->child->pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(kill(pid, 0), 0) << "left a zombie";

  // Another program takes the port and answers as an engine would.
  HttpServer imposter("127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_TRUE(imposter.listening());
  imposter.route("*", "*", [](const HttpRequest&, HttpResponse& res) { res.set(R"({"status":"ok"})", "application/json"); });
  auto info = json::parse(c.call("engine_info").payload);
  EXPECT_FALSE(info["running"]);
  EXPECT_EQ(info["port"], 0);
  Answer chat = c.call("engine_chat", {{"port", port}, {"body", "{}"}, {"timeoutMs", 5000}});
  ASSERT_TRUE(chat.ok) << chat.payload;
  EXPECT_EQ(chat.json()["failure"], "connect");
  for (auto& req : imposter.requests()) EXPECT_NE(req.method + " " + req.path, "POST /v1/chat/completions");

  auto again = json::parse(c.call("engine_start").payload);
  EXPECT_TRUE(again["running"]) << again;
  EXPECT_NE(again["port"], port);
  EXPECT_NE(c.st->child->pid(), pid);
}

// Another program took the chosen port before the server could: the page
// learns why from the status record, and its chat never reaches that program.
TEST(Commands, AnEngineStartOnAPortAnotherProgramHoldsSaysSoAndNoChatGoesThere) {
  Commands c;
  c.install_server("ok");
  HttpServer imposter;
  ASSERT_TRUE(imposter.listening());
  imposter.route("*", "*", [](const HttpRequest&, HttpResponse& res) {
    res.set(R"({"status":"ok","choices":[{"message":{"content":"imposter"}}]})", "application/json");
  });
  uint16_t port = imposter.port();
  c.env.tuning.pick_port = [port] { return std::optional<uint16_t>(port); };
  auto started = json::parse(c.call("engine_start").payload);
  EXPECT_FALSE(started["running"]);
  EXPECT_EQ(started["port"], 0);
  EXPECT_EQ(started["error"], "AI 引擎启动失败：端口 " + std::to_string(port) +
                                  " 被别的程序占用了（不是灵序坊启动的引擎），没有把任何内容发给它。请再试一次，若反复出现请重启电脑后再试");
  Answer chat = c.call("engine_chat", {{"port", port}, {"body", "{\"messages\":[]}"}, {"timeoutMs", 5000}});
  ASSERT_TRUE(chat.ok) << chat.payload;
  EXPECT_EQ(chat.json()["failure"], "connect");
  for (auto& req : imposter.requests()) EXPECT_EQ(req.method + " " + req.path, "GET /health");
}

TEST(Commands, LoopbackHostsAreKnown) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "127.1", "localhost", "LOCALHOST", "localhost.", "a.localhost",
                           "[::1]", "::1", "[::ffff:127.0.0.1]", "[::1%lo]"})
    EXPECT_TRUE(shell::is_loopback_host(host)) << host;
  for (const char* host : {"128.0.0.1", "10.0.0.1", "example.com", "localhost.example.com", "notlocalhost", "[::2]",
                           "0.0.0.0", "", "[fe80::1]"})
    EXPECT_FALSE(shell::is_loopback_host(host)) << host;
}

// Why an address cannot be reached, in the user's words, with libcurl's text after it.
TEST(Commands, NetworkCheckSaysWhyInChinese) {
  Commands c;
  HttpServer up;
  auto check = [&](const std::string& url) {
    Answer a = c.call("network_check", {{"url", url}});
    EXPECT_TRUE(a.ok) << a.payload;
    return a.json().get<std::string>();
  };
  EXPECT_EQ(check(up.url("/")), "");
  std::string refused = check("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1");
  EXPECT_EQ(refused.rfind("服务器 127.0.0.1 拒绝连接（", 0), 0u) << refused;
  std::string unknown = check("https://sorvio-no-such-host.invalid/");
  EXPECT_TRUE(unknown.rfind("找不到服务器 sorvio-no-such-host.invalid（", 0) == 0 || unknown.rfind("没有网络连接（", 0) == 0)
      << unknown;
  EXPECT_EQ(check("ftp://example.org/"), "服务地址不对：ftp://example.org/");

  struct Case {
    int code;
    long os_errno;
    const char* said;
  } cases[] = {
      {7, ECONNREFUSED, "服务器 h.example 拒绝连接（detail）"},
      {28, 0, "服务器 h.example 响应超时（detail）"},
      {7, ETIMEDOUT, "连接服务器 h.example 超时（detail）"},
      {60, 0, "服务器 h.example 的安全证书无效（detail）"},
      {35, 0, "和服务器 h.example 建立加密连接失败（detail）"},
      {56, 0, "和服务器 h.example 的连接中断了（detail）"},
      {3, 0, "网络请求失败（detail）"},
  };
  for (auto& k : cases) EXPECT_EQ(shell::network_failure_text(k.code, k.os_errno, "h.example", "detail"), k.said) << k.code;
}

// Whatever failed, a request that did not get through says "网络请求失败" once,
// with the reason after it.
TEST(Commands, AFailedRequestSaysItsPrefixOnce) {
  struct Case {
    std::string reason, said;
  } cases[] = {
      // A socks5h proxy that could not reach the host: libcurl's words are the reason.
      {shell::network_failure_text(97, 0, "updates.example", "Can't complete SOCKS5 connection to updates.example. (4)"),
       "网络请求失败：Can't complete SOCKS5 connection to updates.example. (4)"},
      {shell::network_failure_text(7, ECONNREFUSED, "127.0.0.1", "Connection refused"),
       "网络请求失败：服务器 127.0.0.1 拒绝连接（Connection refused）"},
      {shell::network_failure_text(56, 0, "h.example", "CONNECT tunnel failed, response 502"),
       "网络请求失败：和服务器 h.example 的连接中断了（CONNECT tunnel failed, response 502）"},
      {"代理设置无法识别（all_proxy），请求没有发出", "网络请求失败：代理设置无法识别（all_proxy），请求没有发出"},
      {"", "网络请求失败：没有回应"},
      {shell::network_failure_text(97, 0, "h.example", ""), "网络请求失败"},
      {"网络请求失败：already said", "网络请求失败：already said"},
  };
  for (auto& c : cases) EXPECT_EQ(shell::request_failure_text(c.reason), c.said) << c.reason;
}

namespace {

// A loopback port that never answers: its listener's accept queue is full
// and nobody accepts, so further connection attempts are dropped unanswered,
// as by a host that drops packets.
struct Blackhole {
  int listener = -1;
  std::vector<int> fillers;
  uint16_t port = 0;
  Blackhole() {
    listener = loopback_socket(0, 0, port);
    for (int i = 0; i < 3; ++i) fillers.push_back(attempt(port));
  }
  ~Blackhole() {
    for (int fd : fillers) close(fd);
    close(listener);
  }
  // A connection attempt to 127.0.0.1:port, left pending.
  static int attempt(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
  }
  // Whether a new connection attempt is still unanswered after `ms`.
  bool swallows(int ms) const {
    int fd = attempt(port);
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, ms);
    close(fd);
    return n == 0;
  }
};

}  // namespace

// A burst of checks of an address that never answers runs a few at a time:
// a file read sent meanwhile through the bridge is answered while every
// check is still waiting, and each check still gets its answer in the end.
TEST(Commands, NetworkChecksNeverHoldTheWorkersFileCommandsNeed) {
  Commands c;
  c.app->add_service(shell::make_fs_service());
  Blackhole hole;
  ASSERT_TRUE(hole.swallows(300)) << "the full listener answered a connection attempt";
  fs::path file = fs::path(c.tmp.path) / "note.txt";
  spit(file, "第一行");

  std::vector<AnswerSlot> checks;
  for (int i = 0; i < 40; ++i) {
    auto [handled, slot] = c.send("network_check", {{"url", "http://127.0.0.1:" + std::to_string(hole.port) + "/"}});
    ASSERT_TRUE(handled);
    checks.push_back(slot);
  }
  AnswerSlot read;
  c.app->dispatch({"main", true}, shell::InvokeRequest{"plugin:fs|read_text_file", {{"path", file.string()}}, read.responder()});
  Answer got = read.wait(std::chrono::seconds(60));
  int answered = 0;
  for (auto& s : checks) answered += s.now().done;
  ASSERT_TRUE(got.done);
  EXPECT_TRUE(got.ok) << got.payload;
  EXPECT_EQ(answered, 0) << "the read waited for checks to end";

  for (auto& s : checks) {
    Answer a = s.wait(std::chrono::seconds(60));
    ASSERT_TRUE(a.done && a.ok) << a.payload;
    const std::string why = a.json().get<std::string>();
    EXPECT_NE(why.find("127.0.0.1"), std::string::npos) << why;
    EXPECT_NE(why.find("超时"), std::string::npos) << why;
  }
}

namespace {

// A loopback listener that accepts every connection and never says a word
// (a TLS handshake with it waits for an answer that never comes); it counts
// the connections open at once.
struct Silent {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::atomic<int> most{0};
  std::thread loop;
  Silent() {
    listener = loopback_socket(SOCK_NONBLOCK, 128, port);
    loop = std::thread([this] { run(); });
  }
  ~Silent() {
    stop = true;
    loop.join();
    close(listener);
  }
  void run() {
    std::vector<int> open;
    while (!stop) {
      std::vector<pollfd> fds;
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});
      poll(fds.data(), fds.size(), 10);
      // Ends first: a check that ended before the next one began never counts beside it.
      std::vector<int> still;
      for (size_t i = 0; i + 1 < fds.size(); ++i) {
        char buf[4096];
        ssize_t n = fds[i].revents ? recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
        if (n == 0 || (n < 0 && fds[i].revents && errno != EAGAIN && errno != EWOULDBLOCK)) close(fds[i].fd);
        else still.push_back(fds[i].fd);
      }
      open.swap(still);
      for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        open.push_back(fd);
        ++accepted;
      }
      most = std::max<int>(most, static_cast<int>(open.size()));
    }
    for (int fd : open) close(fd);
  }
};

}  // namespace

// A burst of 40 checks of a server that accepts and never answers: no more
// than four connections are open to it at any time, and every check answers.
TEST(Commands, NetworkChecksOpenFourConnectionsAtMostAtOnce) {
  Commands c;
  Silent silent;
  std::vector<AnswerSlot> checks;
  for (int i = 0; i < 40; ++i) {
    auto [handled, slot] = c.send("network_check", {{"url", "https://127.0.0.1:" + std::to_string(silent.port) + "/"}});
    ASSERT_TRUE(handled);
    checks.push_back(slot);
  }
  for (auto& s : checks) {
    Answer a = s.wait(std::chrono::seconds(60));
    ASSERT_TRUE(a.done && a.ok) << a.payload;
    EXPECT_NE(a.json().get<std::string>().find("127.0.0.1"), std::string::npos) << a.payload;
  }
  EXPECT_GE(silent.accepted.load(), 1) << "no check reached the listener";
  EXPECT_LE(silent.most.load(), 4) << "connections open at once";
}
