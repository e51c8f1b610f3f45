// The real application window under the test's X display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include "../support/http_server.h"
#include "../support/process_util.h"
#include "../support/x11_util.h"

using nlohmann::json;

namespace {

void require_display() {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
}

std::vector<testx11::WindowInfo> windows_of(pid_t pid, int wait_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    std::vector<testx11::WindowInfo> mine;
    for (auto& w : testx11::titled_windows())
      if (w.pid == pid) mine.push_back(w);
    if (!mine.empty() || std::chrono::steady_clock::now() > until) return mine;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs a script in the page of the harness build and returns its report.
json run_in_page(const std::string& script, const std::string& tag, const std::string& arg = "") {
  std::string home = testproc::fresh_home(tag);
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_TEST_SCRIPTS) + "/" + script,
                                "--timeout", "60000", "--arg", arg},
                               home);
  auto status = child.wait_exit(90000);
  EXPECT_TRUE(status.has_value()) << "harness did not end";
  EXPECT_EQ(status.value_or(-1), 0) << child.output();
  std::string out = child.output();
  return testproc::last_json_report(out);
}

}  // namespace

TEST(Window, OpensOneTitledWindowAndClosingItEndsTheProcess) {
  require_display();
  std::string home = testproc::fresh_home("window");
  auto app = testproc::start({SORVIO_APP_BIN}, home);
  auto wins = windows_of(app.wait_program(20000), 20000);
  ASSERT_EQ(wins.size(), 1u) << "expected exactly one window";
  EXPECT_EQ(wins[0].title, "灵序坊 Sorvio");
  EXPECT_EQ(wins[0].width, 1000);
  EXPECT_EQ(wins[0].height, 720);
  // Stays one window after the page has loaded: the page's text is drawn.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long dark = 0;
  while ((dark = testx11::dark_pixels(wins[0].id)) < 500 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(dark, 500) << "the page never drew its text";
  EXPECT_EQ(windows_of(app.program_pid(), 0).size(), 1u);
  ASSERT_TRUE(testx11::request_close(wins[0].id));
  auto status = app.wait_exit(15000);
  ASSERT_TRUE(status.has_value()) << "the process did not end after its window closed";
  EXPECT_EQ(*status, 0);
}

TEST(Window, PageLoadsFromTheEmbeddedAssetsAndTheBridgeAnswers) {
  require_display();
  json r = run_in_page("bridge.js", "bridge");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["title"], "灵序坊 Sorvio");
  EXPECT_EQ(r["lang"], "zh-CN");
  EXPECT_EQ(r["origin"], "app://localhost");
  EXPECT_EQ(r["href"], "app://localhost/index.html");
  EXPECT_TRUE(r["secure"].get<bool>());
  EXPECT_TRUE(r["appRendered"].get<bool>());
  EXPECT_EQ(r["version"], "0.0.108");
  EXPECT_EQ(r["unknown"], "command no_such_command not found");
  EXPECT_EQ(r["caseDiffers"], "command Engine_Info not found");
  EXPECT_EQ(r["exitRefused"], "process.exit not allowed");
  EXPECT_TRUE(r["policyInPage"].get<bool>());
  EXPECT_EQ(r["fallbackStatus"], 200);
  EXPECT_TRUE(r["fallbackIsPage"].get<bool>());
  EXPECT_EQ(r["faceBytes"], 6444032);
  EXPECT_EQ(r["chipType"], "image/png");
  // Two different CJK characters draw differently only with a real CJK font
  // (without one both come out as the same missing-glyph box).
  EXPECT_TRUE(r["cjkGlyphsDiffer"].get<bool>());
}

TEST(Window, ThePagesContentPolicyRefusesImagesOfOtherOrigins) {
  require_display();
  testsupport::HttpServer server;
  // A real picture: without the policy the page would show it.
  gsize png_size = 0;
  guchar* png_bytes = g_base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", &png_size);
  const std::string png(reinterpret_cast<const char*>(png_bytes), png_size);
  g_free(png_bytes);
  for (const char* path : {"/cover.png", "/background.png"})
    server.get(path, [png](const testsupport::HttpRequest&, testsupport::HttpResponse& res) {
      res.set(png, "image/png");
      res.header("Access-Control-Allow-Origin", "*");
    });
  server.get("/ping", [](const testsupport::HttpRequest&, testsupport::HttpResponse& res) {
    res.set("pong", "text/plain");
    res.header("Access-Control-Allow-Origin", "*");
  });
  json r = run_in_page("content_policy.js", "content-policy", "http://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["remoteImage"], "refused");
  EXPECT_EQ(r["dataImage"], "loaded");
  EXPECT_EQ(r["blobImage"], "loaded");
  EXPECT_EQ(r["ownImage"], "loaded");
  EXPECT_EQ(r["loopbackFetch"], "pong");
  EXPECT_FALSE(r["injectedRan"].get<bool>());
  EXPECT_EQ(r["version"], "0.0.108");
  // The refused images never reached the other host; the request did.
  std::vector<std::string> paths;
  for (auto& req : server.requests()) paths.push_back(req.path);
  EXPECT_EQ(paths, std::vector<std::string>{"/ping"}) << r.dump();
}

TEST(Window, ScreenshotShowsThePage) {
  require_display();
  std::string shot = testproc::fresh_home("shot") + "/shot.png";
  json r = run_in_page("snapshot.js", "snapshot", shot);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(shot.c_str(), &err);
  ASSERT_NE(pb, nullptr) << (err ? err->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 1000);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), 720);
  // The empty state's headline sits above the middle: dark text pixels on the light page.
  int dark = 0, stride = gdk_pixbuf_get_rowstride(pb), ch = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  for (int y = 180; y < 240; ++y)
    for (int x = 300; x < 700; ++x) {
      const guchar* p = px + y * stride + x * ch;
      if (p[0] < 80 && p[1] < 80 && p[2] < 80) ++dark;
    }
  EXPECT_GT(dark, 500);
  g_object_unref(pb);
}

// A job a worker hands the main thread after the event loop has ended (a
// command finishing while the window closes) must wait for the main thread,
// which never iterates again: run on the worker, it called WebKit from the
// wrong thread and the process aborted on its way out.
TEST(Window, AJobPostedAfterTheLoopEndedNeverRunsOnTheWorker) {
  require_display();
  json r = run_in_page("post_after_loop.js", "post-after-loop");
  EXPECT_EQ(r.value("posted", false), true) << r.dump();
}

namespace {

// Processes whose environment carries `tag` (a run's own mark).
std::vector<std::string> processes_marked(const std::string& tag) {
  std::vector<std::string> out;
  for (pid_t pid : testproc::all_pids()) {
    std::string env = std::string(1, '\0') + testproc::proc_file(pid, "environ");
    if (env.find(std::string(1, '\0') + tag + '\0') == std::string::npos) continue;
    out.push_back(std::to_string(pid) + " " + testproc::proc_file(pid, "comm"));
  }
  return out;
}

}  // namespace

// A window run starts a session bus and the services on it (the secret
// store here); none of them may outlive the run.
TEST(Window, ARunLeavesNoProcessBehind) {
  require_display();
  std::string home = testproc::fresh_home("leftovers");
  std::string tag = "SORVIO_TEST_RUN=leftovers-" + std::to_string(getpid());
  {
    auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_TEST_SCRIPTS) + "/session_services.js",
                                  "--timeout", "60000"},
                                 home, {tag});
    auto status = child.wait_exit(90000);
    ASSERT_TRUE(status.has_value()) << "harness did not end";
    EXPECT_EQ(*status, 0) << child.output();
    json r = testproc::last_json_report(child.output());
    EXPECT_TRUE(r.contains("secret")) << child.output();
  }
  auto left = processes_marked(tag);
  std::string names;
  for (auto& l : left) names += l + "\n";
  EXPECT_TRUE(left.empty()) << "still running after the run:\n" << names;
  std::filesystem::remove_all(home);
}

// The runner ends what a run left with a request first: a service that removes its folder when
// asked (as the sound server does) gets to, and the bus socket and the runner's own folder go too.
TEST(Window, TheIsolatedRunnerLeavesNoSocketOrFolderBehind) {
  std::string home = testproc::fresh_home("isolated-clean");
  std::string tmp = home + "/tmp", seen = home + "/seen.txt";
  std::filesystem::create_directories(tmp);
  const char* script =
      "printf '%s\\n%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" \"$XDG_RUNTIME_DIR\" > \"$1\"\n"
      "sh -c 'd=$(mktemp -d \"$TMPDIR/pulse-XXXXXX\"); trap \"rm -rf \\\"$d\\\"; exit 0\" TERM;"
      " touch \"$TMPDIR/ready\"; while :; do sleep 0.05; done' &\n"
      "while [ ! -e \"$TMPDIR/ready\" ]; do sleep 0.05; done\n"
      "rm \"$TMPDIR/ready\"\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl(SORVIO_ISOLATED_BIN, SORVIO_ISOLATED_BIN, "sh", "-c", script, "sh", seen.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(seen);
  std::string address, runtime;
  std::getline(in, address);
  std::getline(in, runtime);
  EXPECT_EQ(runtime.rfind(tmp + "/", 0), 0u) << runtime;
  EXPECT_NE(address.find("unix:"), std::string::npos) << address;
  auto at = address.find("path=");
  if (at != std::string::npos) {
    std::string socket = address.substr(at + 5, address.find(',', at) - at - 5);
    EXPECT_FALSE(std::filesystem::exists(socket)) << socket;
  }
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  std::filesystem::remove_all(home);
}
