// The capability's grants and path scopes as the page meets them, and the
// file-system service's promise never to lose a user's file.
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>

#include "../support/bytes.h"
#include "service_support.h"
#include "src/shell/app_dirs.h"
#include "src/shell/fs_ops.h"
#include "src/shell/name_bytes.h"
#include "src/shell/read_grant.h"

using namespace svtest;
using testsupport::pattern_bytes;
using testsupport::same_bytes;
namespace fs = std::filesystem;

namespace {

// Gives an empty folder of the test's own below the test home. Whatever an earlier run left under
// the same tag is deleted first, so two tests that share a tag would wipe each other's files.
fs::path user_dir(const std::string& tag) {
  fs::path d = fs::path(test_home()) / "user" / tag;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

AppDirs dirs() { return app_dirs("com.sorvio.app"); }

// Sends a request down the binary path, where arguments travel in the query and the data in the
// body. The method follows from the body: an empty one makes a GET, so this helper cannot send a
// write of zero bytes as a POST.
BinaryResponse binary(AppHandle& app, const std::string& route, std::map<std::string, std::string> query,
                      std::map<std::string, std::string> headers = {}, std::string body = {},
                      RequestOrigin origin = kMain) {
  BinaryRequest req;
  req.method = body.empty() ? "GET" : "POST";
  req.query = std::move(query);
  req.headers = std::move(headers);
  req.body.assign(body.begin(), body.end());
  return app.dispatch_binary(origin, "fs/" + route, std::move(req));
}

// A binary answer holds its bytes either in the body or as a stretch of a file, given by path,
// offset and length. For a file the stretch is read here and cut to what was really there, so a
// file shorter than promised shows up as a mismatch and not as padding zeros.
std::string body_of(const BinaryResponse& r) {
  if (!r.file) return std::string(r.body.begin(), r.body.end());
  std::ifstream in(r.file->path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(r.file->offset));
  std::string out(r.file->length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// The refusal's fixed start; the path follows it as the page wrote it, which lets the tests
// compare the whole message or just this prefix.
constexpr const char* kForbidden = "路径不在允许范围内：";

}  // namespace

TEST(Capability, PeopleBackupIsWrittenAndReadInAUserFolder) {
  auto app = make_app();
  // The folder is an ordinary one of the user's, outside the application's own, and no grant is
  // asked for before the write.
  fs::path backup = user_dir("export") / "灵序坊人物库备份.json";
  Answer w = call(*app, "plugin:fs|write_text_file", {{"path", backup.string()}, {"data", "[{\"name\":\"张三\"}]"}});
  ASSERT_TRUE(w.ok) << w.payload;
  Answer r = call(*app, "plugin:fs|read_text_file", {{"path", backup.string()}});
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.json(), "[{\"name\":\"张三\"}]");
}

TEST(Capability, VideoHeadAndTailAreReadThroughAnOpenFile) {
  auto app = make_app();
  fs::path video = user_dir("video") / "clip.mp4";
  // A 10 MiB file and 4 MiB slices: the head is bytes 0 to 4194303 and the tail starts at 6291456,
  // so the two do not overlap and a seek that did nothing would give the wrong bytes.
  const size_t size = 10u << 20, slice = 4u << 20;
  std::string bytes = pattern_bytes(size);
  spit(video, bytes);

  Answer o = call(*app, "plugin:fs|open", {{"path", video.string()}, {"options", {{"read", true}}}});
  ASSERT_TRUE(o.ok) << o.payload;
  int64_t rid = o.json().get<int64_t>();
  Answer st = call(*app, "plugin:fs|fstat", {{"rid", rid}});
  ASSERT_TRUE(st.ok) << st.payload;
  EXPECT_EQ(st.json()["size"], size);
  EXPECT_TRUE(st.json()["isFile"].get<bool>());

  auto head = binary(*app, "read", {{"rid", std::to_string(rid)}, {"len", std::to_string(slice)}});
  ASSERT_EQ(head.status, 200);
  // Compared inside EXPECT_TRUE, so a failure does not print two strings of 4 MiB.
  EXPECT_TRUE(body_of(head) == bytes.substr(0, slice));

  // The offset is negative because it counts back from the end; the answer is the new absolute
  // position, 10485760 - 4194304 = 6291456.
  Answer s = call(*app, "plugin:fs|seek", {{"rid", rid}, {"offset", -static_cast<int64_t>(slice)}, {"whence", "end"}});
  ASSERT_TRUE(s.ok) << s.payload;
  EXPECT_EQ(s.json(), size - slice);
  auto tail = binary(*app, "read", {{"rid", std::to_string(rid)}, {"len", std::to_string(slice)}});
  EXPECT_TRUE(body_of(tail) == bytes.substr(size - slice));
  EXPECT_EQ(body_of(binary(*app, "read", {{"rid", std::to_string(rid)}, {"len", "10"}})), "");  // at the end

  EXPECT_TRUE(call(*app, "plugin:resources|close", {{"rid", rid}}).ok);
  // The id dies with the first close: a second close is refused, and a read through it answers 400
  // instead of reaching some other open file.
  Answer again = call(*app, "plugin:resources|close", {{"rid", rid}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(binary(*app, "read", {{"rid", std::to_string(rid)}}).status, 400);
}

TEST(Capability, LineByLineReadingOnlyInTheApplicationsFolders) {
  auto app = make_app();
  fs::path history = fs::path(dirs().data) / "rename-history.json";
  spit(history, "[]\nsecond\n");
  fs::path outside = user_dir("lines") / "notes.txt";
  spit(outside, "secret\n");

  Answer whole = call(*app, "plugin:fs|read_text_file", {{"path", history.string()}});
  ASSERT_TRUE(whole.ok) << whole.payload;
  EXPECT_EQ(whole.json(), "[]\nsecond\n");

  Answer lines = call(*app, "plugin:fs|read_text_file_lines", {{"path", history.string()}});
  ASSERT_TRUE(lines.ok) << lines.payload;
  int64_t rid = lines.json().get<int64_t>();
  // Lines come without their line break. After the last one the answer is a null line, not an
  // error, and the handle still has to be closed by the page.
  EXPECT_EQ(call(*app, "plugin:fs|read_text_file_lines_next", {{"rid", rid}}).json()["line"], "[]");
  EXPECT_EQ(call(*app, "plugin:fs|read_text_file_lines_next", {{"rid", rid}}).json()["line"], "second");
  EXPECT_TRUE(call(*app, "plugin:fs|read_text_file_lines_next", {{"rid", rid}}).json()["line"].is_null());
  EXPECT_TRUE(call(*app, "plugin:resources|close", {{"rid", rid}}).ok);

  // The same command on a user's file is refused by its path, although reading such a file whole
  // is allowed elsewhere.
  Answer refused = call(*app, "plugin:fs|read_text_file_lines", {{"path", outside.string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, kForbidden + outside.string());
}

TEST(Capability, PathScopeCannotBeEscaped) {
  auto app = make_app();
  AppDirs d = dirs();
  fs::create_directories(d.data);
  fs::path outside = user_dir("escape") / "secret.txt";
  spit(outside, "secret\n");
  fs::path link_out = fs::path(d.data) / "link-out.txt";
  // The data folder is shared by the tests and not emptied by user_dir, so a link left from an
  // earlier run must go first or creating it again would throw.
  fs::remove(link_out);
  fs::create_symlink(outside, link_out);
  fs::path dir_link = fs::path(d.data) / "dir-out";
  fs::remove(dir_link);
  fs::create_directory_symlink(outside.parent_path(), dir_link);

  fs::path webview_file = fs::path(d.webview_data) / "localstorage" / "x.db";
  spit(webview_file, "page storage");
  fs::path user = user_dir("escape-user");
  fs::path link_in = user / "innocent.txt";
  // The opposite direction to link_out: the name lies in a user's folder and looks harmless, but
  // the file behind it belongs to the web view.
  fs::create_symlink(webview_file, link_in);

  // The data folder lies three levels below the home (.local/share and its own name), so three
  // ".." reach the home and the rest names the secret file.
  std::string up = d.data + "/../../../user/escape/secret.txt";  // lexically outside
  std::string rel = "user/escape/secret.txt";
  struct Case {
    const char* cmd;
    std::string path;
  } refused[] = {
      {"read_text_file_lines", up},
      {"read_text_file_lines", link_out.string()},                      // a link leading out
      {"read_text_file_lines", (dir_link / "secret.txt").string()},      // a linked folder leading out
      {"read_text_file_lines", d.data + "/dir-out/../dir-out/secret.txt"},
      {"read_text_file_lines", rel},                                     // relative paths name nothing
      {"read_text_file_lines", ""},
      {"read_text_file", webview_file.string()},                         // the web view's own data
      {"read_text_file", link_in.string()},                              // a link leading into it
      {"read_text_file", user.string() + "/../../" + fs::relative(webview_file, test_home()).string()},
      {"write_text_file", d.webview_cache + "/evil.txt"},
      {"remove", d.webview_data},
      {"read_dir", d.webview_data},
      {"exists", d.webview_cache},
      {"read_grant", webview_file.string()},                             // the fast read path, like read_file
      {"read_grant", link_in.string()},
  };
  for (auto& c : refused) {
    // One argument set serves every row; the data matters just to the write.
    Json args = {{"path", c.path}, {"data", "x"}};
    Answer a = call(*app, std::string("plugin:fs|") + c.cmd, args);
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.path;
    // Checking for a failure alone would not do: a path that merely could not be opened would fail
    // too, with another message and after the scope had let it through.
    EXPECT_EQ(a.payload.rfind(kForbidden, 0), 0u) << c.cmd << " " << c.path << ": " << a.payload;
  }
  EXPECT_EQ(slurp(webview_file), "page storage");
  // Both ends of a move are checked.
  Answer mv = call(*app, "plugin:fs|rename", {{"from", outside.string()}, {"to", d.webview_data + "/stolen.txt"}});
  // The source of this move is a user's file that may be moved; the target alone must be enough to
  // refuse it.
  EXPECT_EQ(mv.payload.rfind(kForbidden, 0), 0u) << mv.payload;
  EXPECT_TRUE(fs::exists(outside));
  // The binary path answers with a status where the bridge rejects, but it must come to the same
  // verdict for the same file.
  EXPECT_EQ(binary(*app, "read_file", {{"path", webview_file.string()}}).status, 403);
  EXPECT_EQ(binary(*app, "read_file", {{"path", link_in.string()}}).status, 403);
  // Writes through the binary path are judged the same way, before any byte lands.
  std::string cache_file = d.webview_cache + "/evil.bin";
  for (const std::string& p : {webview_file.string(), link_in.string(), cache_file,
                               user.string() + "/../../" + fs::relative(webview_file, test_home()).string(), rel}) {
    auto w = binary(*app, "write_file", {{"path", p}}, {}, std::string("overwritten"));
    EXPECT_EQ(w.status, 403) << p;
    EXPECT_EQ(body_of(w), kForbidden + p);
  }
  // The answers say the writes were refused; these three lines check the disk. The last one would
  // catch a relative path resolved against the working directory.
  EXPECT_EQ(slurp(webview_file), "page storage");
  EXPECT_FALSE(fs::exists(cache_file));
  EXPECT_FALSE(fs::exists(fs::current_path() / rel));

  // Percent-escapes are not decoded again: "%2e%2e" is a name, not "..", so
  // the path names something inside the application's own folder, refused as
  // written and never read.
  std::string escaped = d.data + "/%2e%2e/%2e%2e/%2e%2e/user/escape/secret.txt";
  Answer pe = call(*app, "plugin:fs|read_text_file_lines", {{"path", escaped}});
  EXPECT_FALSE(pe.ok);
  EXPECT_EQ(pe.payload, kForbidden + escaped);

  // Inside the application's folders the same command works on the page's own records.
  spit(fs::path(d.data) / "rename-history.pending", "fine\n");
  // The folder has to exist for "sub/.." to lead anywhere. The path then comes back to the data
  // folder, so ".." is judged by where it ends and not refused for being there.
  fs::create_directories(fs::path(d.data) / "sub");
  EXPECT_TRUE(call(*app, "plugin:fs|read_text_file_lines", {{"path", d.data + "/sub/../rename-history.pending"}}).ok);
}

TEST(Capability, OnlyTheMainWindowsLocalPageIsServed) {
  auto app = make_app();
  fs::path f = user_dir("origin") / "a.txt";
  spit(f, "a");
  // Three ways to be the wrong caller: another window with the local page, the main window showing
  // a page that is not local, and a window without a label.
  for (RequestOrigin o : {RequestOrigin{"other", true}, RequestOrigin{"main", false}, RequestOrigin{"", true}}) {
    Answer a = call(*app, "plugin:fs|read_text_file", {{"path", f.string()}}, o);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "fs.read_text_file not allowed");
    EXPECT_EQ(binary(*app, "read_file", {{"path", f.string()}}, {}, {}, o).status, 403);
    // read_grant has no permission of its own; it is judged as read_file, so the refusal names
    // that command.
    EXPECT_EQ(call(*app, "plugin:fs|read_grant", {{"path", f.string()}}, o).payload, "fs.read_file not allowed");
  }
  // The same file is readable for the main window, which shows that the refusals above came from
  // the origin and not from the path.
  EXPECT_TRUE(call(*app, "plugin:fs|read_text_file", {{"path", f.string()}}).ok);
}

TEST(Capability, ExitIsRefusedRestartRunsTheExitSequence) {
  auto app = make_app();
  int exits = 0;
  // Stands in for the real exit sequence: it counts the request, so the test process keeps running
  // and can look at the result.
  app->exit_requester = [&] { ++exits; };
  Answer e = call(*app, "plugin:process|exit", {{"code", 0}});
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.payload, "process.exit not allowed");
  // A refused exit must not have started the sequence either, since the refusal text alone would
  // not show that.
  EXPECT_EQ(exits, 0);
  Answer r = call(*app, "plugin:process|restart");
  EXPECT_TRUE(r.ok) << r.payload;
  // Restart sets this flag and then asks for the same exit once, so whoever ends the program can
  // tell a restart from a plain exit.
  EXPECT_TRUE(app->restart_requested());
  EXPECT_EQ(exits, 1);
}

TEST(Capability, EngineCommandsIgnoreTheCapability) {
  test_home();
  Builder b;
  b.invoke_handler([](AppHandle&, InvokeRequest& r) {
    if (r.command != "engine_info") return false;
    r.responder->resolve({{"port", 0}});
    return true;
  });
  auto ctx = app::generate_app_context(embedded_assets());
  // The permissions are emptied before the build. The application's own command still reaches its
  // handler, while a service command that is otherwise granted is now refused.
  ctx.capability.permissions.clear();  // grants nothing at all
  auto app = std::move(b.build(std::move(ctx)).app);
  EXPECT_TRUE(call(*app, "engine_info").ok);
  EXPECT_FALSE(call(*app, "plugin:app|version").ok);
}

// ---- never lose a file ---------------------------------------------------------

TEST(FsSafety, RenameNeverReplacesWithOrWithoutRenameat2) {
  // Both ways of renaming must keep the same promises, so the whole table runs once with the
  // native call and once with the fallback.
  for (bool native : {true, false}) {
    fs::path d = user_dir(native ? "rn-native" : "rn-fallback");
    // `other` is written to the disk before the rename and `ok` says whether it may go ahead. The
    // pair e.jpg and f.jpg shows the difference: "e.jpg" to "E.JPG" is a plain change of case, but
    // the same change for "f.jpg" would overwrite a second file and must give EEXIST.
    struct Case {
      const char* from;
      const char* to;
      const char* other;  // a different file already at `to`
      bool ok;
    } cases[] = {
        {"a.jpg", "b.jpg", nullptr, true},
        {"c.jpg", "d.jpg", "d.jpg", false},
        {"e.jpg", "E.JPG", nullptr, true},    // case only, no second file
        {"f.jpg", "F.JPG", "F.JPG", false},   // case only, a different file under the other spelling
        {"g.jpg", "g.jpg", nullptr, true},    // onto itself
        {"h.jpg", "sub/h.jpg", nullptr, true},
    };
    fs::create_directories(d / "sub");
    for (auto& c : cases) {
      spit(d / c.from, std::string("from ") + c.from);
      if (c.other) spit(d / c.other, "other");
      int err = fsops::rename_no_replace((d / c.from).string(), (d / c.to).string(), native);
      if (c.ok) {
        EXPECT_EQ(err, 0) << c.from << " native=" << native;
        // The content names the file it came from, so this shows that the right file arrived and
        // not just that some file has the name.
        EXPECT_EQ(slurp(d / c.to), std::string("from ") + c.from);
        // Skipped for "g.jpg" renamed onto itself, where the old name is the new one and must
        // still exist.
        if (std::string(c.from) != c.to) EXPECT_FALSE(fs::exists(d / c.from)) << c.from;
      } else {
        EXPECT_EQ(err, EEXIST) << c.from << " native=" << native;
        EXPECT_EQ(slurp(d / c.other), "other");
        // After a refusal both files are checked, because a rename that failed halfway could have
        // lost the source as well as the target.
        EXPECT_EQ(slurp(d / c.from), std::string("from ") + c.from);
      }
    }
    // A second hard link under the other spelling is another name: kept.
    spit(d / "k.jpg", "linked");
    // Both names now share one inode. A check that took equal inodes for "the same file, just
    // spelled differently" would drop one of the two names here.
    fs::create_hard_link(d / "k.jpg", d / "K.JPG");
    EXPECT_EQ(fsops::rename_no_replace((d / "k.jpg").string(), (d / "K.JPG").string(), native), EEXIST);
    EXPECT_TRUE(fs::exists(d / "k.jpg"));
    EXPECT_TRUE(fs::exists(d / "K.JPG"));
    // Folders too.
    fs::create_directories(d / "dir1");
    fs::create_directories(d / "dir2");
    // Something must be in the target folder: rename(2) may replace an empty one, so a file to
    // lose makes the check meaningful.
    spit(d / "dir2" / "keep.txt", "keep");
    EXPECT_EQ(fsops::rename_no_replace((d / "dir1").string(), (d / "dir2").string(), native), EEXIST);
    EXPECT_EQ(slurp(d / "dir2" / "keep.txt"), "keep");
    // No temporary names are left behind.
    for (auto& e : fs::directory_iterator(d)) EXPECT_EQ(e.path().filename().string().find(".sorvio-"), std::string::npos);
  }
}

TEST(FsSafety, RenameThroughTheBridgeReportsTheSystemsTextAndCode) {
  auto app = make_app();
  fs::path d = user_dir("rn-bridge");
  spit(d / "a.jpg", "a");
  // On a file system that tells case apart these are two files, so changing the case of the first
  // would land on the second.
  spit(d / "A.JPG", "A");
  Answer a = call(*app, "plugin:fs|rename", {{"from", (d / "a.jpg").string()}, {"to", (d / "A.JPG").string()}});
  EXPECT_FALSE(a.ok);
  // The message has three parts: what failed, the system's own text, and the code in brackets that
  // a caller can match without reading the text.
  EXPECT_EQ(a.payload, "重命名失败：" + fsops::error_text(EEXIST) + " [EEXIST]");
  EXPECT_EQ(slurp(d / "A.JPG"), "A");
  Answer missing = call(*app, "plugin:fs|rename", {{"from", (d / "nope").string()}, {"to", (d / "x").string()}});
  EXPECT_EQ(missing.payload, "重命名失败：" + fsops::error_text(ENOENT) + " [ENOENT]");
}

TEST(FsSafety, CopyNeverReplacesAndNeverShowsAPartialFile) {
  auto app = make_app();
  fs::path d = user_dir("copy");
  // 96 MiB keep the copy busy long enough for the watcher to look at the target name many times.
  std::string big = pattern_bytes(96u << 20);
  spit(d / "big.bin", big);
  // A mode that differs from the usual default, so the comparison further down shows that it was
  // carried over from the source.
  chmod((d / "big.bin").c_str(), 0640);
  spit(d / "taken.bin", "taken");

  Answer refused = call(*app, "plugin:fs|copy_file", {{"from", (d / "big.bin").string()}, {"to", (d / "taken.bin").string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "复制文件失败：" + fsops::error_text(EEXIST) + " [EEXIST]");
  EXPECT_EQ(slurp(d / "taken.bin"), "taken");

  // Watch the final name while the copy runs: it appears whole or not at all.
  std::atomic<bool> done{false};
  std::atomic<int> partial_seen{0};
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      auto n = fs::file_size(d / "copy.bin", ec);
      // A missing file sets `ec` and is fine. A file that exists with any other size than the full
      // one is a partial copy somebody could have opened.
      if (!ec && n != big.size()) ++partial_seen;
    }
  });
  Answer ok = call(*app, "plugin:fs|copy_file", {{"from", (d / "big.bin").string()}, {"to", (d / "copy.bin").string()}});
  // The flag ends the watcher's loop, and the join comes before any ASSERT can return: destroying
  // a thread that is still joinable would end the test program.
  done = true;
  watcher.join();
  ASSERT_TRUE(ok.ok) << ok.payload;
  EXPECT_EQ(partial_seen.load(), 0);
  EXPECT_TRUE(same_bytes(slurp(d / "copy.bin"), big));
  EXPECT_EQ(fs::status(d / "copy.bin").permissions() & fs::perms::all, fs::perms(0640));
  // The copy keeps the source's modification time, so sorting by date treats both alike.
  EXPECT_EQ(fs::last_write_time(d / "copy.bin"), fs::last_write_time(d / "big.bin"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The exact list also proves that no temporary name stayed behind, whatever it was called.
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "copy.bin", "taken.bin"}));

  // A source that cannot be read leaves nothing behind.
  Answer dir = call(*app, "plugin:fs|copy_file", {{"from", d.string()}, {"to", (d / "dir.bin").string()}});
  // The source here is a folder, which can be named but not read as a file; the target name must
  // not be left as an empty file.
  EXPECT_FALSE(dir.ok);
  EXPECT_FALSE(fs::exists(d / "dir.bin"));
}

// Runs `during` once the copy into `dir` has written its first bytes (an
// open file of this process that lies in `dir`), while the copy is still
// running; the copy runs on this thread.
int copy_while(const fs::path& from, const fs::path& to, bool use_tmpfile, const std::function<void()>& during,
               bool* acted = nullptr) {
  // Both flags cross between the two threads. `done` stops a watcher that never found the copy,
  // and `did` stops it after the interference has run once.
  std::atomic<bool> done{false}, did{false};
  // The slash at the end keeps a neighbour such as "copy-race-named2" from matching the folder
  // "copy-race-named".
  std::string dir = to.parent_path().string() + "/";
  std::thread watcher([&] {
    while (!done && !did) {
      // The copy's target is found through this process's own descriptors, because a copy without
      // a name cannot be found by listing the folder. For such a file the link still reads as a
      // path in that folder.
      for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        // Descriptors come and go while the list is walked, so a link that can no longer be read
        // is skipped rather than thrown on.
        std::error_code ec;
        std::string target = fs::read_symlink(e.path(), ec).string();
        if (ec || target.rfind(dir, 0) != 0) continue;
        struct stat st;
        // stat follows the descriptor's link to the open file itself, which works even when the
        // file has no name. A size above zero means the copy has begun to write.
        if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
          during();
          did = true;
          break;
        }
      }
    }
  });
  int err = fsops::copy_file_no_replace(from.string(), to.string(), nullptr, nullptr, use_tmpfile);
  done = true;
  // Joining first makes sure that the interference has finished before the caller looks at the
  // disk and before `did` is read.
  watcher.join();
  if (acted) *acted = did;
  return err;
}

std::vector<std::string> names_in(const fs::path& d) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  // Directory order is not defined, so the names are sorted; expected lists must be written in
  // byte order, with Chinese names after the ASCII ones.
  std::sort(names.begin(), names.end());
  return names;
}

// Cross-device copies, as the rename engine's fallback makes them: the source
// on a RAM disk, the target on the test's disk.
TEST(FsSafety, CopyUnderInterferenceLosesNothing) {
  // Needed because source and target must lie on different file systems, where a plain rename
  // cannot move a file and a copy has to.
  ASSERT_TRUE(fs::is_directory("/dev/shm")) << "needs /dev/shm as a second file system";
  // Large enough that the copy is still running when the watcher has found it and done its work;
  // copy_while reports if it was not.
  std::string big = pattern_bytes(192u << 20);
  for (bool tmpfile : {true, false}) {
    SCOPED_TRACE(tmpfile ? "unnamed copy" : "named temporary");
    // The process id in the name keeps two test runs at the same time out of each other's folder.
    fs::path src_dir = fs::path("/dev/shm") / ("sorvio-copy-" + std::to_string(getpid()));
    fs::path moved_dir = src_dir.string() + "-moved";
    fs::remove_all(src_dir);
    fs::remove_all(moved_dir);
    fs::create_directories(src_dir);
    // Runs on every way out of the round, including a failed ASSERT, so the large files do not
    // stay behind in memory.
    struct Cleanup {
      fs::path dir, moved;
      ~Cleanup() {
        fs::remove_all(dir);
        fs::remove_all(moved);
      }
    } cleanup{src_dir, moved_dir};
    fs::path d = user_dir(tmpfile ? "copy-race-tmpfile" : "copy-race-named");
    // One kind of interference and what must be true after it. `err` is the copy's result, `names`
    // the complete target folder, and `source_now` the content expected under the source's name.
    struct Row {
      const char* what;
      std::function<void(const fs::path& src, const fs::path& to)> during;
      int err;
      std::vector<std::string> names;  // in the target folder afterwards
      std::string source_now;          // what the source's name holds afterwards (unless the target was taken)
    } rows[] = {
        {"a file that appears at the target survives",
         [](const fs::path&, const fs::path& to) { spit(to, "theirs"); }, EEXIST, {"big.bin"}, ""},
        {"a source appended to is kept, the copy dropped",
         [](const fs::path& src, const fs::path&) {
           // The append changes the file that is being read, so the bytes copied so far no longer
           // match any one state of it.
           std::ofstream(src, std::ios::app | std::ios::binary) << "new bytes";
         },
         fsops::kChanged, {}, big + "new bytes"},
        {"another file renamed over the source is noticed, the copy dropped",
         [](const fs::path& src, const fs::path&) { fs::rename(src.parent_path() / "other.bin", src); },
         fsops::kChanged, {}, "other"},
        // The file opened stays untouched (same inode, same change time); only its name
        // now leads to another file, which the move would then fail to remove.
        {"the source's folder moved away and another put in its place is noticed, the copy dropped",
         [&moved_dir](const fs::path& src, const fs::path&) {
           // The order matters: the old folder moves away with the open file in it, then a new
           // folder takes its name, then a different file takes the name inside. The descriptor
           // the copy holds sees no change at all.
           fs::rename(src.parent_path(), moved_dir);
           fs::create_directory(src.parent_path());
           spit(src, "a newcomer of the same name");
         },
         fsops::kChanged, {}, "a newcomer of the same name"},
    };
    for (auto& row : rows) {
      SCOPED_TRACE(row.what);
      fs::path src = src_dir / "big.bin", to = d / "big.bin";
      fs::remove_all(moved_dir);
      // The row before may have moved this folder away or replaced the files in it, so folder,
      // source and spare file are set up anew for each row.
      fs::create_directories(src_dir);
      spit(src, big);
      spit(src_dir / "other.bin", "other");
      fs::remove(to);
      bool acted = false;
      int err = copy_while(src, to, tmpfile, [&] { row.during(src, to); }, &acted);
      // If the copy had finished first, the checks below would be judging an undisturbed copy, so
      // the test stops here instead.
      ASSERT_TRUE(acted) << "the copy ended before the interference";
      EXPECT_EQ(err, row.err);
      // An empty list means that neither the final name nor a temporary one is left after a copy
      // that was dropped.
      EXPECT_EQ(names_in(d), row.names);
      if (row.err == EEXIST) EXPECT_TRUE(same_bytes(slurp(to), "theirs"));
      // The source's name holds what it holds now: the appended bytes, the file renamed over it, or the newcomer.
      if (row.err == fsops::kChanged) EXPECT_TRUE(same_bytes(slurp(src), row.source_now));
      // The file that was opened is still whole where its folder went.
      if (fs::exists(moved_dir)) EXPECT_TRUE(same_bytes(slurp(moved_dir / "big.bin"), big));
    }
  }
}

TEST(FsSafety, FallbackCopyRemovesTheLeftoversOfKilledCopies) {
  fs::path d = user_dir("copy-leftovers");
  // The child ends at once and is reaped by waitpid, which leaves a process id that belonged to a
  // real process but no longer names a running one.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  std::string dead = ".x.jpg.sorvio-copy-" + std::to_string(gone) + "-abcdefghij";
  // The parent of this test is still running, so a leftover with its id may be a copy in progress
  // and must be kept.
  std::string alive = ".y.jpg.sorvio-copy-" + std::to_string(getppid()) + "-abcdefghij";
  // The third name has the marker but no process id, so nothing shows that a copy made it; it must
  // stay too.
  for (auto* n : {dead.c_str(), alive.c_str(), ".z.sorvio-copy-notmine", "a.jpg"}) spit(d / n, n);
  // The last argument turns the unnamed copy off. Using the named temporary is the case in which
  // leftovers can arise and are cleared.
  EXPECT_EQ(fsops::copy_file_no_replace((d / "a.jpg").string(), (d / "b.jpg").string(), nullptr, nullptr, false), 0);
  EXPECT_EQ(names_in(d), (std::vector<std::string>{alive, ".z.sorvio-copy-notmine", "a.jpg", "b.jpg"}));
}

TEST(FsSafety, MovesCheckTheFilesIdentityAndKeepTheirRecord) {
  auto app = make_app();
  fs::path d = user_dir("identity");
  spit(d / "a.jpg", "a");
  spit(d / "b.jpg", "b");
  fs::path journal = fs::path(dirs().data) / "rename-history.pending";
  fs::create_directories(journal.parent_path());
  // Records are appended, so an old file would make the exact comparison below fail.
  fs::remove(journal);

  Answer moved = call(*app, "plugin:fs|rename",
                      {{"from", (d / "a.jpg").string()}, {"to", (d / "甲.jpg").string()}, {"journal", journal.string()}});
  ASSERT_TRUE(moved.ok) << moved.payload;
  // A move answers with the identity of the file it moved, in the same form stat gives, so the
  // page can hand it back later as "expect".
  Json id = moved.json();
  Answer st = call(*app, "plugin:fs|stat", {{"path", (d / "甲.jpg").string()}});
  EXPECT_EQ(st.json()["id"], id);
  Json record = {{"from", (d / "a.jpg").string()}, {"to", (d / "甲.jpg").string()}, {"id", id}};
  // Each record is framed by line breaks on both sides. The one in front means that a last line
  // cut short by a crash cannot run into the new record.
  EXPECT_EQ(slurp(journal), "\n" + record.dump() + "\n");

  // Another file under the name: not moved, not removed.
  Answer other = call(*app, "plugin:fs|rename", {{"from", (d / "b.jpg").string()}, {"to", (d / "a.jpg").string()}, {"expect", id}});
  // "a.jpg" is free again after the first move, so the target cannot be the reason: the refusal
  // comes from the identity, which belongs to 甲.jpg and not to b.jpg.
  EXPECT_EQ(other.payload, "重命名失败：" + fsops::error_text(fsops::kChanged) + " [ECHANGED]");
  Answer kept = call(*app, "plugin:fs|remove", {{"path", (d / "b.jpg").string()}, {"expect", id}});
  EXPECT_FALSE(kept.ok);
  // The list is as it was before the two refused calls: b.jpg was neither renamed nor removed.
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"b.jpg", "甲.jpg"}));

  // A record that cannot be written stops the rename.
  Answer unrecorded = call(*app, "plugin:fs|rename", {{"from", (d / "b.jpg").string()}, {"to", (d / "乙.jpg").string()},
                                                      {"journal", (d / "no-such-folder" / "x").string()}});
  // The message names the record and not the rename, because the record is written first and the
  // rename is not even tried without it.
  EXPECT_EQ(unrecorded.payload, "写入改名记录失败：" + fsops::error_text(ENOENT) + " [ENOENT]");
  EXPECT_TRUE(fs::exists(d / "b.jpg"));

  // The copy answers both identities; the source goes only as the file copied.
  Answer copied = call(*app, "plugin:fs|copy_file", {{"from", (d / "b.jpg").string()}, {"to", (d / "丙.jpg").string()}});
  ASSERT_TRUE(copied.ok) << copied.payload;
  // "source" is the file as it was when it was copied, "copy" the new one. A move made of copy and
  // remove needs both, to take away the right one afterwards.
  Json ids = copied.json();
  EXPECT_EQ(call(*app, "plugin:fs|stat", {{"path", (d / "丙.jpg").string()}}).json()["id"], ids["copy"]);
  // Rewriting the file gives it another identity than the one copied, so the remove below must
  // refuse: the new content exists nowhere else.
  spit(d / "b.jpg", "b changed");
  EXPECT_FALSE(call(*app, "plugin:fs|remove", {{"path", (d / "b.jpg").string()}, {"expect", ids["source"]}}).ok);
  EXPECT_TRUE(call(*app, "plugin:fs|remove", {{"path", (d / "丙.jpg").string()}, {"expect", ids["copy"]}}).ok);
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"b.jpg", "甲.jpg"}));
  EXPECT_EQ(slurp(d / "b.jpg"), "b changed");
}

// The crash record a rename appends to is a path of its own: one outside the allowed folders stops
// the rename before anything is written or moved.
TEST(FsSafety, ARenamesRecordOutsideTheAllowedFoldersIsRefused) {
  auto app = make_app();
  AppDirs d = dirs();
  fs::path user = user_dir("journal-scope");
  spit(user / "a.jpg", "a");
  fs::create_directories(d.webview_data);
  fs::path page_file = fs::path(d.webview_data) / "moves.pending";
  // The web view's folder is not cleared by user_dir; an old file here would look as if the
  // refused rename had written it.
  fs::remove(page_file);
  fs::path link = user / "record-link";
  fs::create_directory_symlink(d.webview_data, link);
  // The same forbidden record reached in three ways: named directly, through a link in a user's
  // folder, and as a relative path that would depend on the working directory.
  for (const std::string& journal : {page_file.string(), (link / "moves.pending").string(), std::string("moves.pending")}) {
    Answer a = call(*app, "plugin:fs|rename",
                    {{"from", (user / "a.jpg").string()}, {"to", (user / "甲.jpg").string()}, {"journal", journal}});
    EXPECT_FALSE(a.ok) << journal;
    EXPECT_EQ(a.payload, kForbidden + journal);
    EXPECT_FALSE(fs::exists(page_file)) << journal;
    EXPECT_FALSE(fs::exists("moves.pending")) << journal;
    // The photo still has its old name, so the journal is judged before the move starts and not
    // when the record is due.
    EXPECT_EQ(names_in(user), (std::vector<std::string>{"a.jpg", "record-link"})) << journal;
  }
  // The same rename with its record in the application's folder goes through.
  fs::path record = fs::path(d.data) / "rename-history.pending";
  fs::create_directories(record.parent_path());
  // Starts without a record, so its existence at the end proves that this rename wrote one.
  fs::remove(record);
  Answer ok = call(*app, "plugin:fs|rename",
                   {{"from", (user / "a.jpg").string()}, {"to", (user / "甲.jpg").string()}, {"journal", record.string()}});
  EXPECT_TRUE(ok.ok) << ok.payload;
  EXPECT_TRUE(fs::exists(record));
}

TEST(FsSafety, WritesReplaceWholeAndKeepModeAndLinks) {
  auto app = make_app();
  fs::path d = user_dir("write");
  // Longer than what replaces it: writing over the old bytes without cutting the file would leave
  // its end visible after "new".
  spit(d / "log.txt", "old contents that are longer");
  // Tighter than the usual default. A replacement made as a new file would lose this mode unless
  // it is copied over.
  chmod((d / "log.txt").c_str(), 0600);
  fs::path real = d / "real.xmp";
  spit(real, "old");
  fs::create_symlink(real, d / "link.xmp");

  EXPECT_TRUE(call(*app, "plugin:fs|write_text_file", {{"path", (d / "log.txt").string()}, {"data", "new"}}).ok);
  EXPECT_EQ(slurp(d / "log.txt"), "new");
  EXPECT_EQ(fs::status(d / "log.txt").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(call(*app, "plugin:fs|write_text_file", {{"path", (d / "log.txt").string()}, {"data", "+more"}, {"append", true}}).ok);
  // Appending adds to the content from the write before; without the flag the same command
  // replaces the file.
  EXPECT_EQ(slurp(d / "log.txt"), "new+more");

  auto w = binary(*app, "write_file", {{"path", (d / "link.xmp").string()}}, {}, std::string("<x:xmpmeta/>"));
  EXPECT_EQ(w.status, 200);
  // The write goes to the file behind the link. Putting a new file in the link's place would cut
  // the link and leave real.xmp with its old content.
  EXPECT_TRUE(fs::is_symlink(d / "link.xmp"));
  EXPECT_EQ(slurp(real), "<x:xmpmeta/>");

  // A write into a missing folder fails and creates nothing.
  Answer bad = call(*app, "plugin:fs|write_text_file", {{"path", (d / "nope" / "x.txt").string()}, {"data", "x"}});
  EXPECT_EQ(bad.payload, "写入文件失败：" + fsops::error_text(ENOENT) + " [ENOENT]");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The failed write left nothing in the folder, and the replaced files left no temporary names
  // either.
  EXPECT_EQ(names, (std::vector<std::string>{"link.xmp", "log.txt", "real.xmp"}));
}

// ---- the other file commands -----------------------------------------------------

TEST(FsCommands, DirectoryListingStatMkdirRemove) {
  auto app = make_app();
  fs::path d = user_dir("dir");
  spit(d / "photo.jpg", "12345");
  fs::create_directories(d / "sub");
  // The link's target is relative and is resolved from the folder the link lies in, as most
  // user-made links are.
  fs::create_symlink("photo.jpg", d / "alias.jpg");

  Answer ls = call(*app, "plugin:fs|read_dir", {{"path", d.string()}});
  ASSERT_TRUE(ls.ok) << ls.payload;
  // Entries are looked up by name because a listing has no fixed order.
  std::map<std::string, Json> by_name;
  for (auto& e : ls.json()) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_TRUE(by_name["photo.jpg"]["isFile"].get<bool>());
  EXPECT_TRUE(by_name["sub"]["isDirectory"].get<bool>());
  // The link is reported as a link and not as the file behind it, so the page can tell the two
  // apart before it acts.
  EXPECT_TRUE(by_name["alias.jpg"]["isSymlink"].get<bool>());

  Json st = call(*app, "plugin:fs|stat", {{"path", (d / "photo.jpg").string()}}).json();
  EXPECT_EQ(st["size"], 5);
  EXPECT_TRUE(st["mtime"].is_number_integer());
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Within a minute of now in milliseconds. A value in seconds would be off by decades, so this
  // also pins the unit.
  EXPECT_LT(std::llabs(st["mtime"].get<int64_t>() - now_ms), 60000);
  // Not every file system records when a file was made, so null is a valid answer here.
  EXPECT_TRUE(st["birthtime"].is_null() || st["birthtime"].is_number_integer());

  EXPECT_TRUE(call(*app, "plugin:fs|exists", {{"path", (d / "photo.jpg").string()}}).json().get<bool>());
  // A missing file is an ordinary answer, false, and not an error.
  EXPECT_FALSE(call(*app, "plugin:fs|exists", {{"path", (d / "none").string()}}).json().get<bool>());

  // Two parents are missing, so without "recursive" the call must fail; the next line shows that
  // the flag alone makes the difference.
  EXPECT_FALSE(call(*app, "plugin:fs|mkdir", {{"path", (d / "a/b/c").string()}}).ok);
  EXPECT_TRUE(call(*app, "plugin:fs|mkdir", {{"path", (d / "a/b/c").string()}, {"recursive", true}}).ok);
  EXPECT_TRUE(fs::is_directory(d / "a/b/c"));
  // "a" still holds "b/c". Without "recursive" a folder with anything in it stays.
  Answer busy = call(*app, "plugin:fs|remove", {{"path", (d / "a").string()}});
  EXPECT_FALSE(busy.ok);
  EXPECT_TRUE(call(*app, "plugin:fs|remove", {{"path", (d / "a").string()}, {"recursive", true}}).ok);
  EXPECT_FALSE(fs::exists(d / "a"));
  // An empty folder only: a folder holding anything, a file and a link to a folder all stay.
  fs::create_directories(d / "made/inner");
  fs::create_directory_symlink(d / "made/inner", d / "made-link");
  auto remove_empty = [&](const fs::path& p) { return call(*app, "plugin:fs|remove", {{"path", p.string()}, {"empty_folder", true}}).ok; };
  EXPECT_FALSE(remove_empty(d / "made"));
  EXPECT_FALSE(remove_empty(d / "made-link"));
  EXPECT_FALSE(remove_empty(d / "photo.jpg"));
  // The refusals above are confirmed on the disk: the link, the file and the folder inside are all
  // still there.
  EXPECT_TRUE(fs::is_symlink(d / "made-link") && fs::exists(d / "photo.jpg") && fs::exists(d / "made/inner"));
  EXPECT_TRUE(remove_empty(d / "made/inner"));
  EXPECT_FALSE(fs::exists(d / "made/inner"));
  fs::remove(d / "made-link");
  // "made" was refused before because of "inner"; with that gone, the very same call goes through.
  EXPECT_TRUE(remove_empty(d / "made"));
  // Removing a link removes the link only.
  EXPECT_TRUE(call(*app, "plugin:fs|remove", {{"path", (d / "alias.jpg").string()}}).ok);
  EXPECT_EQ(slurp(d / "photo.jpg"), "12345");

  Answer missing = call(*app, "plugin:fs|read_dir", {{"path", (d / "none").string()}});
  EXPECT_EQ(missing.payload, "读取文件夹失败：" + fsops::error_text(ENOENT) + " [ENOENT]");
  // Without a path the call is answered with an error instead of acting on an empty one.
  Answer noarg = call(*app, "plugin:fs|stat", Json::object());
  EXPECT_FALSE(noarg.ok);
}

// A drive's lost+found, which only root may list, read by an ordinary user:
// the refusal names its code, which the page puts in its own words.
TEST(FsCommands, AFolderOnlyRootMayListIsRefusedWithItsCode) {
  fs::path d = user_dir("drive");
  fs::create_directories(d / "lost+found");
  // The mode must refuse whoever does the reading. As root the folder stays root's own with 0700
  // and "nobody" is refused; as an ordinary user even the owner needs mode 0 to be locked out.
  ASSERT_EQ(::chmod((d / "lost+found").c_str(), geteuid() == 0 ? 0700 : 0), 0);
  // Builds its own application, so that in the forked child the application is made after the
  // rights are given up and runs wholly without them.
  auto listing = [&] {
    auto app = make_app();
    return call(*app, "plugin:fs|read_dir", {{"path", (d / "lost+found").string()}});
  };
  std::string payload;
  if (geteuid() != 0) {
    payload = listing().payload;
  } else {
    // Root lists everything: the listing runs in a child that is nobody.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      // Groups go first and the user id last, since the first two calls need rights that the last
      // one gives away. Exit code 3 tells a failure here from a failed write, which is 4.
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
      Answer a = listing();
      std::string text = a.ok ? "listed" : a.payload;
      // _exit ends the child without the test framework's own end-of-run work, which belongs to
      // the parent.
      _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    ::close(out[1]);
    char buf[512];
    // Reads until end of file, which comes once no process holds the write end any more; the
    // parent's own copy of it is closed for that reason.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) payload.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
  }
  EXPECT_EQ(payload, "读取文件夹失败：" + fsops::error_text(EACCES) + " [EACCES]");
}

TEST(FsCommands, BinaryReadServesRanges) {
  auto app = make_app();
  fs::path f = user_dir("range") / "file.bin";
  std::string bytes = pattern_bytes(1000);
  spit(f, bytes);
  // For a file of 1000 bytes: "-10" means the last ten, 990 to 999; "950-5000" is cut to 950 to
  // 999, so 50 bytes; "1000-" starts just past the last byte and is answered with 416.
  struct Case {
    const char* range;
    int status;
    uint64_t start, length;
    const char* content_range;
  } cases[] = {
      {nullptr, 200, 0, 1000, nullptr},
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=950-5000", 206, 950, 50, "bytes 950-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 200, 0, 1000, nullptr},  // several ranges: the whole file
  };
  for (auto& c : cases) {
    std::map<std::string, std::string> h;
    if (c.range) h["range"] = c.range;
    auto r = binary(*app, "read_file", {{"path", f.string()}}, h);
    EXPECT_EQ(r.status, c.status) << (c.range ? c.range : "none");
    if (c.content_range) EXPECT_EQ(r.headers["Content-Range"], c.content_range);
    // A 416 answer carries no part of the file, so the body and the Accept-Ranges header are not
    // compared for it.
    if (c.status != 416) {
      EXPECT_EQ(r.headers["Accept-Ranges"], "bytes");
      EXPECT_TRUE(body_of(r) == bytes.substr(c.start, c.length)) << (c.range ? c.range : "none");
    }
  }
  auto missing = binary(*app, "read_file", {{"path", f.string() + ".none"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing), "读取文件失败：" + fsops::error_text(ENOENT));
}

TEST(FsCommands, OpenFileWritesThroughTheBinaryPath) {
  auto app = make_app();
  fs::path f = user_dir("open-write") / "out.bin";
  Answer o = call(*app, "plugin:fs|open",
                  {{"path", f.string()}, {"options", {{"write", true}, {"create", true}, {"truncate", true}}}});
  ASSERT_TRUE(o.ok) << o.payload;
  std::string rid = std::to_string(o.json().get<int64_t>());
  // The answer is the number of bytes written, as text. The second write goes on where the first
  // ended, which gives "hello world" in the file.
  EXPECT_EQ(body_of(binary(*app, "write", {{"rid", rid}}, {}, "hello ")), "6");
  EXPECT_EQ(body_of(binary(*app, "write", {{"rid", rid}}, {}, "world")), "5");
  EXPECT_TRUE(call(*app, "plugin:resources|close", {{"rid", o.json()}}).ok);
  EXPECT_EQ(slurp(f), "hello world");
  // "createNew" must refuse a file that exists, and must do so without emptying it first, as the
  // next check shows.
  Answer exclusive = call(*app, "plugin:fs|open", {{"path", f.string()}, {"options", {{"write", true}, {"createNew", true}}}});
  EXPECT_FALSE(exclusive.ok);
  EXPECT_EQ(slurp(f), "hello world");
  // The closed file and the refused open have both left the resource table, so no descriptor is
  // held on.
  EXPECT_EQ(app->resources().size(), 0u);
}

namespace {

// The bytes of a span the fs service prepared for the fast read path (what
// the web extension will map), taken out of the resource table.
std::string span_bytes(AppHandle& app, const Json& answer, uint64_t* offset = nullptr) {
  auto rid = answer.value("span", 0u);
  auto span = app.resources().get_as<ReadSpan>(rid);
  // A text that matches no expected content, so a missing span fails the caller's comparison, even
  // where empty bytes are expected.
  if (!span) return "<no span>";
  // The entry leaves the table before the bytes are read; the pointer fetched above is what keeps
  // the span and its descriptor usable until the end. Closing it here lets the test count the
  // table as empty later.
  EXPECT_TRUE(app.resources().close(rid));
  if (offset) *offset = span->offset;
  std::string out(span->length, '\0');
  // pread takes the span's own offset and does not move the descriptor, so reading the span cannot
  // disturb a position kept elsewhere.
  ssize_t n = pread(span->fd, out.data(), out.size(), static_cast<off_t>(span->offset));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(FsCommands, ReadGrantOpensCheckedSpansOfFilesAndHandles) {
  auto app = make_app();
  fs::path dir = user_dir("grant");
  std::string data = pattern_bytes(300000);
  spit(dir / "data.bin", data);

  Answer whole = call(*app, "plugin:fs|read_grant", {{"path", (dir / "data.bin").string()}});
  ASSERT_TRUE(whole.ok) << whole.payload;
  EXPECT_EQ(whole.json()["length"], data.size());
  EXPECT_EQ(span_bytes(*app, whole.json()), data);
  // 100 bytes are asked for from offset 299990 of 300000, so the span is cut to the ten that
  // exist.
  Answer part = call(*app, "plugin:fs|read_grant", {{"path", (dir / "data.bin").string()}, {"offset", 299990}, {"length", 100}});
  EXPECT_EQ(span_bytes(*app, part.json()), data.substr(299990));

  // A handle's span starts at its position and moves it on, as a read does.
  Answer opened = call(*app, "plugin:fs|open", {{"path", (dir / "data.bin").string()}});
  int rid = opened.json().get<int>();
  // An offset that falls on no page boundary, so a span rounded to one would start at the wrong
  // byte.
  EXPECT_TRUE(call(*app, "plugin:fs|seek", {{"rid", rid}, {"offset", 123457}}).ok);
  Answer h1 = call(*app, "plugin:fs|read_grant", {{"rid", rid}, {"length", 70000}});
  ASSERT_TRUE(h1.ok) << h1.payload;
  uint64_t off = 0;
  EXPECT_EQ(span_bytes(*app, h1.json(), &off), data.substr(123457, 70000));
  EXPECT_EQ(off, 123457u);
  // The position moved on by the length granted: 123457 + 70000 = 193457. It moves when the span
  // is handed out, not when its bytes are read.
  EXPECT_EQ(call(*app, "plugin:fs|seek", {{"rid", rid}, {"offset", 0}, {"whence", "current"}}).json(), 193457);
  EXPECT_TRUE(call(*app, "plugin:fs|seek", {{"rid", rid}, {"offset", -10}, {"whence", "end"}}).ok);
  EXPECT_EQ(span_bytes(*app, call(*app, "plugin:fs|read_grant", {{"rid", rid}, {"length", 100}}).json()), data.substr(data.size() - 10));
  Answer at_end = call(*app, "plugin:fs|read_grant", {{"rid", rid}, {"length", 100}});
  // At the end of the file the answer is still a span, of length 0, and it has to be closed like
  // any other.
  EXPECT_EQ(at_end.json()["length"], 0);
  EXPECT_EQ(span_bytes(*app, at_end.json()), "");
  EXPECT_TRUE(call(*app, "plugin:resources|close", {{"rid", rid}}).ok);

  // Errors are the binary path's; a file that cannot be mapped answers null.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The two rid rows, one never given out and one closed above, must read the same as the binary
  // path's error, which is why it names "read" and not "read_grant". The pipe answers null and
  // must not block while waiting for a writer.
  struct Case {
    Json args;
    bool ok;
    std::string payload_prefix;
  } cases[] = {
      {{{"path", (dir / "none.bin").string()}}, false, "读取文件失败："},
      {{{"path", dir.string()}}, false, "读取文件失败："},
      {{{"path", (dir / "pipe").string()}}, true, "null"},
      {{{"rid", 99999}, {"length", 10}}, false, invalid_args_error("read", "rid", "no such open file")},
      {{{"rid", rid}, {"length", 10}}, false, invalid_args_error("read", "rid", "no such open file")},
      {{{"path", (dir / "data.bin").string()}, {"length", -1}}, false, "invalid args"},
  };
  for (auto& c : cases) {
    Answer a = call(*app, "plugin:fs|read_grant", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args.dump() << ": " << a.payload;
    EXPECT_EQ(a.payload.rfind(c.payload_prefix, 0), 0u) << c.args.dump() << ": " << a.payload;
  }
  // A handle opened for writing only is not readable, here as over the binary path.
  Answer wo = call(*app, "plugin:fs|open", {{"path", (dir / "w.bin").string()}, {"options", {{"write", true}, {"create", true}}}});
  Answer denied = call(*app, "plugin:fs|read_grant", {{"rid", wo.json().get<int>()}, {"length", 10}});
  EXPECT_EQ(denied.payload.rfind("读取文件失败：", 0), 0u) << denied.payload;
  EXPECT_TRUE(call(*app, "plugin:resources|close", {{"rid", wo.json().get<int>()}}).ok);
  // Refused grants and the null answer have left no entry behind, and the spans and handles opened
  // here were each closed.
  EXPECT_EQ(app->resources().size(), 0u);
}

// GBK names, as zip archives made on Chinese Windows leave them: the page
// gets a text for every name, and that text finds the very same file again.
TEST(FsNames, NamesThatAreNotUtf8MakeTheRoundTripThroughTheBridge) {
  // 中文.jpg and 照片 in GBK; the second name holds a byte that is valid
  // UTF-8 after it (0xC3 0xA9), the third a character of the escape range.
  const std::string gbk_file = "\xD6\xD0\xCE\xC4.jpg", gbk_dir = "\xD5\xD5\xC6\xAC";
  const std::string mixed = "IMG_\xC3\xA9\xB0.jpg", literal = "x\xF4\x8F\xBC\x80.jpg";
  auto app = make_app();
  fs::path d = user_dir("gbk");
  fs::create_directories(d / gbk_dir);
  for (const std::string& n : {gbk_file, mixed, literal}) spit(d / gbk_dir / n, n);

  Answer top = call(*app, "plugin:fs|read_dir", {{"path", d.string()}});
  ASSERT_TRUE(top.ok) << top.payload;
  ASSERT_EQ(top.json().size(), 1u);
  std::string dir_text = top.json()[0]["name"];
  EXPECT_NE(dir_text, gbk_dir);
  // EF BF BD is U+FFFD, the replacement character. A name shown with it would have lost its bytes
  // and could not be found again.
  EXPECT_EQ(dir_text.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement characters";

  std::string folder = d.string() + "/" + dir_text;
  Answer ls = call(*app, "plugin:fs|read_dir", {{"path", folder}});
  ASSERT_TRUE(ls.ok) << ls.payload;
  std::map<std::string, std::string> text_of;  // bytes → the page's text
  // Keyed by the bytes got back from the page's text, so the lookup below succeeds only if that
  // text leads back to the name on the disk.
  for (auto& e : ls.json()) text_of[namebytes::to_native(e["name"].get<std::string>())] = e["name"];
  ASSERT_EQ(text_of.size(), 3u);
  for (const std::string& n : {gbk_file, mixed, literal}) {
    ASSERT_TRUE(text_of.count(n)) << n;
    // The listing and the converter must agree, since a path built from either one has to name the
    // same file.
    EXPECT_EQ(namebytes::to_page(n), text_of[n]);
    // Each one is read, renamed to a UTF-8 name and back, under its page text.
    std::string page_path = folder + "/" + text_of[n];
    Answer st = call(*app, "plugin:fs|stat", {{"path", page_path}});
    ASSERT_TRUE(st.ok) << st.payload;
    // Each file holds its own name as content, so size and bytes show which of the three was
    // opened.
    EXPECT_EQ(st.json()["size"], n.size());
    EXPECT_EQ(body_of(binary(*app, "read_file", {{"path", page_path}})), n);
    fs::path journal = d / "journal";
    Answer there = call(*app, "plugin:fs|rename", {{"from", page_path}, {"to", folder + "/日落.jpg"}, {"journal", journal.string()}});
    ASSERT_TRUE(there.ok) << there.payload;
    EXPECT_EQ(slurp(d / gbk_dir / "日落.jpg"), n);
    // The crash record names the file as the page does, in valid JSON.
    std::string record = slurp(journal);
    // The record starts with a line break, so parsing begins at the first brace. Raw GBK bytes in
    // the text would make the parser throw here.
    Json line = Json::parse(record.substr(record.find('{')));
    EXPECT_EQ(line["from"], page_path);
    // The journal is appended to; left in place, it would hold two records in the next round and
    // no longer parse as one value.
    fs::remove(journal);
    Answer back = call(*app, "plugin:fs|rename", {{"from", folder + "/日落.jpg"}, {"to", page_path}});
    ASSERT_TRUE(back.ok) << back.payload;
    // The old name is checked with its raw bytes, so the way back from the page's text restored
    // them exactly.
    EXPECT_EQ(slurp(d / gbk_dir / n), n);
  }
  // Path texts come back in the page's form, and a forbidden one is named so.
  Answer joined = call(*app, "plugin:path|join", {{"paths", {folder, text_of[gbk_file]}}});
  EXPECT_EQ(joined.json(), folder + "/" + text_of[gbk_file]);
}

TEST(FsNames, EveryByteStringMakesTheRoundTrip) {
  std::string all;
  // Starts at 1, because a zero byte cannot be part of a file name.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  // Besides ordinary names: bare GBK bytes, the last code point U+10FFFF, a surrogate in UTF-8
  // form, an overlong form of "/", and a sequence that breaks off after its first byte.
  const std::string cases[] = {"", "plain.jpg", "中文.jpg", "\xD6\xD0", all, "\xF4\x8F\xBF\xBF", "\xED\xA0\x80", "\xC0\xAF", "a\xF4"};
  for (const std::string& c : cases) {
    std::string page = namebytes::to_page(c);
    EXPECT_EQ(namebytes::to_native(page), c);
    // The strict dump throws on text that is not valid UTF-8; that throw is the check, more than
    // the comparison itself.
    EXPECT_EQ(Json(page).dump(), Json(page).dump(-1, ' ', false, Json::error_handler_t::strict)) << "valid UTF-8";
  }
  EXPECT_EQ(namebytes::to_page("中文.jpg"), "中文.jpg");
  // A character that would stand for a separator or NUL is no byte.
  EXPECT_EQ(namebytes::to_native("a\xF4\x8F\xBC\xAF"), "a\xF4\x8F\xBC\xAF");
}

// A link as the source of a copy is left alone, and the page is told by its code.
TEST(FsNames, ALinkIsNotCopied) {
  auto app = make_app();
  fs::path d = user_dir("link-copy");
  spit(d / "photo.jpg", "12345");
  fs::create_symlink("photo.jpg", d / "alias.jpg");
  Answer a = call(*app, "plugin:fs|copy_file", {{"from", (d / "alias.jpg").string()}, {"to", (d / "copy.jpg").string()}});
  EXPECT_FALSE(a.ok);
  // ELOOP is the system's code for a link met where none is followed; it lets the page tell this
  // case from a file it cannot read.
  EXPECT_EQ(a.payload, "复制文件失败：" + fsops::error_text(ELOOP) + " [ELOOP]");
  EXPECT_FALSE(fs::exists(d / "copy.jpg"));
  EXPECT_TRUE(fs::is_symlink(d / "alias.jpg"));
}

// The application's own folders, however a path reaches them: spelled out,
// through a link to them or to the home above them, or a bind mount. No
// command lists, reads, writes, moves or removes anything there but the
// page's own records, and a folder holding them is never moved.
TEST(OwnStorage, NoRoadLeadsIntoTheApplicationsFolders) {
  auto app = make_app();
  AppDirs d = dirs();
  fs::path user = user_dir("own-storage");
  fs::create_directories(fs::path(d.data) / "models");
  fs::create_directories(d.config);
  fs::create_directories(d.cache);
  fs::create_directories(d.log);
  spit(fs::path(d.data) / "rename-history.json", "[]");
  spit(fs::path(d.data) / "models" / "model.gguf", "weights");
  spit(fs::path(d.log) / "engine.log", "log");
  spit(fs::path(d.config) / "settings.json", "{}");
  spit(fs::path(d.cache) / "thumb.bin", "cache");
  spit(user / "photo.jpg", "photo");
  fs::create_directory_symlink(d.data, user / "data-link");
  fs::create_directory_symlink(test_home(), user / "home-link");
  const std::string linked_home = (user / "home-link").string();

  // One way of spelling the application's folders. A road that changes just the data folder keeps
  // the plain spelling for the other two.
  struct Road {
    std::string name, data, config, cache;
  };
  std::vector<Road> roads = {
      {"spelled out", d.data, d.config, d.cache},
      {"a link to the data folder", (user / "data-link").string(), d.config, d.cache},
      {"a link to the home", linked_home + "/.local/share/com.sorvio.app", linked_home + "/.config/com.sorvio.app",
       linked_home + "/.cache/com.sorvio.app"},
      {"the home reached with dots", user.string() + "/../../.local/share/com.sorvio.app", d.config, d.cache},
  };
  fs::path bind = user / "bind";
  fs::create_directories(bind);
  // Binding a folder normally needs root's rights, so a failure is an expected outcome: the road
  // is left out with a note and the others still run.
  bool bound = ::mount(d.data.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (bound) roads.push_back({"a bind mount", bind.string(), d.config, d.cache});
  else std::fprintf(stderr, "no bind mount here (%s): that road is not tried\n", std::strerror(errno));
  // A folder inside ours mounted elsewhere: no folder above its files is ours.
  fs::path models_bind = user / "models-bind";
  fs::create_directories(models_bind);
  bool models_bound = bound && ::mount((d.data + "/models").c_str(), models_bind.c_str(), nullptr, MS_BIND, nullptr) == 0;

  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    // Each row must be refused by its path, so each one names something in the application's
    // folders at one end at least. For a move or copy either end is enough: ours as the source, or
    // ours as the target.
    struct Case {
      std::string cmd;
      Json args;
    } refused[] = {
        {"read_dir", {{"path", r.data}}},
        {"read_dir", {{"path", r.data + "/models"}}},
        {"read_dir", {{"path", r.config}}},
        {"read_dir", {{"path", r.cache}}},
        {"read_text_file", {{"path", r.config + "/settings.json"}}},
        {"read_text_file", {{"path", r.data + "/logs/engine.log"}}},
        {"stat", {{"path", r.data + "/models/model.gguf"}}},
        {"exists", {{"path", r.cache + "/thumb.bin"}}},
        {"read_grant", {{"path", r.data + "/models/model.gguf"}}},
        {"write_text_file", {{"path", r.data + "/models/new.txt"}, {"data", "x"}}},
        {"write_text_file", {{"path", r.data + "/2026-12-18_封面.json"}, {"data", "x"}}},
        {"mkdir", {{"path", r.data + "/sorted"}, {"recursive", true}}},
        {"remove", {{"path", r.data + "/models/model.gguf"}}},
        {"remove", {{"path", r.data}, {"recursive", true}}},
        // The history named as a user's file: renamed, moved out or copied.
        {"rename", {{"from", r.data + "/rename-history.json"}, {"to", r.data + "/2026-12-18_年度报告封面.json"}}},
        {"rename", {{"from", r.data + "/rename-history.json"}, {"to", (user / "history.json").string()}}},
        {"copy_file", {{"from", r.data + "/rename-history.json"}, {"to", (user / "history.json").string()}}},
        // A user's file moved or sorted in among ours.
        {"rename", {{"from", (user / "photo.jpg").string()}, {"to", r.data + "/photo.jpg"}}},
        {"rename", {{"from", (user / "photo.jpg").string()}, {"to", r.cache + "/jpg/photo.jpg"}}},
        {"copy_file", {{"from", (user / "photo.jpg").string()}, {"to", r.config + "/photo.jpg"}}},
    };
    for (auto& c : refused) {
      Answer a = call(*app, "plugin:fs|" + c.cmd, c.args);
      EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
      // The prefix shows that the path rule refused the call, rather than a missing file or a full
      // folder that happened to stop it.
      EXPECT_EQ(a.payload.rfind(kForbidden, 0), 0u) << c.cmd << " " << c.args.dump() << ": " << a.payload;
    }
    EXPECT_EQ(binary(*app, "read_file", {{"path", r.data + "/models/model.gguf"}}).status, 403);
    EXPECT_EQ(binary(*app, "write_file", {{"path", r.data + "/models/model.gguf"}}, {}, "overwritten").status, 403);
    EXPECT_EQ(binary(*app, "write_file", {{"path", r.cache + "/new.bin"}}, {}, "new").status, 403);
  }
  if (models_bound) {
    // The mounted folder itself is refused as well, not just the files in it; removing it would
    // otherwise reach the models.
    for (const char* cmd : {"read_dir", "stat", "remove"})
      EXPECT_EQ(call(*app, std::string("plugin:fs|") + cmd, {{"path", models_bind.string()}}).payload, kForbidden + models_bind.string())
          << cmd;
    std::string inside = (models_bind / "model.gguf").string();
    EXPECT_EQ(call(*app, "plugin:fs|read_text_file", {{"path", inside}}).payload, kForbidden + inside);
    EXPECT_EQ(binary(*app, "write_file", {{"path", inside}}, {}, "overwritten").status, 403);
    Answer mv = call(*app, "plugin:fs|rename", {{"from", inside}, {"to", (user / "model.gguf").string()}});
    EXPECT_EQ(mv.payload, kForbidden + inside);
    ::umount2(models_bind.c_str(), MNT_DETACH);
  }
  // The disk is looked at after all roads have been tried: the files hold what they held, and no
  // refused call has created anything.
  EXPECT_EQ(slurp(fs::path(d.data) / "rename-history.json"), "[]");
  EXPECT_EQ(slurp(fs::path(d.data) / "models" / "model.gguf"), "weights");
  EXPECT_EQ(slurp(user / "photo.jpg"), "photo");
  EXPECT_FALSE(fs::exists(user / "history.json"));
  EXPECT_FALSE(fs::exists(fs::path(d.data) / "photo.jpg"));
  EXPECT_FALSE(fs::exists(fs::path(d.data) / "sorted"));
  EXPECT_FALSE(fs::exists(fs::path(d.data) / "2026-12-18_年度报告封面.json"));
  EXPECT_FALSE(fs::exists(fs::path(d.cache) / "new.bin"));

  // A folder holding ours is read (the walk leaves ours out), never moved away.
  for (const std::string& parent : {test_home(), linked_home, linked_home + "/.local/share"}) {
    Answer ls = call(*app, "plugin:fs|read_dir", {{"path", parent}});
    EXPECT_TRUE(ls.ok) << parent << ": " << ls.payload;
  }
  // Moving or removing one of these would take the application's folders along, though the path
  // itself does not lie inside them.
  for (const std::string& parent : {linked_home + "/.local", linked_home + "/.cache", test_home() + "/.config"}) {
    Answer mv = call(*app, "plugin:fs|rename", {{"from", parent}, {"to", (user / "moved").string()}});
    EXPECT_EQ(mv.payload.rfind(kForbidden, 0), 0u) << parent << ": " << mv.payload;
    Answer rm = call(*app, "plugin:fs|remove", {{"path", parent}, {"recursive", true}});
    EXPECT_EQ(rm.payload.rfind(kForbidden, 0), 0u) << parent << ": " << rm.payload;
  }
  EXPECT_TRUE(fs::exists(fs::path(d.data) / "rename-history.json"));
  EXPECT_FALSE(fs::exists(user / "moved"));
  // Left mounted, a later remove_all of this folder would go through the mount into the data
  // folder. The checks above are EXPECTs, so a failed one still gets here.
  if (bound) ::umount2(bind.c_str(), MNT_DETACH);

  // The page's own records still work, as the page spells them.
  EXPECT_TRUE(call(*app, "plugin:fs|mkdir", {{"path", d.data}, {"recursive", true}}).ok);
  EXPECT_TRUE(call(*app, "plugin:fs|exists", {{"path", d.data}}).ok);
  std::string history = d.data + "/rename-history.json", journal = d.data + "/rename-history.pending";
  // The journal is one of the few names in the data folder that stay writable; "models/new.txt" in
  // the same folder was refused above.
  Answer w = call(*app, "plugin:fs|write_text_file", {{"path", journal}, {"data", "{}\n"}, {"append", true}});
  EXPECT_TRUE(w.ok) << w.payload;
  Answer renamed = call(*app, "plugin:fs|rename",
                        {{"from", (user / "photo.jpg").string()}, {"to", (user / "甲.jpg").string()}, {"journal", journal}});
  EXPECT_TRUE(renamed.ok) << renamed.payload;
  EXPECT_TRUE(call(*app, "plugin:fs|write_text_file", {{"path", history}, {"data", "[1]"}}).ok);
  EXPECT_EQ(call(*app, "plugin:fs|read_text_file", {{"path", history}}).json(), "[1]");
  // The history may be set aside under this name in the same folder, while the same move to a name
  // such as "2026-12-18_年度报告封面.json" was refused above.
  std::string aside = d.data + "/rename-history.unreadable-2026-12-18.json";
  Answer kept = call(*app, "plugin:fs|rename", {{"from", history}, {"to", aside}});
  EXPECT_TRUE(kept.ok) << kept.payload;
  EXPECT_EQ(slurp(aside), "[1]");
  EXPECT_TRUE(call(*app, "plugin:fs|remove", {{"path", journal}}).ok);
  EXPECT_FALSE(fs::exists(journal));
}

// The mount table is read again only when the kernel marks it changed: a
// bind mount of our folder made while the application runs is refused at the
// very next command, and the folder is the user's again once it is gone.
TEST(OwnStorage, AMountMadeWhileTheApplicationRunsIsSeenAtTheNextCommand) {
  auto app = make_app();
  AppDirs d = dirs();
  fs::path user = user_dir("own-storage-later");
  fs::create_directories(fs::path(d.data) / "models");
  spit(fs::path(d.data) / "models" / "model.gguf", "weights");
  fs::path later = user / "later";
  fs::create_directories(later);
  // Allowed before the mount, so the application has already judged this very path once; an answer
  // kept from here would be wrong after the mount.
  EXPECT_TRUE(call(*app, "plugin:fs|read_dir", {{"path", later.string()}}).ok);
  if (::mount((d.data + "/models").c_str(), later.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  EXPECT_EQ(call(*app, "plugin:fs|read_dir", {{"path", later.string()}}).payload, kForbidden + later.string());
  ::umount2(later.c_str(), MNT_DETACH);
  // The same path is listed again after the unmount, so the refusal was tied to the mount and not
  // remembered for the name.
  EXPECT_TRUE(call(*app, "plugin:fs|read_dir", {{"path", later.string()}}).ok);
}
