// The settings drawer, the engine bar and the keys of the AI service tab in
// the real application window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../support/files.h"
#include "../support/http_server.h"
#include "../support/process_util.h"
#include "../support/skip.h"
#include "../support/stand_in_engine.h"

using nlohmann::json;
namespace fs = std::filesystem;

using testsupport::slurp;

namespace {


// Runs helpers + script in the application's own page with `home` as HOME;
// with `keyring`, an unlocked gnome-keyring serves the run's session bus.
json run_script(const std::string& home, const std::string& script, const std::string& arg, bool keyring = false) {
  std::string dir = SORVIO_TEST_SCRIPTS;
  std::string joined = home + "/" + script;
  fs::create_directories(home + "/fixture");
  std::ofstream(home + "/fixture/notes.txt") << "a file for the batch";
  std::ofstream(joined) << "const FIXTURE = " << json(home + "/fixture").dump() << ";\n"
                        << slurp(dir + "/settings_helpers.js") << "\n" << slurp(dir + "/" + script);
  std::vector<std::string> argv = {SORVIO_HARNESS_BIN, "--eval", joined, "--timeout", "90000", "--arg", arg};
  std::vector<std::string> env;
  if (keyring) {
    argv.insert(argv.begin(), {"/bin/sh", "-c",
                               "eval \"$(printf test | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null; "
                               // The application starts once the unlocked keyring serves the bus.
                               "for i in $(seq 200); do dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                               "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
                               "2>/dev/null | grep -q true && break; sleep 0.05; done; "
                               "exec \"$0\" \"$@\""});
    fs::create_directories(home + "/run");
    fs::permissions(home + "/run", fs::perms::owner_all);
    env.push_back("XDG_RUNTIME_DIR=" + home + "/run");
  }
  auto child = testproc::start(argv, home, env);
  auto status = child.wait_exit(120000);
  EXPECT_TRUE(status.has_value()) << "harness did not end";
  EXPECT_EQ(status.value_or(-1), 0) << child.output();
  return testproc::last_json_report(child.output());
}

bool contains(const json& v, const std::string& text) { return v.get<std::string>().find(text) != std::string::npos; }

}  // namespace

TEST(SettingsWindow, TabsAndEngineBar) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("settings-tour");
  std::string shots = SORVIO_SHOT_DIR;
  fs::create_directories(shots);
  json r = run_script(home, "settings_tour.js", shots);
  ASSERT_FALSE(r.contains("error")) << r.dump(2);

  EXPECT_EQ(r["barState"], "no-model");
  EXPECT_TRUE(contains(r["barText"], "还差一步：下载 AI 模型")) << r["barText"];
  EXPECT_TRUE(contains(r["barText"], "下载 AI 模型")) << r["barText"];

  EXPECT_EQ(r["rule"]["summary"], "日期_主题");
  EXPECT_EQ(r["rule"]["name"], "2026-03-27_花树下人像.jpg");
  // No name generated yet: the subject is not there to be had.
  EXPECT_NE(std::find(r["rule"]["marked"].begin(), r["rule"]["marked"].end(), "subject"), r["rule"]["marked"].end());
  EXPECT_EQ(r["rule"]["afterPreset"], "20260327_花树下人像.jpg");

  for (const char* t : {"本机内置 AI（推荐 · 不用装任何东西 · 数据不出本机）", "Qwen3-VL 4B · 中文识图", "缺模型",
                        "下载 AI 模型（3.2GB）", "地名识别 Key（可选 · 高德免费）"})
    EXPECT_TRUE(contains(r["serviceBuiltin"], t)) << t;

  EXPECT_EQ(r["cutOff"], json::array()) << "a service choice cut off in its list box";

  EXPECT_EQ(r["styleLength"], 120);
  EXPECT_TRUE(contains(r["prefText"], "（当前 120/120 字）"));
  EXPECT_EQ(r["xmpStored"], "1");

  // A batch is loaded: the four tools can be used.
  EXPECT_EQ(r["abilityDisabled"], json({false, false, false, false}));
  EXPECT_FALSE(contains(r["abilityText"], "先在主界面选一个文件夹，这三个按钮才能用。"));

  EXPECT_TRUE(contains(r["ollamaText"], "未连接"));
  EXPECT_TRUE(contains(r["ollamaText"], "OLLAMA_ORIGINS"));
  EXPECT_EQ(r["openaiModel"], "qwen2.5vl:3b");
  EXPECT_TRUE(contains(r["downText"], "本地 AI 没启动"));
  // Choosing another service drops the message the built-in check left.
  EXPECT_FALSE(contains(r["downText"], "首次使用需要联网下载 AI 引擎和模型")) << r["downText"];
  EXPECT_TRUE(contains(r["downText"], "灵序坊靠本机 AI 读懂文件内容。")) << r["downText"];
  EXPECT_TRUE(contains(r["downText"], "重新检测"));
  EXPECT_EQ(r["reopenedTab"], "service");
  EXPECT_EQ(r["storedSettings"]["provider"], "openai");
}

TEST(SettingsWindow, KeysGoToTheKeyringOnly) {
  ASSERT_EQ(std::system("command -v gnome-keyring-daemon >/dev/null"), 0) << "needs gnome-keyring";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("settings-keys");
  // The script waits until the credential store (gnome-keyring here) holds both keys.
  json typed = run_script(home, "settings_keys.js", "", true);
  ASSERT_FALSE(typed.contains("error")) << typed.dump(2);
  EXPECT_EQ(typed["apiKeyType"], "password");
  EXPECT_EQ(typed["amapKeyType"], "password");
  for (auto& [k, v] : typed["storage"].items()) {
    EXPECT_EQ(v.get<std::string>().find("sk-窗口-typed-7f3a9c"), std::string::npos) << k;
    EXPECT_EQ(v.get<std::string>().find("amap-typed-51c2e8"), std::string::npos) << k;
  }
  EXPECT_TRUE(typed["storage"].contains("sv_ai_settings"));

  // Nothing the application wrote (web storage databases, caches, settings) holds either key.
  for (auto& e : fs::recursive_directory_iterator(home)) {
    // The harness's own report and scripts are the test's, not the application's.
    if (!e.is_regular_file() || e.path().extension() == ".js" || e.path().filename() == "stdout.txt") continue;
    std::string bytes = slurp(e.path());
    EXPECT_EQ(bytes.find("sk-窗口-typed-7f3a9c"), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find("amap-typed-51c2e8"), std::string::npos) << e.path();
  }
  fs::remove_all(home);
}

namespace {

// The built-in engine as installed: the stand-in server where the application
// looks for llama-server, in `mode`, and both model files at their catalogue
// sizes (a GGUF header, then sparse zeros). With `strict` it answers only /health and the chat POST and
// sends no CORS header. Returns the server's folder.
fs::path install_engine(const std::string& home, const std::string& mode, bool strict) {
  fs::path server = testsupport::install_stand_in_engine(testsupport::app_data(home), mode);
  if (strict) std::ofstream(server / "fake-strict").close();
  return server;
}

// Every request the stand-in got, as "METHOD target" lines.
std::vector<std::string> requests_seen(const fs::path& server) {
  std::vector<std::string> out;
  std::ifstream in(server / "fake-all-requests.txt");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool starts_with(const json& v, const std::string& text) { return v.is_string() && v.get<std::string>().rfind(text, 0) == 0; }

}  // namespace

// An engine that answers exactly /health and the chat POST, with no CORS
// headers and no preflight: the naming run and "测试连接" both work, and it
// never sees a request besides those two.
TEST(SettingsWindow, EngineAnsweringOnlyItsOwnRequestsNamesAndPassesTheTest) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("engine-strict");
  fs::path server = install_engine(home, "ok", true);
  json r = run_script(home, "ai_engine_road.js", "");
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  EXPECT_TRUE(starts_with(r["runStatus"], "生成完成")) << r["runStatus"];
  EXPECT_EQ(r["testResult"], "连接成功，可以用了");
  auto seen = requests_seen(server);
  size_t chats = 0;
  for (auto& line : seen) {
    EXPECT_TRUE(line == "GET /health" || line == "POST /v1/chat/completions") << line;
    chats += line == "POST /v1/chat/completions";
  }
  // The file's chat and the test's probe.
  EXPECT_GE(chats, 2u);
  fs::remove_all(home);
}

// A running engine whose chat fails: "测试连接" shows that failure, never success.
TEST(SettingsWindow, EngineWhoseChatFailsFailsTheConnectionTest) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("engine-chat500");
  install_engine(home, "chat500", true);
  json r = run_script(home, "ai_engine_road.js", "");
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  EXPECT_TRUE(starts_with(r["runStatus"], "全部失败：AI 引擎返回错误（HTTP 500）")) << r["runStatus"];
  EXPECT_TRUE(starts_with(r["testResult"], "AI 引擎返回错误（HTTP 500）：")) << r["testResult"];
  EXPECT_NE(r["testResultColour"].get<std::string>().find("text-rose-600"), std::string::npos) << r["testResultColour"];
  fs::remove_all(home);
}

// Built-in (ready) → Ollama (not running) → built-in: each switch checks the
// chosen service; nothing found for one is shown under the other.
TEST(SettingsWindow, ServiceChangeChecksTheChosenService) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  {
    testsupport::HttpServer probe("127.0.0.1", 11434);
    if (!probe.listening()) SORVIO_SKIP_OR_FAIL_IN_CI("port 11434 is taken (a real Ollama?)");
  }
  std::string home = testproc::fresh_home("service-switch");
  install_engine(home, "ok", true);
  json r = run_script(home, "ai_service_switch.js", "");
  ASSERT_FALSE(r.contains("error")) << r.dump(2);
  EXPECT_TRUE(contains(r["ollamaText"], "没连上本机 Ollama，两种情况：")) << r["ollamaText"];
  EXPECT_FALSE(contains(r["ollamaText"], "已就绪")) << r["ollamaText"];
  EXPECT_FALSE(contains(r["ollamaText"], "模型已就绪")) << r["ollamaText"];
  EXPECT_TRUE(contains(r["builtinText"], "模型已就绪")) << r["builtinText"];
  EXPECT_FALSE(contains(r["builtinText"], "未就绪")) << r["builtinText"];
  EXPECT_TRUE(r["bar"].is_null()) << r["bar"];
  fs::remove_all(home);
}

// A key typed one character per edit, as fast as the page takes the edits:
// the keyring ends holding what the box shows, also after a restart.
TEST(SettingsWindow, KeyTypedFastEndsWholeInTheKeyring) {
  ASSERT_EQ(std::system("command -v gnome-keyring-daemon >/dev/null"), 0) << "needs gnome-keyring";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("key-burst");
  json typed = run_script(home, "ai_key_burst.js", "type", true);
  ASSERT_FALSE(typed.contains("error")) << typed.dump(2);
  EXPECT_EQ(typed["box"], typed["key"]);
  EXPECT_EQ(typed["stored"], typed["key"]);
  EXPECT_FALSE(contains(typed["status"], "保存失败")) << typed["status"];
  json again = run_script(home, "ai_key_burst.js", "read", true);
  ASSERT_FALSE(again.contains("error")) << again.dump(2);
  EXPECT_EQ(again["stored"], typed["key"]);
  EXPECT_EQ(again["box"], typed["key"]);
  fs::remove_all(home);
}
