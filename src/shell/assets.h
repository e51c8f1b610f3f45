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

}  // namespace sorvio::shell
