// The Ollama pull of the settings drawer against a stand-in on Ollama's own
// address (localhost:11434, fixed in the build), through the real window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/files.h"
#include "../support/http_server.h"
#include "../support/process_util.h"
#include "../support/skip.h"

using nlohmann::json;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpSink;
namespace fs = std::filesystem;

using testsupport::slurp;

namespace {


}  // namespace

TEST(OllamaWindow, PullFollowsEachLayerThenTheModelIsReady) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::atomic<bool> pulled{false};
  std::atomic<int> pulls{0};
  std::atomic<bool> go{false};  // the page lets the pull finish once it has taken its pictures
  // The figures the page reports as drawn: the pull goes on once the figure of a line is drawn.
  std::mutex m;
  std::condition_variable drawn;
  std::vector<std::string> figures;
  testsupport::HttpServer server("127.0.0.1", 11434);
  if (!server.listening()) SORVIO_SKIP_OR_FAIL_IN_CI("port 11434 is taken (a real Ollama?)");
  // The page's origin is its own scheme: the stand-in allows it, as Ollama does with OLLAMA_ORIGINS=*.
  server.default_header("Access-Control-Allow-Origin", "*");
  server.default_header("Access-Control-Allow-Headers", "Content-Type");
  server.route("OPTIONS", "*", [](const HttpRequest&, HttpResponse& res) { res.status = 204; });
  server.get("/go", [&](const HttpRequest&, HttpResponse& res) {
    go = true;
    res.set("ok", "text/plain");
  });
  server.get("/drawn", [&](const HttpRequest& req, HttpResponse& res) {
    {
      std::lock_guard<std::mutex> lock(m);
      figures.push_back(req.param("figure"));
    }
    drawn.notify_all();
    res.set("ok", "text/plain");
  });
  server.get("/api/tags", [&](const HttpRequest&, HttpResponse& res) {
    json models = json::array({{{"name", "llava:7b"}}});
    if (pulled) models.push_back({{"name", "qwen2.5vl:3b"}});
    res.set(json{{"models", models}}.dump(), "application/json");
  });
  server.post("/api/pull", [&](const HttpRequest& req, HttpResponse& res) {
    ++pulls;
    json body = json::parse(req.body, nullptr, false);
    if (body.value("name", "") != "qwen2.5vl:3b" || body.value("stream", false) != true) return void(res.status = 400);
    res.header("Content-Type", "application/x-ndjson");
    res.stream = [&](HttpSink& sink) {
      std::vector<json> lines = {{{"status", "pulling manifest"}}};
      for (const char* layer : {"layer-a", "layer-b"})
        for (int done : {0, 250, 500, 750, 1000})
          lines.push_back({{"status", std::string("pulling ") + layer}, {"completed", done}, {"total", 1000}});
      lines.push_back({{"status", "verifying sha256 digest"}});
      lines.push_back({{"status", "success"}});
      // The figures the test looks for, each awaited before the next line is sent (at most half
      // a minute, after which the test says which one never came).
      auto figure_of = [](const json& l) -> std::string {
        std::string status = l["status"];
        int done = l.value("completed", -1);
        if (status == "pulling layer-a" && done == 500) return "pulling layer-a 50%";
        if (status == "pulling layer-b" && done == 250) return "pulling layer-b 25%";
        if (status == "pulling layer-b" && done == 750) return "pulling layer-b 75%";
        if (status == "pulling layer-b" && done == 1000) return "下载完成 100%";
        return "";
      };
      for (auto& l : lines) {
        if (l["status"] == "verifying sha256 digest")
          for (int i = 0; i < 600 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string wanted = figure_of(l);
        std::unique_lock<std::mutex> lock(m);
        auto before = std::count(figures.begin(), figures.end(), wanted);
        lock.unlock();
        if (!sink.write(l.dump() + "\n")) return false;
        lock.lock();
        if (!wanted.empty())
          drawn.wait_for(lock, std::chrono::seconds(30),
                         [&] { return std::count(figures.begin(), figures.end(), wanted) > before; });
      }
      pulled = true;
      return true;
    };
  });

  std::string home = testproc::fresh_home("ollama-pull");
  std::string shots = SORVIO_SHOT_DIR;
  fs::create_directories(shots);
  std::string script = home + "/ollama_pull.js";
  std::string dir = SORVIO_TEST_SCRIPTS;
  fs::create_directories(home + "/fixture");
  std::ofstream(home + "/fixture/notes.txt") << "a file for the batch";
  std::ofstream(script) << "const FIXTURE = " << json(home + "/fixture").dump() << ";\n"
                        << slurp(dir + "/settings_helpers.js") << "\n" << slurp(dir + "/ollama_pull.js");
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", script, "--timeout", "90000", "--arg", shots}, home);
  auto status = child.wait_exit(120000);
  ASSERT_TRUE(status.has_value());
  json r = testproc::last_json_report(child.output());
  ASSERT_EQ(*status, 0) << child.output();
  ASSERT_FALSE(r.contains("error")) << r.dump(2);

  std::string missing = r["missingText"];
  EXPECT_NE(missing.find("Ollama 在运行，但还没下载当前档位的 qwen2.5vl:3b 模型（约 3GB）"), std::string::npos) << missing;
  EXPECT_NE(missing.find("本机已有模型：llava:7b（上面换个档位即可直接用）"), std::string::npos) << missing;
  EXPECT_NE(missing.find("ollama pull qwen2.5vl:3b"), std::string::npos);
  // The figure follows the layer being pulled: up to 100 for the first, then from the start again.
  std::vector<std::string> shown = r["shown"];
  auto index = [&](const std::string& t) { return std::find(shown.begin(), shown.end(), t) - shown.begin(); };
  for (const char* t : {"pulling layer-a 50%", "下载完成 100%", "pulling layer-b 25%", "pulling layer-b 75%"})
    EXPECT_LT(index(t), (long)shown.size()) << t << " in " << json(shown).dump();
  EXPECT_LT(index("pulling layer-a 50%"), index("pulling layer-b 25%"));
  EXPECT_LT(index("pulling layer-b 25%"), index("pulling layer-b 75%"));
  std::string ready = r["readyText"];
  EXPECT_NE(ready.find("模型已就绪（本机已有：llava:7b、qwen2.5vl:3b），可以直接点「智能命名」。"), std::string::npos) << ready;
  EXPECT_NE(r["statusLine"].get<std::string>().find("模型已下载，AI 命名随时可用"), std::string::npos);
  EXPECT_EQ(pulls, 1);
  fs::remove_all(home);
}
