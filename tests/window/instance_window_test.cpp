// One running application per user: a second start in the same session
// brings the first window forward and ends; without a session bus the lock in
// the data folder keeps it out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/process_util.h"
#include "../support/x11_util.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "灵序坊 Sorvio";

// The application's processes started by `parent` (the run's shell).
std::vector<pid_t> apps_of(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t p : testproc::all_pids()) {
    std::string stat = testproc::proc_file(p, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
    if (!ec && fs::equivalent(exe, SORVIO_APP_BIN, ec)) out.push_back(p);
  }
  return out;
}

std::vector<testx11::WindowInfo> app_windows() {
  std::vector<testx11::WindowInfo> out;
  for (auto& w : testx11::titled_windows())
    if (w.title == kTitle) out.push_back(w);
  return out;
}

template <class F>
bool wait_for(F done, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the application in one isolated session, then again each time the
// test makes {home}/go-N (N = 1, 2 …), writing each later start's exit status
// to {home}/status-N and its standard error to {home}/err-N. `env` goes in
// front of every start.
testproc::Child start_runs(const std::string& home, int later, const std::string& env = "") {
  std::string script =
      env + " \"$1\" & i=1\n"
      "while [ $i -le " + std::to_string(later) + " ]; do\n"
      "  while [ ! -e \"$2/go-$i\" ]; do sleep 0.05; done\n"
      "  " + env + " \"$1\" 2>\"$2/err-$i\"; echo $? > \"$2/status-$i.tmp\"; mv \"$2/status-$i.tmp\" \"$2/status-$i\"\n"
      "  i=$((i+1))\n"
      "done\n"
      "wait\n";
  return testproc::start({"/bin/sh", "-c", script, "sh", SORVIO_APP_BIN, home}, home);
}

// Makes go-N and waits for the start's exit status.
std::optional<int> start_again(const std::string& home, int n) {
  std::ofstream(home + "/go-" + std::to_string(n)).close();
  fs::path status = home + "/status-" + std::to_string(n);
  if (!wait_for([&] { return fs::exists(status); }, 60000)) return std::nullopt;
  return std::stoi(read_all(status));
}

// The first window, once its page has drawn its text.
testx11::WindowInfo first_window(const testproc::Child& run) {
  pid_t shell = run.wait_program(20000);
  pid_t app = -1;
  wait_for([&] { return !apps_of(shell).empty(); }, 20000);
  if (auto a = apps_of(shell); !a.empty()) app = a.front();
  testx11::WindowInfo found;
  wait_for(
      [&] {
        for (auto& w : app_windows())
          if (w.pid == app && testx11::dark_pixels(w.id) >= 500) found = w;
        return found.id != 0;
      },
      30000);
  return found;
}

}  // namespace

TEST(Window, ASecondStartPresentsTheRunningWindowAndEnds) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("second-start");
  fs::path history = fs::path(home) / ".local/share/com.sorvio.app/rename-history.json";
  fs::create_directories(history.parent_path());
  const std::string entries = R"([{"from":"/x/a.jpg","to":"/x/甲.jpg"},{"from":"/x/b.jpg","to":"/x/乙.jpg"}])";
  { std::ofstream(history) << entries; }

  auto run = start_runs(home, 2);
  testx11::WindowInfo first = first_window(run);
  ASSERT_NE(first.id, 0u) << "the first start never showed its page";

  for (int n : {1, 2}) {
    // Another window has the keyboard; the second start must hand it back.
    testx11::focus_nothing();
    ASSERT_NE(testx11::focused_toplevel(), first.id);
    auto status = start_again(home, n);
    ASSERT_TRUE(status.has_value()) << "start " << n + 1 << " did not end";
    EXPECT_EQ(*status, 0) << read_all(home + "/err-" + std::to_string(n));
    EXPECT_EQ(read_all(home + "/err-" + std::to_string(n)).find("another window"), std::string::npos);
    EXPECT_TRUE(wait_for([&] { return testx11::focused_toplevel() == first.id; }, 10000))
        << "the running window was not brought forward (start " << n + 1 << ")";
    auto wins = app_windows();
    ASSERT_EQ(wins.size(), 1u) << "start " << n + 1;
    EXPECT_EQ(wins[0].id, first.id);
    EXPECT_EQ(apps_of(run.program_pid()).size(), 1u);
  }
  // No second page ever loaded the history and wrote it back.
  EXPECT_EQ(read_all(history), entries);

  ASSERT_TRUE(testx11::request_close(first.id));
  auto status = run.wait_exit(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// Two sessions sharing one home, or none at all: the lock in the data folder
// keeps a second process out, and the first one's exit lets the next one in.
TEST(Window, WithoutASessionBusTheLockKeepsASecondStartOut) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("no-bus");
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-such-bus";
  auto run = start_runs(home, 2, no_bus);
  testx11::WindowInfo first = first_window(run);
  ASSERT_NE(first.id, 0u) << "the first start never showed its page";

  auto status = start_again(home, 1);
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(read_all(home + "/err-1").find("another window of the application is already running"), std::string::npos)
      << read_all(home + "/err-1");
  auto wins = app_windows();
  ASSERT_EQ(wins.size(), 1u);
  EXPECT_EQ(wins[0].id, first.id);

  // Once the first has ended, a start runs the application.
  ASSERT_TRUE(testx11::request_close(first.id));
  ASSERT_TRUE(wait_for([&] { return apps_of(run.program_pid()).empty() && app_windows().empty(); }, 20000));
  std::ofstream(home + "/go-2").close();
  testx11::WindowInfo next;
  EXPECT_TRUE(wait_for(
      [&] {
        auto w = app_windows();
        if (!w.empty()) next = w.front();
        return !w.empty();
      },
      30000))
      << read_all(home + "/err-2");
  ASSERT_NE(next.id, 0u);
  ASSERT_TRUE(testx11::request_close(next.id));
  EXPECT_TRUE(wait_for([&] { return fs::exists(home + "/status-2"); }, 20000));
  EXPECT_EQ(read_all(home + "/status-2"), "0\n") << read_all(home + "/err-2");
}

// A restart (after an update, say) starts the program again in the same
// process: the new program takes the bus name and the lock the old one let
// go, and a later start still finds it and brings its window forward.
TEST(Window, TheProgramARestartStartsHoldsTheInstance) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("restart-instance");
  std::string page_script = home + "/restart.js";
  { std::ofstream(page_script) << "await window.__SORVIO_BRIDGE__.invoke('plugin:process|restart', {});\n"; }
  std::string script =
      "\"$1\" --eval \"$3\" --timeout 120000 2>\"$2/err-0\" &\n"
      "while [ ! -e \"$2/go-1\" ]; do sleep 0.05; done\n"
      "\"$4\" 2>\"$2/err-1\"; echo $? > \"$2/status-1.tmp\"; mv \"$2/status-1.tmp\" \"$2/status-1\"\n"
      "wait\n";
  auto run = testproc::start({"/bin/sh", "-c", script, "sh", SORVIO_HARNESS_BIN, home, page_script, SORVIO_APP_BIN}, home);
  pid_t shell = run.wait_program(20000);
  ASSERT_GT(shell, 0);
  // The harness is the shell's child; once restarted its command line has no script left.
  pid_t harness = -1;
  ASSERT_TRUE(wait_for(
      [&] {
        for (pid_t p : testproc::all_pids()) {
          std::string stat = testproc::proc_file(p, "stat");
          auto close = stat.rfind(')');
          if (close == std::string::npos) continue;
          std::istringstream rest(stat.substr(close + 1));
          char state;
          long ppid = 0;
          rest >> state >> ppid;
          if (ppid == shell && testproc::proc_file(p, "cmdline").find("--eval") == std::string::npos &&
              testproc::proc_file(p, "cmdline").find("sorvio_harness") != std::string::npos)
            harness = p;
        }
        return harness > 0;
      },
      60000))
      << "the program never restarted: " << read_all(home + "/err-0");
  testx11::WindowInfo win;
  ASSERT_TRUE(wait_for(
      [&] {
        for (auto& w : app_windows())
          if (w.pid == harness && testx11::dark_pixels(w.id) >= 500) win = w;
        return win.id != 0;
      },
      30000))
      << "the restarted program showed no page: " << read_all(home + "/err-0");
  EXPECT_EQ(read_all(home + "/err-0").find("another window"), std::string::npos) << read_all(home + "/err-0");

  testx11::focus_nothing();
  auto status = start_again(home, 1);
  ASSERT_TRUE(status.has_value()) << "the later start did not end";
  EXPECT_EQ(*status, 0) << read_all(home + "/err-1");
  EXPECT_EQ(read_all(home + "/err-1").find("another window"), std::string::npos) << read_all(home + "/err-1");
  EXPECT_TRUE(wait_for([&] { return testx11::focused_toplevel() == win.id; }, 10000));
  EXPECT_EQ(app_windows().size(), 1u);
  ASSERT_TRUE(testx11::request_close(win.id));
  EXPECT_TRUE(run.wait_exit(30000).has_value());
}
