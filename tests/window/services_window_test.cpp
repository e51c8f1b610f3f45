// The shell's page services inside the real window: binary reads with
// ranges, writes, events, drag and drop, dialogs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../support/bytes.h"
#include "../support/process_util.h"

using nlohmann::json;
namespace fs = std::filesystem;

// Runs services.js once in the harness against a prepared folder, then checks the single JSON
// report it leaves. The folder's path goes in through --arg, so the page and the expectations
// below name the same files.
TEST(WindowServices, PageUsesFilesEventsDragAndDropAndDialogs) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  std::string home = testproc::fresh_home("services");
  fs::path dir = fs::path(home) / "user";
  fs::create_directories(dir);
  const size_t size = 3u << 20;
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the child starts.
  std::ofstream(dir / "data.bin", std::ios::binary) << testsupport::pattern_bytes(size);
  std::ofstream(dir / "a.jpg") << "a";
  std::ofstream(dir / "照片 b.jpg") << "b";

  auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_TEST_SCRIPTS) + "/services.js",
                                "--timeout", "60000", "--arg", dir.string()},
                               home);
  auto status = child.wait_exit(90000);
  ASSERT_TRUE(status.has_value());
  json r = testproc::last_json_report(child.output());
  // An error key ends the test here, before the lookups below run on a report that lacks their
  // fields.
  ASSERT_FALSE(r.contains("error")) << r.dump();

  EXPECT_EQ(r["whole"]["status"], 200);
  EXPECT_EQ(r["whole"]["length"], size);
  EXPECT_EQ(r["whole"]["bad"], 0);
  EXPECT_EQ(r["whole"]["acceptRanges"], "bytes");
  EXPECT_EQ(r["range"]["status"], 206);
  EXPECT_EQ(r["range"]["length"], 1000);
  EXPECT_EQ(r["range"]["bad"], 0);
  // Both ends of a content range are inclusive: 1000000-1000999 is 1000 bytes, out of 3145728.
  EXPECT_EQ(r["range"]["contentRange"], "bytes 1000000-1000999/" + std::to_string(size));
  EXPECT_EQ(r["beyond"], 416);
  EXPECT_EQ(r["missing"]["status"], 404);
  EXPECT_EQ(r["missing"]["text"].get<std::string>().rfind("读取文件失败：", 0), 0u);

  EXPECT_EQ(r["handle"]["size"], size);
  // With 3 MiB in the file this is 2097152, and the 1048576 bytes read from there run exactly to
  // the end.
  EXPECT_EQ(r["handle"]["pos"], size - (1u << 20));
  EXPECT_EQ(r["handle"]["length"], 1u << 20);
  EXPECT_EQ(r["handle"]["bad"], 0);
  EXPECT_TRUE(r["closed"].is_null());

  EXPECT_EQ(r["write"]["status"], 200);
  EXPECT_EQ(r["write"]["back"], "灵序坊");
  EXPECT_EQ(r["echo"], json::array({{{"n", 1}}}));

  std::string a = (dir / "a.jpg").string(), b = (dir / "照片 b.jpg").string();
  // Two drags in order: the first enters, moves and leaves without a drop, the second enters and
  // drops. The over and leave events carry no paths.
  json expected = json::array({
      {{"type", "enter"}, {"paths", {a, b}}},
      {{"type", "over"}},
      {{"type", "leave"}},
      {{"type", "enter"}, {"paths", {a, b}}},
      {{"type", "drop"}, {"paths", {a, b}}},
  });
  EXPECT_EQ(r["drags"], expected);

  EXPECT_EQ(r["messageSeen"]["text"], "确定要恢复原名吗？");
  EXPECT_EQ(r["messageOk"], true);
  EXPECT_EQ(r["messageCancel"], false);
  EXPECT_EQ(r["openSeen"]["found"], true);
  EXPECT_EQ(r["openSeen"]["multiple"], true);
  EXPECT_EQ(r["openSeen"]["filters"], json::array({"JSON"}));
  EXPECT_TRUE(r["openCancel"].is_null());
  EXPECT_EQ(r["saveSeen"]["currentName"], "灵序坊人物库备份.json");
  EXPECT_EQ(r["saveChosen"], (dir / "backup.json").string());
  EXPECT_EQ(r["lstat"], "fs.lstat not allowed");
}
