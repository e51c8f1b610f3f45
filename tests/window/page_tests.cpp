// Runs every interface page script (ui/**/NAME.page.js) in the real window,
// on the test page build (dist-harness/). A script may have a fixture maker
// beside it, NAME.page.setup.sh, run first with the fixture folder as its
// argument; the script gets that folder as HARNESS_ARG. A NAME.page.teardown.sh
// beside it (undoing mounts, say) runs with the same argument once the window
// has closed, whatever the outcome.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "../support/process_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> page_scripts() {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(SORVIO_UI_DIR)) {
    std::string p = e.path().string();
    if (p.find("/node_modules/") != std::string::npos) continue;
    if (e.is_regular_file() && p.size() > 8 && p.substr(p.size() - 8) == ".page.js") out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string rel = fs::relative(info.param, SORVIO_UI_DIR).string();
  std::string name;
  for (char c : rel.substr(0, rel.size() - 8)) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

class PageScript : public testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(PageScript, Passes) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "page tests need an X display (run them under xvfb-run)";
  const std::string script = GetParam();
  std::string home = testproc::fresh_home("page-" + test_name({script, 0}));
  std::string fixtures = home + "/fixtures";
  fs::create_directories(fixtures);
  std::string setup = script.substr(0, script.size() - 3) + ".setup.sh";
  struct Teardown {
    std::string cmd;
    ~Teardown() {
      if (!cmd.empty() && std::system(cmd.c_str()) != 0) ADD_FAILURE() << "teardown failed: " << cmd;
    }
  } teardown;
  std::string teardown_script = script.substr(0, script.size() - 3) + ".teardown.sh";
  if (fs::exists(teardown_script)) teardown.cmd = "bash '" + teardown_script + "' '" + fixtures + "'";
  if (fs::exists(setup)) {
    std::string cmd = "bash '" + setup + "' '" + fixtures + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "fixture maker failed: " << setup;
  }
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--assets", SORVIO_HARNESS_DIST, "--eval", script, "--arg",
                                fixtures, "--timeout", "240000"},
                               home);
  auto status = child.wait_exit(300000);
  ASSERT_TRUE(status.has_value()) << "the page script did not finish";
  std::string out = child.output();
  json report = testproc::last_json_report(out);
  ASSERT_EQ(*status, 0) << out;
  ASSERT_TRUE(report.is_object() && !report.contains("error")) << out;
  for (auto& f : report["failures"]) ADD_FAILURE() << f["name"].get<std::string>() << ": " << f["detail"].get<std::string>();
  EXPECT_GT(report["passed"].get<int>(), 0) << "the script checked nothing";
  if (report.contains("notes") && !report["notes"].empty()) std::printf("notes: %s\n", report["notes"].dump().c_str());
}

INSTANTIATE_TEST_SUITE_P(Ui, PageScript, testing::ValuesIn(page_scripts()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PageScript);
