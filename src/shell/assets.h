// The registry of embedded interface files and the rules by which the shell
// serves them to the web view.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvio::shell {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/…"
  const uint8_t* data;   // one raw brotli stream
  size_t size;
};

class AssetRegistry {
 public:
  // Entries must be sorted by key.
  explicit AssetRegistry(std::span<const AssetEntry> entries) : entries_(entries) {}

  std::span<const AssetEntry> entries() const { return entries_; }
  const AssetEntry* find(std::string_view key) const;

 private:
  std::span<const AssetEntry> entries_;
};

// The registry compiled into the executable.
const AssetRegistry& embedded_assets();

struct ServedAsset {
  std::string key;   // the registry key that answered
  std::string mime;  // content type of the answer
  std::vector<uint8_t> bytes;
};

// Decodes a percent-escaped URL path; invalid escapes are kept as written.
std::string percent_decode(std::string_view path);

// The first registry key for a request path: escapes decoded, a trailing "/"
// dropped, "" → "index.html"; then ".html", then "/index.html" appended; at
// last "/index.html". nullopt only when even "/index.html" is missing.
std::optional<std::string> resolve_asset_key(const AssetRegistry& registry, std::string_view request_path);
// The same rules over any set of keys.
std::optional<std::string> resolve_asset_key(const std::function<bool(std::string_view)>& has_key,
                                             std::string_view request_path);

// Content type for a key, by its extension.
std::string mime_type_for(std::string_view key);

// Decompresses one raw brotli stream; nullopt on corrupt data.
std::optional<std::vector<uint8_t>> brotli_decode(const uint8_t* data, size_t size);

// Looks the request up and decodes the answer.
std::optional<ServedAsset> serve_asset(const AssetRegistry& registry, std::string_view request_path);

// The window's content policy: the page loads only its own files, shows only
// its own, data: and blob: images, plays media from itself and the binary
// path (`binary_origin`, "http://127.0.0.1:{port}"), and sends requests to
// itself, the loopback services (the binary path, the engine, Ollama) and
// https services (the AI services, the user's own included, and the place
// names). `script_hashes` ("sha256-…") allow the page's own inline scripts.
std::string page_content_policy(std::string_view binary_origin, const std::vector<std::string>& script_hashes = {});

// Puts the policy into an HTML answer as the first element of its head (the
// window's first page comes without response headers), with the hashes of
// the inline scripts the page holds. Other answers are left as they are.
void add_page_content_policy(ServedAsset& asset, std::string_view binary_origin);

}  // namespace sorvio::shell
