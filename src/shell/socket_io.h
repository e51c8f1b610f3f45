// Writing whole buffers to a socket, for the shell's own loopback servers.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace sorvio::shell {

// Sends every byte, going on after interruptions; false once the peer is
// gone (never SIGPIPE).
inline bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace sorvio::shell
