// sorvio-decode: decodes one picture or video frame of a user's and exits.
// The application starts it for every decode, with the file (or the bytes
// the page sent) as its standard input and a pipe as its standard output:
//
//   sorvio-decode 1 PARENT picture|video rgba|jpeg|size MAX QUALITY OFFSET LENGTH|- FRACTION|- AS_BYTES CPU_SECONDS
//
// and it answers with one line
//
//   SORVIO-DECODE 1 STATUS WIDTH HEIGHT SOURCE_WIDTH SOURCE_HEIGHT FORMAT|- DURATION COUNT
//
// followed by COUNT bytes: the picture, or the error text. An updated
// application may meet an older decoder: the protocol stays this small, and
// its first word is its version.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode.h"

namespace {

bool write_all(const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n) {
    ssize_t w = ::write(1, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool whole(const char* s, unsigned long long& out) {
  if (!*s || std::strspn(s, "0123456789") != std::strlen(s) || std::strlen(s) > 19) return false;
  out = std::strtoull(s, nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorvio::decoder;
  // Nothing of the application's but the two pipes, and gone when it is.
  ::close_range(3, ~0u, 0);
  unsigned long long parent = 0, max = 0, quality = 0, offset = 0, length = 0, as = 0, cpu = 0;
  if (argc != 12 || std::strcmp(argv[1], "1") != 0 || !whole(argv[2], parent)) return 2;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (static_cast<unsigned long long>(::getppid()) != parent) return 2;
  const std::string kind = argv[3], out = argv[4];
  const bool has_length = std::strcmp(argv[8], "-") != 0;
  if ((kind != "picture" && kind != "video") || (out != "rgba" && out != "jpeg" && out != "size") ||
      !whole(argv[5], max) || max > 1000000 || !whole(argv[6], quality) || !whole(argv[7], offset) ||
      (has_length && !whole(argv[8], length)) || !whole(argv[10], as) || !whole(argv[11], cpu))
    return 2;
  // The caps hold before a byte of the file is read.
  rlimit none{0, 0}, space{as, as}, time{cpu, cpu + 1};
  if (::setrlimit(RLIMIT_CORE, &none) != 0 || ::setrlimit(RLIMIT_AS, &space) != 0 || ::setrlimit(RLIMIT_CPU, &time) != 0)
    return 2;
  Span in{0, offset, has_length ? std::optional<uint64_t>(length) : std::nullopt};
  Answer a;
  if (kind == "picture") {
    Output o = out == "jpeg" ? Output::Jpeg : out == "size" ? Output::Size : Output::Rgba;
    a = decode_picture(in, o, static_cast<int>(max), static_cast<int>(quality));
  } else {
    std::optional<double> fraction;
    if (std::strcmp(argv[9], "-") != 0) fraction = std::strtod(argv[9], nullptr);
    a = decode_video_frame(in, fraction, static_cast<int>(max));
  }
  const std::string& body = a.status == 200 ? std::string() : a.error;
  const size_t count = a.status == 200 ? a.bytes.size() : body.size();
  char head[256];
  int n = std::snprintf(head, sizeof head, "SORVIO-DECODE 1 %d %d %d %d %d %s %.6f %zu\n", a.status, a.width, a.height,
                        a.source_width, a.source_height, a.format.empty() ? "-" : a.format.c_str(), a.duration, count);
  if (n <= 0 || !write_all(head, static_cast<size_t>(n))) return 3;
  if (!(a.status == 200 ? write_all(a.bytes.data(), count) : write_all(body.data(), count))) return 3;
  return 0;
}
