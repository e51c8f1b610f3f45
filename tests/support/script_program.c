// A real executable of this machine that runs the shell script appended to
// its own file after the marker line: the tests' update packages carry it as
// their program, so that the program can be checked to be one this machine
// runs and still say, when started, that it was.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kMarker[] = "\n#!sorvio-script\n";

int main(int argc, char** argv) {
  (void)argc;
  FILE* f = fopen("/proc/self/exe", "rb");
  if (!f) return 126;
  size_t cap = 1 << 20, len = 0;
  char* buf = malloc(cap + 1);
  for (size_t n; buf && (n = fread(buf + len, 1, cap - len, f)) > 0;) {
    len += n;
    if (len == cap) buf = realloc(buf, (cap *= 2) + 1);
  }
  fclose(f);
  if (!buf) return 126;
  buf[len] = '\0';
  // The last marker: the one in this program's own data comes before it.
  char* script = NULL;
  for (char* at = buf; (at = memmem(at, len - (size_t)(at - buf), kMarker, sizeof kMarker - 1)); at++)
    script = at + sizeof kMarker - 1;
  if (!script) return 126;
  execl("/bin/sh", "sh", "-c", script, argv[0], (char*)NULL);
  return 127;
}
