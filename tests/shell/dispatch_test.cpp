/*
 * Checks how a command travels from the page to its answer: unknown names are rejected,
 * application commands go to the installed handler, and service commands must first pass the
 * capability for their window and origin. Most of the dispatch tests build an application with
 * make_app and send requests through call, which reads the answer as soon as dispatch returns. The
 * remaining tests take the parts underneath one by one: the granted permissions, the responder
 * that settles once, the state kept per type, and the task pool with its limit and its handling of
 * jobs that throw.
 */
#include <gtest/gtest.h>

#include <set>

#include "../support/answer.h"
#include "src/main/app.h"
#include "src/shell/shell.h"
#include "src/shell/services.h"

using namespace sorvio;
using namespace sorvio::shell;

namespace {

using testsupport::Answer;
using testsupport::AnswerSlot;

// Without a handler none is installed, so a command that is not a plugin's falls through to "not
// found".
std::unique_ptr<AppHandle> make_app(InvokeHandler handler = nullptr) {
  Builder b;
  b.plugin(make_dialog_service());
  if (handler) b.invoke_handler(handler);
  return std::move(b.build(app::generate_app_context(embedded_assets())).app);
}

const RequestOrigin kMain{"main", true};

// The answer as it stands right after the dispatch.
Answer call(AppHandle& app, const std::string& cmd, Json args = Json::object(), RequestOrigin origin = kMain) {
  AnswerSlot slot;
  app.dispatch(origin, InvokeRequest{cmd, std::move(args), slot.responder()});
  return slot.now();
}

}  // namespace

TEST(Dispatch, UnknownCommandsAreRejectedByName) {
  auto app = make_app();
  for (const char* cmd : {"engine_inf", "Engine_info", "engine_info ", "nothing", "plugin:nosuch|x", "plugin:broken"}) {
    Answer a = call(*app, cmd);
    ASSERT_TRUE(a.done) << cmd;
    EXPECT_FALSE(a.ok) << cmd;
    // "plugin:broken" has no "|", so it is answered like an ordinary unknown command with its
    // whole name. For "plugin:nosuch|x" the rejection is checked but not its wording.
    if (std::string(cmd).rfind("plugin:", 0) != 0 || std::string(cmd) == "plugin:broken") {
      EXPECT_EQ(a.payload, "command " + std::string(cmd) + " not found");
    }
  }
}

TEST(Dispatch, ApplicationCommandsGoToTheHandlerWithTheirArguments) {
  std::string seen;
  auto app = make_app([&](AppHandle&, InvokeRequest& r) {
    // Returning false leaves the request unanswered and hands it back to the dispatcher, which
    // then rejects "other" by name below.
    if (r.command != "echo") return false;
    seen = r.args.value("which", "");
    r.responder->resolve(r.args);
    return true;
  });
  Answer a = call(*app, "echo", {{"which", "main"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.payload, R"({"which":"main"})");
  EXPECT_EQ(seen, "main");
  Answer b = call(*app, "other");
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.payload, "command other not found");
}

TEST(Dispatch, ServiceCommandsAreCheckedAgainstTheCapability) {
  auto app = make_app();
  Answer v = call(*app, "plugin:app|version");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.payload, "\"0.0.108\"");

  struct Case {
    const char* cmd;
    RequestOrigin origin;
    bool allowed;
  } cases[] = {
      {"plugin:app|version", {"main", true}, true},
      {"plugin:app|version", {"other", true}, false},   // only the window "main"
      {"plugin:app|version", {"main", false}, false},   // only the local page
      {"plugin:process|exit", {"main", true}, false},   // exit is not granted
      {"plugin:fs|watch", {"main", true}, false},
      {"plugin:fs|lstat", {"main", true}, false},
      {"plugin:fs|truncate", {"main", true}, false},
      {"plugin:fs|create", {"main", true}, false},
      {"plugin:fs|size", {"main", true}, false},
  };
  for (auto& c : cases) {
    Answer a = call(*app, c.cmd, Json::object(), c.origin);
    ASSERT_TRUE(a.done) << c.cmd;
    if (!c.allowed) {
      EXPECT_FALSE(a.ok) << c.cmd;
      // The wording separates a refusal by the capability from a command that is not found, which
      // would also fail.
      EXPECT_NE(a.payload.find("not allowed"), std::string::npos) << c.cmd << ": " << a.payload;
    } else {
      EXPECT_TRUE(a.ok) << c.cmd;
    }
  }
}

static bool grants_own(const config::Capability& cap, const char* s, const char* c) {
  return config::capability_grants(cap, "main", true, s, c);
}

TEST(Dispatch, GrantedCommandsMatchTheCapability) {
  auto cap = config::app_capability();
  // 19 entries of the shell's services, plus our own credentials, clipboard
  // and opener permissions; the image service also decodes video frames and
  // encodes previews.
  EXPECT_EQ(cap.permissions.size(), 22u);
  std::set<std::string> distinct;
  for (auto& p : cap.permissions)
    if (p.id.rfind("credentials:", 0) && p.id.rfind("clipboard:", 0) && p.id.rfind("opener:", 0))
      distinct.insert(p.commands.begin(), p.commands.end());
  EXPECT_EQ(distinct.size(), 120u);
  EXPECT_TRUE(grants_own(cap, "credentials", "get"));
  EXPECT_TRUE(grants_own(cap, "clipboard", "write_text"));
  EXPECT_TRUE(grants_own(cap, "opener", "open_mailto"));
  EXPECT_FALSE(grants_own(cap, "opener", "open_url"));
  auto grants = [&](const char* s, const char* c) { return config::capability_grants(cap, "main", true, s, c); };
  for (const char* c : {"read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "write_file",
                        "write_text_file", "open", "write", "read", "seek", "fstat", "read_dir", "mkdir", "exists",
                        "stat", "rename", "copy_file", "remove"})
    EXPECT_TRUE(grants("fs", c)) << c;
  EXPECT_TRUE(grants("process", "restart"));
  EXPECT_FALSE(grants("process", "exit"));
  for (const char* c : {"check", "download", "install", "download_and_install"}) EXPECT_TRUE(grants("updater", c));
  for (const char* c : {"message", "open", "save"}) EXPECT_TRUE(grants("dialog", c));
  EXPECT_FALSE(grants("dialog", "ask"));
  EXPECT_TRUE(grants("resources", "close"));
  EXPECT_TRUE(grants("path", "resolve_directory"));
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  AnswerSlot a;
  {
    auto r = a.responder();
    r->resolve(1);
    // The first answer settles the request; the two after it must change nothing, so the payload
    // stays "1".
    r->reject("late");
    r->resolve(2);
  }
  EXPECT_TRUE(a.now().ok);
  EXPECT_EQ(a.now().payload, "1");
  AnswerSlot b;
  { auto r = b.responder(); }
  // Dropping the last responder unanswered counts as a rejection, so the page is not left waiting.
  EXPECT_TRUE(b.now().done);
  EXPECT_FALSE(b.now().ok);
}

TEST(Builder, StateIsManagedOncePerType) {
  Builder b;
  b.manage(std::make_shared<int>(7));
  auto app = std::move(b.build(app::generate_app_context(embedded_assets())).app);
  ASSERT_TRUE(app->try_state<int>());
  EXPECT_EQ(*app->try_state<int>(), 7);
  EXPECT_FALSE(app->try_state<double>());
  // On a built application a second value of the same type is refused with false and the first
  // stays. The builder treats the same mistake as fatal, which EXPECT_DEATH checks in a child
  // process.
  EXPECT_FALSE(app->manage(std::make_shared<int>(8)));
  EXPECT_DEATH(
      {
        Builder twice;
        twice.manage(std::make_shared<int>(1));
        twice.manage(std::make_shared<int>(2));
      },
      "already managed");
}

TEST(TaskPool, RunsUpToItsLimitAtOnceAndQueuesTheRest) {
  struct Case {
    int limit, jobs;
  } cases[] = {{32, 24}, {4, 200}};
  for (auto c : cases) {
    TaskPool pool(c.limit);
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0, done = 0;
    bool open = false;
    // With {32, 24} all 24 jobs must run together; with {4, 200} four run and 196 wait in the
    // queue until the gate opens.
    const int at_once = std::min(c.limit, c.jobs);
    for (int i = 0; i < c.jobs; ++i)
      pool.spawn([&] {
        std::unique_lock lk(mu);
        ++arrived;
        cv.notify_all();
        // Held until as many jobs run as the limit allows: a pool that runs
        // fewer at once never opens the gate, one that runs more overshoots.
        cv.wait(lk, [&] { return open; });
        ++done;
      });
    {
      // wait_for releases the mutex while it waits, so the jobs can count themselves in. The 20
      // seconds bound a pool that starts too few.
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return arrived == at_once; }))
          << "limit " << c.limit << ": " << arrived << " running";
      open = true;
      cv.notify_all();
    }
    // The jobs hold references to this round's locals, so they must all end before the round does;
    // it also makes reading `done` without the lock sound.
    pool.wait_idle();
    EXPECT_EQ(done, c.jobs);
    EXPECT_LE(pool.peak_threads(), c.limit);
  }
}

TEST(TaskPool, AThrowingJobEndsNeitherTheProcessNorTheWorker) {
  TaskPool pool(1);
  std::atomic<int> ran{0};
  pool.spawn([] { throw std::runtime_error("boom"); });
  // An int is not a std::exception, so a worker that catches just that type would not survive this
  // job. With a limit of 1, the counting job after it runs only if both throws were contained.
  pool.spawn([] { throw 42; });
  pool.spawn([&] { ++ran; });
  pool.wait_idle();
  EXPECT_EQ(ran.load(), 1);
}
