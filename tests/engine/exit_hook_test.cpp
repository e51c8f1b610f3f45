/*
 * Checks that the application's exit event ends the engine process recorded in the shared state,
 * and that other run events do not. Each test records a child it forked itself, fires events
 * through an app managing that state, then inspects both. Being the parent lets a test tell a
 * reaped child from a zombie.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/engine/engine_state.h"
#include "src/main/app.h"
#include "src/shell/shell.h"

using namespace sorvio;

namespace {

pid_t spawn_sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("sleep", "sleep", "300", (char*)nullptr);
    // Reached only if exec fails; _exit keeps the forked copy from running the test program's exit
    // handlers.
    _exit(127);
  }
  return pid;
}

// Signal 0 delivers nothing, and a zombie still counts as existing, so false for a child means it
// was reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

std::unique_ptr<shell::AppHandle> app_with_state(std::shared_ptr<engine::EngineState> st) {
  shell::Builder b;
  if (st) b.manage(st);
  return std::move(b.build(app::generate_app_context(shell::embedded_assets())).app);
}

}  // namespace

TEST(ExitHook, KillsAndReapsTheRecordedServer) {
  auto st = std::make_shared<engine::EngineState>();
  pid_t pid = spawn_sleeper();
  ASSERT_GT(pid, 0);
  st->child = std::make_unique<engine::ChildProcess>(pid);
  st->set_port(43117);
  auto app = app_with_state(st);
  app::on_run_event(*app, shell::RunEvent::Exit);
  EXPECT_EQ(st->get_port(), 0);
  EXPECT_EQ(st->get_device(), "");
  EXPECT_FALSE(st->child);
  // Reaped: the pid is gone, not a zombie waiting for us.
  EXPECT_FALSE(process_exists(pid));
  // -1 means no such child is left; 0 would mean still running, the pid itself a zombie.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ExitHook, NothingRecordedOrNoStateIsHarmless) {
  auto st = std::make_shared<engine::EngineState>();
  auto app = app_with_state(st);
  app::on_run_event(*app, shell::RunEvent::Exit);
  app::on_run_event(*app, shell::RunEvent::Exit);
  EXPECT_EQ(st->get_port(), 0);
  auto bare = app_with_state(nullptr);
  app::on_run_event(*bare, shell::RunEvent::Exit);
}

TEST(ExitHook, OtherRunEventsLeaveTheServerAlone) {
  auto st = std::make_shared<engine::EngineState>();
  pid_t pid = spawn_sleeper();
  st->child = std::make_unique<engine::ChildProcess>(pid);
  st->set_port(40000);
  auto app = app_with_state(st);
  for (auto ev : {shell::RunEvent::Ready, shell::RunEvent::WindowEvent, shell::RunEvent::ExitRequested})
    app::on_run_event(*app, ev);
  EXPECT_TRUE(process_exists(pid));
  EXPECT_EQ(st->get_port(), 40000);
  // No Exit was fired, so the sleeper must be ended here.
  engine::stop_engine(*st);
  EXPECT_FALSE(process_exists(pid));
}

TEST(ExitHook, AServerThatAlreadyEndedIsStillForgotten) {
  auto st = std::make_shared<engine::EngineState>();
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  st->child = std::make_unique<engine::ChildProcess>(pid);
  st->set_port(40001);
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place; otherwise the final waitpid would give -1 whatever
  // stop_engine did.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, not yet reaped
  engine::stop_engine(*st);
  EXPECT_EQ(st->get_port(), 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}
