// Names whose bytes hold 0x5C (the backslash) in the real window, under the
// real mouse: GBK, Big5 and Shift-JIS names from Windows archives, and a UTF-8
// name with a backslash, named, opened, applied and undone. And nothing the
// window hands GLib is anything but UTF-8 while such names are in the batch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include "../support/files.h"
#include "../support/process_util.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::slurp;

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Starts the harness with its standard error in `err_path` as well: what GLib
// logs goes there.
testproc::Child start_logging_errors(const std::vector<std::string>& argv, const std::string& home,
                                     const std::string& err_path) {
  int saved = dup(2);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(err, 2);
  auto child = testproc::start(argv, home);
  dup2(saved, 2);
  ::close(saved);
  ::close(err);
  return child;
}

}  // namespace

TEST(NamesWindow, BackslashByteNamesAreNamedAppliedAndUndoneWholeUnderTheRealMouse) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("names-window");
  std::string fixtures = home + "/fixtures";
  fs::create_directories(fixtures);

  // The page as a user who chose Ollama earlier starts it (a stand-in answers in the script).
  std::string assets = home + "/assets";
  fs::copy(SORVIO_DIST_DIR, assets, fs::copy_options::recursive);
  std::string html = slurp(assets + "/index.html");
  html.replace(html.find("<head>"), 6,
               "<head><script>localStorage.setItem('sv_ai_settings', "
               "JSON.stringify({provider: 'ollama', model: ''}))</script>");
  std::ofstream(assets + "/index.html") << html;

  // Four photos, each its own: stripes of their own colour, width and direction.
  const guint32 colours[] = {0x2563eb, 0x16a34a, 0xdc2626, 0xca8a04};
  for (int n = 0; n < 4; ++n) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 640, 480);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb), period = 30 * (n + 1);
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) {
        bool on = ((n % 2 ? y : x) / period) % 2;
        guint32 c = on ? colours[n] : 0xf5f5f5;
        guchar* p = px + y * stride + x * 3;
        p[0] = c >> 16 & 255, p[1] = c >> 8 & 255, p[2] = c & 255;
      }
    ASSERT_TRUE(gdk_pixbuf_save(pb, (fixtures + "/photo-" + std::to_string(n) + ".jpg").c_str(), "jpeg", nullptr, nullptr));
    g_object_unref(pb);
  }
  std::string make = "python3 '" + std::string(SORVIO_TEST_SCRIPTS) + "/main/names-fixtures.py' '" + fixtures + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  json names = json::parse(slurp(fixtures + "/names.json"));
  std::string folder = fixtures + "/相册";
  std::map<std::string, std::string> before;
  for (auto& e : fs::directory_iterator(folder)) before[hex(e.path().filename().string())] = slurp(e.path());
  ASSERT_EQ(before.size(), names.size());

  std::string script = home + "/script.js";
  std::string dir = std::string(SORVIO_TEST_SCRIPTS) + "/main/";
  std::ofstream(script) << slurp(dir + "helpers.js") << "\n" << slurp(dir + "names.js");
  json arg = {{"dir", home}, {"fixtures", fixtures}, {"names", names}};
  setenv("GSETTINGS_BACKEND", "memory", 1);
  std::string err_path = home + "/stderr.txt";
  auto child = start_logging_errors({SORVIO_HARNESS_BIN, "--page", "index.html", "--size", "1000x720", "--assets",
                                     assets, "--eval", script, "--arg", arg.dump(), "--timeout", "120000"},
                                    home, err_path);
  auto status = child.wait_exit(150000);
  ASSERT_TRUE(status.has_value()) << "the window did not finish the script";
  std::string out = child.output();
  std::string err = slurp(err_path);
  json report = testproc::last_json_report(out);
  ASSERT_EQ(*status, 0) << out << err;
  ASSERT_TRUE(report.is_object() && !report.contains("error")) << out << err;
  for (auto& f : report["failures"])
    ADD_FAILURE() << f["name"].get<std::string>() << ": " << f["detail"].get<std::string>() << "\nrows: " << report["report"]["namedRows"];
  EXPECT_GT(report["passed"].get<int>(), 0) << "the script checked nothing";
  EXPECT_EQ(report["report"]["applyStatus"], "已应用 5 个新名称 · 累计已整理 5 个文件");

  // Undone: every name back with its very bytes, every file with its contents.
  std::map<std::string, std::string> after;
  for (auto& e : fs::directory_iterator(folder)) after[hex(e.path().filename().string())] = slurp(e.path());
  std::vector<std::string> want;
  for (auto& f : names) want.push_back(f["hex"].get<std::string>());
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (auto& [name, bytes] : after) got.push_back(name);
  EXPECT_EQ(got, want);
  EXPECT_EQ(after, before);

  // The previews were read on the fast path, and GLib was handed UTF-8 only.
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(err.find("read grant not delivered"), std::string::npos) << err;
}
