// The face scan as the window starts it: photos dropped on the window are
// scanned by themselves, and the status line reports the people found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "../support/process_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(WindowFaces, DroppedPhotosAreScannedForFaces) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("faces-drop");
  std::string dir = home + "/照片";
  fs::create_directories(dir);
  // Two group photos (3 and 5 people) of the face network package, and a document.
  fs::copy_file(std::string(SORVIO_FACE_SAMPLES) + "/sample1.jpg", dir + "/a.jpg");
  fs::copy_file(std::string(SORVIO_FACE_SAMPLES) + "/sample5.jpg", dir + "/b.JPG");
  { std::FILE* f = std::fopen((dir + "/notes.txt").c_str(), "w"); std::fputs("notes", f); std::fclose(f); }
  std::string shot = home + "/faces.png";
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_TEST_SCRIPTS) + "/face_scan.js", "--timeout",
                                "180000", "--arg", dir + "|" + shot},
                               home);
  auto status = child.wait_exit(200000);
  ASSERT_TRUE(status.has_value()) << "harness did not end";
  std::string out = child.output();
  ASSERT_EQ(*status, 0) << out;
  json r = testproc::last_json_report(out);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["progress"], "2") << "only the two photos are scanned";
  EXPECT_EQ(r["final"], "识别完成：归成 8 个人 · 合影 2 张，给人起个名字，照片就都带上了");
  EXPECT_TRUE(fs::exists(shot));
}
