#include "common.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "picture_budget.h"

namespace sorvio::decoder::detail {

Answer fail(int status, std::string error) {
  Answer a;
  a.status = status;
  a.error = std::move(error);
  return a;
}

Answer too_large(int w, int h) {
  return fail(413, std::string(kPictureTooLarge) + "（" + std::to_string(w) + "×" + std::to_string(h) + "）");
}

std::string take_message(GError* e) {
  std::string m = e && e->message ? e->message : "未知错误";
  if (e) g_error_free(e);
  return m;
}

// Whether a picture stored at w × h may be decoded at dw × dh: its decoded
// pixels (and a turned copy) within the budget the page judges by too.
bool within_budget(int64_t w, int64_t h, int64_t dw, int64_t dh) {
  using namespace picture_budget;
  return w > 0 && h > 0 && w * h <= kMaxSide * kMaxSide && dw <= kMaxSide && dh <= kMaxSide &&
         dw * dh * kBytesPerPixel * kCopies <= kDecodeBudgetBytes;
}

std::pair<int, int> fitted(int w, int h, int max_side) {
  if (max_side <= 0 || std::max(w, h) <= max_side) return {w, h};
  double s = static_cast<double>(max_side) / std::max(w, h);
  return {std::max(1, static_cast<int>(std::lround(w * s))), std::max(1, static_cast<int>(std::lround(h * s)))};
}

// Reads up to `want` bytes of the span from `at` within it; the count read, or -1 with errno.
ssize_t read_span(const Span& in, uint64_t at, uint8_t* buf, size_t want) {
  if (in.length) {
    if (at >= *in.length) return 0;
    want = static_cast<size_t>(std::min<uint64_t>(want, *in.length - at));
  }
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(in.fd, buf + got, want - got, static_cast<off_t>(in.offset + at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The whole span in memory (for decoders that read from memory only).
bool read_all(const Span& in, std::vector<uint8_t>& out) {
  out.clear();
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0;;) {
    ssize_t n = read_span(in, at, chunk.data(), chunk.size());
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    at += static_cast<uint64_t>(n);
  }
}

// The answer made of a picture already upright and fitted.
Answer finish(GdkPixbuf* pic, Output out, int quality, Answer a) {
  const int w = gdk_pixbuf_get_width(pic), h = gdk_pixbuf_get_height(pic);
  a.width = w;
  a.height = h;
  if (out == Output::Jpeg) {
    gchar* data = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const std::string q = std::to_string(std::clamp(quality, 1, 100));
    // The encoder drops an alpha channel itself.
    if (!gdk_pixbuf_save_to_buffer(pic, &data, &size, "jpeg", &error, "quality", q.c_str(), nullptr))
      return fail(500, "无法编码图片：" + take_message(error));
    a.bytes.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
    g_free(data);
    a.status = 200;
    return a;
  }
  // Tightly packed RGBA, opaque where the picture has no alpha.
  const int channels = gdk_pixbuf_get_n_channels(pic);
  const int stride = gdk_pixbuf_get_rowstride(pic);
  const guchar* src = gdk_pixbuf_read_pixels(pic);
  const bool alpha = gdk_pixbuf_get_has_alpha(pic);
  a.bytes.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const guchar* row = src + static_cast<size_t>(y) * stride;
    uint8_t* dst = a.bytes.data() + static_cast<size_t>(y) * w * 4;
    if (alpha && channels == 4) {
      std::memcpy(dst, row, static_cast<size_t>(w) * 4);
      continue;
    }
    for (int x = 0; x < w; ++x, row += channels, dst += 4) {
      dst[0] = row[0];
      dst[1] = row[1];
      dst[2] = row[2];
      dst[3] = alpha ? row[3] : 255;
    }
  }
  a.status = 200;
  return a;
}

// Fits an upright picture within max_side.
GPtr<GdkPixbuf> fit(GPtr<GdkPixbuf> pic, int max_side) {
  int w = gdk_pixbuf_get_width(pic.get()), h = gdk_pixbuf_get_height(pic.get());
  auto [fw, fh] = fitted(w, h, max_side);
  if (fw == w && fh == h) return pic;
  return GPtr<GdkPixbuf>(gdk_pixbuf_scale_simple(pic.get(), fw, fh, GDK_INTERP_BILINEAR));
}

// Pixels some other decoder made, as a picture to fit and answer with.
GPtr<GdkPixbuf> wrap_rgba(const uint8_t* px, int w, int h, int stride) {
  GPtr<GdkPixbuf> view(gdk_pixbuf_new_from_data(px, GDK_COLORSPACE_RGB, TRUE, 8, w, h, stride, nullptr, nullptr));
  return GPtr<GdkPixbuf>(view ? gdk_pixbuf_copy(view.get()) : nullptr);
}

void* module_function(const char* file, const char* symbol) {
  static std::map<std::string, void*> loaded;
  auto it = loaded.find(file);
  if (it == loaded.end()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    void* h = ec ? nullptr : ::dlopen((exe.parent_path() / file).c_str(), RTLD_NOW | RTLD_LOCAL);
    it = loaded.emplace(file, h).first;
  }
  return it->second ? ::dlsym(it->second, symbol) : nullptr;
}

}  // namespace sorvio::decoder::detail
