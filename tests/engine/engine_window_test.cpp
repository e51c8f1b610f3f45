// The engine commands called from the page of the real window.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/http_client.h"
#include "../support/process_util.h"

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
    fs::path data = fs::path(home) / ".local/share/com.sorvio.app";
    fs::path server_dir = data / "engine/llama";
    fs::create_directories(server_dir);
    fs::copy_file(FAKE_LLAMA_SERVER_BIN, server_dir / "llama-server");
    std::ofstream(server_dir / "fake-mode") << "ok\n";
    fs::create_directories(data / "models");
    std::ofstream(data / "models/Qwen3-VL-4B-Instruct-UD-Q4_K_XL.gguf") << "main";
    std::ofstream(data / "models/mmproj-F16.gguf") << "projector";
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
