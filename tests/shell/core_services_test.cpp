// Path rules, events, mailto and the drag-and-drop tracker.
#include "service_support.h"
#include "src/shell/app_dirs.h"
#include "src/shell/drag_drop.h"
#include "src/shell/name_bytes.h"

using namespace svtest;

TEST(PathService, AnswersLikeNodesPathModule) {
  auto app = make_app();
  // Each row is one call and its JSON answer. For "../x/../../y" the x is cancelled by the ".."
  // after it, and the next ".." has nothing left to cancel, so two remain: "../../y". For resolve,
  // the absolute "/c" throws away "/a" and "b" before it, giving "/c/d".
  struct Case {
    const char* cmd;
    Json args;
    Json expected;
  } cases[] = {
      {"join", {{"paths", {"/a/b", "../c", "d.txt"}}}, "/a/c/d.txt"},
      {"join", {{"paths", {"a", "", "./b/"}}}, "a/b"},
      {"join", {{"paths", Json::array()}}, "."},
      {"normalize", {{"path", "/a//b/./c/../"}}, "/a/b"},
      {"normalize", {{"path", "../x/../../y"}}, "../../y"},
      {"dirname", {{"path", "/照片/待整理/IMG_1.jpg"}}, "/照片/待整理"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "a"}}, "."},
      {"basename", {{"path", "/a/b/IMG.JPG"}}, "IMG.JPG"},
      {"basename", {{"path", "/a/b/IMG.JPG"}, {"ext", ".JPG"}}, "IMG"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"extname", {{"path", "/a.b/README"}}, ""},
      {"extname", {{"path", "/a/.bashrc"}}, ""},
      {"extname", {{"path", "/a/x.tar.gz"}}, ".gz"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"resolve", {{"paths", {"/a", "b", "/c", "d"}}}, "/c/d"},
  };
  for (auto& c : cases) {
    Answer a = call(*app, std::string("plugin:path|") + c.cmd, c.args);
    // Stops at the first refused call, because a refusal carries an error text where the
    // comparison below expects JSON.
    ASSERT_TRUE(a.ok) << c.cmd << c.args.dump() << a.payload;
    EXPECT_EQ(a.json(), c.expected) << c.cmd << c.args.dump();
  }
  AppDirs d = app_dirs("com.sorvio.app");
  EXPECT_EQ(call(*app, "plugin:path|resolve_directory", {{"directory", "AppData"}}).json(), d.data);
  EXPECT_EQ(call(*app, "plugin:path|resolve_directory", {{"directory", "AppLog"}}).json(), d.log);
  // The extra path is joined and normalised: "x" and ".." cancel, which leaves "/y.json" directly
  // under the config folder.
  EXPECT_EQ(call(*app, "plugin:path|resolve_directory", {{"directory", "AppConfig"}, {"path", "x/../y.json"}}).json(),
            d.config + "/y.json");
  EXPECT_EQ(call(*app, "plugin:path|resolve_directory", {{"directory", "Home"}}).json(), test_home());
  EXPECT_FALSE(call(*app, "plugin:path|resolve_directory", {{"directory", "Nowhere"}}).ok);
}

TEST(EventService, EmitReachesEveryPageListener) {
  auto app = make_app();
  std::vector<std::pair<std::string, std::string>> seen;
  app->event_sink = [&](const std::string& e, const std::string& p) { seen.emplace_back(e, p); };
  EXPECT_TRUE(call(*app, "plugin:event|emit", {{"event", "sorvio://x"}, {"payload", {{"n", 1}}}}).ok);
  EXPECT_TRUE(call(*app, "plugin:event|emit_to", {{"target", "main"}, {"event", "y"}}).ok);
  // A name with a space and angle brackets is refused before the sink hears of it; the count of
  // two below would catch a leak.
  EXPECT_FALSE(call(*app, "plugin:event|emit", {{"event", "bad name<script>"}}).ok);
  EXPECT_TRUE(call(*app, "plugin:event|listen", {{"event", "sorvio://x"}}).json().is_number_integer());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"sorvio://x", R"({"n":1})"}));
  // emit_to was called without a payload, and the sink gets the JSON text "null" for it, not an
  // empty string.
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"y", "null"}));
}

TEST(OpenerService, OnlyMailtoAddressesAreOpened) {
  auto app = make_app();
  // The near misses matter most: the bare word without its colon, a line break that would add a
  // header of its own, and a leading space that must not be trimmed away.
  for (const char* url : {"https://example.org", "file:///etc/passwd", "javascript:alert(1)", "mailto",
                          "mailto:a@b.c\nX-Header: 1", " mailto:a@b.c", "smb://host/share"}) {
    Answer a = call(*app, "plugin:opener|open_mailto", {{"url", url}});
    EXPECT_FALSE(a.ok) << url;
    EXPECT_EQ(a.payload, "只能打开 mailto: 邮件地址") << url;
  }
}

TEST(DragDrop, UriListsBecomeLocalPaths) {
  // Escapes are decoded to bytes (%E7%85%A7%E7%89%87 is 照片, %20 a space), while the comment line
  // and the https entry drop out, so four lines give two paths.
  EXPECT_EQ(uri_list_to_paths("file:///home/u/%E7%85%A7%E7%89%87/a%20b.jpg\r\n# comment\r\nfile:///tmp/x\r\n"
                              "https://example.org/y.jpg\r\n"),
            (std::vector<std::string>{"/home/u/照片/a b.jpg", "/tmp/x"}));
  EXPECT_TRUE(uri_list_to_paths("").empty());
  EXPECT_TRUE(uri_list_to_paths("not a uri").empty());
  // A GBK name (中文.jpg) comes in the page's form, which the fs service takes back to its bytes.
  auto gbk = uri_list_to_paths("file:///tmp/%D6%D0%CE%C4.jpg\r\n");
  ASSERT_EQ(gbk.size(), 1u);
  EXPECT_EQ(gbk[0], namebytes::to_page("/tmp/\xD6\xD0\xCE\xC4.jpg"));
  // Shows that the page's form really differs from the raw bytes; the comparison above alone would
  // also hold if to_page changed nothing.
  EXPECT_NE(gbk[0], "/tmp/\xD6\xD0\xCE\xC4.jpg");
}

TEST(DragDrop, TrackerReportsEnterOverLeaveAndDrop) {
  std::vector<Json> events;
  DragTracker t([&](const Json& p) { events.push_back(p); });
  // Drag in, move, leave without dropping.
  t.motion();
  // The enter event carries the paths, so it cannot be reported before this data arrives; the
  // first motion reports nothing.
  t.data("file:///a/1.jpg\r\n");
  t.motion();
  t.leave();
  t.settle_leave();
  // Drag in again and drop: the leave before the drop is not reported.
  t.motion();
  t.data("file:///a/2.jpg\r\nfile:///a/dir\r\n");
  // A leave is held back until settle_leave. The drop that follows cancels it, so the last
  // settle_leave adds no event after the drop.
  t.leave();
  t.drop();
  t.settle_leave();
  std::vector<Json> expected = {
      {{"type", "enter"}, {"paths", {"/a/1.jpg"}}},
      {{"type", "over"}},
      {{"type", "leave"}},
      {{"type", "enter"}, {"paths", {"/a/2.jpg", "/a/dir"}}},
      {{"type", "drop"}, {"paths", {"/a/2.jpg", "/a/dir"}}},
  };
  EXPECT_EQ(events, expected);
}
