// Signatures made by the real minisign program, and the base64 text in which
// keys and signatures are configured and fed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files.h"

namespace testsupport {

inline std::string base64(const std::string& data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t)data[i] << 16 | (uint8_t)data[i + 1] << 8 | (uint8_t)data[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == data.size()) {
    uint32_t v = (uint8_t)data[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint8_t)data[i] << 16 | (uint8_t)data[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Two throwaway key pairs in `dir` ("sec"/"pub" and "sec2"/"pub2"); the
// public keys as base64 of their files, the form the build configures.
struct MinisignKeys {
  std::filesystem::path dir;
  std::string pub_b64, other_pub_b64;
  bool made = false;

  explicit MinisignKeys(std::filesystem::path in) : dir(std::move(in)) {
    std::filesystem::create_directories(dir);
    made = run("cd '" + dir.string() + "' && minisign -G -W -p pub -s sec >/dev/null 2>&1 && "
               "minisign -G -W -p pub2 -s sec2 >/dev/null 2>&1");
    pub_b64 = base64(slurp(dir / "pub"));
    other_pub_b64 = base64(slurp(dir / "pub2"));
  }
  // Signs `file` into file.minisig with `trusted` as its trusted comment
  // (other: the second key; legacy: the whole-message form). Its text, or
  // "" when minisign failed.
  std::string sign(const std::filesystem::path& file, const std::string& trusted, bool other = false,
                   bool legacy = false) const {
    std::string sec = (dir / (other ? "sec2" : "sec")).string();
    if (!run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec + "' -m '" + file.string() +
             "' -t \"$(printf '" + trusted + "')\" >/dev/null 2>&1 </dev/null"))
      return "";
    return slurp(file.string() + ".minisig");
  }

 private:
  static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
};

}  // namespace testsupport
