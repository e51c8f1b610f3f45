// Still pictures: the format is what the leading bytes are, whatever the
// file is named, and only that format's loader sees them (a loader that
// guesses would hand an SVG named .png to librsvg). Each loader announces
// the size before it allocates, and a picture past the decode budget is
// refused there.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libheif/heif.h>
#include <webp/decode.h>

#include "decode.h"
#include "picture_budget.h"

namespace sorvio::decoder {

namespace {

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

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

// A side as libjpeg decodes it at 1/denom scale.
int64_t jpeg_scaled(int64_t side, int denom) { return (side + denom - 1) / denom; }

// What the loader said of the picture, and whether it was stopped.
struct Hint {
  Output out;
  int max_side;
  bool jpeg;
  int width = 0, height = 0;
  bool refused = false;   // past the budget: nothing was allocated
  bool prepared = false;  // the loader holds its pixbuf (and its options)
};

// Judges the stored size before anything is allocated for it (a size of
// 0 × 0 makes every loader give up). Asked for the fitted size up front, the
// JPEG loader decodes at 1/2, 1/4 or 1/8 scale in the DCT (libjpeg's
// scale_denom), so a JPEG is judged at the scale it will be decoded at. A
// progressive JPEG also holds the coefficients of the whole picture, which
// the loader does not say; the child's address-space cap stands for that.
void on_size_prepared(GdkPixbufLoader* l, int w, int h, gpointer p) {
  auto* hint = static_cast<Hint*>(p);
  hint->width = w;
  hint->height = h;
  // Asked only for the size, the loader still makes its pixbuf (which
  // carries the orientation tag): as small as it can.
  auto [fw, fh] = fitted(w, h, hint->out == Output::Size ? 64 : hint->max_side);
  int64_t dw = w, dh = h;
  if (hint->jpeg) {
    int denom = 1;
    while (denom < 8 && jpeg_scaled(w, denom * 2) >= fw && jpeg_scaled(h, denom * 2) >= fh) denom *= 2;
    dw = jpeg_scaled(w, denom);
    dh = jpeg_scaled(h, denom);
  }
  if (!within_budget(w, h, dw, dh)) {
    hint->refused = true;
    gdk_pixbuf_loader_set_size(l, 0, 0);
    return;
  }
  if (fw != w || fh != h) gdk_pixbuf_loader_set_size(l, fw, fh);
}

void on_area_prepared(GdkPixbufLoader*, gpointer p) { static_cast<Hint*>(p)->prepared = true; }

bool turned_by(const char* tag) { return tag && tag[0] >= '5' && tag[0] <= '8' && !tag[1]; }

Answer decode_with_pixbuf(const Span& in, const std::string& format, Output out, int max_side, int quality) {
  GError* error = nullptr;
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(format.c_str(), &error));
  if (!loader) return fail(415, "无法解码图片：" + take_message(error));
  Hint hint{out, max_side, format == "jpeg"};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &hint);
  g_signal_connect(loader.get(), "area-prepared", G_CALLBACK(on_area_prepared), &hint);
  std::vector<guchar> buf(1 << 20);
  bool fed = true;
  for (uint64_t at = 0;;) {
    ssize_t n = read_span(in, at, buf.data(), buf.size());
    if (n < 0) {
      int err = errno;
      gdk_pixbuf_loader_close(loader.get(), nullptr);
      return fail(500, std::string("读取文件失败：") + std::strerror(err));
    }
    if (n == 0) break;
    at += static_cast<uint64_t>(n);
    if (!gdk_pixbuf_loader_write(loader.get(), buf.data(), static_cast<gsize>(n), &error) || hint.refused) {
      fed = false;
      break;
    }
    if (out == Output::Size && hint.prepared) break;
  }
  // Closing is needed either way; its error only counts when writing went well.
  GError* close_error = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader.get(), fed ? &close_error : nullptr);
  std::unique_ptr<GError, decltype(&g_error_free)> held_write(error, g_error_free), held_close(close_error, g_error_free);
  GError* why = fed ? close_error : error;
  auto reason = [&] { return std::string(why && why->message ? why->message : "未知错误"); };
  Answer a;
  a.format = format;
  if (out == Output::Size && hint.width > 0) {
    GdkPixbuf* pb = hint.prepared ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    bool turned = pb && turned_by(gdk_pixbuf_get_option(pb, "orientation"));
    a.source_width = turned ? hint.height : hint.width;
    a.source_height = turned ? hint.width : hint.height;
    a.status = 200;
    return a;
  }
  if (hint.refused) return too_large(hint.width, hint.height);
  if (!fed || !closed) {
    // The decoder ran out of what its cap leaves it: too large after all.
    if (why && why->domain == GDK_PIXBUF_ERROR && why->code == GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY && hint.width > 0)
      return too_large(hint.width, hint.height);
    return fail(415, "无法解码图片：" + reason());
  }
  GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!loaded) return fail(415, "无法解码图片：没有图像数据");
  // The orientation tag turns (and mirrors) the picture before it is measured.
  GPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(loaded));
  if (!upright) return fail(500, "无法解码图片：内存不足");
  bool turned = turned_by(gdk_pixbuf_get_option(loaded, "orientation"));
  int w = gdk_pixbuf_get_width(upright.get()), h = gdk_pixbuf_get_height(upright.get());
  a.source_width = hint.width ? (turned ? hint.height : hint.width) : w;
  a.source_height = hint.width ? (turned ? hint.width : hint.height) : h;
  if (out == Output::Size) {
    a.status = 200;
    return a;
  }
  upright = fit(std::move(upright), max_side);
  if (!upright) return fail(500, "无法解码图片：内存不足");
  return finish(upright.get(), out, quality, std::move(a));
}

// Pixels some other decoder made, as a picture to fit and answer with.
GPtr<GdkPixbuf> wrap_rgba(const uint8_t* px, int w, int h, int stride) {
  GPtr<GdkPixbuf> view(gdk_pixbuf_new_from_data(px, GDK_COLORSPACE_RGB, TRUE, 8, w, h, stride, nullptr, nullptr));
  return GPtr<GdkPixbuf>(view ? gdk_pixbuf_copy(view.get()) : nullptr);
}

Answer decode_webp(const Span& in, Output out, int max_side, int quality) {
  std::vector<uint8_t> data;
  if (out == Output::Size) {
    data.resize(4096);
    ssize_t n = read_span(in, 0, data.data(), data.size());
    data.resize(n < 0 ? 0 : static_cast<size_t>(n));
  } else if (!read_all(in, data)) {
    return fail(500, std::string("读取文件失败：") + std::strerror(errno));
  }
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data.data(), data.size(), &f) != VP8_STATUS_OK || f.width <= 0 || f.height <= 0)
    return fail(415, "无法解码图片：WebP 文件头无效");
  Answer a;
  a.format = "webp";
  a.source_width = f.width;
  a.source_height = f.height;
  if (out == Output::Size) {
    a.status = 200;
    return a;
  }
  // Judged whole: a lossless picture is decoded whole before it is scaled.
  if (!within_budget(f.width, f.height, f.width, f.height)) return too_large(f.width, f.height);
  auto [fw, fh] = fitted(f.width, f.height, max_side);
  WebPDecoderConfig cfg;
  if (!WebPInitDecoderConfig(&cfg)) return fail(500, "无法解码图片：WebP 解码器不可用");
  cfg.output.colorspace = MODE_RGBA;
  if (fw != f.width || fh != f.height) {
    cfg.options.use_scaling = 1;
    cfg.options.scaled_width = fw;
    cfg.options.scaled_height = fh;
  }
  VP8StatusCode st = WebPDecode(data.data(), data.size(), &cfg);
  if (st != VP8_STATUS_OK) {
    WebPFreeDecBuffer(&cfg.output);
    return fail(415, st == VP8_STATUS_UNSUPPORTED_FEATURE ? "无法解码图片：不支持的 WebP 功能（动画）"
                                                          : "无法解码图片：WebP 数据损坏");
  }
  GPtr<GdkPixbuf> pic = wrap_rgba(cfg.output.u.RGBA.rgba, cfg.output.width, cfg.output.height, cfg.output.u.RGBA.stride);
  WebPFreeDecBuffer(&cfg.output);
  if (!pic) return fail(500, "无法解码图片：内存不足");
  return finish(pic.get(), out, quality, std::move(a));
}

struct HeifContext {
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  ~HeifContext() {
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    if (ctx) heif_context_free(ctx);
  }
};

Answer decode_heif(const Span& in, const std::string& format, Output out, int max_side, int quality) {
  static const bool ready = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)ready;
  std::vector<uint8_t> data;
  if (!read_all(in, data)) return fail(500, std::string("读取文件失败：") + std::strerror(errno));
  HeifContext h;
  if (!h.ctx) return fail(500, "无法解码图片：内存不足");
  heif_error e = heif_context_read_from_memory_without_copy(h.ctx, data.data(), data.size(), nullptr);
  if (e.code == heif_error_Ok) e = heif_context_get_primary_image_handle(h.ctx, &h.handle);
  if (e.code != heif_error_Ok) return fail(415, std::string("无法解码图片：") + (e.message ? e.message : "文件无效"));
  // The size after the picture's own turns (irot, imir), which decoding applies.
  const int w = heif_image_handle_get_width(h.handle), ht = heif_image_handle_get_height(h.handle);
  Answer a;
  a.format = format;
  a.source_width = w;
  a.source_height = ht;
  if (out == Output::Size) {
    a.status = 200;
    return a;
  }
  if (!within_budget(w, ht, w, ht)) return too_large(w, ht);
  heif_decoding_options* opts = heif_decoding_options_alloc();
  e = heif_decode_image(h.handle, &h.image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, opts);
  heif_decoding_options_free(opts);
  if (e.code != heif_error_Ok) return fail(415, std::string("无法解码图片：") + (e.message ? e.message : "解码失败"));
  int stride = 0;
  const uint8_t* px = heif_image_get_plane_readonly(h.image, heif_channel_interleaved, &stride);
  const int iw = heif_image_get_width(h.image, heif_channel_interleaved);
  const int ih = heif_image_get_height(h.image, heif_channel_interleaved);
  if (!px || iw <= 0 || ih <= 0) return fail(415, "无法解码图片：没有图像数据");
  GPtr<GdkPixbuf> pic = wrap_rgba(px, iw, ih, stride);
  heif_image_release(h.image);
  h.image = nullptr;
  if (pic) pic = fit(std::move(pic), max_side);
  if (!pic) return fail(500, "无法解码图片：内存不足");
  return finish(pic.get(), out, quality, std::move(a));
}

bool has_brand(const uint8_t* b, size_t n, const char* brand) {
  if (n < 16) return false;
  uint32_t box = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  size_t end = std::min<size_t>(n, box);
  if (std::memcmp(b + 8, brand, 4) == 0) return true;
  for (size_t i = 16; i + 4 <= end; i += 4)
    if (std::memcmp(b + i, brand, 4) == 0) return true;
  return false;
}

}  // namespace

std::string picture_format(const uint8_t* b, size_t n) {
  auto starts = [&](const char* magic, size_t len, size_t at = 0) {
    return n >= at + len && std::memcmp(b + at, magic, len) == 0;
  };
  if (starts("\xFF\xD8\xFF", 3)) return "jpeg";
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "gif";
  if (starts("BM", 2) && n >= 18) return "bmp";
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "webp";
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return "tiff";
  if (starts("\0\0\1\0", 4) || starts("\0\0\2\0", 4)) return "ico";
  if (starts("icns", 4)) return "icns";
  if (starts("ftyp", 4, 4)) {
    // The major brand first: a HEIC may list avif among its compatible ones.
    if (starts("avif", 4, 8) || starts("avis", 4, 8)) return "avif";
    for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"})
      if (starts(brand, 4, 8)) return "heif";
    if (has_brand(b, n, "avif") || has_brand(b, n, "avis")) return "avif";
    for (const char* brand : {"heic", "heix", "mif1", "msf1"})
      if (has_brand(b, n, brand)) return "heif";
  }
  return "";
}

Answer decode_picture(const Span& in, Output out, int max_side, int quality) {
  uint8_t head[64];
  ssize_t n = read_span(in, 0, head, sizeof head);
  if (n < 0) return fail(500, std::string("读取文件失败：") + std::strerror(errno));
  const std::string format = picture_format(head, static_cast<size_t>(n));
  if (format.empty()) return fail(415, kNotAPicture);
  if (format == "webp") return decode_webp(in, out, max_side, quality);
  if (format == "heif" || format == "avif") return decode_heif(in, format, out, max_side, quality);
  return decode_with_pixbuf(in, format, out, max_side, quality);
}

}  // namespace sorvio::decoder
