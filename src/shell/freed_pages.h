// WebKit's allocator returns pages freed 300 ms ago to the system. Painting
// without a GPU frees and allocates tile and frame buffers of a megabyte and
// more, in the web process and in the window's, and a scroll or a search
// starting after a pause took them all as fresh pages, faulted in and cleared
// one by one: a frame of 50 to 100 ms beside busy cores. Kept for a few
// seconds, they are taken again warm. The setting is the allocator's exported
// tunable (nanoseconds), looked up by name so that a WebKit without it runs
// just the same; a value that does not look like a delay is left alone.
#pragma once

#include <dlfcn.h>

#include <cstdint>

namespace sorvio::shell {

inline void keep_freed_pages_longer() {
  constexpr uint64_t kKeptNs = 5'000'000'000ull;
  auto* delay = static_cast<uint64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
  if (!delay || *delay < 1'000'000ull || *delay >= kKeptNs) return;
  *delay = kKeptNs;
}

}  // namespace sorvio::shell
