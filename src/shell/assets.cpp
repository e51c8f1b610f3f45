#include "assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace sorvio::shell {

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
  std::string path = percent_decode(request_path);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (has_key(candidate)) return candidate;
  }
  if (has_key("/index.html")) return std::string("/index.html");
  return std::nullopt;
}

std::string mime_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  std::string ext;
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
  if (mime.rfind("text/", 0) == 0 || mime == "application/json") mime += ";charset=utf-8";
  return ServedAsset{*key, std::move(mime), std::move(*bytes)};
}

}  // namespace sorvio::shell
