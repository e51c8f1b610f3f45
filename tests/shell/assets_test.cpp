/*
 * Checks how the shell finds, decodes and serves the page's files, and how it adds a content
 * policy to the page. The AssetLookup tests build small registries from text that is compressed on
 * the spot, then ask for a key with resolve_asset_key or for decoded bytes and a type with
 * serve_asset. The EmbeddedRegistry tests use the registry linked into the executable and compare
 * it with the build output on disk, so that directory must be the one the executable was built
 * from. The last test works on hand-made pages and needs no registry.
 */
#include "src/shell/assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <brotli/encode.h>

using namespace sorvio::shell;
namespace fs = std::filesystem;

namespace {

// The buffer starts at brotli's worst-case size for the input. n carries that capacity into the
// encoder and comes back as the number of bytes written, so the final resize must use it.
std::vector<uint8_t> compress(const std::string& s) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const uint8_t*>(s.data()), &n, out.data());
  out.resize(n);
  return out;
}

// Owns the compressed bytes that its entries point into. The fixture has to outlive the use of
// those entries, and a copied Fixture would still point at the buffers of the first one.
struct Fixture {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  std::vector<AssetEntry> entries;
  explicit Fixture(std::vector<std::pair<std::string, std::string>> raw) {
    // Pairs sort by key first, so the registry receives its entries in ascending byte order
    // whatever order a test lists them in.
    std::sort(raw.begin(), raw.end());
    for (auto& [k, v] : raw) files.emplace_back(k, compress(v));
    for (auto& [k, v] : files) entries.push_back({k, v.data(), v.size()});
  }
  AssetRegistry registry() const { return AssetRegistry(entries); }
};

}  // namespace

// Each path is traced to the key that answers it. For "/docs/" the slash goes, neither "/docs" nor
// "/docs.html" exists, and "/docs/index.html" is found. A path that matches nothing ends at
// "/index.html", which also covers the malformed escapes.
TEST(AssetLookup, FallbackRules) {
  Fixture f({{"/index.html", "page"},
             {"/about.html", "about"},
             {"/docs/index.html", "docs"},
             {"/assets/app.js", "js"},
             {"/中文 名.png", "png"},
             {"/a b.css", "css"}});
  auto reg = f.registry();
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},      // trailing slash dropped
      {"/about", "/about.html"},                   // ".html" appended
      {"/docs", "/docs/index.html"},               // "/index.html" appended
      {"/docs/", "/docs/index.html"},
      {"/missing/thing.js", "/index.html"},       // last answer
      {"/a%20b.css", "/a b.css"},                 // percent-escapes decoded
      {"/%E4%B8%AD%E6%96%87%20%E5%90%8D.png", "/中文 名.png"},
      {"/assets/app.js?v=3#x", "/assets/app.js"},  // query and fragment ignored
      {"/bad%zzescape", "/index.html"},
      {"/a%2", "/index.html"},                     // cut escape kept as written
  };
  for (auto& c : cases) {
    auto key = resolve_asset_key(reg, c.path);
    // The key is optional, so it is asserted before it is dereferenced. A failed assertion leaves
    // the test and skips the remaining cases.
    ASSERT_TRUE(key) << c.path;
    EXPECT_EQ(*key, c.key) << c.path;
  }
}

TEST(AssetLookup, NoIndexMeansNoAnswer) {
  // With a single pair, the bare nested braces used in the other tests could be read in more than
  // one way, so the vector type is written out.
  Fixture f(std::vector<std::pair<std::string, std::string>>{{"/app.js", "x"}});
  auto reg = f.registry();
  // The last answer is itself a lookup of "/index.html". Without that entry a miss gives an empty
  // result, while an exact match still works.
  EXPECT_FALSE(resolve_asset_key(reg, "/nothing"));
  EXPECT_TRUE(resolve_asset_key(reg, "/app.js"));
}

TEST(AssetLookup, ServesDecodedBytesWithFittingTypes) {
  Fixture f({{"/index.html", "<!doctype html><p>灵序坊</p>"},
             {"/assets/x.js", "export{}"},
             {"/assets/w.mjs", "m"},
             {"/assets/s.css", "a{}"},
             {"/models/m.json", "{}"},
             {"/models/m.bin", std::string("\0\1\2", 3)},
             {"/mark-chip.png", "png"}});
  auto reg = f.registry();
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {{"/", "text/html;charset=utf-8"},
               {"/assets/x.js", "text/javascript;charset=utf-8"},
               {"/assets/w.mjs", "text/javascript;charset=utf-8"},
               {"/assets/s.css", "text/css;charset=utf-8"},
               {"/models/m.json", "application/json;charset=utf-8"},
               {"/models/m.bin", "application/octet-stream"},
               {"/mark-chip.png", "image/png"}};
  for (auto& c : cases) {
    auto a = serve_asset(reg, c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->mime, c.mime) << c.path;
  }
  // Dereferenced without a check because the loop above has already asserted that "/" is served.
  auto page = serve_asset(reg, "/");
  EXPECT_EQ(std::string(page->bytes.begin(), page->bytes.end()), "<!doctype html><p>灵序坊</p>");
  // The content starts with a zero byte, so a size of 3 shows that the length is carried along and
  // not found by looking for a terminator.
  auto bin = serve_asset(reg, "/models/m.bin");
  EXPECT_EQ(bin->bytes.size(), 3u);
}

// A failed decode is reported as an empty result, which callers have to test before use.
TEST(AssetLookup, CorruptStreamIsRefused) {
  const uint8_t junk[] = {0xff, 0x00, 0x13, 0x37};
  EXPECT_FALSE(brotli_decode(junk, sizeof junk));
}

// The registry compiled into the executable holds exactly the build output,
// and each value is a plain brotli stream that the standard decoder reads.
TEST(EmbeddedRegistry, EveryEntryDecodesToItsFile) {
  const auto& reg = embedded_assets();
  fs::path dist = SORVIO_DIST_DIR;
  size_t files = 0;
  // Hidden files are left out by their own name only; a plain file inside a hidden directory is
  // still counted.
  for (auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') ++files;
  // An equal count, together with the loop below opening a file for each key, rules out both
  // missing and surplus entries as long as the keys are distinct.
  ASSERT_EQ(reg.entries().size(), files);
  // The brotli command line tool, when installed, gives a check that does not depend on
  // brotli_decode. Otherwise the shell's own decoder is used.
  bool have_cli = std::system("command -v brotli >/dev/null 2>&1") == 0;
  // The process id keeps test runs going on at the same time out of each other's files.
  fs::path tmp = fs::temp_directory_path() / ("sorvio-assets-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  for (const AssetEntry& e : reg.entries()) {
    std::string key(e.key);
    // Keys begin with a slash. It has to be cut off, since joining an absolute path to dist would
    // discard dist.
    std::ifstream in(dist / key.substr(1), std::ios::binary);
    ASSERT_TRUE(in) << key;
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string got;
    if (have_cli) {
      fs::path br = tmp / "x.br", out = tmp / "x";
      // The stream is a temporary that closes at the end of this statement, so the data is on file
      // before the command reads it.
      std::ofstream(br, std::ios::binary).write(reinterpret_cast<const char*>(e.data), static_cast<std::streamsize>(e.size));
      // Both file names are reused for each entry, so -f is needed to overwrite the previous
      // output.
      std::string cmd = "brotli -d -f -o '" + out.string() + "' '" + br.string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << key;
      std::ifstream o(out, std::ios::binary);
      got.assign((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
    } else {
      auto d = brotli_decode(e.data, e.size);
      ASSERT_TRUE(d) << key;
      got.assign(d->begin(), d->end());
    }
    EXPECT_EQ(got.size(), want.size()) << key;
    // Compared as a plain truth value so that a mismatch does not print megabytes of binary
    // content.
    EXPECT_TRUE(got == want) << key;
  }
  fs::remove_all(tmp);
  EXPECT_TRUE(reg.find("/index.html"));
  EXPECT_TRUE(reg.find("/mark-chip.png"));
  auto face = serve_asset(reg, "/models/face_recognition_model.bin");
  ASSERT_TRUE(face);
  EXPECT_EQ(face->bytes.size(), 6444032u);
}

TEST(EmbeddedRegistry, PageIsTheInterfacesOwnWithoutCsp) {
  auto page = serve_asset(embedded_assets(), "/");
  ASSERT_TRUE(page);
  std::string html(page->bytes.begin(), page->bytes.end());
  EXPECT_NE(html.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(html.find("<title>灵序坊 Sorvio</title>"), std::string::npos);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);
  // The built page carries no policy of its own; add_page_content_policy inserts one, as the next
  // test shows.
  EXPECT_EQ(html.find("Content-Security-Policy"), std::string::npos);
  // An unknown path answers with the same page.
  auto other = serve_asset(embedded_assets(), "/settings/anything");
  ASSERT_TRUE(other);
  // The key names the file that answered, not the path that was asked for.
  EXPECT_EQ(other->key, "/index.html");
}

// The policy must come before any script it is to govern. The cases place it after the head tag in
// either letter case, after the doctype when there is only a "header" element, and at the very
// start when there is neither.
TEST(PageContentPolicy, GoesFirstInTheHeadAllowingOnlyThePagesOwnInlineScripts) {
  const std::string bin = "http://127.0.0.1:40123";
  // Each hash covers the exact text between the script tags, so the line breaks and blanks around
  // b() count. Editing a script in the cases means computing its hash again.
  const std::string a_hash = "'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='";
  const std::string b_hash = "'sha256-vJZYjneEF8LRio5tFk2+HT+ejJJK2TwIJsCCMksNLhE='";
  struct Case {
    const char* what;
    std::string html;
    std::string before_meta;  // what the page holds up to the policy
    // Hashes are listed in page order, and a script with a src adds none.
    std::vector<std::string> hashes;
  } cases[] = {
      {"a head", "<!doctype html><html><HEAD lang=x><script>a()</script><script src=\"/m.js\"></script></head></html>",
       "<!doctype html><html><HEAD lang=x>", {a_hash}},
      {"two inline scripts", "<!doctype html><head><script type=\"module\">\n  b();\n</script></head><body><script>a()</script>",
       "<!doctype html><head>", {b_hash, a_hash}},
      {"a header but no head", "<!DOCTYPE html><header>x</header>", "<!DOCTYPE html>", {}},
      {"neither", "<p>text</p>", "", {}},
  };
  for (auto& c : cases) {
    ServedAsset page{"/index.html", "text/html;charset=utf-8", std::vector<uint8_t>(c.html.begin(), c.html.end())};
    add_page_content_policy(page, bin);
    std::string out(page.bytes.begin(), page.bytes.end());
    std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + page_content_policy(bin, c.hashes) + "\">";
    // Apart from the inserted tag, the page must come out byte for byte as it went in.
    EXPECT_EQ(out, c.before_meta + meta + c.html.substr(c.before_meta.size())) << c.what;
  }
  std::string policy = page_content_policy(bin, {a_hash});
  // The semicolon right after the hash shows that script-src ends there and allows nothing more.
  for (const std::string& part : std::vector<std::string>{"default-src 'self'", "script-src 'self' 'wasm-unsafe-eval' " + a_hash + ";",
                                  std::string("img-src 'self' data: blob:;"), "media-src 'self' data: blob: " + bin + ";",
                                  std::string("object-src 'none'")})
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  // The opening quote matters: without it the search would also hit 'wasm-unsafe-eval', which is
  // allowed.
  EXPECT_EQ(policy.find("'unsafe-eval'"), std::string::npos);
  // "style-src " has 10 characters and "'self' " has 7, so the first 'unsafe-inline' must stand 17
  // characters into that directive. If both searches miss, npos + 17 wraps to 16 and the check
  // still fails.
  EXPECT_EQ(policy.find("'unsafe-inline'"), policy.find("style-src 'self' 'unsafe-inline'") + 17);  // styles only
  // Scripts and other files are served as they are.
  ServedAsset script{"/a.js", "text/javascript", {'x'}};
  add_page_content_policy(script, bin);
  EXPECT_EQ(script.bytes, std::vector<uint8_t>{'x'});
}
