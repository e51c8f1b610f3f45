// The update button of the real window against a loopback feed whose
// packages are signed by the real minisign program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../support/files.h"
#include "../support/http_server.h"
#include "../support/minisign.h"
#include "../support/process_util.h"
#include "../support/recording_proxy.h"
#include "../support/script_program.h"

using nlohmann::json;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
namespace fs = std::filesystem;

using testsupport::slurp;
using testsupport::spit;

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A feed on loopback: latest.json, the package, and what the page reported.
struct Feed {
  // Held by the handlers while they touch the fields below, since they run on the server's threads
  // beside the test's own.
  std::mutex mu;
  std::condition_variable cv;
  // hang is set before the application starts; closing is set by the destructor and is what lets a
  // held request go on.
  bool hang = false, closing = false;
  std::string latest, older, package;
  std::vector<std::string> seen;
  int package_gets = 0;
  // Last, so that it stops (and joins its handlers) before the rest goes.
  testsupport::HttpServer server;
  Feed() {
    server.get("/latest.json", [this](const HttpRequest&, HttpResponse& res) {
      // A unique_lock, because the wait has to give the mutex up: held throughout, it would block
      // the other handlers and the destructor, which needs it to set closing.
      std::unique_lock lk(mu);
      // A feed that never answers: held until the test ends.
      if (hang) cv.wait(lk, [this] { return closing; });
      res.set(latest, "application/json");
    });
    server.get("/pkg.tar.gz", [this](const HttpRequest&, HttpResponse& res) {
      std::lock_guard lk(mu);
      ++package_gets;
      res.set(package, "application/gzip");
    });
    // Swaps the offer for the older version, so a check after this request reads 0.0.100, below
    // the running 0.0.108, and finds nothing to install.
    server.get("/withdraw", [this](const HttpRequest&, HttpResponse& res) {
      std::lock_guard lk(mu);
      latest = older;
      res.set("ok", "text/plain");
    });
    server.get("/seen", [this](const HttpRequest& req, HttpResponse& res) {
      std::lock_guard lk(mu);
      seen.push_back(req.param("label"));
      res.set("ok", "text/plain");
    });
  }
  // Runs before the members go: a held /latest.json handler must see closing and return, or the
  // server's destructor, which joins the handlers, would wait for ever.
  ~Feed() {
    {
      std::lock_guard lk(mu);
      closing = true;
    }
    cv.notify_all();
  }
  std::string url(const std::string& path = "") const { return server.url(path); }
  std::vector<std::string> labels() {
    std::lock_guard lk(mu);
    return seen;
  }
};

std::string feed_json(const std::string& version, const std::string& url, const std::string& sig) {
  return json{{"version", version}, {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}}.dump();
}

// One update scenario in its own home: the constructor makes the keys and the installed copy,
// offer() publishes a signed package, and start() launches the copy against the feed. A run that
// needs an update calls offer() before start(). The home is deleted with the object, so results
// must be read first.
struct UpdateRun {
  std::string home;
  fs::path dir, exe;
  std::string pubkey;
  std::unique_ptr<testsupport::MinisignKeys> keys;
  Feed feed;
  explicit UpdateRun(const std::string& tag) {
    home = testproc::fresh_home(tag);
    dir = fs::path(home) / "work";
    fs::create_directories(dir / "pkg");
    fs::create_directories(fs::path(home) / "install");
    keys = std::make_unique<testsupport::MinisignKeys>(dir / "keys");
    EXPECT_TRUE(keys->made);
    pubkey = keys->pub_b64;
    // The installed application: a copy of the test build, which the update replaces.
    exe = fs::path(home) / "install" / "sorvio";
    fs::copy_file(SORVIO_HARNESS_BIN, exe);
  }
  ~UpdateRun() { fs::remove_all(home); }
  // The next version's package, signed; the feed offers it. Its program (an
  // executable of this machine) runs `script`.
  void offer(const std::string& script) {
    spit(dir / "pkg" / "sorvio", testsupport::script_program(script));
    chmod((dir / "pkg" / "sorvio").c_str(), 0755);
    // The entry in the archive is plain sorvio, without the work folder's path, because of -C. tar
    // also records the execute permission set above.
    EXPECT_EQ(sh("tar czf " + (dir / "pkg.tar.gz").string() + " -C " + (dir / "pkg").string() + " sorvio"), 0);
    std::string sig = keys->sign(dir / "pkg.tar.gz", "sorvio version:0.1.0");
    EXPECT_NE(sig, "");
    std::lock_guard lk(feed.mu);
    feed.package = slurp(dir / "pkg.tar.gz");
    feed.latest = feed_json("0.1.0", feed.url("/pkg.tar.gz"), testsupport::base64(sig));
    // Same package and signature under a lower version number, so the version is all that differs
    // between the two offers.
    feed.older = feed_json("0.0.100", feed.url("/pkg.tar.gz"), testsupport::base64(sig));
  }
  testproc::Child start(const std::string& mode) {
    std::string script = home + "/update_flow.js";
    std::string dir_s = SORVIO_TEST_SCRIPTS;
    fs::create_directories(fs::path(home) / "fixture");
    spit(fs::path(home) / "fixture" / "notes.txt", "a file for the batch");
    // The parts form one script, in order: FIXTURE first as a constant, then the helpers, then the
    // flow. Dumping the path as JSON gives a quoted, escaped JavaScript string literal.
    spit(script, "const FIXTURE = " + json(home + "/fixture").dump() + ";\n" + slurp(dir_s + "/settings_helpers.js") +
                     "\n" + slurp(dir_s + "/update_flow.js"));
    // The flow gets the feed's address and the mode in one argument, joined by a bar. The last two
    // options point the application at this feed and this run's key.
    return testproc::start({exe.string(), "--eval", script, "--timeout", "90000", "--arg", feed.url() + "|" + mode,
                            "--update-endpoint", feed.url("/latest.json"), "--update-pubkey", pubkey},
                           home);
  }
};

bool has_prefix(const std::vector<std::string>& labels, const std::string& prefix) {
  for (auto& l : labels)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

void require_display() { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)"; }

}  // namespace

TEST(UpdateWindow, InstallsTheSignedPackageAndRestartsIntoIt) {
  require_display();
  UpdateRun run("update-install");
  // The new program notes that it was started, from where, and ends.
  const std::string script = "echo \"0.1.0 $0\" > \"$HOME/started-after-update\"\n";
  run.offer(script);
  auto child = run.start("install");
  auto status = child.wait_exit(90000);
  ASSERT_TRUE(status.has_value()) << "the application did not restart and end";
  EXPECT_EQ(*status, 0) << child.output();
  // Compared inside ASSERT_TRUE, so that a mismatch does not print the program's bytes.
  ASSERT_TRUE(slurp(run.exe) == testsupport::script_program(script)) << "not installed: " << child.output();
  // The script writes $0, so this also shows that the new program was started from the installed
  // path.
  EXPECT_EQ(slurp(fs::path(run.home) / "started-after-update"), "0.1.0 " + run.exe.string() + "\n");
  auto labels = run.feed.labels();
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.front(), "v0.0.108");
  EXPECT_TRUE(std::find(labels.begin(), labels.end(), "发现 0.1.0 · 更新") != labels.end());
  EXPECT_TRUE(has_prefix(labels, "下载中 ")) << json(labels).dump();
  EXPECT_FALSE(std::find(labels.begin(), labels.end(), "重试更新") != labels.end()) << json(labels).dump();
  // The install folder must hold the program alone: a backup or temporary file left by the
  // replacement would show up here.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(run.exe.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"sorvio"});
}

TEST(UpdateWindow, AnUpdateWithdrawnBeforeInstallEndsAsLatest) {
  require_display();
  UpdateRun run("update-withdrawn");
  run.offer("exit 0\n");
  auto child = run.start("withdrawn");
  auto status = child.wait_exit(90000);
  ASSERT_TRUE(status.has_value());
  json r = testproc::last_json_report(child.output());
  ASSERT_EQ(*status, 0) << child.output();
  EXPECT_EQ(r["label"], "已是最新");
  EXPECT_EQ(r["statusLine"], r["lineBefore"]) << "no message";
  EXPECT_EQ(run.feed.package_gets, 0);
  EXPECT_TRUE(slurp(run.exe) == slurp(SORVIO_HARNESS_BIN));
}

TEST(UpdateWindow, AFeedThatDoesNotAnswerTimesOut) {
  require_display();
  UpdateRun run("update-timeout");
  // offer() is not called here: the feed holds each /latest.json request and has no version to
  // give.
  run.feed.hang = true;
  auto child = run.start("timeout");
  auto status = child.wait_exit(90000);
  ASSERT_TRUE(status.has_value());
  json r = testproc::last_json_report(child.output());
  ASSERT_EQ(*status, 0) << child.output();
  EXPECT_EQ(r["quietLabel"], "重试更新");
  EXPECT_EQ(r["quietLine"], "检查更新超时，可点此重试，或关掉代理 / 防火墙后重试");
  // The host named is the one the build configured for its feed.
  EXPECT_EQ(r["manualLine"], "检查更新失败：超时（可能被代理 / 防火墙拦截了更新服务器 updates.sorvio.app）");
}

// A check that fails on its way through a proxy says "网络请求失败" once,
// with what failed after it.
TEST(UpdateWindow, ACheckThatFailsThroughAProxySaysWhyOnce) {
  // Each case runs the harness in a new home with one proxy variable set, and reads the error the
  // updater check throws. The feed's host ends in .invalid, a reserved name that does not resolve,
  // so no case can pass by reaching a real server.
  require_display();
  using testsupport::RecordingListener;
  RecordingListener socks(RecordingListener::Kind::Socks5), http(RecordingListener::Kind::HttpProxy);
  ASSERT_TRUE(socks.listening() && http.listening());
  uint16_t closed = 0;
  {
    // Takes a port and gives it up at the end of the block, so that connecting to it finds nobody
    // listening.
    RecordingListener gone(RecordingListener::Kind::Socks5);
    closed = gone.port();
  }
  const std::string s = "127.0.0.1:" + std::to_string(socks.port()), h = "127.0.0.1:" + std::to_string(http.port());
  struct Case {
    const char* name;
    std::string variable, value;
    const char* said;  // how the error starts
    std::string seen;  // what the proxy was asked, if one listens
  } cases[] = {
      {"a socks5h proxy that cannot reach the feed", "all_proxy", "socks5h://" + s, "网络请求失败：",
       "SOCKS updates.sorvio.invalid:443"},
      {"a socks5h proxy that is not there", "ALL_PROXY", "socks5h://127.0.0.1:" + std::to_string(closed),
       "网络请求失败：", ""},
      {"an HTTP proxy that refuses the tunnel", "https_proxy", "http://" + h,
       "网络请求失败：和服务器 updates.sorvio.invalid 的连接中断了（", "CONNECT updates.sorvio.invalid:443"},
      {"a value that is no proxy address", "https_proxy", "ftp://" + h,
       "网络请求失败：代理设置无法识别（https_proxy），请求没有发出", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = testproc::fresh_home("update-proxy");
    std::string script = home + "/check.js";
    // The catch turns the rejected check into a normal report, so the harness can still end with 0
    // and the message can be read.
    spit(script,
         "const b = window.__SORVIO_BRIDGE__;\n"
         "let r;\n"
         "try { r = { value: await b.invoke('plugin:updater|check', {}) }; } catch (e) { r = { error: String(e) }; }\n"
         "await b.invoke('harness_done', r);\n");
    auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", script, "--timeout", "60000", "--update-endpoint",
                                  "https://updates.sorvio.invalid/latest.json"},
                                 home, {c.variable + "=" + c.value});
    auto status = child.wait_exit(90000);
    ASSERT_TRUE(status.has_value()) << "harness did not end";
    ASSERT_EQ(*status, 0) << child.output();
    json r = testproc::last_json_report(child.output());
    ASSERT_TRUE(r.contains("error")) << r;
    std::string said = r["error"];
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    std::string prefix = "网络请求失败";
    // The search starts behind the first 18 bytes (six characters of three bytes each in UTF-8),
    // so it finds only a second occurrence.
    EXPECT_EQ(said.find(prefix, prefix.size()), std::string::npos) << "said twice: " << said;
    // With 18 bytes for the prefix and 3 for the colon, the message must be longer than 21.
    EXPECT_GT(said.size(), prefix.size() + std::string("：").size()) << "no reason: " << said;
    if (!c.seen.empty()) {
      bool asked = false;
      // Both listeners live through all cases, so their entries add up. The SOCKS and CONNECT
      // forms differ and each is expected in just one case, so the two proxy cases cannot be
      // mistaken for each other.
      for (auto* l : {&socks, &http})
        for (auto& e : l->entries()) asked |= e.what == c.seen;
      EXPECT_TRUE(asked) << "the proxy was not asked for " << c.seen;
    }
    fs::remove_all(home);
  }
}
