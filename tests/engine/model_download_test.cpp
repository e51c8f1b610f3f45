// Model downloads from loopback hubs.
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "src/engine/downloads.h"

using namespace sorvio::engine;
using namespace enginetest;

namespace {

// The primary hub names the wanted file in the query string, so this path is the same whichever
// file is asked for. The fallback path carries the file name itself.
const std::string kPrimaryPath = "/api/v1/models/unsloth/Qwen3-VL-4B-Instruct-GGUF/repo";
const std::string kFallbackMain = "/unsloth/Qwen3-VL-4B-Instruct-GGUF/resolve/main/main.gguf";

// One test's world: a temporary folder, two loopback hubs and the environment that points at them.
// The member order matters, because members are initialised as declared: env needs tmp and events,
// models needs env, and the two file paths need models. Since env is given the address of events,
// a Hubs should stay where it was built.
struct Hubs {
  TempDir tmp;
  EventLog events;
  EngineEnv env = test_env(tmp.path, &events);
  HttpServer primary, fallback;
  // A model file: the GGUF header, then anything.
  std::shared_ptr<std::string> body = std::make_shared<std::string>(kGgufHead + pattern(300000 - kGgufHead.size()));
  fs::path models = fs::path(*env.dirs.data_dir) / "models";
  fs::path final_path = models / "main.gguf";
  fs::path part = models / "main.gguf.part";

  // Primary and fallback answer as given; a null mode leaves that hub closed.
  void serve(std::optional<Serve> p, std::optional<Serve> f, size_t cut = 0, int delay_ms = 0) {
    // An endpoint is set only for a hub that is served. For the other, env keeps the address
    // test_env gave it.
    if (p) {
      // The hubs are handed body itself, so a test that wants other contents changes *body, and
      // the catalogue size with it, before calling serve.
      serve_file(primary, kPrimaryPath, body, *p, cut, delay_ms);
      env.endpoints.primary_hub = primary.url();
    }
    if (f) {
      serve_file(fallback, kFallbackMain, body, *f, cut, delay_ms);
      env.endpoints.fallback_hub = fallback.url();
    }
  }
  // Returns the payloads in the order sent and checks each event's name on the way, so a test
  // using it needs no check of its own.
  std::vector<json> payloads() {
    std::vector<json> out;
    for (auto& e : events.snapshot()) {
      EXPECT_EQ(e.name, "model-progress");
      out.push_back(e.payload);
    }
    return out;
  }
};

}  // namespace

TEST(ModelDownload, HubUrlsFollowTheirTemplates) {
  EngineEnv env;
  env.endpoints.primary_hub = "https://a.example";
  env.endpoints.fallback_hub = "https://b.example";
  env.catalogue = default_catalogue();
  auto p = model_source(env, "mmproj", Hub::Primary);
  EXPECT_EQ(p.url,
            "https://a.example/api/v1/models/unsloth/Qwen3-VL-4B-Instruct-GGUF/repo?Revision=master&FilePath=mmproj-F16.gguf");
  EXPECT_EQ(p.size, 836180640u);
  // The name is compared with its case: "mmproj" picks the projector file above, while "MMPROJ"
  // falls through to the main one.
  auto f = model_source(env, "MMPROJ", Hub::Fallback);
  EXPECT_EQ(f.url,
            "https://b.example/unsloth/Qwen3-VL-4B-Instruct-GGUF/resolve/main/Qwen3-VL-4B-Instruct-UD-Q4_K_XL.gguf");
  EXPECT_EQ(f.size, 2546342176u);
  EXPECT_EQ(serialize_download_progress({"main", 5, 10, 50.0}),
            R"({"which":"main","downloaded":5,"total":10,"percent":50.0})");
}

TEST(ModelDownload, CompleteFileMeansNoRequestAndOneFinalEvent) {
  Hubs h;
  h.serve(Serve::Full, Serve::Full);
  spit(h.final_path, *h.body);
  // download_model returns an error text, or nothing on success, so EXPECT_FALSE here means the
  // download went well.
  EXPECT_FALSE(download_model(h.env, "main"));
  EXPECT_TRUE(h.primary.requests().empty());
  auto ev = h.payloads();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(h.events.snapshot()[0].text, R"({"which":"main","downloaded":300000,"total":300000,"percent":100.0})");
}

// A file of the right length that is no model (zeros, another file, a newer
// format) is a damaged download: it is fetched again, and the finished
// download takes its place.
TEST(ModelDownload, ExactLengthWithoutAModelHeaderIsFetchedAgain) {
  // The explicit length 8 keeps the zero bytes: built from the bare literal, the string would end
  // at the first of them.
  for (std::string head : {std::string(8, '\0'), std::string("GGML\x03\0\0\0", 8), std::string("GGUF\x04\0\0\0", 8)}) {
    SCOPED_TRACE(json(head).dump(-1, ' ', false, json::error_handler_t::replace));
    Hubs h;
    h.serve(Serve::Full, Serve::Full);
    // Zeros fill the file up to the body's 300000 bytes, so its length matches and only the header
    // can give it away.
    spit(h.final_path, head + std::string(h.body->size() - head.size(), '\0'));
    EXPECT_FALSE(download_model(h.env, "main"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 300000-byte strings.
    EXPECT_TRUE(slurp(h.final_path) == *h.body);
    EXPECT_EQ(h.primary.requests().size(), 1u);
  }
}

TEST(ModelDownload, FreshDownloadStreamsWithThrottledEvents) {
  Hubs h;
  *h.body = pattern(2 * 1024 * 1024);
  // The catalogue must follow the new 2097152-byte body, since a download of another length counts
  // as incomplete.
  h.env.catalogue.main.size = h.body->size();
  h.serve(Serve::Full, std::nullopt, 0, 40);  // ~64 KiB every 40 ms: about 1.3 s
  // A finished file of the wrong length is replaced, not resumed: the request below must carry no
  // range.
  spit(h.final_path, "an old file of another length");
  EXPECT_FALSE(download_model(h.env, "main"));
  EXPECT_TRUE(slurp(h.final_path) == *h.body);
  EXPECT_FALSE(fs::exists(h.part));
  auto reqs = h.primary.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("range"), "");
  EXPECT_EQ(reqs[0].header("user-agent"), "Sorvio/0.0.12");
  auto ev = h.events.snapshot();
  // 2 MiB in 64 KiB pieces is 32 pieces, or 1.28 s at 40 ms each. That leaves room for the opening
  // event, the first chunk, about four spaced events and the last, so five is a cautious minimum.
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(ev[0].payload["downloaded"], 0);
  EXPECT_EQ(ev[0].payload["total"], h.body->size());
  EXPECT_GT(ev[1].payload["downloaded"].get<uint64_t>(), 0u) << "the first chunk is reported at once";
  // Gaps are checked from the third event on, as the first chunk is reported without waiting. The
  // last event is left out too, because completion may follow the one before it at any distance.
  for (size_t i = 2; i + 1 < ev.size(); ++i)
    EXPECT_GE(ev[i].at - ev[i - 1].at, std::chrono::milliseconds(299)) << i;
  // Progress is held at 99.9 until the end, so 100.0 can be read as "finished".
  for (size_t i = 1; i + 1 < ev.size(); ++i) EXPECT_LE(ev[i].payload["percent"].get<double>(), 99.9);
  EXPECT_EQ(ev.back().payload["percent"].get<double>(), 100.0);
  EXPECT_EQ(ev.back().payload["downloaded"], h.body->size());
}

TEST(ModelDownload, PartialFileResumesOrRestartsAsTheHubAnswers) {
  struct Case {
    const char* name;
    Serve how;
    uint64_t part_len;
    // The Range header the hub must see; empty means that none was sent.
    const char* range;
  } cases[] = {
      {"206 appends", Serve::Ranged, 500, "bytes=500-"},
      {"200 restarts", Serve::IgnoreRange, 500, "bytes=500-"},
      {"oversized part is dropped", Serve::Ranged, 300001, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hubs h;
    h.serve(c.how, std::nullopt);
    // A partial file whose first bytes are right; "200 restarts" must not keep them twice.
    std::string partial = c.part_len <= h.body->size() ? h.body->substr(0, c.part_len) : pattern(c.part_len, 9);
    spit(h.part, partial);
    EXPECT_FALSE(download_model(h.env, "main"));
    EXPECT_TRUE(slurp(h.final_path) == *h.body);
    auto reqs = h.primary.requests();
    // One request is enough even when the hub answers 200: that answer's body is used from its
    // start, without asking again.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("range"), c.range);
    auto ev = h.payloads();
    ASSERT_FALSE(ev.empty());
    // The first event tells what was really kept, so it depends on the hub's answer and not on the
    // range asked for: 500 after a 206, 0 after a 200. The total stays 300000 in each case,
    // although a 206 brings only the remaining 299500 bytes.
    uint64_t kept = std::string(c.name) == "206 appends" ? c.part_len : 0;
    EXPECT_EQ(ev[0]["downloaded"], kept);
    EXPECT_EQ(ev[0]["total"], h.body->size());
  }
}

TEST(ModelDownload, FallbackHubContinuesWhereThePrimaryStopped) {
  {
    SCOPED_TRACE("primary refuses the connection");
    Hubs h;
    h.serve(std::nullopt, Serve::Ranged);
    spit(h.part, h.body->substr(0, 1234));
    EXPECT_FALSE(download_model(h.env, "main"));
    EXPECT_TRUE(slurp(h.final_path) == *h.body);
    auto reqs = h.fallback.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("range"), "bytes=1234-");
  }
  {
    SCOPED_TRACE("primary body ends short without an error");
    Hubs h;
    // The primary's body ends cleanly after 100000 of 300000 bytes. Only the comparison with the
    // expected size shows that it is short and sends the download on to the fallback.
    h.serve(Serve::ShortNoLength, Serve::Ranged, 100000);
    EXPECT_FALSE(download_model(h.env, "main"));
    EXPECT_TRUE(slurp(h.final_path) == *h.body);
    ASSERT_EQ(h.fallback.requests().size(), 1u);
    EXPECT_EQ(h.fallback.requests()[0].header("range"), "bytes=100000-");
    // No length announced: total is the catalogue size.
    EXPECT_EQ(h.payloads()[0]["total"], h.env.catalogue.main.size);
  }
}

// The text reported is that of the last hub tried: "short then 404" gives the 404, and a drop
// followed by a closed fallback gives the connection error.
TEST(ModelDownload, FailuresGiveTheirTextsAndKeepThePartialFile) {
  struct Case {
    const char* name;
    std::optional<Serve> primary, fallback;
    size_t cut;
    std::string expect_prefix;
    // Length of the partial file afterwards, with 0 also standing for no file. When both hubs end
    // short at 1000 it stays 1000, so the second answer is not added to the first.
    uint64_t part_after;
  } cases[] = {
      {"both 404", Serve::NotFound, Serve::NotFound, 0, "下载服务器返回 404", 0},
      {"both closed", std::nullopt, std::nullopt, 0, "连接下载服务器失败：", 0},
      {"both end short", Serve::ShortNoLength, Serve::ShortNoLength, 1000, "下载不完整，请重试（会自动续传）", 1000},
      {"short then 404", Serve::ShortNoLength, Serve::NotFound, 1000, "下载服务器返回 404", 1000},
      {"connection drops", Serve::Drop, std::nullopt, 150000, "连接下载服务器失败：", 150000},
      {"drops on both", Serve::Drop, Serve::Drop, 150000, "下载中断：", 150000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hubs h;
    h.serve(c.primary, c.fallback, c.cut);
    auto err = download_model(h.env, "main");
    ASSERT_TRUE(err);
    // Only the start is compared, because texts ending in a colon go on with a detail that varies.
    EXPECT_EQ(err->rfind(c.expect_prefix, 0), 0u) << *err;
    EXPECT_FALSE(fs::exists(h.final_path));
    EXPECT_EQ(file_size_or_zero(h.part.string()), c.part_after);
    for (auto& e : h.payloads()) EXPECT_LT(e["percent"].get<double>(), 100.0);
  }
}

TEST(ModelDownload, FullPartialFileSendsItsLengthAsRangeAndTheHubDecides) {
  Hubs h;
  h.serve(Serve::Ranged, Serve::Ranged);  // answers 416 for a range at the end
  // A partial file of exactly the full length is neither dropped, as one of 300001 bytes is, nor
  // taken as finished.
  spit(h.part, *h.body);
  auto err = download_model(h.env, "main");
  EXPECT_EQ(err, "下载服务器返回 416");
  ASSERT_EQ(h.primary.requests().size(), 1u);
  EXPECT_EQ(h.primary.requests()[0].header("range"), "bytes=300000-");
  ASSERT_EQ(h.fallback.requests().size(), 1u);
  EXPECT_EQ(h.fallback.requests()[0].header("range"), "bytes=300000-");
  EXPECT_EQ(file_size_or_zero(h.part.string()), 300000u);
}

TEST(ModelDownload, WhichOtherThanMmprojMeansTheMainFile) {
  Hubs h;
  h.serve(Serve::Full, std::nullopt);
  EXPECT_FALSE(download_model(h.env, "MMPROJ"));
  EXPECT_TRUE(fs::exists(h.final_path));
  // Events repeat the caller's name unchanged, even though the main file was chosen.
  for (auto& e : h.payloads()) EXPECT_EQ(e["which"], "MMPROJ");
}

TEST(ModelDownload, LocalFileSystemFailures) {
  {
    SCOPED_TRACE("full disk");
    Hubs h;
    h.serve(Serve::Full, Serve::Full);
    fs::create_directories(h.models);
    // Opening /dev/full succeeds but writing to it fails with "no space left", which imitates a
    // full disk on Linux. The folder must exist before the link can be made.
    fs::create_symlink("/dev/full", h.part);
    EXPECT_EQ(download_model(h.env, "main"), "写入失败（磁盘空间可能不足，模型需要 3.2GB）");
    EXPECT_EQ(h.fallback.requests().size(), 0u) << "returned at once";
  }
  {
    SCOPED_TRACE("partial file cannot be opened");
    Hubs h;
    h.serve(Serve::Full, Serve::Full);
    // Making the child folder turns the partial file's own path into a folder, which cannot be
    // opened for writing.
    fs::create_directories(h.part / "x");
    auto err = download_model(h.env, "main");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "无法写入模型文件：" + std::string(strerror(EISDIR)));
    // A local failure would be the same with any hub, so the fallback is not asked.
    EXPECT_EQ(h.fallback.requests().size(), 0u);
  }
  {
    SCOPED_TRACE("final name taken by a folder");
    Hubs h;
    h.serve(Serve::Full, Serve::Full);
    // This fails only at the last step, after the whole body has arrived, so the partial file must
    // still hold all 300000 bytes.
    fs::create_directories(h.final_path / "x");
    auto err = download_model(h.env, "main");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("落盘失败：", 0), 0u) << *err;
    EXPECT_EQ(file_size_or_zero(h.part.string()), 300000u);
  }
  {
    SCOPED_TRACE("models folder cannot be made");
    Hubs h;
    // With a plain file in place of the data folder, no models folder can be created below it. No
    // hub is served, as the failure comes before any request.
    spit(*h.env.dirs.data_dir, "a file where the data folder should be");
    auto err = download_model(h.env, "main");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("无法创建模型目录：", 0), 0u) << *err;
  }
}
