// The page's direct file reads through the web extension, in the real
// window; and the binary path when the extension is not there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "../support/bytes.h"
#include "../support/process_util.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs the page script with `harness` (the build's, or a copy elsewhere).
json run(const std::string& harness, const std::string& tag, const std::string& home_dir = "") {
  // A given home_dir is used as it stands, and the tag then plays no part; this lets a caller put
  // files there before the run.
  std::string home = home_dir.empty() ? testproc::fresh_home(tag) : home_dir;
  fs::path dir = fs::path(home) / "user";
  fs::create_directories(dir);
  std::ofstream(dir / "data.bin", std::ios::binary) << testsupport::pattern_bytes(3u << 20);
  // Every byte is 7, which is the value the victimFirst and last checks of the page's report look
  // for.
  std::ofstream(dir / "victim.bin", std::ios::binary) << std::string(1u << 20, '\x07');
  // The web view's own storage, which no page request may read.
  fs::path refused = fs::path(home) / ".local/share/com.sorvio.app/webview/secret.db";
  fs::create_directories(refused.parent_path());
  std::ofstream(refused) << "page storage";
  json arg = {{"dir", dir.string()}, {"refused", refused.string()}};
  auto child = testproc::start({harness, "--eval", std::string(SORVIO_TEST_SCRIPTS) + "/fast_read.js", "--timeout",
                                "60000", "--arg", arg.dump()},
                               home);
  auto status = child.wait_exit(90000);
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this function
  // returns json. The callers check the report for an error themselves.
  EXPECT_EQ(status, std::optional<int>(0)) << child.output();
  return testproc::last_json_report(child.output());
}

}  // namespace

TEST(WindowFastRead, PageReadsGrantedSpansOnlyOnce) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  json r = run(SORVIO_HARNESS_BIN, "fastread");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_EQ(r["present"], "object") << "the extension was not loaded: " << r.dump();
  EXPECT_EQ(r["hidden"], true);
  // Objects compare by key and value: the order of keys does not matter, and signed and unsigned
  // integers are equal when their values are.
  EXPECT_EQ(r["whole"], json({{"length", 3u << 20}, {"bad", 0}}));
  const json bad_grant = {{"type", "string"}, {"text", "读取授权无效或已过期"}};
  // A used, a forged, an absent and an expired grant must all give this same text, so the page
  // cannot tell from the answer which one it was.
  EXPECT_EQ(r["reuse"], bad_grant);
  EXPECT_EQ(r["forged"], bad_grant);
  EXPECT_EQ(r["none"], bad_grant);
  EXPECT_EQ(r["probeRefused"], bad_grant) << "no grant expired";
  EXPECT_EQ(r["expired"], bad_grant);
  EXPECT_EQ(r["refused"]["type"], "string");
  EXPECT_EQ(r["refused"]["text"].get<std::string>().rfind("路径不在允许范围内：", 0), 0u) << r["refused"];
  EXPECT_EQ(r["missing"]["text"].get<std::string>().rfind("读取文件失败：", 0), 0u) << r["missing"];
  // The read begins at 1000001, off any round boundary, and must leave the position just past its
  // end: 1000001 + 1048576 = 2048577, still inside the 3 MiB file.
  EXPECT_EQ(r["handle"], json({{"length", 1u << 20}, {"bad", 0}, {"pos", 1000001 + (1 << 20)}}));
  EXPECT_EQ(r["tail"], 5);
  EXPECT_EQ(r["atEnd"], 0);
  EXPECT_EQ(r["closedRid"]["type"], "string");
  EXPECT_EQ(r["victimFirst"], 7);
  EXPECT_EQ(r["victimAfter"]["length"], 1u << 20);
  EXPECT_EQ(r["victimAfter"]["last"], 7);
  EXPECT_EQ(r["transferred"], json({{"detached", true},
                                    {"length", 3u << 20},
                                    {"bad", 0},
                                    {"kept", 3u << 20},
                                    {"keptBad", 0}}));
  EXPECT_EQ(r["memory"], json({{"type", "object"}, {"hidden", true}, {"readAfter", {{"length", 3u << 20}, {"bad", 0}}}}));
}

TEST(WindowFastRead, WithoutTheExtensionThePageReadsOverHttp) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  // A copy of the program with no extension folder beside it.
  std::string home = testproc::fresh_home("fastread-none");
  fs::path bin = fs::path(home) / "bin" / "sorvio_harness";
  fs::create_directories(bin.parent_path());
  fs::copy_file(SORVIO_HARNESS_BIN, bin);
  // Sets the mode outright, so the copy can be run whatever mode the copying gave it.
  fs::permissions(bin, fs::perms::owner_all);
  // Passing home makes run work in the folder that already holds the copied program.
  json r = run(bin.string(), "fastread-none", home);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["present"], "undefined");
  EXPECT_EQ(r["memory"], "undefined");
  EXPECT_EQ(r["grant"], json({{"resolved", nullptr}}));
  // The same length and the same clean count as the direct read in the test above, so losing the
  // extension changes the path and not the bytes.
  EXPECT_EQ(r["http"], json({{"length", 3u << 20}, {"bad", 0}}));
}

namespace {

// Must give the same number as the hash in the page's report, since the two are compared directly.
// The product wraps modulo 2^32, and the cast to unsigned char matters: a signed byte 0xff would
// widen to 0xffffffff and flip the upper bits too. An empty span gives the starting value. The
// caller keeps from + length within the string.
uint32_t fnv1a(const std::string& bytes, size_t from, size_t length) {
  uint32_t h = 0x811c9dc5u;
  for (size_t i = from; i < from + length; ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
  return h;
}

}  // namespace

// Big reads are split across threads into ranges of the one buffer: every
// byte must land where it belongs, at sizes on either side of each split,
// and a file shortened before the read leaves zeros past its new end.
TEST(WindowFastRead, SplitReadsGiveTheFilesBytes) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  constexpr size_t MiB = 1u << 20;
  std::string home = testproc::fresh_home("fastread-split");
  fs::path file = fs::path(home) / "user" / "big.bin";
  fs::create_directories(file.parent_path());
  // Random bytes: the patterned files repeat every MiB, so a range landing a
  // whole number of MiB off would pass unseen.
  std::string bytes(40 * MiB + 5, '\0');
  // A fixed seed gives the same bytes on each run, so a failing hash can be reproduced.
  std::mt19937_64 rng(21);
  // Fills whole groups of 8 bytes. The size is 40 MiB + 5, so the last 5 bytes stay zero.
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&bytes[i], &v, 8);
  }
  std::ofstream(file, std::ios::binary) << bytes;
  struct Span {
    size_t offset, length;
  };
  // The first three sit one byte below, at and above 16 MiB. The others begin at odd offsets or
  // run to the very end; {4095, 40 MiB - 4095} stops at exactly 40 MiB, 5 bytes short of the end.
  const std::vector<Span> spans = {{0, 16 * MiB - 1}, {0, 16 * MiB}, {0, 16 * MiB + 1},  {3, 24 * MiB},
                                   {5, 32 * MiB + 3}, {0, bytes.size()}, {4095, 40 * MiB - 4095}};
  // Ends at 1000001 + 34603009 = 35603010, inside the file of 41943045 bytes, so a full-length
  // read is expected.
  const Span handle = {1000001, 33 * MiB + 1};
  const size_t shrink_to = 17 * MiB + 7;
  json arg = {{"file", file.string()},
              {"spans", json::array()},
              {"rid", {{"at", handle.offset}, {"length", handle.length}}},
              {"shrinkTo", shrink_to}};
  for (const Span& s : spans) arg["spans"].push_back({{"offset", s.offset}, {"length", s.length}});
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_TEST_SCRIPTS) + "/fast_read_split.js",
                                "--timeout", "60000", "--arg", arg.dump()},
                               home);
  auto status = child.wait_exit(90000);
  ASSERT_EQ(status, std::optional<int>(0)) << child.output();
  json r = testproc::last_json_report(child.output());
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_EQ(r["present"], "object") << "the extension was not loaded: " << r.dump();
  // Fatal, because the loop below indexes the results by position: the page must answer the spans
  // in the order they were sent.
  ASSERT_EQ(r["spans"].size(), spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    EXPECT_EQ(r["spans"][i], json({{"length", s.length}, {"hash", fnv1a(bytes, s.offset, s.length)}}))
        << "offset " << s.offset << ", length " << s.length;
  }
  EXPECT_EQ(r["handle"], json({{"length", handle.length}, {"hash", fnv1a(bytes, handle.offset, handle.length)}}));
  EXPECT_EQ(r["rewritten"], shrink_to);
  // The expected buffer keeps its full length of 41943045 bytes: the first 17825799 come from the
  // file and the other 24117246 are zeros. A read that returned a shorter buffer would fail on the
  // length, and one that left old bytes in the tail would fail on the hash.
  std::string shrunk = bytes.substr(0, shrink_to) + std::string(bytes.size() - shrink_to, '\0');
  EXPECT_EQ(r["shrunk"], json({{"length", bytes.size()}, {"hash", fnv1a(shrunk, 0, shrunk.size())}}));
}
