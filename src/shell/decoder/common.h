// What the decoders of sorvio-decode and its modules share: answers, the
// budget, spans of the input, fitting and the answer's encoding.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "decode.h"

namespace sorvio::decoder::detail {

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

Answer fail(int status, std::string error);
Answer too_large(int w, int h);
std::string take_message(GError* e);
// Whether a picture stored at w × h may be decoded at dw × dh: its decoded
// pixels (and a turned copy) within the budget the page judges by too.
bool within_budget(int64_t w, int64_t h, int64_t dw, int64_t dh);
std::pair<int, int> fitted(int w, int h, int max_side);
// Reads up to `want` bytes of the span from `at` within it; the count read, or -1 with errno.
ssize_t read_span(const Span& in, uint64_t at, uint8_t* buf, size_t want);
// The whole span in memory (for decoders that read from memory only).
bool read_all(const Span& in, std::vector<uint8_t>& out);
// The answer made of a picture already upright and fitted.
Answer finish(GdkPixbuf* pic, Output out, int quality, Answer a);
// Fits an upright picture within max_side.
GPtr<GdkPixbuf> fit(GPtr<GdkPixbuf> pic, int max_side);
// Pixels some other decoder made, as a picture to fit and answer with.
GPtr<GdkPixbuf> wrap_rgba(const uint8_t* px, int w, int h, int stride);
// A function of a module beside the program (loaded once); null when missing.
void* module_function(const char* file, const char* symbol);

}  // namespace sorvio::decoder::detail
