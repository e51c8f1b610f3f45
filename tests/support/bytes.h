// File contents whose every byte tells its offset apart from its neighbours'
// (and, through i / 4096, one 4 KiB block from the next), so a misplaced,
// missing or repeated span shows. The page scripts check against the same
// formula: ((i * 131) + floor(i / 4096)) & 255.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace testsupport {

inline std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// Compares contents that may be hundreds of MiB: a failure names both sizes, a digest of each and
// the first byte that differs with a few of its neighbours, never the data itself.
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto digest = [](const std::string& s) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return std::string(out);
  };
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  auto near = [at](const std::string& s) {
    std::string hex;
    char b[4];
    for (size_t i = at; i < s.size() && i < at + 16; ++i) {
      std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(s[i]));
      hex += b;
    }
    return hex.empty() ? std::string("(end)") : hex;
  };
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes (digest " << digest(got) << "), want "
                                       << want.size() << " bytes (digest " << digest(want)
                                       << "); first difference at byte " << at << ": got " << near(got)
                                       << "· want " << near(want);
}

}  // namespace testsupport
