// The main window as a user meets it: the real page in the real window, driven
// by scripts (tests/window/scripts/main/) and checked by texts and pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include "../support/files.h"
#include "../support/process_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

using testsupport::slurp;

namespace {

struct PageRun {
  json report;                  // what the script reported
  std::string dir;              // its home, screenshots and fixtures
  ~PageRun() { fs::remove_all(dir); }
};


// Starts helpers.js + `script` in the application's own page at `page`, in a
// window of `size`; the run's "fixtures" folder is handed to the script. With
// `assets`, the page is served from that folder below the run's home.
testproc::Child start_main(PageRun& run, const std::string& script, const std::string& page, const std::string& size,
                           const std::string& assets, int timeout_ms) {
  std::string dir = std::string(SORVIO_TEST_SCRIPTS) + "/main/";
  std::string combined = run.dir + "/script.js";
  std::ofstream(combined) << slurp(dir + "helpers.js") << "\n" << slurp(dir + script);
  json arg = {{"dir", run.dir}, {"fixtures", run.dir + "/fixtures"}};
  // Settings stay in memory: a settings daemon writing late would leave the home behind.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  std::vector<std::string> argv = {SORVIO_HARNESS_BIN, "--page", page, "--size", size, "--eval", combined,
                                   "--arg", arg.dump(), "--timeout", std::to_string(timeout_ms)};
  if (!assets.empty()) argv.insert(argv.end(), {"--assets", run.dir + "/" + assets});
  return testproc::start(argv, run.dir);
}

// Waits up to `wait_ms` for the script started by start_main to end and reads
// its report; every check it failed fails the test.
void finish_main(PageRun& run, testproc::Child& child, int wait_ms) {
  auto status = child.wait_exit(wait_ms);
  ASSERT_TRUE(status.has_value()) << "the window did not finish the script";
  std::string out = child.output();
  run.report = testproc::last_json_report(out);
  ASSERT_EQ(*status, 0) << out;
  ASSERT_TRUE(run.report.is_object() && !run.report.contains("error")) << out;
  for (auto& f : run.report["failures"])
    ADD_FAILURE() << f["name"].get<std::string>() << ": " << f["detail"].get<std::string>();
  EXPECT_GT(run.report["passed"].get<int>(), 0) << "the script checked nothing";
}

// A fresh home for a run, with its empty "fixtures" folder.
std::string fresh_run(PageRun& run, const std::string& tag) {
  run.dir = testproc::fresh_home("main-" + tag);
  std::string fixtures = run.dir + "/fixtures";
  fs::create_directories(fixtures);
  return fixtures;
}

// start_main and finish_main in one, in a fresh home whose fixtures
// `make_fixtures` makes.
void run_main(PageRun& run, const std::string& script, const std::string& page, const std::string& size,
              const std::string& tag, const std::function<void(const std::string&)>& make_fixtures = nullptr,
              const std::string& assets = "", int timeout_ms = 60000) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string fixtures = fresh_run(run, tag);
  if (make_fixtures) make_fixtures(fixtures);
  auto child = start_main(run, script, page, size, assets, timeout_ms);
  finish_main(run, child, timeout_ms + 30000);
}

struct Shot {
  GdkPixbuf* pb = nullptr;
  explicit Shot(const std::string& path) {
    GError* err = nullptr;
    pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
    if (err) g_error_free(err);
  }
  ~Shot() {
    if (pb) g_object_unref(pb);
  }
  int width() const { return gdk_pixbuf_get_width(pb); }
  int height() const { return gdk_pixbuf_get_height(pb); }
  // The colour of the pixel at (x, y), as 0xRRGGBB.
  unsigned rgb(int x, int y) const {
    const guchar* p = gdk_pixbuf_read_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
    return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
  }
  // Distance of the pixel at (x, y) from the colour 0xRRGGBB.
  int distance(int x, int y, unsigned rgb) const {
    const unsigned own = this->rgb(x, y);
    return std::abs(int(own >> 16 & 255) - int(rgb >> 16 & 255)) + std::abs(int(own >> 8 & 255) - int(rgb >> 8 & 255)) +
           std::abs(int(own & 255) - int(rgb & 255));
  }
  // Pixels of the box (x, y, w, h) within `tolerance` of the colour.
  int count(double x, double y, double w, double h, unsigned rgb, int tolerance = 40) const {
    int n = 0;
    for (int yy = std::max(0, int(y)); yy < std::min(height(), int(y + h)); ++yy)
      for (int xx = std::max(0, int(x)); xx < std::min(width(), int(x + w)); ++xx)
        if (distance(xx, yy, rgb) <= tolerance) ++n;
    return n;
  }
};

constexpr unsigned kEmerald500 = 0x10b981, kRose500 = 0xf43f5e, kZinc50 = 0xfafafa, kWhite = 0xffffff,
                   kZinc900 = 0x18181b, kRed = 0xdc2626;

void make_photo(const std::string& path, guint32 rgba, const char* type = "jpeg") {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 640, 480);
  gdk_pixbuf_fill(pb, rgba);
  ASSERT_TRUE(gdk_pixbuf_save(pb, path.c_str(), type, nullptr, nullptr));
  g_object_unref(pb);
}

void make_start_fixtures(const std::string& dir) {
  fs::create_directories(dir + "/docs");
  make_photo(dir + "/photo.jpg", 0xdc2626ff);
  std::ofstream(dir + "/docs/notes.txt") << "会议记录";
  std::ofstream(dir + "/a.txt") << "a";
}

// Checks every ring the script measured against the colour its mark needs.
void expect_rings(const PageRun& run, const std::vector<std::string>& want) {
  Shot shot(run.report["report"]["shot"].get<std::string>());
  ASSERT_NE(shot.pb, nullptr);
  const json& rings = run.report["report"]["rings"];
  const json& rows = run.report["report"]["rowRects"];
  ASSERT_EQ(rings.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const json& r = rings[i];
    const json& row = rows[i];
    double x = r["x"], y = r["y"], w = r["w"], h = r["h"];
    if (row["y"].get<double>() + row["h"].get<double>() > shot.height()) continue;  // below the fold
    EXPECT_EQ(r["mark"], want[i]) << "row " << i + 1;
    std::string mark = r["mark"];
    if (mark == "ok") {
      EXPECT_GT(shot.count(x, y, w, h, kEmerald500), 20) << "row " << i + 1 << ": green ring";
      EXPECT_EQ(shot.count(x, y, w, h, kRose500), 0) << "row " << i + 1;
    } else if (mark == "err") {
      EXPECT_GT(shot.count(x, y, w, h, kRose500), 60) << "row " << i + 1 << ": red disc";
      EXPECT_GT(shot.count(x + 4, y + 4, w - 8, h - 8, kWhite, 60), 4) << "row " << i + 1 << ": white cross";
    } else if (mark == "spin") {
      EXPECT_GT(shot.count(x, y, w, h, kZinc900, 60), 4) << "row " << i + 1 << ": dark quarter";
      // A running row is shaded: the padding above its cells is zinc 50, not white.
      double ry = row["y"].get<double>() + 3, rx = row["x"].get<double>() + row["w"].get<double>() / 2;
      EXPECT_EQ(shot.distance(int(rx), int(ry), kZinc50), 0) << "row " << i + 1 << ": running-row shade";
    } else {
      // No ring: the 16 px to the left of the check box stay free of colour.
      double cy = row["y"].get<double>() + row["h"].get<double>() / 2;
      EXPECT_EQ(shot.count(row["x"].get<double>(), cy - 8, 16, 16, kEmerald500, 60), 0) << "row " << i + 1;
      EXPECT_EQ(shot.count(row["x"].get<double>(), cy - 8, 16, 16, kRose500, 60), 0) << "row " << i + 1;
    }
  }
}

// The application's own page in the run's "assets", started as by a user who chose Ollama earlier
// (and `more`, a script that stores more of what that user set).
void seed_ollama_page(const PageRun& run, const std::string& more = "") {
  std::string assets = run.dir + "/assets";
  fs::copy(SORVIO_DIST_DIR, assets, fs::copy_options::recursive);
  std::string html = slurp(assets + "/index.html");
  html.replace(html.find("<head>"), 6,
               "<head><script>localStorage.setItem('sv_ai_settings', "
               "JSON.stringify({provider: 'ollama', model: ''}));" + more + "</script>");
  std::ofstream(assets + "/index.html") << html;
}

}  // namespace

TEST(MainWindow, EmptyStateFeedbackRealDropAndPhotoDetail) {
  PageRun run;
  run_main(run, "start.js", "index.html", "1000x720", "start", make_start_fixtures);
  if (HasFatalFailure()) return;
  Shot empty(run.dir + "/empty.png");
  ASSERT_NE(empty.pb, nullptr);
  EXPECT_EQ(empty.width(), 1000);
  EXPECT_EQ(empty.height(), 720);
  const json& h = run.report["report"]["headline"];
  EXPECT_GT(empty.count(h["x"], h["y"], h["w"], h["h"], kZinc900, 60), 800) << "the headline is drawn dark";
  // The photo's preview sits in the detail panel, red as the file.
  Shot detail(run.dir + "/detail.png");
  ASSERT_NE(detail.pb, nullptr);
  const json& p = run.report["report"]["preview"];
  double px = p["x"].get<double>() + p["w"].get<double>() / 2, py = std::min(p["y"].get<double>() + 20, 715.0);
  EXPECT_LT(detail.distance(int(px), int(py), kRed), 40);
}

namespace {

// Kills the web process of the window `child` runs once its first page has
// left its checks in "kill-now" (see awaitKill in helpers.js), within `wait`.
void kill_first_page(const PageRun& run, testproc::Child& child, std::chrono::minutes wait) {
  pid_t app = child.wait_program(60000);
  ASSERT_GT(app, 0) << "the application did not start";
  auto until = std::chrono::steady_clock::now() + wait;
  while (!fs::exists(run.dir + "/kill-now") && std::chrono::steady_clock::now() < until && child.program_pid() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(run.dir + "/kill-now")) << "the first page did not finish: " << child.output();
  pid_t web = testproc::web_process_of(app);
  ASSERT_GT(web, 0);
  ASSERT_EQ(kill(web, SIGKILL), 0);
}

}  // namespace

// The web process dies (killed here) while an apply of 300 renames runs: the
// window loads its page again, says what happened, and offers the renames
// done so far for undo, which puts every name back.
TEST(MainWindow, AWebProcessKilledMidApplyComesBackWithTheApplyUndoable) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  PageRun run;
  std::string fixtures = fresh_run(run, "crash-apply");
  seed_ollama_page(run);
  std::vector<std::string> originals;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "doc_%03d.txt", i);
    originals.push_back(name);
    std::ofstream(fixtures + "/" + name) << "第" << i << "次例会：确定下季度计划。";
  }
  auto child = start_main(run, "crash_apply.js", "index.html", "1000x720", "assets", 900000);
  pid_t app = child.wait_program(60000);
  ASSERT_GT(app, 0) << "the application did not start";
  // Killed once the apply has renamed some files, well before it ends.
  auto renamed = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(fixtures))
      if (e.path().filename().string().rfind("doc_", 0) != 0) ++n;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(12);
  while (renamed() < 20 && std::chrono::steady_clock::now() < until && child.program_pid() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int at_kill = renamed();
  ASSERT_GE(at_kill, 20) << "the apply did not start: " << child.output();
  pid_t web = testproc::web_process_of(app);
  ASSERT_GT(web, 0);
  ASSERT_EQ(kill(web, SIGKILL), 0);
  finish_main(run, child, 900000);
  if (HasFatalFailure()) return;
  EXPECT_LT(at_kill, 300) << "killed after the apply had ended";
  EXPECT_EQ(run.report["report"]["status"], "页面意外中断，已重新载入 · 中断前的改名已记入历史，可点「恢复原名」撤回");
  EXPECT_EQ(run.report["report"]["left"], json(originals)) << "undo puts every name back";
}

// "应用新名称" clicked three times with the real mouse on a batch whose first
// name is taken by another file, the folder watched and sidecars on: only the
// first click moves files, and the watcher reports only the file that joins
// the batch. Then the web process is killed: the page comes back with the
// batch on screen, and one click on 恢复原名 puts every name back.
TEST(MainWindow, ApplyingAgainMovesNothingAndAKilledPageComesBackWithItsBatch) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  PageRun run;
  std::string fixtures = fresh_run(run, "apply-again");
  seed_ollama_page(run, "localStorage.setItem('sv_xmp', '1');");
  make_photo(fixtures + "/a.jpg", 0x2563ebff);
  std::ofstream(fixtures + "/b.txt") << "周一例会：确定下季度计划。";
  make_photo(fixtures + "/c.png", 0x16a34aff, "png");
  auto child = start_main(run, "apply_again.js", "index.html", "1000x720", "assets", 300000);
  kill_first_page(run, child, std::chrono::minutes(4));
  if (HasFatalFailure()) return;
  finish_main(run, child, 300000);
  if (HasFatalFailure()) return;
  const json& r = run.report["report"];
  EXPECT_EQ(r.value("firstApply", json()), "已应用 3 个新名称 · 另外存了 3 份描述文件 · 累计已整理 3 个文件");
  // Files already at their final names are renamed onto their own paths, counted and recorded again.
  EXPECT_EQ(r.value("againApplies", json()), json({"已应用 3 个新名称 · 另外存了 3 份描述文件 · 累计已整理 6 个文件",
                                                   "已应用 3 个新名称 · 另外存了 3 份描述文件 · 累计已整理 9 个文件"}));
  EXPECT_EQ(r.value("recovered", json()), "页面意外中断，已重新载入");
}

// A folder whose name is GBK (老照片誠, its last byte 0x5C) dropped on the
// window and watched with the real mouse: the tools tab names it as the header
// does. Folder `other` is opened and a file copied into the watched folder
// joins. Then the web process is killed and DEAD_0400.jpg copied into the
// watched folder while the page is dead: the page that comes back holds
// `other`, the file the watcher had added and DEAD_0400.jpg (counted once),
// watches the folder again, and a file copied in afterwards joins the batch.
TEST(MainWindow, AWatchedGbkFolderIsNamedAsTheHeaderNamesItAndWatchedAgainAfterThePageDies) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  PageRun run;
  std::string fixtures = fresh_run(run, "watch-again");
  seed_ollama_page(run);
  const std::string folder = fixtures + "/\xC0\xCF\xD5\xD5\xC6\xAC\xD5\x5C";  // 老照片誠 in GBK
  fs::create_directories(folder);
  make_photo(folder + "/a.jpg", 0x2563ebff);
  std::ofstream(folder + "/b.txt") << "周一例会：确定下季度计划。";
  fs::create_directories(fixtures + "/other");
  make_photo(fixtures + "/other/x.jpg", 0x16a34aff);
  std::ofstream(fixtures + "/other/y.txt") << "行程安排。";
  const std::string dead_photo = run.dir + "/DEAD_0400.jpg";
  make_photo(dead_photo, 0xdc2626ff);
  auto child = start_main(run, "watch_again.js", "index.html", "1000x720", "assets", 240000);
  kill_first_page(run, child, std::chrono::minutes(3));
  if (HasFatalFailure()) return;
  fs::copy_file(dead_photo, folder + "/DEAD_0400.jpg");
  finish_main(run, child, 240000);
  if (HasFatalFailure()) return;
  const json& r = run.report["report"];
  EXPECT_EQ(r.value("recovered", json()), "页面意外中断，已重新载入");
  for (const char* name : {"先到的.txt", "DEAD_0400.jpg", "新到的.txt"})
    EXPECT_TRUE(fs::exists(folder + "/" + name)) << name << " is not in the GBK-named folder";
}

TEST(MainWindow, PreviewRowsAtTheDefaultSize) {
  PageRun run;
  run_main(run, "preview.js", "index.html?preview=1&n=7", "1000x720", "preview");
  if (HasFatalFailure()) return;
  expect_rings(run, {"ok", "ok", "ok", "none", "err", "ok", "ok"});
}

TEST(MainWindow, TheScreenShowsThePageAfterScrollingSearchingAndOpeningADetail) {
  PageRun run;
  // Narrower than 1024 px the page scrolls too, under the header's blur.
  run_main(run, "screen.js", "index.html?preview=1&n=500", "1000x720", "screen");
  if (HasFatalFailure()) return;
  const json& r = run.report["report"];
  Shot left(r["left"].get<std::string>()), whole(r["whole"].get<std::string>());
  ASSERT_TRUE(left.pb && whole.pb);
  ASSERT_EQ(left.width(), whole.width());
  ASSERT_EQ(left.height(), whole.height());
  struct Strip {
    int x, y, w, h;
  };
  std::vector<Strip> strips;
  for (auto& s : r["skip"]) strips.push_back({s["x"].get<int>(), s["y"].get<int>(), s["w"].get<int>(), s["h"].get<int>()});
  auto skipped = [&](int x, int y) {
    return std::any_of(strips.begin(), strips.end(),
                       [&](const Strip& s) { return x >= s.x && x < s.x + s.w && y >= s.y && y < s.y + s.h; });
  };
  int differ = 0, x0 = left.width(), y0 = left.height(), x1 = -1, y1 = -1;
  for (int y = 0; y < left.height(); y++)
    for (int x = 0; x < left.width(); x++) {
      if (skipped(x, y)) continue;
      if (left.distance(x, y, whole.rgb(x, y)) <= 24) continue;
      differ++;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  EXPECT_EQ(differ, 0) << "stale on screen within x " << x0 << ".." << x1 << ", y " << y0 << ".." << y1;
}

TEST(MainWindow, RingDemoOnAWideWindow) {
  PageRun run;
  run_main(run, "preview.js", "index.html?preview=1&n=7&ringdemo", "1600x1000", "ringdemo");
  if (HasFatalFailure()) return;
  expect_rings(run, {"ok", "ok", "ok", "spin", "err", "none", "none"});
  // Side by side from 1024 px, and the page ends at the window's bottom edge.
  EXPECT_TRUE(run.report["report"]["wide"]["sideBySide"].get<bool>());
  EXPECT_NEAR(run.report["report"]["wide"]["pageBottom"].get<double>(), 1000, 2);
}

TEST(MainWindow, ReviewRoadOnARealFolder) {
  PageRun run;
  auto seeded_page = [&run](const std::string& fixtures) {
    seed_ollama_page(run);
    make_photo(fixtures + "/a.jpg", 0x2563ebff);
    std::ofstream(fixtures + "/b.txt") << "周一例会：确定下季度计划。";
    make_photo(fixtures + "/c.png", 0x16a34aff, "png");
  };
  run_main(run, "review.js", "index.html", "1000x720", "review", seeded_page, "assets");
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.report["report"]["applyStatus"], "已应用 3 个新名称 · 累计已整理 3 个文件");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(run.dir + "/fixtures")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.txt", "c.png"})) << "undo puts every name back";
}

TEST(MainWindow, BatchToolsOnARealFolder) {
  PageRun run;
  auto fixtures = [](const std::string& dir) {
    fs::create_directories(dir + "/trip");
    make_photo(dir + "/wide.jpg", 0x2563ebff);
    // Stored 480 wide and 640 high.
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 480, 640);
    gdk_pixbuf_fill(pb, 0x16a34aff);
    ASSERT_TRUE(gdk_pixbuf_save(pb, (dir + "/trip/tall.jpg").c_str(), "jpeg", nullptr, nullptr));
    g_object_unref(pb);
    std::ofstream(dir + "/notes.txt") << "会议记录";
    std::ofstream(dir + "/trip/notes.txt") << "行程";
  };
  run_main(run, "tools.js", "index.html", "1000x720", "tools", fixtures);
}

// Every file below `dir` (relative path) with its bytes.
std::map<std::string, std::string> files_below(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path().string());
  return out;
}

TEST(MainWindow, FacesOfTwoPeopleAndGroupPhotos) {
  PageRun run;
  std::map<std::string, std::string> before;
  auto seeded_page = [&run, &before](const std::string& fixtures) {
    seed_ollama_page(run);
    std::string cmd = "bash '" + std::string(SORVIO_TEST_SCRIPTS) + "/main/faces-fixtures.sh' '" + SORVIO_FACE_SAMPLES + "' '" + fixtures + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    before = files_below(fixtures);
  };
  run_main(run, "faces.js", "index.html", "1280x900", "faces", seeded_page, "assets", 240000);
  if (HasFatalFailure()) return;
  ASSERT_EQ(before.size(), 11u);
  EXPECT_EQ(files_below(run.dir + "/fixtures"), before) << "undo puts every photo back, byte for byte";
  for (const char* shot : {"faces-panel", "face-preview", "face-review", "people-dialog", "named"})
    EXPECT_TRUE(fs::exists(run.dir + "/" + shot + ".png")) << shot;
  if (const char* keep = std::getenv("SORVIO_SHOTS_DIR"))
    for (const char* shot : {"faces-panel", "face-preview", "face-review", "people-dialog", "named"})
      fs::copy_file(run.dir + "/" + shot + ".png", std::string(keep) + "/" + shot + ".png", fs::copy_options::overwrite_existing);
}

// The panel under a real mouse and keyboard, at the default size and on a wide window.
TEST(MainWindow, FacesPanelUnderARealPointerAndTextsWhole) {
  for (const char* size : {"1000x720", "1600x1000"}) {
    SCOPED_TRACE(size);
    PageRun run;
    std::map<std::string, std::string> before;
    auto seeded_page = [&run, &before](const std::string& fixtures) {
      seed_ollama_page(run);
      std::string cmd = "bash '" + std::string(SORVIO_TEST_SCRIPTS) + "/main/faces-fixtures.sh' '" + SORVIO_FACE_SAMPLES + "' '" + fixtures + "'" +
                        " && /usr/bin/convert '" + fixtures + "/bar.jpg' -crop 560x560+360+140 +repage -quality 85 '" + fixtures + "/b4.jpg'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      before = files_below(fixtures);
      // A backup with two faces of 小贝 learned on another computer.
      json vectors = json::array();
      for (int k = 1; k <= 2; ++k) {
        json v = json::array();
        for (int i = 0; i < 128; ++i) v.push_back(std::sin(i * (k + 2)) / 8);
        vectors.push_back(v);
      }
      std::ofstream(run.dir + "/backup.json") << json::array({{{"id", "p_1_x"}, {"name", "小贝"}, {"vectors", vectors}, {"updatedAt", 1}}}).dump();
    };
    run_main(run, "faces_panel.js", "index.html", size, std::string("faces-panel-") + size, seeded_page, "assets", 420000);
    if (HasFatalFailure()) return;
    ASSERT_EQ(before.size(), 12u);
    auto after = files_below(run.dir + "/fixtures");
    EXPECT_EQ(after, before) << "undo puts every photo back, byte for byte";
    for (const char* shot : {"faces-panel", "face-preview", "face-review", "transfer-picker", "people-dialog"}) {
      std::string file = std::string(shot) + "-" + size + ".png";
      EXPECT_TRUE(fs::exists(run.dir + "/" + file)) << file;
      if (const char* keep = std::getenv("SORVIO_SHOTS_DIR"))
        if (fs::exists(run.dir + "/" + file)) fs::copy_file(run.dir + "/" + file, std::string(keep) + "/" + file, fs::copy_options::overwrite_existing);
    }
  }
}

// The chooser opens on the home, so choosing it is one click away; the web
// view's storage below it is refused to the page, and no such folder may
// empty the batch.
TEST(MainWindow, ChoosingTheHomeReadsItWholeBesideTheApplicationsOwnStorage) {
  PageRun run;
  auto files = [](const std::string& dir) {
    fs::create_directories(dir + "/相册");
    make_photo(dir + "/相册/合影.jpg", 0x2563ebff);
    std::ofstream(dir + "/notes.txt") << "会议记录";
    std::ofstream(dir + "/plan.md") << "# 计划";
  };
  run_main(run, "home.js", "index.html", "1000x720", "home", files);
}

// The same home and the application's folders reached through links: the
// data folder chosen through a link to it is refused, and the home chosen
// through a link to it leaves out the files planted in our data, config and
// cache folders.
TEST(MainWindow, OurStorageThroughALinkIsRefusedAndALinkedHomeLeavesItOut) {
  PageRun run;
  auto files = [](const std::string& dir) {
    fs::create_directories(dir + "/相册");
    make_photo(dir + "/相册/合影.jpg", 0x2563ebff);
    std::ofstream(dir + "/notes.txt") << "会议记录";
    std::ofstream(dir + "/plan.md") << "# 计划";
    fs::path home = fs::path(dir).parent_path();
    fs::path data = home / ".local/share/com.sorvio.app";
    for (const auto& [folder, name] : {std::pair{data, "planted-data.jpg"}, {data / "logs", "planted-log.txt"},
                                       {home / ".config/com.sorvio.app", "planted-config.txt"},
                                       {home / ".cache/com.sorvio.app", "planted-cache.jpg"}}) {
      fs::create_directories(folder);
      std::ofstream(folder / name) << "ours";
    }
    fs::create_directory_symlink(data, home / "data-link");
    fs::create_directory_symlink(home, home / "home-link");
  };
  run_main(run, "home_links.js", "index.html", "1000x720", "home-links", files);
}

TEST(MainWindow, FaceScanButtonOnABatchWithoutPhotos) {
  PageRun run;
  auto docs = [](const std::string& dir) {
    std::ofstream(dir + "/notes.txt") << "会议记录";
    std::ofstream(dir + "/plan.md") << "# 计划";
  };
  run_main(run, "faces_nophotos.js", "index.html", "1000x720", "faces-nophotos", docs);
}
