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
#include "../support/minisign.h"
#include "../support/proc_meters.h"
#include "../support/process_util.h"
#include "../support/skip.h"
#include "../support/stand_in_engine.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::slurp;

namespace {

using testproc::CpuMeter;
using testproc::status_kib;
using testproc::PeakMeter;
using testproc::wait_file;

// The built-in engine's stand-in, answering for 「合影.jpg」 as a model would,
// and the application's pages, in a home of its own; the stand-in's folder.
fs::path plant_engine_naming_the_group_photo(const std::string& home) {
  fs::path data = testsupport::app_data(home);
  fs::path server = testsupport::install_stand_in_engine(data, "script");
  json answers = json::array({{{"match", "「合影.jpg」"},
                               {"text", "文件名：三人合影\n内容描述：三个人站在一起合影。"},
                               {"json", {{"count", "多人"}, {"who", "三人"}, {"action", "合影"}, {"thing", ""},
                                         {"scene", ""}, {"time", ""}, {"summary", "三个人站在一起合影。"}}}}});
  std::ofstream(server / "fake-answers.json") << answers.dump();
  fs::copy(SORVIO_DIST_DIR, fs::path(home) / "assets", fs::copy_options::recursive);
  return server;
}

}  // namespace

// Every file of make_claiming_pictures.py goes through every road in the test
// page (naming preview, face-scan preview, the naming run's pixels, the face
// scan, the orientation sort, the engine's copy, its shrinking, faces of a
// picture, a backup's cover made again): each refused with the size its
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
  const size_t first_hostile = names.size();
  for (auto& row : manifest["hostile"]) names.push_back(row[0]);

  auto child = testproc::start({SORVIO_HARNESS_BIN, "--assets", SORVIO_HARNESS_DIST, "--eval",
                                std::string(SORVIO_TEST_SCRIPTS) + "/pictures/roads.js", "--arg", dir.string(),
                                "--timeout", "1500000"},
                               home);
  pid_t app = child.wait_program(60000);
  ASSERT_GT(app, 0) << "the window did not start: " << child.output();
  std::printf("%-28s %10s %12s %12s %9s %22s\n", "file", "bytes", "web process", "application", "time",
              "CPU web/app/decoders");
  for (size_t k = 0; k < names.size(); ++k) {
    ASSERT_TRUE(wait_file(dir / (".at-" + std::to_string(k)), 120000)) << "the page did not reach " << names[k] << ": "
                                                                         << child.output();
    pid_t web = testproc::web_process_of(app);
    ASSERT_GT(web, 0);
    PeakMeter page{web}, shell{app};
    page.reset();
    shell.reset();
    auto started = std::chrono::steady_clock::now();
    CpuMeter web_cpu{web}, app_cpu{app};
    web_cpu.reset();
    app_cpu.reset();
    std::ofstream(dir / (".go-" + std::to_string(k)));
    // A file built to hold a decoder takes its CPU cap on each of its roads.
    ASSERT_TRUE(wait_file(dir / (".end-" + std::to_string(k)), 400000)) << names[k] << ": " << child.output();
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    long web_mib = page.grown_mib(), app_mib = shell.grown_mib();
    // Peak growth over the file's nine roads, one after another, and the
    // CPU they took: the web process, the application, its decoders.
    std::printf("%-28s %10ju %8ld MiB %8ld MiB %6ld ms %7.1f/%.1f/%.1f s\n", names[k].c_str(),
                static_cast<uintmax_t>(fs::file_size(dir / names[k])), web_mib, app_mib, ms, web_cpu.own_s(),
                app_cpu.own_s(), app_cpu.children_s());
    // The web process never decodes a user's picture: its CPU stays with drawing and the face networks.
    if (k >= first_hostile) EXPECT_LT(web_cpu.own_s(), 20.0) << names[k];
    // The photo loads the face networks and the icon is made into a preview;
    // every other file is refused from its header.
    // A picture the shell makes (within the budget) is drawn and scanned for
    // faces at the sizes the roads need: within the decode budget, whatever
    // it is stored at.
    const std::string expect = k >= first_hostile ? manifest["hostile"][k - first_hostile][1].get<std::string>() : "";
    const long bound = expect == "ok" || expect == "any" ? 512 : 128;
    if (k >= 2) {
      EXPECT_LT(web_mib, bound) << names[k] << ": the web process grew by " << web_mib << " MiB";
      EXPECT_LT(app_mib, bound) << names[k] << ": the application grew by " << app_mib << " MiB";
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
  fs::path server = plant_engine_naming_the_group_photo(home);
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

// A JPEG decoy of a few hundred bytes (make_decoy_jpeg.py): a segment walker
// that takes `FF 00` for a segment reads a 16 × 16 frame inside an APP1, while
// libjpeg decodes its real 23000 × 23000 frame (2 to 4 GB in the web process
// on every road before: 283 → 4,820 MB for the face scan of a folder holding
// it as holiday.tif). In one window, with no click: a folder of two photos is
// chosen and scanned, then a folder of the decoy as holiday.tif and one
// photo; the web process may grow by no more for the second than for the
// first. The second is then named (the decoy's row fails in the shell's
// words, and its detail panel says them), and a people backup whose one
// cover is the decoy is imported: the person stays, without that cover.
TEST(PicturesWindow, AJpegDecoyInAFolderAndAsABackupCoverIsRefusedByTheShellWithoutGrowth) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("pictures-decoy");
  fs::path photos = fs::path(home) / "两张照片";
  fs::path folder = fs::path(home) / "假期";
  fs::create_directories(photos);
  fs::create_directories(folder);
  std::string make = "python3 '" + std::string(SORVIO_SUPPORT_DIR) + "/make_decoy_jpeg.py' '" + (folder / "holiday.tif").string() + "'";
  if (std::system(make.c_str()) != 0) SORVIO_SKIP_OR_FAIL_IN_CI("python3 is missing");
  ASSERT_LT(fs::file_size(folder / "holiday.tif"), 300u);
  const std::string samples = SORVIO_FACE_SAMPLES;
  fs::copy_file(samples + "/sample1.jpg", photos / "合影.jpg");
  fs::copy_file(samples + "/sample2.jpg", photos / "合影二.jpg");
  fs::copy_file(samples + "/sample1.jpg", folder / "合影.jpg");

  // The backup: one person whose cover is a real photo, one whose cover is the decoy.
  auto data_url = [](const fs::path& p) { return "data:image/jpeg;base64," + testsupport::base64(slurp(p)); };
  json vector = json::array();
  for (int i = 0; i < 128; ++i) vector.push_back(i == 0 ? 1.0 : 0.0);
  json backup = json::array({{{"id", "p_1"}, {"name", "小明"}, {"vectors", {vector}}, {"cover", data_url(photos / "合影二.jpg")}},
                             {{"id", "p_2"}, {"name", "大图"}, {"vectors", {vector}}, {"cover", data_url(folder / "holiday.tif")}}});
  fs::path backup_path = fs::path(home) / "人物库备份.json";
  std::ofstream(backup_path) << backup.dump();

  fs::path server = plant_engine_naming_the_group_photo(home);
  std::string combined = home + "/decoy.js";
  std::ofstream(combined) << slurp(std::string(SORVIO_TEST_SCRIPTS) + "/main/helpers.js") << "\n"
                          << slurp(std::string(SORVIO_TEST_SCRIPTS) + "/people/common.js") << "\n"
                          << slurp(std::string(SORVIO_TEST_SCRIPTS) + "/pictures/decoy.js");
  const std::string said = "无法解码图片：图片尺寸过大（23000×23000）";
  json arg = {{"dir", home},   {"photos", photos.string()},       {"folder", folder.string()}, {"decoy", "holiday.tif"},
              {"said", said},  {"backup", backup_path.string()}, {"names", {"小明", "大图"}}};
  setenv("GSETTINGS_BACKEND", "memory", 1);
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--page", "index.html", "--size", "1280x860", "--assets",
                                home + "/assets", "--eval", combined, "--arg", arg.dump(), "--timeout", "500000"},
                               home);
  pid_t app = child.wait_program(60000);
  ASSERT_GT(app, 0) << "the window did not start: " << child.output();
  const char* parts[] = {"two photos", "the decoy and a photo", "the backup"};
  long grown[3] = {0, 0, 0};
  fs::path marks = home;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(wait_file(marks / (".at-" + std::to_string(k)), 180000)) << parts[k] << ": " << child.output();
    pid_t web = testproc::web_process_of(app);
    ASSERT_GT(web, 0);
    PeakMeter page{web};
    page.reset();
    auto started = std::chrono::steady_clock::now();
    std::ofstream(marks / (".go-" + std::to_string(k)));
    ASSERT_TRUE(wait_file(marks / (".end-" + std::to_string(k)), 400000)) << parts[k] << ": " << child.output();
    grown[k] = page.grown_mib();
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("%-24s the web process grew by %5ld MiB in %6ld ms\n", parts[k], grown[k], ms);
    std::ofstream(marks / (".ack-" + std::to_string(k)));
  }
  auto status = child.wait_exit(120000);
  std::string out = child.output();
  ASSERT_TRUE(status.has_value()) << "the window did not finish";
  ASSERT_EQ(*status, 0) << out;
  json r = testproc::last_json_report(out);
  ASSERT_TRUE(r.is_object() && !r.contains("error")) << out;
  for (auto& f : r["failures"]) ADD_FAILURE() << f["name"].get<std::string>() << ": " << f["detail"].get<std::string>();
  const json& rep = r["report"];
  std::printf("report: %s\n", rep.dump().c_str());

  // Both scans finish by themselves; the decoy costs no more than a photo would.
  EXPECT_EQ(rep.value("photosScan", std::string()).rfind("识别完成", 0), 0u) << rep["photosScan"];
  EXPECT_EQ(rep.value("decoyScan", std::string()).rfind("识别完成", 0), 0u) << rep["decoyScan"];
  EXPECT_LE(grown[1], grown[0] + 64) << "two photos: +" << grown[0] << " MiB; the decoy and a photo: +" << grown[1] << " MiB";
  json rows = rep.value("rows", json::array());
  ASSERT_EQ(rows.size(), 2u) << rows;
  for (auto& row : rows) {
    if (row["name"] == "holiday.tif") {
      EXPECT_EQ(row["error"], said) << "the row says why";
      EXPECT_EQ(row["proposal"], "") << row;
    } else {
      EXPECT_EQ(row["error"], "") << row;
      EXPECT_NE(row["proposal"].get<std::string>().find("合影"), std::string::npos) << row;
    }
  }
  EXPECT_EQ(rep.value("detailWords", json()), said);
  EXPECT_EQ(rep.value("detailImage", json(true)), false) << "no broken-image glyph";
  std::istringstream log(slurp(server / "fake-requests.jsonl"));
  for (std::string line; std::getline(log, line);) EXPECT_EQ(json::parse(line)["match"], "「合影.jpg」") << line;

  // The backup: both people kept, the decoy's cover dropped, the photo's re-made by the shell.
  EXPECT_EQ(rep.value("importStatus", json()), "导入完成：新增 2 人");
  EXPECT_EQ(rep.value("covers", json()), json({{"小明", true}, {"大图", false}}));
  EXPECT_EQ(rep.value("stored", json()), json::parse(R"([{"name":"小明","cover":true,"coverMade":true},{"name":"大图","cover":false,"coverMade":false}])"));
  EXPECT_LT(grown[2], 64) << "the import grew the web process by " << grown[2] << " MiB";
}
