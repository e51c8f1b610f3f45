// The engine commands called from the page of the real window.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/http_client.h"
#include "../support/http_server.h"
#include "../support/process_util.h"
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

// With a proxy in the environment (as proxy tools and offices set it), what
// goes to this machine never passes through it: the engine's chat, an image
// route and a file read of the binary path (its secret and the file's path
// in the address). Requests to other hosts still go to the proxy.
TEST(EngineWindow, AProxyInTheEnvironmentNeverCarriesLoopbackRequests) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  // Records every request handed to it; it forwards nothing.
  testsupport::HttpServer proxy;
  proxy.route("*", "*", [](const testsupport::HttpRequest& req, testsupport::HttpResponse& res) {
    res.status = req.method == "CONNECT" ? 403 : 502;
    res.set("proxy", "text/plain");
  });
  std::string home = testproc::fresh_home("engine-proxy");
  fs::path server_dir = testsupport::install_stand_in_engine(testsupport::app_data(home), "ok", false);
  fs::path dir = fs::path(home) / "user";
  fs::create_directories(dir);
  std::ofstream(dir / "photo.jpg", std::ios::binary) << kRedJpeg;
  std::ofstream(dir / "notes.txt") << "本地笔记";

  // A name that only the proxy could answer for.
  const std::string remote = "https://sorvio-proxy-only.invalid";
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  json arg = {{"dir", dir.string()}, {"remote", remote}};
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_ENGINE_SCRIPTS) + "/loopback_direct.js",
                                "--arg", arg.dump(), "--timeout", "90000", "--engine-hub", remote},
                               home,
                               {"http_proxy=" + via, "https_proxy=" + via, "HTTP_PROXY=" + via, "HTTPS_PROXY=" + via,
                                "no_proxy=", "NO_PROXY="});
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

  bool page_remote = false, native_remote = false;
  for (auto& req : proxy.requests()) {
    std::string line = req.method + " " + req.target;
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << "a loopback request went to the proxy: " << line;
    EXPECT_EQ(line.find("localhost"), std::string::npos) << line;
    bool to_remote = line == "CONNECT sorvio-proxy-only.invalid:443";
    EXPECT_TRUE(to_remote) << line;
    // The page's fetch and the download's client announce themselves differently.
    std::string agent = req.header("User-Agent");
    (agent.rfind("Sorvio/", 0) == 0 ? native_remote : page_remote) |= to_remote;
  }
  EXPECT_TRUE(page_remote) << "the page's request to another host did not go to the proxy";
  EXPECT_TRUE(native_remote) << "the model download did not go to the proxy";
}
