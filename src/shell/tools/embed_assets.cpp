// Build-time tool: compresses every file below a folder into one blob of raw
// brotli streams and writes the registry index that points into it.
//   embed_assets <dist-dir> <out-dir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

static std::string c_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Three octal digits are the most such an escape can take, so a digit that follows in the
      // name is not absorbed into it; byte 0xE9 becomes \351.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <dist-dir> <out-dir>\n";
    return 2;
  }
  fs::path dist = argv[1], out = argv[2];
  if (!fs::is_directory(dist)) {
    std::cerr << "embed_assets: no such folder: " << dist << "\n";
    return 1;
  }
  std::vector<std::pair<std::string, fs::path>> files;
  for (auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dist).generic_string();
    // Looks at the start of the relative path, so everything below a top-level dot folder is left
    // out as well.
    if (rel.rfind(".", 0) == 0) continue;  // build stamps and hidden files
    files.emplace_back("/" + rel, e.path());
  }
  // A directory is walked in no fixed order; sorting by key gives the same blob and index for the
  // same files.
  std::sort(files.begin(), files.end());
  fs::create_directories(out);
  std::ofstream blob(out / "assets.blob", std::ios::binary);
  std::ofstream index(out / "assets_index.inc");
  uint64_t offset = 0;
  for (auto& [key, path] : files) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    // The bound is 0 when its calculation overflows, so a buffer a little larger than the input is
    // tried instead.
    if (cap == 0) cap = data.size() + 1024;
    std::vector<uint8_t> comp(cap);
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t comp_size = comp.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(), data.data(),
                               &comp_size, comp.data())) {
      std::cerr << "embed_assets: cannot compress " << key << "\n";
      return 1;
    }
    blob.write(reinterpret_cast<const char*>(comp.data()), static_cast<std::streamsize>(comp_size));
    index << "{\"" << c_escape(key) << "\", " << offset << "u, " << comp_size << "u},\n";
    // The streams lie back to back without padding: sizes 100 and 40 get offsets 0 and 100, and
    // the next stream starts at 140.
    offset += comp_size;
  }
  if (!blob || !index) {
    std::cerr << "embed_assets: write failed\n";
    return 1;
  }
  return 0;
}
