// The fast read path: the fs service opens and checks a file span
// (read_grant), the window hands the open file to the page's web process,
// which reads it into an ArrayBuffer once. This is what passes between them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include "shell.h"
#include "webext/protocol.h"

namespace sorvio::shell {

// An open, already checked span of a file, kept in the resource table until
// the window takes it to the page. Closes its descriptor when dropped.
struct ReadSpan : Resource {
  ReadSpan(int f, std::string p, uint64_t off, uint64_t len) : fd(f), path(std::move(p)), offset(off), length(len) {}
  ~ReadSpan() override {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::string path;
  uint64_t offset, length;
};

}  // namespace sorvio::shell
