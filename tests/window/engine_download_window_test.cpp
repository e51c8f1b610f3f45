// The engine bar's download through the real window and shell: the engine
// package (signed with minisign) and both model files at their real sizes
// from a loopback stand-in, one failed attempt, then a resumed one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/files.h"
#include "../support/http_server.h"
#include "../support/minisign.h"
#include "../support/process_util.h"

using nlohmann::json;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpSink;
namespace fs = std::filesystem;

using testsupport::slurp;
using testsupport::spit;

namespace {

constexpr uint64_t kMain = 2546342176ull;
constexpr uint64_t kProjector = 836180640ull;
constexpr uint64_t kCut = 100ull << 20;  // where the first projector transfer breaks off

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
struct Hub {
  std::string package, signature;
  std::atomic<bool> healed{false};
  // The figures the page reports as drawn, in order.
  std::mutex m;
  std::condition_variable drawn;
  std::vector<std::string> figures;
  testsupport::HttpServer server;  // last: it stops before what its handlers use goes

  // Holds the transfer at a pause point until the page has drawn the figure wanted there; with
  // `zeros`, goes on a byte at a time meanwhile: the shell sends progress only with bytes, at
  // most every 300 ms, so a figure at an exact point may need bytes after it. Gives up after a
  // minute; the test then says which figure never came.
  bool hold_until_drawn(HttpSink* zeros, uint64_t& at, uint64_t to, const std::function<bool(const std::string&)>& wanted) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::unique_lock<std::mutex> lock(m);
    while (std::none_of(figures.begin(), figures.end(), wanted) && std::chrono::steady_clock::now() < give_up) {
      if (zeros && at < to) {
        lock.unlock();
        if (!zeros->write(std::string_view("\0", 1))) return false;
        ++at;
        lock.lock();
      }
      drawn.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }

  // A model file's bytes over [from, to) (its GGUF header, then zeros), held at `pause_at` until
  // `wanted` is drawn; breaks off at `cut`.
  bool zeros(HttpSink& sink, uint64_t from, uint64_t to, uint64_t pause_at, uint64_t cut,
             const std::function<bool(const std::string&)>& wanted) {
    static const std::string chunk(1 << 20, '\0');
    static const std::string head("GGUF\x03\0\0\0", 8);
    for (uint64_t at = from; at < to;) {
      if (at >= cut) return false;
      if (at < head.size()) {
        uint64_t n = std::min<uint64_t>(head.size(), to) - at;
        if (!sink.write(std::string_view(head).substr(at, n))) return false;
        at += n;
        continue;
      }
      if (at == pause_at && !hold_until_drawn(&sink, at, to, wanted)) return false;
      uint64_t n = std::min<uint64_t>(chunk.size(), to - at);
      if (at < pause_at) n = std::min<uint64_t>(n, pause_at - at);
      n = std::min<uint64_t>(n, cut - at);
      if (!sink.write(std::string_view(chunk).substr(0, n))) return false;
      at += n;
    }
    return true;
  }

  Hub() {
    // The package comes in two halves with a pause between, so its figure is drawn mid-way.
    server.get("/engine.tar.gz", [this](const HttpRequest& req, HttpResponse& res) {
      res.header("Content-Type", "application/gzip");
      testsupport::answer_ranges(req, res, package.size(), [this](HttpSink& sink, uint64_t from, uint64_t to) {
        size_t half = package.size() / 2;
        for (uint64_t at = from; at < to;) {
          // The first chunk is reported at once: its figure needs no more bytes.
          if (at == half && !hold_until_drawn(nullptr, at, to, [](const std::string& f) {
                return f.rfind("AI 引擎 0MB / 0MB 2%", 0) == 0;
              }))
            return false;
          uint64_t end = at < half ? std::min<uint64_t>(half, to) : to;
          if (!sink.write(std::string_view(package).substr(at, end - at))) return false;
          at = end;
        }
        return true;
      });
    });
    server.get("/engine.tar.gz.minisig", [this](const HttpRequest&, HttpResponse& res) {
      res.set(signature, "text/plain");
    });
    server.get("/heal", [this](const HttpRequest&, HttpResponse& res) {
      healed = true;
      res.set("ok", "text/plain");
    });
    server.get("/drawn", [this](const HttpRequest& req, HttpResponse& res) {
      {
        std::lock_guard<std::mutex> lock(m);
        figures.push_back(req.param("figure"));
      }
      drawn.notify_all();
      res.set("ok", "text/plain");
    });
    // The primary hub's repository path and the fallback's resolve path.
    for (const char* prefix : {"/api/v1/models/*", "/unsloth/*"})
      server.get(prefix, [this](const HttpRequest& req, HttpResponse& res) {
        bool fallback = req.path.rfind("/unsloth/", 0) == 0;
        std::string file = fallback ? req.path.substr(req.path.rfind('/') + 1) : req.param("FilePath");
        bool main = file == "Qwen3-VL-4B-Instruct-UD-Q4_K_XL.gguf";
        if (!main && file != "mmproj-F16.gguf") return void(res.status = 404);
        if (!main && !healed && fallback) return void(res.status = 404);
        uint64_t size = main ? kMain : kProjector;
        uint64_t pause_at = main ? kMain / 2 : kProjector - (20ull << 20);
        uint64_t cut = (!main && !healed) ? kCut : UINT64_MAX;
        res.header("Content-Type", "application/octet-stream");
        // Half of the main file, and the projector's last stretch.
        std::function<bool(const std::string&)> wanted = [main](const std::string& f) {
          return main ? f == "主模型 1214MB / 2428MB 40%"
                      : f.rfind("视觉组件 ", 0) == 0 && f.find("MB / 797MB 99%") != std::string::npos;
        };
        testsupport::answer_ranges(req, res, size, [this, pause_at, cut, wanted](HttpSink& sink, uint64_t from, uint64_t to) {
          return zeros(sink, from, to, pause_at, cut, wanted);
        });
      });
  }
  // "path range" of every request for the package, its signature or a model.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (auto& req : server.requests())
      if (req.method == "GET" && req.path != "/heal" && req.path != "/drawn") out.push_back(req.path + " " + req.header("Range"));
    return out;
  }
  std::string url(const std::string& path = "") const { return server.url(path); }
};

}  // namespace

TEST(EngineDownloadWindow, FromNothingToReadyThroughAFailureAndAResume) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("engine-download");
  fs::path work = fs::path(home) / "work";
  fs::create_directories(work / "pkg");
  spit(work / "pkg" / "llama-server", "#!/bin/sh\nexit 0\n");
  chmod((work / "pkg" / "llama-server").c_str(), 0755);
  ASSERT_EQ(sh("tar czf '" + (work / "engine.tar.gz").string() + "' -C '" + (work / "pkg").string() + "' llama-server"), 0);
  testsupport::MinisignKeys keys(work / "keys");
  ASSERT_TRUE(keys.made);
  Hub hub;
  hub.package = slurp(work / "engine.tar.gz");
  hub.signature = keys.sign(work / "engine.tar.gz", "engine test");
  ASSERT_NE(hub.signature, "");

  std::string script = home + "/engine_download.js";
  std::string dir = SORVIO_TEST_SCRIPTS;
  fs::create_directories(fs::path(home) / "fixture");
  spit(fs::path(home) / "fixture" / "notes.txt", "a file for the batch");
  spit(script, "const FIXTURE = " + json(home + "/fixture").dump() + ";\n" + slurp(dir + "/settings_helpers.js") + "\n" +
                   slurp(dir + "/engine_download.js"));
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", script, "--timeout", "240000", "--arg", hub.url(),
                                "--engine-hub", hub.url(), "--engine-package", hub.url("/engine.tar.gz"),
                                "--engine-pubkey", keys.pub_b64},
                               home);
  auto status = child.wait_exit(270000);
  ASSERT_TRUE(status.has_value()) << "the harness did not end";
  json r = testproc::last_json_report(child.output());
  ASSERT_EQ(*status, 0) << child.output();
  ASSERT_FALSE(r.contains("error")) << r.dump(2);

  std::vector<std::string> shown = r["shown"];
  size_t failed = r["failedShown"];
  auto seen_before = [&](const std::string& t, bool first_attempt) {
    auto end = first_attempt ? shown.begin() + failed : shown.end();
    return std::find(first_attempt ? shown.begin() : shown.begin() + failed, end, t) != end;
  };
  // The package fills the first percents, then the models: half of the main
  // file is 40 %, the projector starts at 76 % and ends at 99 %.
  EXPECT_TRUE(seen_before("主模型 1214MB / 2428MB 40%", true)) << json(shown).dump();
  EXPECT_TRUE(seen_before("视觉组件 0MB / 797MB 76%", true)) << json(shown).dump();
  bool last_projector_figure = false;
  for (size_t i = failed; i < shown.size(); ++i)
    last_projector_figure |= shown[i].rfind("视觉组件 ", 0) == 0 && shown[i].find("MB / 797MB 99%") != std::string::npos;
  EXPECT_TRUE(last_projector_figure) << json(shown).dump();
  EXPECT_TRUE(seen_before("下载完成 100%", false)) << json(shown).dump();
  // Half of the package fills 2 % of the bar.
  bool engine_figure = false;
  for (size_t i = 0; i < failed; ++i) engine_figure |= shown[i].rfind("AI 引擎 0MB / 0MB 2%", 0) == 0;
  EXPECT_TRUE(engine_figure) << json(shown).dump();
  // Figures in place of the button leave the bar as high as it was.
  double button = r["heights"]["button"];
  EXPECT_GT(button, 0);
  EXPECT_FALSE(r["heights"]["progress"].empty());
  for (double h : r["heights"]["progress"]) EXPECT_DOUBLE_EQ(h, button) << r["heights"].dump();

  // The figures never go back within an attempt.
  auto percent = [](const std::string& s) { return std::stoi(s.substr(s.rfind(' ') + 1)); };
  for (size_t i = 1; i < shown.size(); ++i)
    if (i != failed) EXPECT_LE(percent(shown[i - 1]), percent(shown[i])) << shown[i - 1] << " → " << shown[i];

  // The failure reads as the native text; the second attempt resumes the projector.
  std::vector<std::string> lines = r["lines"];
  ASSERT_EQ(lines.size(), 2u) << json(lines).dump();
  EXPECT_EQ(lines[0], "模型下载失败：下载服务器返回 404");
  EXPECT_EQ(lines[1], "AI 模型下载完成，现在点「智能命名」就能用了");
  std::vector<std::string> log = hub.log();
  int package_gets = 0;
  bool resumed = false;
  for (auto& l : log) {
    package_gets += l.rfind("/engine.tar.gz ", 0) == 0;
    resumed |= l.find("mmproj-F16.gguf") != std::string::npos && l.find("bytes=" + std::to_string(kCut) + "-") != std::string::npos;
  }
  EXPECT_EQ(package_gets, 1) << "the engine package is fetched once";
  EXPECT_TRUE(resumed) << json(log).dump(1);
  fs::path models = fs::path(home) / ".local/share/com.sorvio.app/models";
  EXPECT_EQ(fs::file_size(models / "Qwen3-VL-4B-Instruct-UD-Q4_K_XL.gguf"), kMain);
  EXPECT_EQ(fs::file_size(models / "mmproj-F16.gguf"), kProjector);
  fs::remove_all(home);
}
