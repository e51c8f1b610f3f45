// What the page can send that the native half must survive: arguments of
// the wrong type, messages nested or sized to exhaust it, special files, and
// paths that walk around the deny on the web view's own storage.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>

#include "service_support.h"
#include "src/shell/app_dirs.h"
#include "src/shell/fs_ops.h"

using namespace svtest;
namespace fs = std::filesystem;

namespace {

// Each tag gets its own folder, emptied first, because mkfifo and create_directory_symlink fail on
// a name left by an earlier run. remove_all deletes a symlink itself and does not follow it, so
// the links some tests leave here do not take their targets with them.
fs::path user_dir(const std::string& tag) {
  fs::path d = fs::path(test_home()) / "hostile" / tag;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A service whose handler, pool job and binary route fail with an exception.
class FaultyService : public Service {
 public:
  // Answering to "fs" is what brings plugin:fs|exists and plugin:fs|stat to this class in the
  // fault test.
  std::string name() const override { return "fs"; }
  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    // The missing key makes at() throw inside handle itself, before the responder has been used,
    // so the rejection has to come from whoever called handle.
    if (command == "exists") return args.at("no-such-key").get<bool>();
    if (command == "stat") {
      // The test sends a text as path, so get<int>() throws inside the job, after handle has
      // already returned true. The job holds its own copy of args because it may run once the
      // reference is gone.
      app.spawn_call(r, [args] { (void)args.at("path").get<int>(); });
      return true;
    }
    return false;
  }
};

// The command is passed through as given: the services' errors use the bare name ("open"), while
// refusals from parse_page_message carry the whole "plugin:fs|open".
std::string invalid(const std::string& cmd, const std::string& param, const std::string& why) {
  return invalid_args_error(cmd, param, why);
}

}  // namespace

// Each row has one argument of the wrong type, and the error must name that argument. A bad value
// inside options is reported under its own name ("filters"), and arguments that are no object at
// all are reported as "args".
TEST(HostileInput, ArgumentsOfTheWrongTypeAreRejectedByName) {
  auto app = make_app();
  fs::path f = user_dir("types") / "a.txt";
  spit(f, "a");
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"plugin:dialog|message", {{"message", 5}}, invalid("message", "message", "expected a text")},
      {"plugin:dialog|message", {{"title", Json::array()}}, invalid("message", "title", "expected a text")},
      {"plugin:dialog|open", {{"options", 5}}, invalid("open", "options", "expected an object")},
      {"plugin:dialog|open", {{"options", {{"filters", 5}}}}, invalid("open", "filters", "expected a list")},
      {"plugin:dialog|save", {{"options", {{"filters", {{{"name", 1}}}}}}},
       invalid("save", "filters", "expected {name, extensions} entries")},
      {"plugin:dialog|open", {{"options", {{"directory", "yes"}}}}, invalid("open", "directory", "expected true or false")},
      {"plugin:updater|download", {{"rid", 1}, {"channel", 7}}, invalid("download", "channel", "expected a text")},
      {"plugin:updater|download", {{"rid", "1"}}, invalid("download", "rid", "expected a whole number")},
      {"plugin:fs|read_text_file", {{"path", 5}}, invalid("read_text_file", "path", "expected a text")},
      {"plugin:fs|rename", {{"from", f.string()}, {"to", Json::object()}}, invalid("rename", "to", "expected a text")},
      {"plugin:fs|open", {{"path", f.string()}, {"options", "r"}}, invalid("open", "options", "expected an object")},
      {"plugin:fs|seek", {{"rid", 1.5}, {"offset", 0}}, invalid("seek", "rid", "expected a whole number")},
      {"plugin:fs|exists", Json::array({f.string()}), invalid("exists", "args", "expected an object")},
      {"plugin:path|join", {{"paths", {"a", 1}}}, invalid("join", "paths", "expected a list of texts")},
      {"plugin:path|basename", {{"path", "a/b"}, {"ext", 3}}, invalid("basename", "ext", "expected a text")},
      {"plugin:event|emit", {{"event", 3}}, invalid("emit", "event", "expected a text")},
      {"plugin:resources|close", {{"rid", "x"}}, invalid("close", "rid", "expected a whole number")},
      {"plugin:credentials|set", {{"name", "apiKey"}, {"value", 42}}, invalid("set", "value", "expected a text")},
      {"plugin:clipboard|write_text", {{"text", Json::array()}}, invalid("write_text", "text", "expected a text")},
      {"plugin:opener|open_mailto", {{"url", 1}}, invalid("open_mailto", "url", "expected a text")},
  };
  for (auto& c : cases) {
    Answer a = call(*app, c.cmd, c.args);
    // done is checked apart from ok, so a call that never got an answer can be told from one that
    // was wrongly accepted.
    EXPECT_TRUE(a.done) << c.cmd << " " << c.args.dump();
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(a.payload, c.error) << c.cmd << " " << c.args.dump();
  }
  // Null stands for an absent optional argument.
  EXPECT_TRUE(call(*app, "plugin:path|basename", {{"path", "a/b.txt"}, {"ext", nullptr}}).ok);
  // The counterpart of the row that sends exists an array: the same path inside an object is
  // accepted, and the file written above is found.
  EXPECT_TRUE(call(*app, "plugin:fs|exists", {{"path", f.string()}}).json().get<bool>());
}

// exists throws in the handler and stat in the pool job, so the loop covers both places an
// exception can start from. Either way the caller must get an answer, not silence.
TEST(HostileInput, AFaultInAHandlerOrPoolJobRejectsOnlyThatCall) {
  Builder b;
  b.plugin(std::make_unique<FaultyService>());
  auto app = std::move(b.build(app::generate_app_context(embedded_assets())).app);
  fs::path f = user_dir("faults") / "a.txt";
  spit(f, "a");
  for (const char* cmd : {"plugin:fs|exists", "plugin:fs|stat"}) {
    Answer a = call(*app, cmd, {{"path", f.string()}});
    EXPECT_TRUE(a.done) << cmd;
    EXPECT_FALSE(a.ok) << cmd;
    // rfind with position 0 can only match at the very start, so this is a prefix test; what
    // follows the prefix is left open.
    EXPECT_EQ(a.payload.rfind("命令执行失败：", 0), 0u) << cmd << ": " << a.payload;
  }
  // The pool that ran the failing job still runs jobs.
  std::atomic<bool> ran{false};
  app->spawn([&] { ran = true; });
  // The wait has to come before ran is read, and before it leaves scope, since the job holds a
  // reference to it.
  app->tasks().wait_idle();
  EXPECT_TRUE(ran);
}

TEST(HostileInput, BridgeMessagesAreParsedWithinDepthAndSizeLimits) {
  // nested(3) gives "[[[]]]". The brackets balance, so the text is valid JSON and depth is the one
  // reason to refuse it.
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  // The calls are spliced in as raw text, which lets a test send JSON that is too deep or too long
  // without building it as a Json value first.
  auto message = [](const std::string& token, const std::string& calls) {
    return R"({"token":")" + token + R"(","calls":[)" + calls + "]}";
  };
  const std::string ok_call = R"({"id":1,"cmd":"plugin:path|join","args":{"paths":["a","b"]}})";
  {
    // 100,000 levels: refused, the call beside it unharmed.
    std::string deep = R"({"id":2,"cmd":"plugin:event|emit","args":{"event":"x","payload":)" + nested(100000) + "}}";
    auto calls = parse_page_message(message("t", ok_call + "," + deep), "t");
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ((*calls)[0].refusal, "");
    EXPECT_EQ((*calls)[0].args, (Json{{"paths", {"a", "b"}}}));
    EXPECT_EQ((*calls)[1].id, 2);
    EXPECT_EQ((*calls)[1].refusal, invalid("plugin:event|emit", "args", "nested deeper than 62 levels"));
    // A refused call keeps its id and its reason, but its arguments are dropped to null.
    EXPECT_TRUE((*calls)[1].args.is_null());
  }
  // The args object is level one and the outermost bracket of the payload level two, so nested(61)
  // reaches 1 + 61 = 62 levels and passes, while nested(62) reaches 63 and is refused. The rows at
  // 61 and 62 pin both sides of the limit.
  struct Depth {
    int levels;
    bool refused;
  } depths[] = {{60, false}, {61, false}, {62, true}, {1000, true}};
  for (auto d : depths) {
    // Arguments may hold 62 levels: the payload is the second.
    std::string call = R"({"id":3,"cmd":"c","args":{"payload":)" + nested(d.levels) + "}}";
    auto calls = parse_page_message(message("t", call), "t");
    ASSERT_TRUE(calls && calls->size() == 1) << d.levels;
    EXPECT_EQ((*calls)[0].refusal.empty(), !d.refused) << d.levels;
  }
  {
    // Too long: every call is refused by id, nothing of its arguments kept.
    std::string big = R"({"id":4,"cmd":"plugin:fs|write_text_file","args":{"path":"/tmp/x","data":")" +
                      std::string(4096, 'x') + "\"}}";
    // The limit of 2048 bytes applies to the whole message. ok_call is well under 100 bytes, but
    // the 4096 x's beside it push the message over, so it is refused too.
    auto calls = parse_page_message(message("t", ok_call + "," + big), "t", 2048);
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 2u);
    for (auto& c : *calls) {
      EXPECT_NE(c.refusal.find("the message is longer than"), std::string::npos) << c.id;
      EXPECT_TRUE(c.args.is_null());
    }
  }
  // A wrong token yields no result at all, unlike a bad call inside an accepted message, which
  // comes back with a refusal. The next two lines expect the same for a message that is no object
  // and for one cut short; the 200,001 levels must not exhaust the stack on the way.
  EXPECT_FALSE(parse_page_message(message("other", ok_call), "t"));
  EXPECT_FALSE(parse_page_message("[" + nested(200000) + "]", "t"));
  EXPECT_FALSE(parse_page_message("{\"token\":", "t"));
}

// The middle one of three calls varies from row to row, and its neighbours must come through
// unchanged whatever it holds.
TEST(HostileInput, HalfACharacterRefusesOnlyTheCallItIsIn) {
  // As the page's JSON.stringify writes texts: a lone surrogate as an escape.
  auto message = [](const std::string& middle_path) {
    return R"({"token":"t","calls":[{"id":1,"cmd":"plugin:fs|exists","args":{"path":"/a"}},)"
           R"({"id":2,"cmd":"plugin:fs|exists","args":{"path":")" + middle_path + R"("}},)"
           R"({"id":3,"cmd":"plugin:app|version","args":{}}]})";
  };
  const std::string refused =
      invalid("plugin:fs|exists", "args", "a text holds half a character (an unpaired UTF-16 surrogate)");
  // path is JSON source text and decoded the UTF-8 expected from it; a row fills in either refusal
  // or decoded. A high half (d800 to dbff) counts only when a low half (dc00 to dfff) follows at
  // once. The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which is F0 9F 98 80
  // in UTF-8. In the last row the first backslash escapes the second, so "ud800" is ordinary text.
  struct Case {
    const char* what;
    std::string path;
    std::string refusal, decoded;
  } cases[] = {
      {"lone high half", R"(/x\ud800.txt)", refused, ""},
      {"lone high half at the end", R"(/x\uD83D)", refused, ""},
      {"lone low half", R"(/x\udc00)", refused, ""},
      {"halves in the wrong order", R"(/x\ude00\ud83d)", refused, ""},
      {"a high half before another escape", R"(/x\ud800\u0041)", refused, ""},
      {"a whole pair", R"(/x\ud83d\ude00)", "", "/x\xF0\x9F\x98\x80"},
      {"an escaped backslash before u", R"(/x\\ud800)", "", "/x\\ud800"},
  };
  for (auto& c : cases) {
    auto calls = parse_page_message(message(c.path), "t");
    ASSERT_TRUE(calls) << c.what;
    ASSERT_EQ(calls->size(), 3u) << c.what;
    EXPECT_EQ((*calls)[0].refusal, "") << c.what;
    EXPECT_EQ((*calls)[0].args, (Json{{"path", "/a"}})) << c.what;
    EXPECT_EQ((*calls)[2].refusal, "") << c.what;
    EXPECT_EQ((*calls)[2].command, "plugin:app|version") << c.what;
    EXPECT_EQ((*calls)[1].id, 2) << c.what;
    EXPECT_EQ((*calls)[1].refusal, c.refusal) << c.what;
    // An accepted path must decode to exactly the expected bytes; a refused call must hold no
    // arguments, not a repaired text.
    if (c.refusal.empty()) EXPECT_EQ((*calls)[1].args, (Json{{"path", c.decoded}})) << c.what;
    else EXPECT_TRUE((*calls)[1].args.is_null()) << c.what;
  }
  // In a key, or in a message too long to take: still only that call.
  auto in_key = parse_page_message(
      R"({"token":"t","calls":[{"id":1,"cmd":"c","args":{"\udfff":1}},{"id":2,"cmd":"d","args":{"k":"v"}}]})", "t");
  ASSERT_TRUE(in_key && in_key->size() == 2);
  EXPECT_NE((*in_key)[0].refusal, "");
  EXPECT_EQ((*in_key)[1].args, (Json{{"k", "v"}}));
  // This message has both faults, and all three calls must report the length, so the size limit
  // takes precedence over the unpaired half.
  auto long_one = parse_page_message(message(R"(/x\ud800)" + std::string(4096, 'x')), "t", 2048);
  ASSERT_TRUE(long_one && long_one->size() == 3);
  for (auto& c : *long_one) EXPECT_NE(c.refusal.find("the message is longer than"), std::string::npos) << c.id;
}

// /dev/zero never ends and opening a FIFO for reading normally blocks until a writer comes, so
// both must be turned away by their file type. A folder gets the system's EISDIR text instead, and
// an oversized regular file its own message.
TEST(HostileInput, OnlyRegularFilesAreRead) {
  auto app = make_app();
  AppDirs d = app_dirs("com.sorvio.app");
  fs::create_directories(d.data);
  fs::path dir = user_dir("special");
  fs::path fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO where the page keeps its journal: read line by line, never waited on.
  fs::path app_fifo = fs::path(d.data) / "rename-history.pending";
  // This FIFO lies in the app's data folder, which user_dir does not empty, so it is removed here
  // before mkfifo and again at the end of the test.
  fs::remove(app_fifo);
  ASSERT_EQ(mkfifo(app_fifo.c_str(), 0600), 0);
  fs::path huge = dir / "huge.txt";
  {
    // The temporary stream closes at the end of this statement, so the byte is on file before the
    // resize.
    std::ofstream(huge) << "x";
    // 64 MiB is 67,108,864 bytes; one byte more is the smallest size that must be refused.
    fs::resize_file(huge, (64ull << 20) + 1);  // sparse: costs no disk
  }
  const std::string not_regular = "读取文件失败：不是普通文件";
  struct Case {
    const char* cmd;
    std::string path;
    std::string error;
  } cases[] = {
      {"read_text_file", "/dev/zero", not_regular},
      {"read_text_file", fifo.string(), not_regular},
      {"read_text_file", huge.string(), "读取文件失败：文件太大（上限 64 MiB）"},
      {"read_text_file", dir.string(), "读取文件失败：" + fsops::error_text(EISDIR)},
      {"read_text_file_lines", app_fifo.string(), not_regular},
      {"open", fifo.string(), "打开文件失败：不是普通文件"},
      {"open", "/dev/zero", "打开文件失败：不是普通文件"},
  };
  for (auto& c : cases) {
    Answer a = call(*app, std::string("plugin:fs|") + c.cmd, {{"path", c.path}});
    EXPECT_TRUE(a.done) << c.cmd << " " << c.path;
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.path;
    EXPECT_EQ(a.payload, c.error) << c.cmd << " " << c.path;
  }
  // The binary path's reads, several at once as a page would send them.
  for (const char* route : {"fs/read_file", "image/rgba"}) {
    std::vector<std::thread> readers;
    // The threads only count, and the check follows the join. The counter is atomic because twelve
    // threads may raise it at once, and the join also keeps everything they captured by reference
    // alive.
    std::atomic<int> refused{0};
    for (int i = 0; i < 12; ++i)
      readers.emplace_back([&] {
        BinaryRequest req;
        req.method = "GET";
        req.query["path"] = fifo.string();
        req.query["max"] = "256";
        BinaryResponse r = app->dispatch_binary(kMain, route, std::move(req));
        if (r.status == 500 && std::string(r.body.begin(), r.body.end()) == not_regular) ++refused;
      });
    for (auto& t : readers) t.join();
    EXPECT_EQ(refused.load(), 12) << route;
  }
  fs::remove(app_fifo);
}

// Opening a FIFO for writing can block until a reader comes, and there is none here. Each row must
// therefore fail on the file's type, whether the FIFO is the target, the source or the journal of
// a rename.
TEST(HostileInput, SpecialFilesAreNeverWrittenNorWaitedOn) {
  auto app = make_app();
  fs::path dir = user_dir("special-writes");
  fs::path fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link points at its own parent folder, so loop/pipe is the same FIFO reached by another
  // name.
  fs::create_directory_symlink(dir, dir / "loop");  // a link to it is refused the same
  spit(dir / "photo.jpg", "photo");
  // Failures of the dispatched commands end with the error's name in brackets; the binary route
  // below gives the same reason without it.
  const std::string not_regular = "：不是普通文件 [EINVAL]";
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"rename", {{"from", (dir / "photo.jpg").string()}, {"to", (dir / "renamed.jpg").string()}, {"journal", fifo.string()}},
       "写入改名记录失败" + not_regular},
      {"write_text_file", {{"path", fifo.string()}, {"data", "line\n"}, {"append", true}}, "写入文件失败" + not_regular},
      {"write_text_file", {{"path", (dir / "loop/pipe").string()}, {"data", "whole"}}, "写入文件失败" + not_regular},
      {"copy_file", {{"from", fifo.string()}, {"to", (dir / "copy.bin").string()}}, "复制文件失败" + not_regular},
      {"write_text_file", {{"path", "/dev/null"}, {"data", "x"}, {"append", true}}, "写入文件失败" + not_regular},
  };
  // More such calls at once than the pool has workers: not one may hold a worker.
  std::vector<std::pair<const Case*, testsupport::AnswerSlot>> slots;
  // Ten rounds of five cases put 50 calls in flight before any answer is waited for.
  for (int round = 0; round < 10; ++round)
    for (auto& c : cases) {
      // The slot is stored before its responder is taken. The vector may move its slots as it
      // grows while earlier calls are still being answered, so a responder must not depend on the
      // address of its slot.
      slots.emplace_back(&c, testsupport::AnswerSlot{});
      app->dispatch(kMain, InvokeRequest{std::string("plugin:fs|") + c.cmd, c.args, slots.back().second.responder()});
    }
  for (int i = 0; i < 6; ++i) {
    BinaryRequest req;
    req.method = "POST";
    req.query = {{"path", fifo.string()}, {"append", "1"}};
    req.body = {'x'};
    BinaryResponse r = app->dispatch_binary(kMain, "fs/write_file", std::move(req));
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "写入文件失败：不是普通文件");
  }
  // The pool still answers an ordinary call after them.
  Answer plain = call(*app, "plugin:fs|write_text_file", {{"path", (dir / "notes.txt").string()}, {"data", "ok"}});
  EXPECT_TRUE(plain.ok) << plain.payload;
  int answered = 0;
  for (auto& [c, slot] : slots) {
    // Each slot has its own ten seconds, so a stuck call shows up as unanswered instead of
    // blocking the test here.
    Answer a = slot.wait(std::chrono::seconds(10));
    answered += a.done;
    EXPECT_EQ(a.payload, c->error) << c->cmd << " " << c->args.dump();
  }
  EXPECT_EQ(answered, static_cast<int>(slots.size()));
  // Nothing moved, nothing copied, the FIFO is still one.
  EXPECT_EQ(slurp(dir / "photo.jpg"), "photo");
  // The journal in the first row is the FIFO. Since it cannot be written, the rename must fail
  // before the photo is moved.
  EXPECT_FALSE(fs::exists(dir / "renamed.jpg"));
  EXPECT_FALSE(fs::exists(dir / "copy.bin"));
  // A write without append that replaced its target by renaming a new file over it would leave a
  // regular file here.
  EXPECT_TRUE(fs::is_fifo(fifo));
  // Were any caller stuck on the FIFO, opening both its ends lets it go (and
  // the test end instead of hanging).
  signal(SIGPIPE, SIG_IGN);
  ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
}

// Refusal has to follow where a path leads, not how it is spelled. The rows reach the storage
// through a parent folder, through links, and through ".." after a folder that does not exist.
TEST(HostileInput, TheWebViewsStorageCannotBeWalkedAround) {
  auto app = make_app();
  AppDirs d = app_dirs("com.sorvio.app");
  fs::path storage_file = fs::path(d.webview_data) / "localstorage" / "page.db";
  // The text serves as a witness: it is read back after all refused calls to show that the storage
  // was neither moved, deleted nor overwritten.
  spit(storage_file, "page storage");
  fs::path user = user_dir("walk");
  fs::create_directory_symlink(d.webview_data, user / "link");
  // Through this link the data folder can be named by a path that starts in the user's own folder.
  fs::create_directory_symlink(fs::path(d.data).parent_path(), user / "share");
  const std::string forbidden = "路径不在允许范围内：";
  // In the last three rows "missing" does not exist, so the system itself could not walk the path.
  // Folding ".." turns user/missing/../link/sub into user/link/sub, which is sub inside the
  // storage. A recursive mkdir that created "missing" first would make the unfolded path walkable
  // too, so the check must come before anything is created.
  struct Case {
    const char* cmd;
    Json args;
  } refused[] = {
      // Moving or deleting a folder that holds the storage.
      {"rename", {{"from", d.data}, {"to", d.data + ".away"}}},
      {"rename", {{"from", fs::path(d.data).parent_path().string()}, {"to", (user / "moved").string()}}},
      {"rename", {{"from", (user / "share" / "com.sorvio.app").string()}, {"to", (user / "moved").string()}}},
      {"remove", {{"path", d.data}, {"recursive", true}}},
      {"remove", {{"path", (user / "share/com.sorvio.app/").string()}, {"recursive", true}}},
      // ".." after a missing component, then a link into the storage.
      {"mkdir", {{"path", (user / "missing/../link/sub").string()}, {"recursive", true}}},
      {"write_text_file", {{"path", (user / "missing/../link/x.txt").string()}, {"data", "x"}}},
      {"read_text_file", {{"path", (user / "missing/../link/localstorage/page.db").string()}}},
  };
  for (auto& c : refused) {
    Answer a = call(*app, std::string("plugin:fs|") + c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
    // Only the start is compared, as the message goes on with a path.
    EXPECT_EQ(a.payload.rfind(forbidden, 0), 0u) << c.cmd << " " << c.args.dump() << ": " << a.payload;
  }
  EXPECT_EQ(slurp(storage_file), "page storage");
  EXPECT_TRUE(fs::exists(d.data));
  EXPECT_FALSE(fs::exists(fs::path(d.webview_data) / "sub"));
  EXPECT_FALSE(fs::exists(fs::path(d.webview_data) / "x.txt"));
  // Shows that the recursive mkdir was refused before it made its first folder.
  EXPECT_FALSE(fs::exists(user / "missing"));

  // The page's records beside the storage, and ".." over folders that exist, still work.
  fs::create_directories(d.data);
  // The data folder itself may not be moved or removed, yet a file directly in it may: the deny
  // covers the storage and the folders above it, not what lies beside it.
  spit(fs::path(d.data) / "rename-history.json", "{");
  EXPECT_TRUE(call(*app, "plugin:fs|rename", {{"from", d.data + "/rename-history.json"},
                                              {"to", d.data + "/rename-history.unreadable-1.json"}}).ok);
  EXPECT_TRUE(call(*app, "plugin:fs|remove", {{"path", d.data + "/rename-history.unreadable-1.json"}}).ok);
  // With "real" in place, real/../made is simply user/made, so ".." alone is no ground for
  // refusal.
  fs::create_directories(user / "real");
  EXPECT_TRUE(call(*app, "plugin:fs|mkdir", {{"path", (user / "real/../made").string()}}).ok);
  EXPECT_TRUE(fs::is_directory(user / "made"));
}
