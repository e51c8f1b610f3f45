// What a downloaded package (the engine's or an update of the application)
// may unpack to. A real one holds a few dozen files of about 100 MB in all;
// a package past these is refused before it fills the disk.
#pragma once

#include <cstdint>

namespace sorvio::shell {

inline constexpr uint64_t kPackageMaxUnpackedBytes = 1ull << 30;
inline constexpr uint64_t kPackageMaxEntries = 20000;

}  // namespace sorvio::shell
