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
      gguf_file(models / "main.gguf");  // lengths are not checked by the launch
      gguf_file(models / "mmproj.gguf");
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
  ASSERT_EQ(a.size(), 20u);  // pid, stdin, 18 arguments
  EXPECT_EQ(a[1], "stdin-null");
  uint16_t port = l.st.get_port();
  std::vector<std::string> expect = {"-m", (l.models / "main.gguf").string(), "--mmproj",
                                     (l.models / "mmproj.gguf").string(), "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "-c", "8192", "-t",
                                     std::to_string(clamp_thread_count(available_cpu_threads())), "--no-webui",
                                     "--jinja", "--api-key-file", "/dev/fd/3", "-ngl", "99"};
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
  // The server answers a chat request as the page will send it, with the key.
  httplib::Client c("127.0.0.1", port);
  c.set_bearer_token_auth(l.st.get_endpoint().key);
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

// Every start makes a key of its own that the server asks of each request
// but /health; it reaches the server through a pipe, so it is in no process
// list, no file and no log.
TEST(Launch, TheServerGetsAKeyOfItsOwnThatNoOneElseSees) {
  Launch l("ok");
  ASSERT_FALSE(start_engine(l.env, l.st));
  std::string first = l.st.get_endpoint().key;
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(slurp(l.server_dir / "fake-keys.txt"), first + "\n") << "the server read exactly that key";
  pid_t pid = l.st.child->pid();
  EXPECT_EQ(slurp("/proc/" + std::to_string(pid) + "/cmdline").find(first), std::string::npos);
  EXPECT_EQ(slurp("/proc/" + std::to_string(pid) + "/environ").find(first), std::string::npos);
  for (auto& f : fs::recursive_directory_iterator(*l.env.dirs.data_dir))
    if (f.is_regular_file() && f.path().filename() != "fake-keys.txt" && f.file_size() < (1u << 20))
      EXPECT_EQ(slurp(f.path()).find(first), std::string::npos) << f.path();

  httplib::Client c("127.0.0.1", l.st.get_port());
  const std::string chat = R"({"model":"local","messages":[{"role":"user","content":[{"type":"text","text":"起名"}]}],)"
                           R"("temperature":0.2,"max_tokens":300,"stream":false,"cache_prompt":false})";
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << "/health needs no key";
  for (std::string key : {std::string(), std::string("wrong"), first.substr(0, 63)}) {
    httplib::Headers h;
    if (!key.empty()) h.emplace("Authorization", "Bearer " + key);
    auto res = c.Post("/v1/chat/completions", h, chat, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << key;
    EXPECT_NE(res->body.find("Invalid API Key"), std::string::npos) << res->body;
  }
  auto ok = c.Post("/v1/chat/completions", httplib::Headers{{"Authorization", "Bearer " + first}}, chat, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;

  ASSERT_FALSE(start_engine(l.env, l.st));
  EXPECT_NE(l.st.get_endpoint().key, first) << "a new key for every start";
  stop_engine(l.st);
  EXPECT_EQ(l.st.get_endpoint().key, "") << "forgotten with the server";
}

// A server that cannot load its models says why in the boot logs, in its
// own words: here a projector of the right length that holds only zeros.
TEST(Launch, BootLogsHoldTheServersReasonForEnding) {
  Launch l("ok");
  sized_file(l.models / "mmproj.gguf", 120000);
  EXPECT_EQ(start_engine(l.env, l.st), kFinal);
  for (const char* log : {"engine-boot-0.log", "engine-boot-1.log"}) {
    std::string text = slurp(l.models / log);
    EXPECT_NE(text.find("invalid magic characters"), std::string::npos) << log << ":\n" << text;
    EXPECT_NE(text.find("failed to load multimodal model, '" + (l.models / "mmproj.gguf").string() + "'"),
              std::string::npos)
        << log << ":\n" << text;
  }
}

// However the recorded server ends (killed from outside, or ending by
// itself), it is reaped at once, not left a zombie until the next start, and
// forgotten: no port, not running.
TEST(Launch, AServerThatEndsIsReapedAndForgotten) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    Launch l("ok");
    ASSERT_FALSE(start_engine(l.env, l.st));
    pid_t pid = l.st.child->pid();
    uint16_t port = l.st.get_port();
    ASSERT_EQ(kill(pid, sig), 0);
    // Reaped without anyone asking: the pid is gone, not a zombie.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The reaper forgets the port just after it reaps: both are waited for.
    while ((kill(pid, 0) == 0 || l.st.get_port() != 0) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(kill(pid, 0), 0) << "still there (a zombie) after its end";
    EXPECT_EQ(l.st.get_port(), 0);
    EXPECT_EQ(l.st.get_endpoint().key, "");
    {
      std::lock_guard lk(l.st.child_mu);
      EXPECT_FALSE(l.st.child);
    }
    // Something else on its old port is not taken for it.
    HttpServer imposter("127.0.0.1", port);
    if (imposter.listening()) imposter.get("/health", [](const HttpRequest&, HttpResponse& res) { res.set("ok", "text/plain"); });
    EngineInfo info = collect_engine_info(l.env, l.st);
    EXPECT_FALSE(info.running);
    EXPECT_EQ(info.port, 0);
    // The next start starts it again, as after any stop.
    ASSERT_FALSE(start_engine(l.env, l.st));
    EXPECT_TRUE(collect_engine_info(l.env, l.st).running);
    EXPECT_NE(l.st.child->pid(), pid);
  }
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
      int key[2];  // the key on descriptor 3, as the launch gives it
      if (pipe(key) != 0 || write(key[1], "k\n", 2) != 2 || close(key[1]) != 0 || dup2(key[0], 3) < 0) _exit(126);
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

// Between the choice of a port and the server's start, another program may
// bind it. Whatever it answers, it is not the engine: the launch fails with
// the reason, or goes on on a fresh port, and no chat is ever sent to it.
TEST(Launch, APortHeldByAnotherProgramIsNeverTakenForTheEngine) {
  struct Case {
    const char* name;
    bool answers;      // the other program answers /health as the server would
    bool both;         // it holds the ports of both attempts
    const char* host;  // where it listens
  } cases[] = {
      {"answers health on both attempts' ports", true, true, "127.0.0.1"},
      {"listens on every address and answers", true, true, "0.0.0.0"},
      {"holds the port without answering", false, true, "127.0.0.1"},
      {"holds the first attempt's port only", true, false, "127.0.0.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l("ok");
    l.env.tuning.launch_attempt_limit_ms = 5000;
    HttpServer first(c.host, 0), second(c.host, 0);
    ASSERT_TRUE(first.listening() && second.listening());
    for (HttpServer* other : {&first, &second})
      other->route("*", "*", [&](const HttpRequest&, HttpResponse& res) {
        if (!c.answers) std::this_thread::sleep_for(std::chrono::seconds(3));
        res.set(R"({"status":"ok"})", "application/json");
      });
    std::vector<uint16_t> ports = {first.port(), c.both ? second.port() : pick_free_port().value()};
    size_t next = 0;
    l.env.tuning.pick_port = [&] { return std::optional<uint16_t>(ports[std::min(next++, ports.size() - 1)]); };

    auto err = start_engine(l.env, l.st);
    // A server killed as soon as the other program answered may not have
    // noted its start yet.
    auto runs = l.launches();
    ASSERT_LE(runs.size(), 2u);
    EXPECT_EQ(next, 2u) << "two attempts, each on a port of its own";
    if (c.both) {
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, "AI 引擎启动失败：端口 " + std::to_string(ports[1]) +
                          " 被别的程序占用了（不是灵序坊启动的引擎），没有把任何内容发给它。请再试一次，若反复出现请重启电脑后再试");
      EXPECT_EQ(l.st.get_port(), 0);
      EXPECT_FALSE(l.st.child);
      EXPECT_FALSE(collect_engine_info(l.env, l.st).running);
    } else {
      ASSERT_FALSE(err) << *err;
      EXPECT_EQ(l.st.get_port(), ports[1]);
      EXPECT_EQ(port_holder(ports[1], l.st.child->pid()), PortHolder::Ours);
    }
    for (auto& r : runs)
      if (c.both || std::stoi(r[0]) != l.st.child->pid())
        EXPECT_EQ(waitpid(std::stoi(r[0]), nullptr, WNOHANG), -1) << "not reaped";
    // The other program heard at most the health check, never a chat.
    for (HttpServer* other : {&first, &second})
      for (auto& req : other->requests()) EXPECT_EQ(req.method + " " + req.path, "GET /health");
    EXPECT_EQ(port_holder(first.port(), getpid()), PortHolder::Ours);
    EXPECT_EQ(port_holder(closed_port(), getpid()), PortHolder::Nobody);
  }
}
