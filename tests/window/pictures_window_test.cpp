// Pictures whose small files claim sizes past the decode budget, met on every
// road the page decodes pictures by, in the real window: the memory of the
// application and of its web process is measured around each file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/files.h"
#include "../support/process_util.h"
#include "../support/skip.h"
#include "../support/stand_in_engine.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::slurp;

namespace {

// A field of /proc/PID/status in KiB (-1 when the process is gone).
long status_kib(pid_t pid, const char* field) {
  std::string status = testproc::proc_file(pid, "status");
  auto at = status.find(field);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field));
}

// Peak memory of a process from now on: its high-water mark is set back to
// what it holds now, and read again later.
struct PeakMeter {
  pid_t pid;
  long start = 0;
  void reset() {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    start = status_kib(pid, "VmRSS:");
  }
  long grown_mib() const { return (status_kib(pid, "VmHWM:") - start) / 1024; }
};

bool wait_file(const fs::path& p, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

// Every file of make_claiming_pictures.py goes through every road in the test
// page (naming preview, face-scan preview, the naming run's pixels, the face
// scan, the orientation sort, the engine's copy, its shrinking, a data URL's
// downscale, faces of a picture, a cover): each refused with the size its
// bytes claim, with no growth of the application or its web process to speak
// of (they grew by 1.9 to 4.3 GB each before).
TEST(PicturesWindow, EveryRoadRefusesPicturesClaimingTooMuchWithinAFixedPeak) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("pictures-roads");
  fs::path dir = fs::path(home) / "图片";
  fs::create_directories(dir);
  std::string make = "python3 '" + std::string(SORVIO_SUPPORT_DIR) + "/make_claiming_pictures.py' '" + dir.string() + "'";
  if (std::system(make.c_str()) != 0) SORVIO_SKIP_OR_FAIL_IN_CI("python3 is missing");
  fs::copy_file(std::string(SORVIO_FACE_SAMPLES) + "/sample1.jpg", dir / "photo.jpg");
  json manifest = json::parse(slurp(dir / "manifest.json"));
  std::vector<std::string> names = {"photo.jpg", "icns-bytes.jpg"};
  for (auto& row : manifest["refused"]) names.push_back(row[0]);

  auto child = testproc::start({SORVIO_HARNESS_BIN, "--assets", SORVIO_HARNESS_DIST, "--eval",
                                std::string(SORVIO_TEST_SCRIPTS) + "/pictures/roads.js", "--arg", dir.string(),
                                "--timeout", "400000"},
                               home);
  pid_t app = child.wait_program(60000);
  ASSERT_GT(app, 0) << "the window did not start: " << child.output();
  std::printf("%-22s %10s %12s %12s %9s\n", "file", "bytes", "web process", "application", "time");
  for (size_t k = 0; k < names.size(); ++k) {
    ASSERT_TRUE(wait_file(dir / (".at-" + std::to_string(k)), 120000)) << "the page did not reach " << names[k] << ": "
                                                                         << child.output();
    pid_t web = testproc::web_process_of(app);
    ASSERT_GT(web, 0);
    PeakMeter page{web}, shell{app};
    page.reset();
    shell.reset();
    auto started = std::chrono::steady_clock::now();
    std::ofstream(dir / (".go-" + std::to_string(k)));
    ASSERT_TRUE(wait_file(dir / (".end-" + std::to_string(k)), 180000)) << names[k] << ": " << child.output();
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    long web_mib = page.grown_mib(), app_mib = shell.grown_mib();
    // Peak growth over the file's ten roads, one after another.
    std::printf("%-22s %10ju %8ld MiB %8ld MiB %6ld ms\n", names[k].c_str(),
                static_cast<uintmax_t>(fs::file_size(dir / names[k])), web_mib, app_mib, ms);
    // The photo loads the face networks and the icon is made into a preview;
    // every other file is refused from its header.
    if (k >= 2) {
      EXPECT_LT(web_mib, 128) << names[k] << ": the web process grew by " << web_mib << " MiB";
      EXPECT_LT(app_mib, 128) << names[k] << ": the application grew by " << app_mib << " MiB";
    }
    std::ofstream(dir / (".ack-" + std::to_string(k)));
  }
  auto status = child.wait_exit(120000);
  std::string out = child.output();
  ASSERT_TRUE(status.has_value()) << "the window did not finish";
  ASSERT_EQ(*status, 0) << out;
  json report = testproc::last_json_report(out);
  ASSERT_TRUE(report.is_object() && !report.contains("error")) << out;
  for (auto& f : report["failures"]) ADD_FAILURE() << f["name"].get<std::string>() << ": " << f["detail"].get<std::string>();
  EXPECT_GT(report["passed"].get<int>(), 100);
  std::printf("roads: %s\n", report["notes"]["roads"].dump().c_str());
}

// A folder holding the 35-byte GIF whose screen claims 23000 × 23000 and one
// photo with three faces, chosen in the real window. With no further click
// the face scan that starts by itself finishes (before, the web process grew
// from 288 MB to 4.8 GB in 30 s here); the naming run then fails the GIF's
// row with the size its bytes claim and never sends it to the engine; its
// detail panel says why in words. The web process's peak is sampled all along.
TEST(PicturesWindow, AFolderWithAGifClaimingTooMuchIsScannedAndNamedWithoutADecode) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("pictures-folder");
  fs::path folder = fs::path(home) / "相册";
  fs::path made = fs::path(home) / "made";
  std::string make = "python3 '" + std::string(SORVIO_SUPPORT_DIR) + "/make_claiming_pictures.py' '" + made.string() + "'";
  if (std::system(make.c_str()) != 0) SORVIO_SKIP_OR_FAIL_IN_CI("python3 is missing");
  fs::create_directories(folder);
  fs::copy_file(made / "screen-23000.gif", folder / "动图.gif");
  ASSERT_EQ(fs::file_size(folder / "动图.gif"), 35u);
  fs::copy_file(std::string(SORVIO_FACE_SAMPLES) + "/sample1.jpg", folder / "合影.jpg");
  fs::path data = testsupport::app_data(home);
  fs::path server = testsupport::install_stand_in_engine(data, "script");
  json answers = json::array({{{"match", "「合影.jpg」"},
                               {"text", "文件名：三人合影\n内容描述：三个人站在一起合影。"},
                               {"json", {{"count", "多人"}, {"who", "三人"}, {"action", "合影"}, {"thing", ""},
                                         {"scene", ""}, {"time", ""}, {"summary", "三个人站在一起合影。"}}}}});
  std::ofstream(server / "fake-answers.json") << answers.dump();
  fs::copy(SORVIO_DIST_DIR, fs::path(home) / "assets", fs::copy_options::recursive);
  std::string combined = home + "/folder.js";
  std::ofstream(combined) << slurp(std::string(SORVIO_TEST_SCRIPTS) + "/main/helpers.js") << "\n"
                          << slurp(std::string(SORVIO_TEST_SCRIPTS) + "/pictures/folder.js");
  const std::string said = "无法解码图片：图片尺寸过大（23000×23000）";
  json arg = {{"dir", home}, {"folder", folder.string()}, {"gif", "动图.gif"}, {"said", said}};
  setenv("GSETTINGS_BACKEND", "memory", 1);
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--page", "index.html", "--size", "1280x860", "--assets",
                                home + "/assets", "--eval", combined, "--arg", arg.dump(), "--timeout", "400000"},
                               home);
  pid_t app = child.wait_program(60000);
  ASSERT_GT(app, 0) << "the window did not start: " << child.output();
  // The web process's high-water mark, read every 50 ms while it lives.
  std::atomic<long> web_peak{0}, app_peak{0};
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      pid_t web = testproc::web_process_of(app);
      if (web > 0) web_peak = std::max(web_peak.load(), status_kib(web, "VmHWM:"));
      app_peak = std::max(app_peak.load(), status_kib(app, "VmHWM:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto status = child.wait_exit(420000);
  stop = true;
  sampler.join();
  std::string out = child.output();
  ASSERT_TRUE(status.has_value()) << "the window did not finish";
  ASSERT_EQ(*status, 0) << out;
  json r = testproc::last_json_report(out);
  ASSERT_TRUE(r.is_object() && !r.contains("error")) << out;
  for (auto& f : r["failures"]) ADD_FAILURE() << f["name"].get<std::string>() << ": " << f["detail"].get<std::string>();
  const json& rep = r["report"];
  std::printf("peak of the web process %ld MiB, of the application %ld MiB\n", web_peak / 1024, app_peak / 1024);
  std::printf("report: %s\n", rep.dump().c_str());
  EXPECT_EQ(rep.value("loadStatus", json()), "已读取 2 个文件 · 点击「智能命名」开始");
  EXPECT_NE(rep.value("scanStatuses", json::array()).dump().find("正在识别第"), std::string::npos) << rep["scanStatuses"];
  EXPECT_EQ(rep.value("scanEnd", std::string()).rfind("识别完成", 0), 0u) << rep["scanEnd"];
  json rows = rep.value("rows", json::array());
  ASSERT_EQ(rows.size(), 2u) << rows;
  for (auto& row : rows) {
    if (row["name"] == "动图.gif") {
      EXPECT_EQ(row["error"], said) << "the row says why";
      EXPECT_EQ(row["proposal"], "") << "no name for a picture nobody saw";
    } else {
      EXPECT_EQ(row["error"], "") << row;
      EXPECT_NE(row["proposal"].get<std::string>().find("合影"), std::string::npos) << row;
    }
  }
  EXPECT_EQ(rep.value("detailWords", json()), said);
  EXPECT_EQ(rep.value("detailImage", json(true)), false) << "no broken-image glyph";
  // Only the photo went to the engine.
  std::istringstream log(slurp(server / "fake-requests.jsonl"));
  for (std::string line; std::getline(log, line);)
    EXPECT_EQ(json::parse(line)["match"], "「合影.jpg」") << line;
  // The scan's networks and the photo take a few hundred MB; the GIF decoded
  // would take 2 GB more (4.8 GB in all before).
  EXPECT_LT(web_peak / 1024, 1536) << "the web process peaked at " << web_peak / 1024 << " MiB";
  EXPECT_LT(app_peak / 1024, 512) << "the application peaked at " << app_peak / 1024 << " MiB";
}
