// Stand-in for llama-server in tests: accepts exactly the launch command line
// and answers /health and /v1/chat/completions as the real server does. Its
// behaviour is chosen by the file "fake-mode" in its working folder (the
// server folder):
//   ok | slow <ms> | gated | never | exit | exit-first | 503 | chat500 | noimage | script
// "gated" answers with 503 until a file "fake-ready" appears there; "noimage"
// answers a picture as a server started without a projector does.
// Like the real server it reads its keys from the --api-key-file (one a line,
// "#" lines skipped), refuses model files without a GGUF header (saying why
// on its standard error, then ending), answers every request with its 503
// JSON while loading and every request but /health without a key with its
// 401 JSON.
// With a file "fake-strict" beside it, it answers nothing but the three
// requests the application may rely on (/health, the chat POST; the stop is a
// signal) and sends no CORS header: no preflight is answered. Every request it
// gets, whatever it is, is noted as "METHOD target" in "fake-all-requests.txt",
// and the keys it was given in "fake-keys.txt".
// In "script" mode the answers come from "fake-answers.json" beside it: an
// array of {"match", "text", "json"}; the first entry whose "match" occurs in
// the request's text answers, with "json" (dumped) when the request carries a
// schema and "text" otherwise. Every chat request is noted as one JSON line in
// "fake-requests.jsonl": {"match", "schema", "images", "tokens", "text"}; a
// request past the context (tokens counted roughly as Qwen's tokenizer does)
// gets llama-server's exceed_context_size_error and is noted with
// "overflow": true, and a picture other than JPEG/PNG/BMP/GIF gets its 400.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/http_server.h"

using nlohmann::json;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

namespace {

bool regular_file(const char* p) {
  struct stat st;
  return stat(p, &st) == 0 && S_ISREG(st.st_mode);
}

bool decimal(const char* s, long lo, long hi, long& out) {
  if (!*s) return false;
  for (const char* p = s; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  out = std::strtol(s, nullptr, 10);
  return out >= lo && out <= hi;
}

bool valid_command_line(int argc, char** argv, long& port) {
  if (argc != 19) return false;
  auto is = [&](int i, const char* v) { return std::string(argv[i]) == v; };
  long threads = 0;
  return is(1, "-m") && regular_file(argv[2]) && is(3, "--mmproj") && regular_file(argv[4]) && is(5, "--host") &&
         is(6, "127.0.0.1") && is(7, "--port") && decimal(argv[8], 1, 65535, port) && is(9, "-c") && is(10, "8192") &&
         is(11, "-t") && decimal(argv[12], 2, 12, threads) && is(13, "--no-webui") && is(14, "--jinja") &&
         is(15, "--api-key-file") && std::string(argv[16]).size() > 0 && is(17, "-ngl") && is(18, "99");
}

// The keys of an --api-key-file as the real server reads them; false when it
// cannot be opened.
bool read_keys(const char* path, std::vector<std::string>& keys) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') keys.push_back(line);
  return true;
}

// What the real server says of a model file it cannot read as GGUF, or ""
// when the header is one it loads.
std::string gguf_refusal(const char* path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[8] = {};
  if (!in.read(reinterpret_cast<char*>(h), 8)) return "gguf_init_from_reader: failed to read magic";
  if (std::string(reinterpret_cast<char*>(h), 4) != "GGUF") {
    std::string shown;
    for (int i = 0; i < 4; ++i) shown += h[i] >= 32 && h[i] < 127 ? static_cast<char>(h[i]) : '?';
    return "gguf_init_from_reader: invalid magic characters: '" + shown + "', expected 'GGUF'";
  }
  uint32_t version = h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint32_t>(h[7]) << 24;
  if (version == 1) return "gguf_init_from_reader: GGUFv1 is no longer supported, please use a more up-to-date version";
  if (version > 3)
    return "gguf_init_from_reader: this GGUF file is version " + std::to_string(version) +
           " but this software only supports up to version 3";
  return "";
}

bool valid_chat(const json& body) {
  if (!body.is_object() || body.value("model", "") != "local") return false;
  if (!body.contains("stream") || body["stream"] != false) return false;
  if (!body.contains("cache_prompt") || body["cache_prompt"] != false) return false;
  if (!body.contains("temperature") || !body.contains("max_tokens")) return false;
  auto& msgs = body["messages"];
  if (!msgs.is_array() || msgs.size() != 1 || msgs[0].value("role", "") != "user") return false;
  auto& parts = msgs[0]["content"];
  if (!parts.is_array()) return false;
  for (auto& p : parts) {
    std::string type = p.value("type", "");
    if (type == "text" && p.contains("text") && p["text"].is_string()) continue;
    if (type == "image_url" && p.contains("image_url") && p["image_url"].value("url", "").rfind("data:image/", 0) == 0)
      continue;
    return false;
  }
  return true;
}

// Tokens of a text, counted as Qwen's tokenizer roughly counts them and the
// same way every time (as tests/ui-support/chat.ts does): one per digit, two
// per three Chinese characters, one per English word of up to six letters,
// one per line break and per other sign; spaces join the word after them.
long approx_tokens(const std::string& s) {
  long tokens = 0, han = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= '0' && c <= '9') {
      ++tokens, ++i;
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      size_t j = i;
      while (j < s.size() && ((s[j] | 0x20) >= 'a' && (s[j] | 0x20) <= 'z')) ++j;
      tokens += (j - i + 5) / 6, i = j;
    } else if (c == '\n') {
      while (i < s.size() && s[i] == '\n') ++i;
      ++tokens;
    } else if (c == ' ') {
      ++i;
    } else if (c < 0x80) {
      ++tokens, ++i;
    } else {
      size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      unsigned cp = 0;
      if (len == 3 && i + 2 < s.size()) cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f);
      if ((cp >= 0x3400 && cp <= 0x9fff) || (cp >= 0xf900 && cp <= 0xfaff)) ++han;
      else ++tokens;
      i += len;
    }
  }
  return tokens + (han * 2 + 1) / 3;
}

// The longest head of `text` within `room` tokens, cut at a character.
std::string cut_to_tokens(const std::string& text, long room) {
  if (approx_tokens(text) <= room) return text;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    unsigned char c = text[i];
    if (c >= 0xf0) len = 4; else if (c >= 0xe0) len = 3; else if (c >= 0xc0) len = 2;
    std::string next = out + text.substr(i, len);
    if (approx_tokens(next) > room) break;
    out = std::move(next), i += len;
  }
  return out;
}

// Pictures llama-server decodes without ffmpeg on its PATH (of what the
// application may send).
bool decodable_image(const std::string& url) {
  for (const char* type : {"data:image/jpeg;", "data:image/png;", "data:image/bmp;", "data:image/gif;"})
    if (url.rfind(type, 0) == 0) return true;
  return false;
}

constexpr long kImageTokens = 256;
constexpr long kTemplateTokens = 12;

// One scripted answer, or nothing when no entry matches.
struct Scripted {
  std::string match;
  std::string answer;
};

std::optional<Scripted> scripted_answer(const std::string& text, bool schema) {
  std::ifstream in("fake-answers.json");
  json entries = json::parse(in, nullptr, false);
  if (!entries.is_array()) return std::nullopt;
  for (auto& e : entries) {
    std::string match = e.value("match", "");
    if (match.empty() || text.find(match) == std::string::npos) continue;
    if (schema && e.contains("json")) return Scripted{match, e["json"].dump()};
    if (e.contains("text")) return Scripted{match, e["text"].get<std::string>()};
    return Scripted{match, ""};
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  {
    std::ifstream in("fake-mode");
    std::getline(in, mode);
  }
  {
    std::ofstream log("fake-launches.txt", std::ios::app);
    struct stat in_st, null_st;
    bool stdin_null = fstat(0, &in_st) == 0 && stat("/dev/null", &null_st) == 0 && in_st.st_rdev == null_st.st_rdev;
    log << getpid() << "\t" << (stdin_null ? "stdin-null" : "stdin-other");
    for (int i = 1; i < argc; ++i) log << "\t" << argv[i];
    log << "\n";
  }
  long port = 0;
  if (!valid_command_line(argc, argv, port)) {
    std::fprintf(stderr, "fake llama-server: bad command line\n");
    return 2;
  }
  std::vector<std::string> keys;
  if (!read_keys(argv[16], keys)) {
    std::fprintf(stderr, "error while handling argument \"--api-key-file\": error: failed to open file '%s'\n", argv[16]);
    return 1;
  }
  {
    std::ofstream noted("fake-keys.txt", std::ios::app);
    for (auto& k : keys) noted << k << "\n";
  }
  long n_ctx = 8192;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-c") n_ctx = std::strtol(argv[i + 1], nullptr, 10);
  std::printf("fake llama-server: booting on port %ld\n", port);
  std::fflush(stdout);
  std::fprintf(stderr, "fake llama-server: stderr line\n");
  for (auto [path, what] : {std::pair{argv[2], "model"}, std::pair{argv[4], "multimodal model"}}) {
    std::string why = gguf_refusal(path);
    if (why.empty()) continue;
    std::fprintf(stderr, "%s\nsrv    load_model: failed to load %s, '%s'\n", why.c_str(), what, path);
    std::fprintf(stderr, "srv    operator(): operator(): cleaning up before exit...\n"
                         "srv  llama_server: exiting due to model loading error\n");
    return 1;
  }

  if (mode == "exit") return 1;
  if (mode == "exit-first") {
    if (!regular_file("fake-exited-once")) {
      std::ofstream("fake-exited-once") << "1";
      return 1;
    }
  }
  if (mode == "never") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  long slow_ms = 0;
  if (mode.rfind("slow ", 0) == 0) slow_ms = std::strtol(mode.c_str() + 5, nullptr, 10);
  auto start = std::chrono::steady_clock::now();

  std::mutex log_mu;
  testsupport::HttpServer srv("127.0.0.1", static_cast<uint16_t>(port));
  if (!srv.listening()) {
    std::fprintf(stderr, "fake llama-server: couldn't bind to port %ld\n", port);
    return 3;
  }
  const bool strict = regular_file("fake-strict");
  auto note_request = [&](const HttpRequest& req) {
    std::lock_guard lock(log_mu);
    std::ofstream("fake-all-requests.txt", std::ios::app) << req.method << " " << req.target << "\n";
  };
  // Like llama-server, it answers any page origin, preflight included,
  // unless it is strict.
  auto allow_origin = [&](const HttpRequest& req, HttpResponse& res) {
    note_request(req);
    if (!strict && !req.header("Origin").empty()) res.header("Access-Control-Allow-Origin", req.header("Origin"));
  };
  auto loading = [&] {
    return mode == "503" || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(slow_ms) ||
           (mode == "gated" && !regular_file("fake-ready"));
  };
  // As the real server, before any route: 503 while loading, then 401 for a
  // request without one of its keys (but /health). True when it answered.
  auto refused = [&](const HttpRequest& req, HttpResponse& res) {
    if (loading()) {
      res.status = 503;
      res.set(R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})",
              "application/json; charset=utf-8");
      return true;
    }
    if (keys.empty() || req.path == "/health" || req.path == "/v1/health") return false;
    std::string given = req.header("Authorization");
    if (given.empty()) given = req.header("X-Api-Key");
    if (given.rfind("Bearer ", 0) == 0) given = given.substr(7);
    if (std::find(keys.begin(), keys.end(), given) != keys.end()) return false;
    res.status = 401;
    res.set(R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})",
            "application/json; charset=utf-8");
    return true;
  };
  if (!strict) {
    srv.route("OPTIONS", "*", [&](const HttpRequest& req, HttpResponse& res) {
      allow_origin(req, res);
      res.header("Access-Control-Allow-Credentials", "true");
      res.header("Access-Control-Allow-Methods", "GET, POST");
      res.header("Access-Control-Allow-Headers", "*");
      res.set("", "text/html");
    });
  }
  srv.get("/health", [&](const HttpRequest& req, HttpResponse& res) {
    allow_origin(req, res);
    if (!refused(req, res)) res.set(R"({"status":"ok"})", "application/json");
  });
  srv.post("/v1/chat/completions", [&](const HttpRequest& req, HttpResponse& res) {
    allow_origin(req, res);
    if (refused(req, res)) return;
    if (mode == "chat500") {
      res.status = 500;
      res.set(R"({"error":{"code":500,"message":"internal error"}})", "application/json");
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !valid_chat(body)) {
      res.status = 400;
      res.set(R"({"error":{"code":400,"message":"invalid request"}})", "application/json");
      return;
    }
    // What llama-server refuses before it answers: a picture it cannot
    // decode, a request its context (-c) cannot hold.
    size_t images = 0;
    long tokens = kTemplateTokens;
    std::string text;
    for (auto& p : body["messages"][0]["content"]) {
      if (p["type"] == "text") {
        text += p["text"].get<std::string>() + "\n";
        tokens += approx_tokens(p["text"].get<std::string>());
      } else {
        ++images;
        tokens += kImageTokens;
        if (mode == "noimage") {
          res.status = 500;
          res.set(R"({"error":{"code":500,"message":"image input is not supported - hint: if this is unexpected, you may need to provide the mmproj","type":"server_error"}})",
                  "application/json");
          return;
        }
        if (!decodable_image(p["image_url"]["url"].get<std::string>())) {
          res.status = 400;
          res.set(R"({"error":{"code":400,"message":"Failed to load image or audio file","type":"invalid_request_error"}})",
                  "application/json");
          return;
        }
      }
    }
    if (tokens >= n_ctx) {
      json error = {{"code", 400},
                    {"message", "request (" + std::to_string(tokens) + " tokens) exceeds the available context size (" +
                                    std::to_string(n_ctx) + " tokens), try increasing it"},
                    {"type", "exceed_context_size_error"},
                    {"n_prompt_tokens", tokens},
                    {"n_ctx", n_ctx}};
      res.status = 400;
      res.set(json({{"error", error}}).dump(), "application/json");
      if (mode == "script") {
        std::lock_guard lock(log_mu);
        std::ofstream("fake-requests.jsonl", std::ios::app)
            << json({{"match", nullptr}, {"overflow", true}, {"tokens", tokens}, {"images", images}, {"text", text}}).dump() << "\n";
      }
      return;
    }
    bool schema = body.contains("json_schema");
    std::string answer = schema ? R"({"name":"样例"})" : "样例名称";
    if (mode == "script") {
      auto hit = scripted_answer(text, schema);
      if (hit) answer = hit->answer;
      json note = {{"match", hit ? json(hit->match) : json(nullptr)}, {"schema", schema}, {"images", images},
                   {"tokens", tokens}, {"text", text}};
      std::lock_guard lock(log_mu);
      std::ofstream("fake-requests.jsonl", std::ios::app) << note.dump() << "\n";
    }
    // An answer runs until the context is full.
    std::string whole = answer;
    answer = cut_to_tokens(whole, n_ctx - tokens);
    json out = {{"object", "chat.completion"},
                {"model", "local"},
                {"choices", json::array({{{"index", 0},
                                          {"finish_reason", answer.size() < whole.size() ? "length" : "stop"},
                                          {"message", {{"role", "assistant"}, {"content", answer}}}}})}};
    res.set(out.dump(), "application/json");
  });
  // Anything else is noted and refused.
  srv.route("*", "*", [&](const HttpRequest& req, HttpResponse& res) {
    note_request(req);
    if (refused(req, res)) return;
    res.status = 404;
    res.set("", "text/plain");
  });
  // Serves until the test or the application ends it.
  for (;;) pause();
}
