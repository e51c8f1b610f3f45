// File contents whose every byte tells its offset apart from its neighbours'
// (and, through i / 4096, one 4 KiB block from the next), so a misplaced,
// missing or repeated span shows. The page scripts check against the same
// formula: ((i * 131) + floor(i / 4096)) & 255.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

inline std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

}  // namespace testsupport
