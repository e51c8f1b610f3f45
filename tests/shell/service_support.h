// Calling page services the way the page does, without a window.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "../support/answer.h"
#include "../support/files.h"
#include "../support/temp_folders.h"
#include "src/main/app.h"
#include "src/shell/services.h"
#include "src/shell/shell.h"

namespace svtest {

using namespace sorvio;
using namespace sorvio::shell;

using testsupport::Answer;

inline const RequestOrigin kMain{"main", true};

// A home folder of its own for the process, so the application's folders
// ($APPDATA …) lie in a temporary place; removed when the process ends.
inline std::string test_home() {
  static std::string home = [] {
    auto dir = std::filesystem::temp_directory_path() / ("sorvio-svc-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    testsupport::remove_at_exit(dir);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / ".cache").c_str(), 1);
    return dir.string();
  }();
  return home;
}

inline std::unique_ptr<AppHandle> make_app(std::vector<std::unique_ptr<Service>> extra = {}) {
  test_home();
  Builder b;
  b.plugin(make_dialog_service());
  b.plugin(make_fs_service());
  b.plugin(make_updater_service());
  b.plugin(make_process_service());
  for (auto& s : extra) b.plugin(std::move(s));
  return std::move(b.build(app::generate_app_context(embedded_assets())).app);
}

// Dispatches one request and waits for its answer (services answer from
// worker threads).
inline Answer call(AppHandle& app, const std::string& cmd, Json args = Json::object(), RequestOrigin origin = kMain) {
  testsupport::AnswerSlot slot;
  app.dispatch(origin, InvokeRequest{cmd, std::move(args), slot.responder()});
  return slot.wait(std::chrono::seconds(20));
}

using testsupport::slurp;
using testsupport::spit;

}  // namespace svtest
