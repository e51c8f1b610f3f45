// The people library as a user keeps it over time, in the real window: the
// library an earlier version left in web storage is carried over, a backup of
// 300 people (far more than web storage holds) is imported into an emptied
// library, and after a restart every one of them is still there. A fresh
// install restores a backup before any folder; a face marked as no face
// stays marked across a restart while web storage is full.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "../support/files.h"
#include "../support/process_util.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::slurp;

namespace {

// Runs main/helpers.js, people/common.js and `script` in the application
// started in `home`; returns what it reported.
json run_window(const std::string& home, const std::string& script, const json& arg) {
  std::string dir = SORVIO_TEST_SCRIPTS;
  std::string combined = home + "/" + script;
  std::ofstream(combined) << slurp(dir + "/main/helpers.js") << "\n"
                          << slurp(dir + "/people/common.js") << "\n"
                          << slurp(dir + "/people/" + script);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--page", "index.html", "--size", "1280x900", "--eval", combined,
                                "--arg", arg.dump(), "--timeout", "240000"},
                               home);
  auto status = child.wait_exit(300000);
  std::string out = child.output();
  EXPECT_TRUE(status.has_value()) << "the window did not finish " << script;
  EXPECT_EQ(status.value_or(-1), 0) << out;
  json r = testproc::last_json_report(out);
  EXPECT_TRUE(r.is_object() && !r.contains("error")) << out;
  if (!r.is_object()) return json::object();
  for (auto& f : r.value("failures", json::array()))
    ADD_FAILURE() << script << ": " << f["name"].get<std::string>() << ": " << f["detail"].get<std::string>();
  EXPECT_GT(r.value("passed", 0), 0) << script << " checked nothing";
  return r.value("report", json::object());
}

// A face descriptor as the networks give it: 128 numbers of unit length.
json descriptor(std::mt19937& rng) {
  std::normal_distribution<double> n;
  std::vector<double> v(128);
  double len = 0;
  for (double& x : v) len += (x = n(rng)) * x;
  for (double& x : v) x /= std::sqrt(len);
  return v;
}

// Removes the home at the end; its screenshots are first copied out to
// SORVIO_SHOTS_DIR when that is set.
struct Cleanup {
  std::string dir;
  ~Cleanup() {
    if (const char* shots = std::getenv("SORVIO_SHOTS_DIR")) {
      std::error_code ec;
      fs::create_directories(shots, ec);
      for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".png") fs::copy_file(e.path(), fs::path(shots) / e.path().filename(), fs::copy_options::overwrite_existing, ec);
    }
    fs::remove_all(dir);
  }
};

}  // namespace

TEST(PeopleWindow, LibraryCarriedOverImportedIntoAnEmptyLibraryAndKeptAcrossARestart) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("people-library");
  // The screenshots (emptied, imported, reopened) are copied out to
  // SORVIO_SHOTS_DIR when it is set, to be looked at.
  Cleanup cleanup{home};
  fs::path folder = fs::path(home) / "照片";
  fs::create_directories(folder);
  fs::copy_file(std::string(SORVIO_FACE_SAMPLES) + "/sample1.jpg", folder / "聚会.jpg");

  // A real JPEG face-sized thumbnail, as the scan makes covers.
  fs::path cover_jpg = fs::path(home) / "cover.jpg";
  std::string make = "convert '" + std::string(SORVIO_FACE_SAMPLES) + "/sample1.jpg' -resize 112x112^ -gravity center -extent 112x112 -quality 85 '" +
                     cover_jpg.string() + "' && base64 -w0 '" + cover_jpg.string() + "' > '" + home + "/cover.b64'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  std::string cover = "data:image/jpeg;base64," + slurp(home + "/cover.b64");

  std::mt19937 rng(28);
  const char* family[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "周", "吴", "徐", "孙", "马", "朱", "胡"};
  const char* given[] = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "洋", "艳", "勇", "军", "杰", "娟", "涛", "明", "超", "秀英", "霞", "平"};
  json backup = json::array();
  json names = json::array();
  for (const char* f : family)
    for (const char* g : given) {
      std::string name = std::string(f) + g;
      json vectors = json::array();
      for (int k = 0; k < 8; k++) vectors.push_back(descriptor(rng));
      backup.push_back({{"id", "p_17000000" + std::to_string(names.size()) + "_abcde"}, {"name", name}, {"vectors", vectors},
                        {"cover", cover}, {"updatedAt", 1700000000000LL}});
      names.push_back(name);
    }
  ASSERT_EQ(names.size(), 300u);
  std::string backup_path = home + "/灵序坊人物库备份.json";
  std::ofstream(backup_path) << backup.dump(2);
  ASSERT_GT(fs::file_size(backup_path), 2'600'000u) << "more than web storage holds";

  json legacy = json::array();
  for (auto [id, name] : {std::pair{"p_1_wang0", "老王"}, std::pair{"p_2_li000", "老李"}})
    legacy.push_back({{"id", id}, {"name", name}, {"vectors", json::array({descriptor(rng)})}, {"cover", cover}, {"updatedAt", 1}});
  json arg = {{"dir", home}, {"folder", folder.string()}, {"backup", backup_path}, {"names", names}, {"legacy", legacy}};

  json first = run_window(home, "import.js", arg);
  if (HasFailure()) return;
  EXPECT_EQ(first["status"], "导入完成：新增 300 人");
  // A second start of the application: the library is read from where it was saved.
  run_window(home, "reopen.js", arg);
  EXPECT_TRUE(fs::exists(home + "/reopened.png"));
}

TEST(PeopleWindow, FreshInstallRestoresABackupFromTheHeaderBeforeAnyFolder) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  Cleanup home{testproc::fresh_home("people-fresh")};
  std::mt19937 rng(7);
  json backup = json::array();
  json names = json::array({"妈妈", "爸爸", "小宝"});
  for (std::size_t i = 0; i < names.size(); i++)
    backup.push_back({{"id", "p_1700000000000_fresh" + std::to_string(i)},
                      {"name", names[i]},
                      {"vectors", json::array({descriptor(rng), descriptor(rng)})},
                      {"updatedAt", 1700000000000LL}});
  // Written as the export writes it: JSON indented by two, under the export's name.
  std::string backup_path = home.dir + "/灵序坊人物库备份.json";
  std::ofstream(backup_path) << backup.dump(2);
  json arg = {{"dir", home.dir}, {"backup", backup_path}, {"names", names}};

  json first = run_window(home.dir, "fresh_import.js", arg);
  if (HasFailure()) return;
  EXPECT_EQ(first["status"], "导入完成：新增 3 人");
  run_window(home.dir, "fresh_reopen.js", arg);
}

TEST(WindowFaces, ANoFaceMarkIsKeptAcrossARestartWithWebStorageFull) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  Cleanup home{testproc::fresh_home("faces-corrections")};
  fs::path folder = fs::path(home.dir) / "照片";
  fs::create_directories(folder);
  // A group photo of three people.
  fs::copy_file(std::string(SORVIO_FACE_SAMPLES) + "/sample1.jpg", folder / "合照.jpg");
  json arg = {{"dir", home.dir}, {"folder", folder.string()}};

  json first = run_window(home.dir, "corrections.js", arg);
  if (HasFailure()) return;
  ASSERT_TRUE(first["fingerprints"].is_array() && first["fingerprints"].size() == 1) << first.dump();
  EXPECT_GT(first["filled"].get<long long>(), 1'000'000) << "web storage took less than a megabyte";
  arg["fingerprints"] = first["fingerprints"];
  // A second start of the application, web storage still full.
  run_window(home.dir, "corrections_reopen.js", arg);
}
