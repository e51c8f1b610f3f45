// Launching the inference server, with the stand-in llama-server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <httplib.h>

#include "engine_test_util.h"
#include "src/engine/engine_launch.h"

using namespace sorvio::engine;
using namespace enginetest;

namespace {

constexpr const char* kNoServer = "AI 引擎还没下载：回到设置里点「下载 AI 模型」会自动装好";
constexpr const char* kFinal =
    "AI 引擎启动失败，请重启电脑后再试（或改用云 API）。若反复失败，把模型目录里的 engine-boot-0.log / "
    "engine-boot-1.log 发给客服";

struct Launch {
  TempDir tmp;
  EngineEnv env = test_env(tmp.path);
  EngineState st;
  fs::path server_dir = fs::path(*env.dirs.data_dir) / "engine" / "llama";
  fs::path models = fs::path(*env.dirs.data_dir) / "models";

  explicit Launch(const std::string& mode = "ok", bool with_models = true) {
    fs::create_directories(server_dir);
    fs::copy_file(FAKE_LLAMA_SERVER_BIN, server_dir / "llama-server");
    spit(server_dir / "fake-mode", mode);
    if (with_models) {
      spit(models / "main.gguf", "m");  // lengths are not checked by the launch
      spit(models / "mmproj.gguf", "p");
    }
  }
  ~Launch() { stop_engine(st); }

  // One line per process the launch started: pid, stdin, arguments.
  std::vector<std::vector<std::string>> launches() {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(slurp(server_dir / "fake-launches.txt"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      std::string x;
      while (std::getline(f, x, '\t')) fields.push_back(x);
      out.push_back(fields);
    }
    return out;
  }
};

}  // namespace

TEST(Launch, ThreadCountFallbackAndClamp) {
  EXPECT_EQ(clamp_thread_count(1u), 2u);
  EXPECT_EQ(clamp_thread_count(8u), 8u);
  EXPECT_EQ(clamp_thread_count(32u), 12u);
  EXPECT_EQ(clamp_thread_count(std::nullopt), 4u);
}

TEST(Launch, StartsTheServerWithTheExactCommandLineAndRecordsIt) {
  Launch l;
  l.st.set_device("stale");
  auto err = start_engine(l.env, l.st);
  ASSERT_FALSE(err) << *err;
  auto runs = l.launches();
  ASSERT_EQ(runs.size(), 1u);
  auto& a = runs[0];
  ASSERT_EQ(a.size(), 19u);  // pid, stdin, 17 arguments
  EXPECT_EQ(a[1], "stdin-null");
  uint16_t port = l.st.get_port();
  std::vector<std::string> expect = {"-m", (l.models / "main.gguf").string(), "--mmproj",
                                     (l.models / "mmproj.gguf").string(), "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "-c", "8192", "-t",
                                     std::to_string(clamp_thread_count(available_cpu_threads())), "--no-webui",
                                     "--jinja", "--log-disable", "-ngl", "99"};
  EXPECT_EQ(std::vector<std::string>(a.begin() + 2, a.end()), expect);
  ASSERT_TRUE(l.st.child);
  EXPECT_EQ(std::to_string(l.st.child->pid()), a[0]);
  EXPECT_EQ(l.st.get_device(), "");
  EXPECT_TRUE(l.st.launching.empty());
  EngineInfo info = collect_engine_info(l.env, l.st);
  EXPECT_TRUE(info.running);
  EXPECT_TRUE(info.engine_ok);
  EXPECT_EQ(info.port, port);
  // Both output streams land in the first boot log.
  std::string log = slurp(l.models / "engine-boot-0.log");
  EXPECT_NE(log.find("booting on port " + std::to_string(port)), std::string::npos) << log;
  EXPECT_NE(log.find("stderr line"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(l.models / "engine-boot-1.log"));
  // The server answers a chat request as the page will send it.
  httplib::Client c("127.0.0.1", port);
  json req = {{"model", "local"},
              {"messages", json::array({{{"role", "user"},
                                         {"content", json::array({{{"type", "text"}, {"text", "起名"}},
                                                                  {{"type", "image_url"},
                                                                   {"image_url", {{"url", "data:image/jpeg;base64,AA"}}}}})}}})},
              {"temperature", 0.2},
              {"max_tokens", 64},
              {"stream", false},
              {"cache_prompt", false}};
  auto res = c.Post("/v1/chat/completions", req.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["choices"][0]["message"]["content"], "样例名称");
  // Past its context (-c 8192), as llama-server says it: one token a digit.
  std::string digits;
  for (int i = 0; i < 9000; ++i) digits += char('0' + i * 7 % 10);
  req["messages"][0]["content"][0]["text"] = digits;
  res = c.Post("/v1/chat/completions", req.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  json error = json::parse(res->body)["error"];
  EXPECT_EQ(error["type"], "exceed_context_size_error");
  EXPECT_EQ(error["n_ctx"], 8192);
  EXPECT_GE(error["n_prompt_tokens"].get<int>(), 9000);
  EXPECT_EQ(error["message"], "request (" + std::to_string(error["n_prompt_tokens"].get<int>()) +
                                  " tokens) exceeds the available context size (8192 tokens), try increasing it");
  // A picture it cannot decode without ffmpeg.
  req["messages"][0]["content"][0]["text"] = "起名";
  req["messages"][0]["content"][1]["image_url"]["url"] = "data:image/webp;base64,AA";
  res = c.Post("/v1/chat/completions", req.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["error"]["message"], "Failed to load image or audio file");
}

TEST(Launch, MissingProgramOrModelStopsNothingAndWritesNothing) {
  {
    Launch l("ok");
    fs::remove(l.server_dir / "llama-server");
    l.st.set_port(4242);
    EXPECT_EQ(start_engine(l.env, l.st), kNoServer);
    EXPECT_EQ(l.st.get_port(), 4242);
    EXPECT_FALSE(fs::exists(l.models / "engine-boot-0.log"));
  }
  {
    Launch l("ok");
    fs::remove(l.models / "mmproj.gguf");
    l.st.set_port(4242);
    EXPECT_EQ(start_engine(l.env, l.st), "模型还没下载");
    EXPECT_EQ(l.st.get_port(), 4242);
    EXPECT_TRUE(l.launches().empty());
  }
}

TEST(Launch, ProgramThatCannotBeExecutedFailsAtOnceWithTheSystemText) {
  Launch l("ok");
  fs::permissions(l.server_dir / "llama-server", fs::perms::owner_read | fs::perms::owner_write);
  auto err = start_engine(l.env, l.st);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "引擎启动失败：" + std::string(strerror(EACCES)));
  EXPECT_TRUE(fs::exists(l.models / "engine-boot-0.log"));
  EXPECT_FALSE(fs::exists(l.models / "engine-boot-1.log"));
  EXPECT_EQ(l.st.get_port(), 0);
}

TEST(Launch, FailedAttemptsAreRetriedOnceOnAFreshPortAndReaped) {
  struct Case {
    const char* mode;
    bool ok;
    size_t processes;
  } cases[] = {{"exit", false, 2}, {"exit-first", true, 2}, {"never", false, 2}, {"503", false, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Launch l(c.mode);
    l.env.tuning.launch_attempt_limit_ms = 600;
    // A server recorded before the launch is stopped even when the launch fails.
    pid_t old = fork();
    if (old == 0) {
      execlp("sleep", "sleep", "30", (char*)nullptr);
      _exit(1);
    }
    l.st.child = std::make_unique<ChildProcess>(old);
    l.st.set_port(4243);
    auto err = start_engine(l.env, l.st);
    EXPECT_FALSE(process_alive(old));
    auto runs = l.launches();
    ASSERT_EQ(runs.size(), c.processes);
    EXPECT_NE(runs[0][9], runs[1][9]) << "the second attempt asks for a port of its own";
    EXPECT_TRUE(fs::exists(l.models / "engine-boot-1.log"));
    EXPECT_FALSE(process_alive(std::stoi(runs[0][0])));
    if (c.ok) {
      EXPECT_FALSE(err);
      EXPECT_EQ(std::to_string(l.st.get_port()), runs[1][9]);
    } else {
      EXPECT_EQ(err, kFinal);
      EXPECT_EQ(l.st.get_port(), 0);
      EXPECT_FALSE(l.st.child);
      // Killed and reaped, not left as zombies of ours.
      for (auto& r : runs) EXPECT_EQ(waitpid(std::stoi(r[0]), nullptr, WNOHANG), -1);
    }
  }
}

TEST(Launch, NoFreePortMeansTheFixedPort) {
  Launch l("exit");
  l.env.tuning.pick_port = [] { return std::optional<uint16_t>(); };
  EXPECT_EQ(start_engine(l.env, l.st), kFinal);
  auto runs = l.launches();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0][9], "11435");
  EXPECT_EQ(runs[1][9], "11435");
}

TEST(Launch, BootLogThatCannotBeOpenedStillStarts) {
  Launch l("ok");
  fs::create_directories(l.models / "engine-boot-0.log");  // a folder in its place
  EXPECT_FALSE(start_engine(l.env, l.st));
  EXPECT_NE(l.st.get_port(), 0);
}

TEST(Launch, SlowServerIsWaitedForAndInfoMeanwhileShowsNoServer) {
  Launch l("gated");
  l.env.tuning.launch_attempt_limit_ms = 60000;
  std::optional<std::string> err{"unset"};
  std::thread t([&] { err = start_engine(l.env, l.st); });
  while (l.launches().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EngineInfo meanwhile = collect_engine_info(l.env, l.st);
  EXPECT_FALSE(meanwhile.running);
  EXPECT_EQ(meanwhile.port, 0);
  spit(l.server_dir / "fake-ready", "");
  t.join();
  EXPECT_FALSE(err);
  EXPECT_TRUE(collect_engine_info(l.env, l.st).running);
}

TEST(Launch, QuittingWhileALaunchWaitsLeavesNoServerRunning) {
  Launch l("never");
  // Far beyond the test's time limit: a wait that quitting does not end fails the test.
  l.env.tuning.launch_attempt_limit_ms = 3600000;
  std::optional<std::string> err;
  std::thread t([&] { err = start_engine(l.env, l.st); });
  while (l.launches().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop_engine_on_exit(l.st);
  t.join();
  EXPECT_TRUE(err);
  auto runs = l.launches();
  ASSERT_EQ(runs.size(), 1u) << "no second attempt after quitting";
  EXPECT_FALSE(process_alive(std::stoi(runs[0][0])));
  EXPECT_FALSE(l.st.child);
}

TEST(Launch, TwoLaunchesAtOnceLeaveOneServer) {
  Launch l("slow 300");
  std::optional<std::string> e1{"unset"}, e2{"unset"};
  std::thread a([&] { e1 = start_engine(l.env, l.st); });
  std::thread b([&] { e2 = start_engine(l.env, l.st); });
  a.join();
  b.join();
  EXPECT_FALSE(e1);
  EXPECT_FALSE(e2);
  ASSERT_TRUE(l.st.child);
  int alive = 0;
  for (auto& r : l.launches()) {
    pid_t pid = std::stoi(r[0]);
    if (process_alive(pid) && waitpid(pid, nullptr, WNOHANG) == 0) {
      ++alive;
      EXPECT_EQ(pid, l.st.child->pid());
      EXPECT_EQ(r[9], std::to_string(l.st.get_port()));
    }
  }
  EXPECT_EQ(alive, 1);
}

TEST(Launch, TheStandInRefusesAnyOtherCommandLine) {
  Launch l("ok");
  std::string bin = (l.server_dir / "llama-server").string();
  std::string m = (l.models / "main.gguf").string(), p = (l.models / "mmproj.gguf").string();
  auto good = server_arguments(m, p, closed_port(), 4);
  auto run = [&](std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
      chdir(l.server_dir.c_str());
      spit(l.server_dir / "fake-mode", "exit");  // a valid line exits 1 at once
      std::vector<char*> argv{bin.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(run(good), 1);
  auto swapped = good;
  std::swap(swapped[13], swapped[14]);
  EXPECT_EQ(run(swapped), 2);
  auto shorter = good;
  shorter.pop_back();
  EXPECT_EQ(run(shorter), 2);
  auto bad_ctx = good;
  bad_ctx[9] = "4096";
  EXPECT_EQ(run(bad_ctx), 2);
}
