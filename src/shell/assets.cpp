/*
 * Turns a request path into the bytes and content type of an embedded file, and fits HTML answers
 * with a Content-Security-Policy. serve_asset runs the lookup: resolve_asset_key picks a key, the
 * registry yields its entry, brotli_decode unpacks it and mime_type_for names the type.
 * add_page_content_policy needs that finished ServedAsset, because it hashes inline scripts from
 * the decoded text. The registry is only read.
 */
#include "assets.h"

#include <algorithm>

#include <brotli/decode.h>
#include <glib.h>

#include <cctype>

namespace sorvio::shell {

// Binary search, so an entry out of key order can be missed though present. The pointer leads into
// the array the registry was built over, which it does not own.
const AssetEntry* AssetRegistry::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // A cut-off "%4" at the end stays as text. "%2F" gives 2 * 16 + 15 = 47, a slash. Output is
    // not decoded again: "%2541" becomes "%41".
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

std::optional<std::string> resolve_asset_key(const AssetRegistry& registry, std::string_view request_path) {
  return resolve_asset_key([&](std::string_view k) { return registry.find(k) != nullptr; }, request_path);
}

std::optional<std::string> resolve_asset_key(const std::function<bool(std::string_view)>& has_key,
                                             std::string_view request_path) {
  // Query and fragment are not part of the key.
  if (auto q = request_path.find_first_of("?#"); q != std::string_view::npos) request_path = request_path.substr(0, q);
  // Decoded after the query is cut, so an escaped "%3F" stays in the path, and before the slashes
  // are trimmed, so escaped ones are trimmed too.
  std::string path = percent_decode(request_path);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;
  // "/about/?x=1" is "/about" by now and tries "/about", "/about.html" and "/about/index.html" in
  // turn.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (has_key(candidate)) return candidate;
  }
  // An unknown path gets the index page instead of a miss; only the returned key tells the two
  // apart.
  if (has_key("/index.html")) return std::string("/index.html");
  return std::nullopt;
}

std::string mime_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  std::string ext;
  // A dot counts only after the last slash: for "/v1.2/data" ext stays empty, matches no row and
  // the fallback type is returned.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    for (char c : key.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},       {"webp", "image/webp"},
      {"gif", "image/gif"},         {"wasm", "application/wasm"},  {"txt", "text/plain"},
      {"map", "application/json"},  {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"bin", "application/octet-stream"},
  };
  for (auto& [e, m] : table)
    if (ext == e) return m;
  return "application/octet-stream";
}

std::optional<std::vector<uint8_t>> brotli_decode(const uint8_t* data, size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<uint8_t> out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  uint8_t buf[1 << 16];
  BrotliDecoderResult r;
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // All input was offered at once, so a decoder asking for more means a truncated stream. Bytes
  // left over after a complete stream are refused as well.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetRegistry& registry, std::string_view request_path) {
  auto key = resolve_asset_key(registry, request_path);
  if (!key) return std::nullopt;
  const AssetEntry* e = registry.find(*key);
  auto bytes = brotli_decode(e->data, e->size);
  if (!bytes) return std::nullopt;
  std::string mime = mime_type_for(*key);
  // With this suffix on the type, later checks must compare its beginning, as
  // add_page_content_policy does.
  if (mime.rfind("text/", 0) == 0 || mime == "application/json") mime += ";charset=utf-8";
  return ServedAsset{*key, std::move(mime), std::move(*bytes)};
}

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Builds a CSP hash source, single quotes included. The browser hashes the exact text between the
// script tags, so case and blanks must arrive here unchanged.
std::string sha256_source(std::string_view text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

}  // namespace

std::string page_content_policy(std::string_view binary_origin, const std::vector<std::string>& script_hashes) {
  const std::string bin(binary_origin);
  std::string scripts = "'self' 'wasm-unsafe-eval'";  // the face networks' WebAssembly backend
  for (const auto& h : script_hashes) scripts += " " + h;
  // Requests may go to any web service: the user types the address of an OpenAI-compatible
  // service (LM Studio and the like run on plain http, often on another machine of the network),
  // and the engine's and Ollama's loopback ports are chosen at run time.
  return "default-src 'self'; script-src " + scripts + "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "media-src 'self' data: blob: " + bin + "; connect-src 'self' data: blob: http: https:; worker-src 'self' blob:; font-src 'self' data:; object-src 'none'; frame-src 'none'; "
         "base-uri 'self'; form-action 'none'";
}

void add_page_content_policy(ServedAsset& asset, std::string_view binary_origin) {
  if (asset.mime.rfind("text/html", 0) != 0) return;
  std::string html(asset.bytes.begin(), asset.bytes.end());
  // Lowering works byte by byte and keeps the length, so an offset found in low is valid in html
  // too. Searches use low; hashing and insertion use html.
  const std::string low = lowered(html);
  // The page's own inline scripts, by the hash of their text.
  std::vector<std::string> hashes;
  for (size_t at = low.find("<script"); at != std::string::npos; at = low.find("<script", at + 1)) {
    size_t open_end = low.find('>', at);
    if (open_end == std::string::npos) break;
    std::string_view attrs = std::string_view(low).substr(at + 7, open_end - at - 7);
    size_t close = low.find("</script", open_end);
    if (close == std::string::npos) break;
    // Scripts with a src are judged by their address, so no hash is taken. Inline ones would be
    // blocked without theirs, since script-src has no 'unsafe-inline'.
    if (attrs.find("src=") == std::string_view::npos && attrs.find("src =") == std::string_view::npos)
      hashes.push_back(sha256_source(std::string_view(html).substr(open_end + 1, close - open_end - 1)));
    at = close;
  }
  // First in the head, so that it governs everything after it; never before
  // the doctype (the page would fall into quirks mode).
  size_t insert = 0;
  // The character after "<head" is checked so that "<header>" does not pass for the head. Without
  // a head the policy goes behind a leading doctype, and without either at the very start.
  size_t head = low.find("<head");
  if (head != std::string::npos && head + 5 < low.size() && (low[head + 5] == '>' || std::isspace(static_cast<unsigned char>(low[head + 5])))) {
    insert = low.find('>', head) + 1;
  } else if (low.rfind("<!doctype", 0) == 0) {
    insert = low.find('>') + 1;
  }
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                     page_content_policy(binary_origin, hashes) + "\">";
  // Must follow the searches and hashing: from here on the offsets in low no longer match html.
  html.insert(insert, meta);
  asset.bytes.assign(html.begin(), html.end());
}

}  // namespace sorvio::shell
