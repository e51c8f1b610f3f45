// The whole naming road as a user walks it: a folder made by real tools is
// opened in the real window, named by the built-in engine (the stand-in
// llama-server, started through engine_start), applied, and after a restart
// of the application every original name comes back with undo.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../support/files.h"
#include "../support/http_server.h"
#include "../support/process_util.h"
#include "../support/stand_in_engine.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

using testsupport::slurp;

namespace {


std::string sha256_of(const fs::path& path) {
  std::string data = slurp(path);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

// Name → checksum of every file directly in `dir`.
std::map<std::string, std::string> checksums(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = sha256_of(e.path());
  return out;
}

// A loopback stand-in for the geocoding services: Nominatim's /reverse and
// Wikipedia's geosearch, answering by the latitude asked for.
struct Geocoder {
  testsupport::HttpServer srv;

  Geocoder() {
    // As both services answer pages.
    srv.default_header("Access-Control-Allow-Origin", "*");
    srv.get("/reverse", [](const HttpRequest& req, HttpResponse& res) {
      std::string lat = req.param("lat");
      std::string place = lat.rfind("30.25", 0) == 0 ? "西湖区, 杭州市, 浙江省, 中国" : "南山区, 深圳市, 广东省, 中国";
      res.set(json({{"display_name", place}}).dump(), "application/json");
    });
    srv.get("/w/api.php", [](const HttpRequest& req, HttpResponse& res) {
      json list = json::array();
      if (req.param("gscoord").rfind("30.25", 0) == 0) list.push_back({{"title", "断桥残雪"}});
      res.set(json({{"query", {{"geosearch", list}}}}).dump(), "application/json");
    });
  }
  // The path of every lookup and the latitude asked for, to four places.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (auto& req : srv.requests()) {
      if (req.path != "/reverse" && req.path != "/w/api.php") continue;
      std::string lat = req.has_param("lat") ? req.param("lat") : req.param("gscoord");
      char rounded[32];
      std::snprintf(rounded, sizeof rounded, "%.4f", std::atof(lat.c_str()));
      out.push_back(req.path + "?" + rounded);
    }
    return out;
  }
  std::string origin() const { return srv.url(); }
};

// The application's own page, with the geocoding origins it was built with
// pointed at the stand-in (as a build with the VITE_* settings would), and a
// guard that refuses and records any request for a host off this machine.
void page_with_local_geocoding(const fs::path& assets, const std::string& origin) {
  fs::copy(SORVIO_DIST_DIR, assets, fs::copy_options::recursive);
  const std::vector<std::string> hosts = {"https://nominatim.openstreetmap.org", "https://zh.wikipedia.org",
                                          "https://restapi.amap.com"};
  std::map<std::string, int> replaced;
  for (auto& e : fs::recursive_directory_iterator(assets)) {
    if (!e.is_regular_file() || e.path().extension() != ".js") continue;
    std::string code = slurp(e.path());
    bool changed = false;
    for (auto& h : hosts)
      for (size_t at; (at = code.find(h)) != std::string::npos; changed = true, ++replaced[h])
        code.replace(at, h.size(), origin);
    if (changed) std::ofstream(e.path(), std::ios::binary) << code;
  }
  ASSERT_GT(replaced[hosts[0]], 0) << "the page no longer carries the Nominatim origin";
  ASSERT_GT(replaced[hosts[1]], 0) << "the page no longer carries the Wikipedia origin";
  std::string html = slurp(assets / "index.html");
  html.replace(html.find("<head>"), 6,
               "<head><script>(() => {"
               "const off = (window.__offMachine = []);"
               "const local = (u) => { try { const x = new URL(u, location.href);"
               "  return !/^(https?|wss?):$/.test(x.protocol) || x.hostname === '127.0.0.1' || x.hostname === 'localhost'; }"
               "  catch { return true; } };"
               "const realFetch = window.fetch.bind(window);"
               "window.fetch = (input, init) => { const u = typeof input === 'string' ? input : (input && input.url) || String(input);"
               "  if (local(u)) return realFetch(input, init); off.push(u);"
               "  return Promise.reject(new TypeError('a request off this machine was refused')); };"
               "const open = XMLHttpRequest.prototype.open;"
               "XMLHttpRequest.prototype.open = function (m, u, ...rest) {"
               "  if (!local(String(u))) { off.push(String(u)); u = 'http://127.0.0.1:9/refused'; }"
               "  return open.call(this, m, u, ...rest); };"
               "})()</script>");
  std::ofstream(assets / "index.html") << html;
}

// The engine as installed: the stand-in server where the application looks
// for llama-server, answering from a script, and both model files at their
// exact catalogue sizes (a GGUF header, then sparse zeros).
void install_engine(const fs::path& data, const json& answers) {
  fs::path server = testsupport::install_stand_in_engine(data, "script");
  std::ofstream(server / "fake-answers.json") << answers.dump();
}

// Runs the page script `script` (after the main-window helpers) in the
// application started in `home`; returns what it reported.
json run_app(const std::string& home, const std::string& script, const json& arg, const std::string& leftovers) {
  std::string dir = SORVIO_TEST_SCRIPTS;
  std::string combined = home + "/" + script;
  std::ofstream(combined) << slurp(dir + "/main/helpers.js") << "\n" << slurp(dir + "/naming/" + script);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  auto child = testproc::start({SORVIO_HARNESS_BIN, "--page", "index.html", "--size", "1280x860", "--assets",
                                home + "/assets", "--eval", combined, "--arg", arg.dump(), "--timeout", "240000"},
                               home, {"SORVIO_ISOLATED_LEFTOVERS=" + leftovers});
  auto status = child.wait_exit(300000);
  std::string out = child.output();
  EXPECT_TRUE(status.has_value()) << "the window did not finish " << script;
  EXPECT_EQ(status.value_or(-1), 0) << out;
  json r = testproc::last_json_report(out);
  EXPECT_TRUE(r.is_object() && !r.contains("error")) << out;
  if (!r.is_object()) return json::object();
  for (auto& f : r.value("failures", json::array()))
    ADD_FAILURE() << script << ": " << f["name"].get<std::string>() << ": " << f["detail"].get<std::string>();
  return r.value("report", json::object());
}

// What each main file is answered and what its proposal must then show.
struct Expected {
  const char* file;
  json structured;   // the answer to a structured photo request, or null
  const char* text;  // the answer to a free-text request
  const char* word;  // the proposal holds this
  const char* place; // the row's place line ("" for none)
  size_t images;     // images in the file's request
  const char* sent;  // text the request must carry ("" for no check)
};

json still(const char* count, const char* who, const char* action, const char* scene, const char* summary) {
  return {{"count", count}, {"who", who},   {"action", action},  {"thing", ""},
          {"scene", scene}, {"time", ""},   {"summary", summary}};
}

}  // namespace

TEST(NamingRoad, FolderNamedByTheBuiltInEngineAppliedAndUndoneAfterARestart) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  ASSERT_GE(sodium_init(), 0);
  std::string home = testproc::fresh_home("naming-road");
  // The screenshots (progress, named table, undone) are copied out to
  // SORVIO_SHOTS_DIR when it is set, to be looked at.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (const char* shots = std::getenv("SORVIO_SHOTS_DIR")) {
        std::error_code ec;
        fs::create_directories(shots, ec);
        for (auto& e : fs::directory_iterator(dir, ec))
          if (e.path().extension() == ".png") fs::copy_file(e.path(), fs::path(shots) / e.path().filename(), fs::copy_options::overwrite_existing, ec);
      }
      fs::remove_all(dir);
    }
  } cleanup{home};
  fs::path folder = fs::path(home) / "照片";
  int made = std::system(("bash " + std::string(SORVIO_TEST_SCRIPTS) + "/naming/make_folder.sh '" + folder.string() + "'").c_str());
  ASSERT_EQ(made, 0) << "the folder could not be made with the real tools";
  const auto before = checksums(folder);

  const std::vector<Expected> expected = {
      {"IMG_0001.jpg", still("无人", "", "", "石桥晚霞", "石桥晚霞映着天边，远处一片深蓝。"), "文件名：石桥晚霞\n内容描述：石桥与晚霞。",
       "石桥晚霞", "📍 断桥残雪", 1, "黄昏"},
      {"IMG_0002.jpg", still("单人", "红衣女孩", "放风筝", "", "红衣女孩在草地上放风筝，风筝飞得很高。"),
       "文件名：红衣女孩放风筝\n内容描述：红衣女孩放风筝。", "红衣女孩放风筝", "📍 深圳南山", 1, ""},
      {"IMG_1.HEIC", still("无人", "", "", "橙紫色云层", "橙紫色云层铺满天空，边缘透着亮光。"), "文件名：橙紫色云层\n内容描述：橙紫色云层。",
       "橙紫色云层", "", 1, ""},
      {"DSC_2.NEF", still("无人", "", "", "蓝色幕布", "一整块蓝色幕布挂在墙上，没有褶皱。"), "文件名：蓝色幕布\n内容描述：蓝色幕布。",
       "蓝色幕布", "", 1, ""},
      {"clip.mp4", nullptr, "文件名：彩色图卡讲解视频\n内容描述：先是彩色图卡，接着色块移动，最后停在图卡上。", "彩色图卡讲解", "", 1,
       "【视频文件】"},
      {"report.pdf", nullptr, "文件名：季度复盘报告\n内容描述：一页英文季度复盘，列出本季要点。", "季度复盘报告", "", 0,
       "文件文本内容：\nQuarterly review alpha"},
      {"计划.docx", nullptr, "文件名：项目计划书\n内容描述：项目计划与第二季度里程碑。", "项目计划书", "", 0,
       "文件文本内容：\n项目计划书"},
  };
  const std::map<std::string, std::string> partners = {{"IMG_1.MOV", "IMG_1.HEIC"}, {"DSC_2.jpg", "DSC_2.NEF"}};
  json answers = json::array();
  for (auto& e : expected) {
    json entry = {{"match", std::string("「") + e.file + "」"}, {"text", e.text}};
    if (!e.structured.is_null()) entry["json"] = e.structured;
    answers.push_back(entry);
  }
  fs::path data = fs::path(home) / ".local/share/com.sorvio.app";
  install_engine(data, answers);
  Geocoder geo;
  page_with_local_geocoding(fs::path(home) / "assets", geo.origin());
  if (HasFatalFailure()) return;

  json files = json::array();
  for (auto& [name, sum] : before) files.push_back(name);
  std::string leftovers = home + "/leftovers.txt";
  json first = run_app(home, "road.js", {{"dir", home}, {"folder", folder.string()}, {"files", files}}, leftovers);
  if (HasFailure()) return;

  // What the window showed while and after it named the folder.
  EXPECT_EQ(first["loadStatus"], "已读取 9 个文件 · 点击「智能命名」开始");
  EXPECT_EQ(first["finalStatus"], "生成完成，检查一下，然后点「应用新名称」");
  std::vector<std::string> statuses = first["statuses"];
  auto shown = [&](const std::string& s) { return std::find(statuses.begin(), statuses.end(), s) - statuses.begin(); };
  EXPECT_LT(shown("正在准备本机 AI（首次启动要十几秒）…"), shown("AI 正在读懂内容、生成名字…")) << first["statuses"];
  EXPECT_LT(shown("AI 正在读懂内容、生成名字…"), static_cast<long>(statuses.size())) << first["statuses"];
  int last = -1;
  for (auto& p : first["progress"]) {
    int done = 0, total = 0;
    ASSERT_EQ(std::sscanf(p.get<std::string>().c_str(), "%d/%d", &done, &total), 2) << p;
    EXPECT_EQ(p.get<std::string>(), std::to_string(done) + "/9") << "counts every row, none failed";
    EXPECT_GE(done, last) << first["progress"];
    last = done;
  }
  EXPECT_GT(last, 0) << "the progress bar never counted a row: " << first["progress"];
  EXPECT_EQ(first["offMachine"], json::array()) << "the page asked a host off this machine";

  std::map<std::string, json> rows;
  for (auto& r : first["rows"]) rows[r["name"]] = r;
  ASSERT_EQ(rows.size(), before.size()) << first["rows"];
  std::set<std::string> proposals;
  for (auto& e : expected) {
    SCOPED_TRACE(e.file);
    const json& r = rows[e.file];
    std::string proposal = r.value("proposal", "");
    EXPECT_NE(proposal.find(e.word), std::string::npos) << proposal;
    EXPECT_EQ(r["place"], e.place);
    EXPECT_EQ(r["badge"], "已生成");
    EXPECT_EQ(r["ring"], "ok");
    proposals.insert(proposal);
  }
  EXPECT_EQ(proposals.size(), expected.size()) << "every file has a proposal of its own: " << first["rows"];
  EXPECT_NE(rows["IMG_0001.jpg"].value("proposal", "").find("断桥残雪"), std::string::npos)
      << "the landmark of the photo's GPS position leads its name";
  for (auto& [partner, main] : partners) {
    EXPECT_EQ(rows[partner]["proposal"], rows[main]["proposal"]) << partner << " follows " << main;
    EXPECT_EQ(rows[partner]["badge"], "已生成") << partner;
  }

  // The requests the engine was sent: one per file, photos on the structured road.
  std::map<std::string, std::vector<json>> asked;
  std::istringstream log(slurp(data / "engine/llama/fake-requests.jsonl"));
  for (std::string line; std::getline(log, line);) {
    json q = json::parse(line);
    asked[q["match"].is_string() ? q["match"].get<std::string>() : "(none)"].push_back(q);
  }
  EXPECT_EQ(asked.count("(none)"), 0u) << "a request named no file of the folder";
  for (auto& e : expected) {
    SCOPED_TRACE(e.file);
    auto& qs = asked[std::string("「") + e.file + "」"];
    ASSERT_EQ(qs.size(), 1u) << "one request, no re-ask or fallback";
    EXPECT_EQ(qs[0]["schema"], !e.structured.is_null());
    EXPECT_EQ(qs[0]["images"], e.images);
    EXPECT_NE(qs[0]["text"].get<std::string>().find(e.sent), std::string::npos) << qs[0]["text"];
  }
  std::string launches = slurp(data / "engine/llama/fake-launches.txt");
  EXPECT_EQ(std::count(launches.begin(), launches.end(), '\n'), 1) << "one server for the whole run:\n" << launches;
  {
    std::vector<std::string> seen = geo.seen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"/reverse?22.5431", "/reverse?30.2500", "/w/api.php?22.5431",
                                              "/w/api.php?30.2500"}))
        << "only the JPEGs with GPS are looked up, each once";
  }
  EXPECT_EQ(slurp(leftovers).find("llama-server"), std::string::npos) << "the engine outlived the application";

  // Applied: every file under its final name, its bytes unchanged.
  EXPECT_EQ(first["applyStatus"].get<std::string>().rfind("已应用 9 个新名称", 0), 0u) << first["applyStatus"];
  auto applied = checksums(folder);
  for (auto& [name, sum] : before) {
    SCOPED_TRACE(name);
    std::string final = rows[name].value("final", "");
    ASSERT_TRUE(applied.count(final)) << "no file " << final;
    EXPECT_EQ(applied[final], sum);
  }

  // A second start of the application undoes the renames from its history.
  json second = run_app(home, "undo.js", {{"dir", home}, {"folder", folder.string()}, {"files", files}}, leftovers);
  EXPECT_EQ(second["emptyStart"], true) << "a fresh start shows no batch";
  std::vector<std::string> finals;
  for (auto& [name, sum] : before) finals.push_back(rows[name].value("final", ""));
  std::sort(finals.begin(), finals.end());
  EXPECT_EQ(second["reopened"], finals) << "the folder is read again under its new names";
  EXPECT_EQ(second["undoStatus"], "已恢复原名");
  EXPECT_EQ(second["undone"], files) << "the table shows the original names again";
  EXPECT_EQ(checksums(folder), before) << "every original name is back with its bytes";
}

// Files the real llama.cpp server turned away: documents full of digits (its
// tokenizer spends a token on each) whose first 6,000 characters do not fit
// its context, and a WebP photo it cannot decode without ffmpeg. The
// stand-in refuses them as it does; each must still be named.
TEST(NamingRoad, DigitHeavyDocumentsAndAWebpPhotoAreNamedByTheEngine) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("naming-fit");
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{home};
  fs::path folder = fs::path(home) / "资料";
  fs::create_directories(folder);
  {
    // A store's sales export and a subtitle file: a few Chinese words among
    // thousands of digits, well past 6,000 characters.
    std::ofstream csv(folder / "门店销售.csv");
    csv << "日期,门店,单号,数量,单价,金额\n";
    for (int i = 0; i < 400; ++i) {
      int n = 1000 + (i * 7919) % 9000;
      csv << "2024-03-" << (10 + i % 18) << ",0" << i % 9 << "," << 20240300000 + i << "," << n % 97 << "," << n
          << ".50," << (n % 97) * n << ".50\n";
    }
    std::ofstream srt(folder / "字幕.srt");
    for (int i = 1; i <= 260; ++i) {
      srt << i << "\n00:" << 10 + i / 60 % 50 << ":" << 10 + i % 50 << ",1" << 10 + i % 89 << " --> 00:" << 10 + i / 60 % 50
          << ":" << 11 + i % 48 << ",2" << 10 + i % 89 << "\n第" << i << "句\n\n";
    }
  }
  int made = std::system(("/usr/bin/convert -size 640x480 gradient:pink-green -quality 80 '" + (folder / "花园.webp").string() +
                          "' >/dev/null 2>&1").c_str());
  ASSERT_EQ(made, 0) << "ImageMagick could not make the WebP photo";
  ASSERT_GT(fs::file_size(folder / "门店销售.csv"), 12000u);
  ASSERT_GT(fs::file_size(folder / "字幕.srt"), 9000u);

  json answers = json::array({
      {{"match", "「门店销售.csv」"}, {"text", "文件名：三月各店逐笔收银明细\n内容描述：三月各门店的逐笔销售记录。"}},
      {{"match", "「字幕.srt」"}, {"text", "文件名：两百多句对白的台词本\n内容描述：按时间轴排好的对白。"}},
      {{"match", "「花园.webp」"},
       {"json", still("无人", "", "", "粉绿渐变花墙", "粉色渐变到绿色的一面花墙。")},
       {"text", "文件名：粉绿渐变花墙\n内容描述：粉色渐变到绿色。"}},
  });
  fs::path data = fs::path(home) / ".local/share/com.sorvio.app";
  install_engine(data, answers);
  Geocoder geo;
  page_with_local_geocoding(fs::path(home) / "assets", geo.origin());
  if (HasFatalFailure()) return;

  json files = json::array({"字幕.srt", "花园.webp", "门店销售.csv"});
  std::string leftovers = home + "/leftovers.txt";
  json r = run_app(home, "road.js", {{"dir", home}, {"folder", folder.string()}, {"files", files}}, leftovers);
  if (HasFailure()) return;

  std::map<std::string, json> rows;
  for (auto& row : r["rows"]) rows[row["name"]] = row;
  for (auto [file, word] : {std::pair{"门店销售.csv", "三月各店逐笔收银明细"}, std::pair{"字幕.srt", "两百多句对白的台词本"},
                            std::pair{"花园.webp", "粉绿渐变花墙"}}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(rows[file]["badge"], "已生成") << rows[file];
    EXPECT_NE(rows[file].value("proposal", "").find(word), std::string::npos) << rows[file];
  }
  EXPECT_EQ(r["finalStatus"], "生成完成，检查一下，然后点「应用新名称」");

  std::map<std::string, std::vector<json>> asked;
  std::vector<json> overflows;
  std::istringstream log(slurp(data / "engine/llama/fake-requests.jsonl"));
  for (std::string line; std::getline(log, line);) {
    json q = json::parse(line);
    std::string text = q["text"];
    for (auto& f : files)
      if (text.find("「" + f.get<std::string>() + "」") != std::string::npos) asked[f].push_back(q);
  }
  // Each document: the 6,000 characters first, refused, then a shorter head that leaves the answer room.
  for (const char* file : {"门店销售.csv", "字幕.srt"}) {
    SCOPED_TRACE(file);
    auto& qs = asked[file];
    ASSERT_GE(qs.size(), 2u);
    EXPECT_EQ(qs.front().value("overflow", false), true) << qs.front()["tokens"];
    EXPECT_GE(qs.front()["tokens"].get<long>(), 8192);
    EXPECT_EQ(qs.back().value("overflow", false), false);
    EXPECT_LE(qs.back()["tokens"].get<long>() + 300, 8192);
    EXPECT_LE(qs.size(), 4u);
  }
  ASSERT_EQ(asked["花园.webp"].size(), 1u) << "the structured request was answered";
  EXPECT_EQ(asked["花园.webp"][0]["schema"], true);
  EXPECT_EQ(asked["花园.webp"][0]["images"], 1);
}
