// The registry compiled into the executable: a blob of brotli streams and an
// index into it, both generated from the interface's build output.
#include <vector>

#include "assets.h"

extern "C" const uint8_t sorvio_assets_blob[];

namespace sorvio::shell {

namespace {
struct RawEntry {
  const char* key;
  size_t offset;
  size_t size;
};
const RawEntry kRaw[] = {
#include "assets_index.inc"
};
}  // namespace

const AssetRegistry& embedded_assets() {
  static const std::vector<AssetEntry> entries = [] {
    std::vector<AssetEntry> v;
    for (const RawEntry& r : kRaw) v.push_back({r.key, sorvio_assets_blob + r.offset, r.size});
    return v;
  }();
  static const AssetRegistry registry(entries);
  return registry;
}

}  // namespace sorvio::shell
