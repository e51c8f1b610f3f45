// The self-update service against a feed on loopback, with packages signed by
// the real minisign program, installing into a copy of an executable.
#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "../support/bytes.h"
#include "../support/http_server.h"
#include "../support/minisign.h"
#include "../support/script_program.h"
#include "service_support.h"

using namespace svtest;
namespace fs = std::filesystem;

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

using testsupport::base64;
using testsupport::same_bytes;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpSink;

struct Feed {
  testsupport::HttpServer server;
  std::mutex mu;
  std::map<std::string, std::string> files;      // path → body
  std::map<std::string, std::string> redirects;  // path → Location
  // 127.0.1.1 is this machine too, but not an address the updater takes
  // plain http from.
  explicit Feed(std::string bind_host = "127.0.0.1") : server(std::move(bind_host)) {
    server.get("*", [this](const HttpRequest& req, HttpResponse& res) {
      std::lock_guard lk(mu);
      if (auto r = redirects.find(req.path); r != redirects.end()) {
        res.status = 302;
        res.header("Location", r->second);
        return;
      }
      auto it = files.find(req.path);
      if (req.path == "/truncated") {
        // Announces more than it sends, then closes.
        res.header("Content-Type", "application/gzip");
        res.length = 1000000;
        res.stream = [](HttpSink& sink) { return sink.write(std::string_view("\x1f\x8b\x08\x00", 4)); };
        return;
      }
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set(it->second, "application/octet-stream");
    });
  }
  std::string url(const std::string& path) const { return server.url(path); }
};

fs::path fresh_dir() {
  fs::path dir = fs::path(test_home()) / "updater";
  fs::remove_all(dir);
  fs::create_directories(dir / "pkg");
  return dir;
}

struct Fixture {
  fs::path dir = fresh_dir();
  testsupport::MinisignKeys keys{dir / "keys"};
  std::string pubkey_b64 = keys.pub_b64, other_pubkey_b64 = keys.other_pub_b64;
  Fixture() { EXPECT_TRUE(keys.made); }
  // The program of a package: an executable of this machine that prints `text`.
  static std::string program(const std::string& text) { return testsupport::script_program("echo " + text + "\n"); }
  // A tar.gz holding that program as "sorvio"; returns its bytes.
  std::string package(const std::string& name, const std::string& text) { return package_of(name, program(text)); }
  // A tar.gz holding `bytes` as "sorvio" (tar's own options in `tar_flags`).
  std::string package_of(const std::string& name, const std::string& bytes, const std::string& tar_flags = "") {
    fs::remove_all(dir / "pkg");
    fs::create_directories(dir / "pkg");
    spit(dir / "pkg" / "sorvio", bytes);
    chmod((dir / "pkg" / "sorvio").c_str(), 0755);
    EXPECT_EQ(sh("tar czf " + (dir / name).string() + " " + tar_flags + " -C " + (dir / "pkg").string() + " sorvio"), 0);
    return slurp(dir / name);
  }
  // base64 of the .minisig text that minisign writes for the file; the
  // trusted comment names the release's version.
  std::string sign(const std::string& name, const std::string& version, const std::string& key = "sec.key",
                   bool legacy = false, const std::string& comment = "") {
    std::string trusted = comment.empty() ? "timestamp:1735689600\tfile:" + name + "\tversion:" + version : comment;
    std::string sig = keys.sign(dir / name, trusted, key == "other.key", legacy);
    EXPECT_NE(sig, "");
    return base64(sig);
  }
};

struct Run {
  std::unique_ptr<AppHandle> app;
  std::mutex mu;
  std::vector<Json> events;
};

std::unique_ptr<Run> make_run(const fs::path& exe, const std::string& feed_url, const std::string& pubkey) {
  auto run = std::make_unique<Run>();
  Builder b;
  b.plugin(make_updater_service(UpdaterOptions{exe.string()}));
  run->app = std::move(b.build(app::generate_app_context(embedded_assets())).app);
  run->app->service("updater")->init(*run->app, {{"endpoints", {feed_url}}, {"pubkey", pubkey}});
  Run* r = run.get();
  run->app->event_sink = [r](const std::string& e, const std::string& p) {
    std::lock_guard lk(r->mu);
    if (e == "sorvio://updater-progress/test") r->events.push_back(Json::parse(p));
  };
  return run;
}

// The feed key of the architecture this test was compiled for.
std::string this_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::string latest(const std::string& version, const std::string& url, const std::string& sig) {
  return Json{{"version", version},
              {"notes", "修复若干问题"},
              {"pub_date", "2025-01-01T00:00:00Z"},
              {"platforms", {{this_platform(), {{"url", url}, {"signature", sig}}}}}}
      .dump();
}

fs::path fresh_exe(const fs::path& dir) {
  fs::path exe = dir / "install" / "sorvio";
  fs::remove_all(exe.parent_path());
  spit(exe, "#!/bin/sh\necho old\n");
  chmod(exe.c_str(), 0755);
  return exe;
}

}  // namespace

TEST(Updater, SignedNewerPackageReplacesTheProgram) {
  Fixture fx;
  Feed feed;
  for (bool legacy : {false, true}) {
    std::string pkg = fx.package("new.tar.gz", legacy ? "legacy" : "new");
    std::string sig = fx.sign("new.tar.gz", "0.1.0", "sec.key", legacy);
    {
      std::lock_guard lk(feed.mu);
      feed.files["/latest.json"] = latest("v0.1.0", feed.url("/new.tar.gz"), sig);
      feed.files["/new.tar.gz"] = pkg;
    }
    fs::path exe = fresh_exe(fx.dir);
    auto run = make_run(exe, feed.url("/latest.json"), fx.pubkey_b64);
    Answer check = call(*run->app, "plugin:updater|check");
    ASSERT_TRUE(check.ok) << check.payload;
    Json info = check.json();
    EXPECT_EQ(info["version"], "0.1.0");
    EXPECT_EQ(info["currentVersion"], "0.0.108");
    EXPECT_EQ(info["body"], "修复若干问题");
    Answer inst = call(*run->app, "plugin:updater|download_and_install",
                       {{"rid", info["rid"]}, {"channel", "sorvio://updater-progress/test"}});
    ASSERT_TRUE(inst.ok) << inst.payload;
    EXPECT_TRUE(same_bytes(slurp(exe), Fixture::program(legacy ? "legacy" : "new")));
    EXPECT_TRUE(fs::status(exe).permissions() == fs::perms(0755));
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(exe.parent_path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"sorvio"});  // no backup, no temporary file

    std::lock_guard lk(run->mu);
    ASSERT_GE(run->events.size(), 3u);
    EXPECT_EQ(run->events.front()["event"], "Started");
    EXPECT_EQ(run->events.front()["data"]["contentLength"], pkg.size());
    EXPECT_EQ(run->events.back()["event"], "Finished");
    uint64_t sum = 0;
    for (auto& e : run->events)
      if (e["event"] == "Progress") sum += e["data"]["chunkLength"].get<uint64_t>();
    EXPECT_EQ(sum, pkg.size());
  }
}

TEST(Updater, NothingChangesUnlessTheRightKeySignedTheRightBytes) {
  Fixture fx;
  Feed feed;
  std::string pkg = fx.package("good.tar.gz", "good");
  std::string good_sig = fx.sign("good.tar.gz", "9.0.0");
  std::string evil = fx.package("evil.tar.gz", "evil");
  std::string evil_own_sig = fx.sign("evil.tar.gz", "9.0.0", "other.key");  // a valid signature by another key
  std::string sig_text = slurp(fx.dir / "good.tar.gz.minisig");
  std::string forged_comment = sig_text;
  forged_comment.replace(forged_comment.find("\ntrusted comment: ") + 1, 17, "trusted comment: X");
  std::string no_pkg = fx.package("nosorvio.tar.gz", "x");
  sh("cd " + fx.dir.string() + " && mkdir -p other && echo x > other/readme && tar czf nosorvio.tar.gz -C other readme");
  std::string nosorvio_sig = fx.sign("nosorvio.tar.gz", "9.0.0");
  {
    std::lock_guard lk(feed.mu);
    feed.files["/good.tar.gz"] = pkg;
    feed.files["/evil.tar.gz"] = evil;
    feed.files["/nosorvio.tar.gz"] = slurp(fx.dir / "nosorvio.tar.gz");
  }
  struct Case {
    const char* name;
    std::string url, sig, key;
    const char* error;
  } cases[] = {
      {"other bytes under the good signature", feed.url("/evil.tar.gz"), good_sig, fx.pubkey_b64, "更新包签名校验失败"},
      {"signed by another key", feed.url("/evil.tar.gz"), evil_own_sig, fx.pubkey_b64, "更新包不是用受信任的密钥签名的"},
      {"the configured key is another", feed.url("/good.tar.gz"), good_sig, fx.other_pubkey_b64,
       "更新包不是用受信任的密钥签名的"},
      {"trusted comment changed", feed.url("/good.tar.gz"), base64(forged_comment), fx.pubkey_b64,
       "更新包签名的可信注释校验失败"},
      {"signature not minisign", feed.url("/good.tar.gz"), base64("hello"), fx.pubkey_b64, "更新包签名格式错误"},
      {"download missing", feed.url("/gone.tar.gz"), good_sig, fx.pubkey_b64, "下载更新包失败：更新服务器返回 HTTP 404"},
      {"download cut short", feed.url("/truncated"), good_sig, fx.pubkey_b64,
       "下载更新包失败：网络请求失败：和服务器 127.0.0.1 的连接中断了（"},
      {"signed package without the program", feed.url("/nosorvio.tar.gz"), nosorvio_sig, fx.pubkey_b64,
       "更新包里没有 sorvio 程序"},
  };
  for (auto& c : cases) {
    {
      std::lock_guard lk(feed.mu);
      feed.files["/latest.json"] = latest("9.0.0", c.url, c.sig);
    }
    fs::path exe = fresh_exe(fx.dir);
    auto run = make_run(exe, feed.url("/latest.json"), c.key);
    Answer check = call(*run->app, "plugin:updater|check");
    ASSERT_TRUE(check.ok) << c.name << ": " << check.payload;
    Answer inst = call(*run->app, "plugin:updater|download_and_install",
                       {{"rid", check.json()["rid"]}, {"channel", "sorvio://updater-progress/test"}});
    EXPECT_FALSE(inst.ok) << c.name;
    EXPECT_EQ(inst.payload.rfind(c.error, 0), 0u) << c.name << ": " << inst.payload;
    EXPECT_TRUE(same_bytes(slurp(exe), "#!/bin/sh\necho old\n")) << c.name;
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(exe.parent_path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"sorvio"}) << c.name;
    std::lock_guard lk(run->mu);
    // "Finished" means downloaded and verified; only a package without the
    // program gets that far.
    bool verified = std::string(c.error) == "更新包里没有 sorvio 程序";
    for (auto& e : run->events)
      if (!verified) EXPECT_NE(e["event"], "Finished") << c.name;
  }
}

// A feed that cannot be reached: the reason in Chinese, libcurl's text after it.
TEST(Updater, AnUnreachableFeedIsSaidInChinese) {
  Fixture fx;
  uint16_t port = 0;
  {
    testsupport::HttpServer gone;
    port = gone.port();
  }
  fs::path exe = fresh_exe(fx.dir);
  auto run = make_run(exe, "http://127.0.0.1:" + std::to_string(port) + "/latest.json", fx.pubkey_b64);
  Answer check = call(*run->app, "plugin:updater|check");
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.payload.rfind("网络请求失败：服务器 127.0.0.1 拒绝连接（", 0), 0u) << check.payload;
}

TEST(Updater, OnlyANewerVersionIsOffered) {
  Fixture fx;
  Feed feed;
  fs::path exe = fresh_exe(fx.dir);
  for (const char* v : {"0.0.108", "v0.0.107", "0.0.108-rc.1", "0.0.9"}) {
    {
      std::lock_guard lk(feed.mu);
      feed.files["/latest.json"] = latest(v, feed.url("/x.tar.gz"), "x");
    }
    auto run = make_run(exe, feed.url("/latest.json"), fx.pubkey_b64);
    Answer check = call(*run->app, "plugin:updater|check");
    ASSERT_TRUE(check.ok) << v << check.payload;
    EXPECT_TRUE(check.json().is_null()) << v;
  }
  struct Bad {
    std::string body;
    std::string error;
  } bad[] = {
      {"not json", "更新信息格式错误"},
      {latest("next", "u", "s"), "更新信息里的版本号无效：next"},
      {Json{{"version", "1.0.0"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}}.dump(),
       "更新信息里没有本平台（" + this_platform() + "）的安装包"},
      {Json{{"version", "1.0.0"}, {"platforms", 5}}.dump(), "更新信息格式错误"},
  };
  for (auto& c : bad) {
    {
      std::lock_guard lk(feed.mu);
      feed.files["/latest.json"] = c.body;
    }
    auto run = make_run(exe, feed.url("/latest.json"), fx.pubkey_b64);
    Answer check = call(*run->app, "plugin:updater|check");
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.payload, c.error);
  }
  auto run = make_run(exe, feed.url("/missing.json"), fx.pubkey_b64);
  EXPECT_EQ(call(*run->app, "plugin:updater|check").payload, "更新服务器返回 HTTP 404");
  EXPECT_TRUE(same_bytes(slurp(exe), "#!/bin/sh\necho old\n"));
}

TEST(Updater, OnlyTheSignedVersionOverHttpsForThisPlatformIsInstalled) {
  Fixture fx;
  Feed feed;
  Feed elsewhere("127.0.1.1");
  std::string pkg = fx.package("pkg.tar.gz", "new");
  std::string sig_900 = fx.sign("pkg.tar.gz", "9.0.0");
  std::string sig_old = fx.sign("pkg.tar.gz", "0.0.100");
  std::string sig_901 = fx.sign("pkg.tar.gz", "9.0.1");
  std::string sig_none = fx.sign("pkg.tar.gz", "", "sec.key", false, "sorvio test");
  {
    std::lock_guard lk(feed.mu);
    feed.files["/pkg.tar.gz"] = pkg;
    feed.redirects["/moved"] = feed.url("/pkg.tar.gz");
    feed.redirects["/to-plain-http"] = elsewhere.url("/pkg.tar.gz");
  }
  {
    std::lock_guard lk(elsewhere.mu);
    elsewhere.files["/pkg.tar.gz"] = pkg;
    elsewhere.files["/latest.json"] = latest("9.0.0", elsewhere.url("/pkg.tar.gz"), sig_900);
  }
  std::string other_arch = this_platform() == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
  struct Case {
    const char* name;
    std::string feed_url;
    std::string feed;  // served as /latest.json
    std::string error;  // of the check, or of the install; empty: installed
    bool at_check = false;
  } cases[] = {
      {"a redirect on loopback is followed", feed.url("/latest.json"), latest("9.0.0", feed.url("/moved"), sig_900), ""},
      {"an old signed release offered as a newer version", feed.url("/latest.json"),
       latest("9.0.0", feed.url("/pkg.tar.gz"), sig_old), "更新包签名里的版本 0.0.100 与更新信息的版本 9.0.0 不符"},
      {"signed for another version", feed.url("/latest.json"), latest("9.0.0", feed.url("/pkg.tar.gz"), sig_901),
       "更新包签名里的版本 9.0.1 与更新信息的版本 9.0.0 不符"},
      {"a signature that names no version", feed.url("/latest.json"), latest("9.0.0", feed.url("/pkg.tar.gz"), sig_none),
       "更新包签名里没有版本号"},
      {"a package redirected to plain http", feed.url("/latest.json"),
       latest("9.0.0", feed.url("/to-plain-http"), sig_900),
       "下载更新包失败：更新地址必须使用 HTTPS：" + elsewhere.url("/pkg.tar.gz")},
      {"a package on plain http", feed.url("/latest.json"), latest("9.0.0", elsewhere.url("/pkg.tar.gz"), sig_900),
       "下载更新包失败：更新地址必须使用 HTTPS：" + elsewhere.url("/pkg.tar.gz")},
      {"a feed on plain http", elsewhere.url("/latest.json"), "", "更新地址必须使用 HTTPS：" + elsewhere.url("/latest.json"),
       true},
      {"the package of this build's architecture is taken", feed.url("/latest.json"),
       Json{{"version", "9.0.0"},
            {"platforms",
             {{other_arch, {{"url", feed.url("/wrong-arch.tar.gz")}, {"signature", sig_900}}},
              {this_platform(), {{"url", feed.url("/pkg.tar.gz")}, {"signature", sig_900}}}}}}
           .dump(),
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.feed.empty()) {
      std::lock_guard lk(feed.mu);
      feed.files["/latest.json"] = c.feed;
    }
    elsewhere.server.clear_requests();
    fs::path exe = fresh_exe(fx.dir);
    auto run = make_run(exe, c.feed_url, fx.pubkey_b64);
    Answer check = call(*run->app, "plugin:updater|check");
    if (c.at_check) {
      EXPECT_FALSE(check.ok);
      EXPECT_EQ(check.payload, c.error);
    } else {
      ASSERT_TRUE(check.ok) << check.payload;
      Answer inst = call(*run->app, "plugin:updater|download_and_install",
                         {{"rid", check.json()["rid"]}, {"channel", "sorvio://updater-progress/test"}});
      if (c.error.empty()) {
        EXPECT_TRUE(inst.ok) << inst.payload;
      } else {
        EXPECT_FALSE(inst.ok);
        EXPECT_EQ(inst.payload, c.error);
      }
    }
    EXPECT_TRUE(same_bytes(slurp(exe), c.error.empty() ? Fixture::program("new") : "#!/bin/sh\necho old\n"));
    EXPECT_TRUE(elsewhere.server.requests().empty()) << "a refused address is never contacted";
  }
}

namespace {

// The program with one field of its ELF header changed.
std::string with_elf_half(std::string program, size_t at, uint16_t value) {
  program[at] = static_cast<char>(value & 0xff);
  program[at + 1] = static_cast<char>(value >> 8);
  return program;
}

// The end of a 64-bit little-endian program's furthest loadable segment.
size_t end_of_loads(const std::string& elf) {
  auto get = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(elf[at + i])) << (8 * i);
    return v;
  };
  size_t end = 0;
  for (uint64_t i = 0, phoff = get(32, 8), n = get(56, 2); i < n; ++i) {
    size_t ph = phoff + i * sizeof(Elf64_Phdr);
    if (get(ph, 4) == PT_LOAD) end = std::max<size_t>(end, get(ph + 8, 8) + get(ph + 32, 8));
  }
  return end;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A signed package whose program could never start, or that unpacks past
// the engine packages' caps, replaces nothing and leaves nothing behind.
TEST(Updater, ProgramsThatCannotRunHereOrPastTheCapsAreRefused) {
  Fixture fx;
  Feed feed;
  const std::string good = Fixture::program("new");
  const std::string elf = slurp(SORVIO_SCRIPT_PROGRAM);  // the program alone, nothing after its last section
  const char* kCutOff = "更新包里的 sorvio 不完整，不能安装";
  const std::string large = slurp("/proc/self/exe");  // a program of a real size
  ASSERT_LT(20000u, end_of_loads(large));
  const uint16_t other_machine = EM_X86_64 == [] {
    std::string self = slurp("/proc/self/exe");
    return static_cast<uint16_t>(static_cast<unsigned char>(self[18]) | static_cast<unsigned char>(self[19]) << 8);
  }() ? EM_AARCH64 : EM_X86_64;
  // Many entries before the program, as tar stores them.
  fs::remove_all(fx.dir / "many");
  fs::create_directories(fx.dir / "many");
  for (int i = 0; i < 20001; ++i) std::ofstream(fx.dir / "many" / ("f" + std::to_string(i)));
  spit(fx.dir / "many" / "sorvio", good);
  chmod((fx.dir / "many" / "sorvio").c_str(), 0755);
  ASSERT_EQ(sh("cd " + (fx.dir / "many").string() + " && ls | grep -v '^sorvio$' > ../list && echo sorvio >> ../list && "
               "tar czf ../many.tar.gz -T ../list"), 0);
  struct Case {
    const char* name;
    std::string package;  // bytes of the tar.gz
    const char* error;
  } cases[] = {
      {"an empty program", fx.package_of("empty.tar.gz", ""), "更新包里的 sorvio 是空文件"},
      {"a script", fx.package_of("script.tar.gz", "#!/bin/sh\necho new\n"), "更新包里的 sorvio 不是本机能运行的程序"},
      {"another architecture's program", fx.package_of("arch.tar.gz", with_elf_half(good, 18, other_machine)),
       "更新包里的 sorvio 不是本机能运行的程序"},
      {"an object file, not a program", fx.package_of("object.tar.gz", with_elf_half(good, 16, ET_REL)),
       "更新包里的 sorvio 不是本机能运行的程序"},
      {"a 4 GiB program from a small package", fx.package_of("huge.tar.gz", good, "--sparse") /* made below */,
       "更新包解开后超过 1024 MB，不像安装包"},
      {"more entries than an engine package may hold", slurp(fx.dir / "many.tar.gz"),
       "更新包条目超过 20000 个，不像安装包"},
      // Signed as they are, but cut off: the program could not start.
      {"the first 64 bytes of a program", fx.package_of("cut64.tar.gz", large.substr(0, 64)), kCutOff},
      {"the first 20,000 bytes of a program", fx.package_of("cut20k.tar.gz", large.substr(0, 20000)), kCutOff},
      {"a program without the last byte of its section headers", fx.package_of("cutsh.tar.gz", elf.substr(0, elf.size() - 1)),
       kCutOff},
      {"a program without the last byte of a loadable segment",
       fx.package_of("cutload.tar.gz", with_elf_half(with_elf_half(with_elf_half(with_elf_half(elf, 40, 0), 42, 0), 44, 0), 46, 0)
                                           .substr(0, end_of_loads(elf) - 1)),
       kCutOff},
      {"a program whose program headers lie past its end", fx.package_of("phoff.tar.gz", with_elf_half(good, 32, 0xfff0)),
       kCutOff},
  };
  {
    // The program grown to 4 GiB without the bytes: tar stores it sparse.
    fs::remove_all(fx.dir / "pkg");
    fs::create_directories(fx.dir / "pkg");
    spit(fx.dir / "pkg" / "sorvio", good);
    fs::resize_file(fx.dir / "pkg" / "sorvio", 4ull << 30);
    ASSERT_EQ(sh("tar czSf " + (fx.dir / "huge.tar.gz").string() + " -C " + (fx.dir / "pkg").string() + " sorvio"), 0);
    cases[4].package = slurp(fx.dir / "huge.tar.gz");
    fs::remove_all(fx.dir / "pkg");
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(fx.dir / "candidate.tar.gz", c.package);
    std::string sig = fx.sign("candidate.tar.gz", "9.0.0");
    {
      std::lock_guard lk(feed.mu);
      feed.files["/candidate.tar.gz"] = c.package;
      feed.files["/latest.json"] = latest("9.0.0", feed.url("/candidate.tar.gz"), sig);
    }
    fs::path exe = fresh_exe(fx.dir);
    auto run = make_run(exe, feed.url("/latest.json"), fx.pubkey_b64);
    Answer check = call(*run->app, "plugin:updater|check");
    ASSERT_TRUE(check.ok) << check.payload;
    Answer inst = call(*run->app, "plugin:updater|download_and_install", {{"rid", check.json()["rid"]}});
    EXPECT_FALSE(inst.ok);
    EXPECT_EQ(inst.payload, c.error);
    EXPECT_TRUE(same_bytes(slurp(exe), "#!/bin/sh\necho old\n"));
    EXPECT_EQ(names_in(exe.parent_path()), std::vector<std::string>{"sorvio"});
  }
  fs::remove_all(fx.dir / "many");
}

// An install killed midway leaves its temporary program; the next start
// removes it, but never the temporary program of an install still running
// (another instance of the same program) nor files that only look alike.
TEST(Updater, LeftoversOfAnInstallCutShortGoAtTheNextStart) {
  Fixture fx;
  fs::path exe = fresh_exe(fx.dir);
  fs::path dir = exe.parent_path();
  // A process number no process has any more.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // An instance of the same program, running (a copy of sleep stands in).
  fs::path running = dir / "sorvio-running";
  fs::copy_file("/bin/sleep", running);
  pid_t live = fork();
  if (live == 0) {
    execl(running.c_str(), running.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Its own program is what the updater compares with.
  auto wait_for_exe = [&] {
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(live) + "/exe", ec) == running) return true;
      usleep(5000);
    }
    return false;
  };
  ASSERT_TRUE(wait_for_exe());
  const std::string dead_left = ".sorvio.update-" + std::to_string(gone) + "-0";
  const std::string other_program = ".sorvio.update-1-3";  // pid 1 runs another program
  const std::string running_left = ".sorvio.update-" + std::to_string(live) + "-0";
  for (const std::string& n : {dead_left, other_program, running_left, std::string(".sorvio.update-notes"),
                               std::string("sorvio.update-12-0")})
    spit(dir / n, "partial program");
  Builder b;
  b.plugin(make_updater_service(UpdaterOptions{running.string()}));
  auto app = std::move(b.build(app::generate_app_context(embedded_assets())).app);
  app->tasks().wait_idle();
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{running_left, ".sorvio.update-notes", "sorvio", "sorvio-running",
                                                     "sorvio.update-12-0"}));
}
