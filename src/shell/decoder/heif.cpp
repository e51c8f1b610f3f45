// HEIF and AVIF, by libheif: a module of sorvio-decode, loaded only for them.
#include <cerrno>
#include <cstring>

#include <libheif/heif.h>

#include "common.h"

namespace sorvio::decoder {
namespace {

using namespace detail;

// Owns the libheif objects of one decode, so every early return frees whichever were obtained: the
// image first, then its handle, then the context.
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
  // A static initialiser runs on the first call only, so later decodes skip heif_init.
  static const bool ready = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)ready;
  std::vector<uint8_t> data;
  if (!read_all(in, data)) return fail(500, std::string("读取文件失败：") + std::strerror(errno));
  HeifContext h;
  if (!h.ctx) return fail(500, "无法解码图片：内存不足");
  // The context keeps pointing into data instead of copying it, so data must outlive h and stay
  // unmodified; being declared before h, it is destroyed after it.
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
  // Decoding is at full size and fit shrinks only afterwards, so the budget is judged unscaled:
  // with max_side 1000, a 4000 × 3000 picture is judged whole, then answered as 1000 × 750.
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
  // wrap_rgba copies the pixels, so the image can go before fit allocates a second picture; px
  // dangles from then on.
  GPtr<GdkPixbuf> pic = wrap_rgba(px, iw, ih, stride);
  heif_image_release(h.image);
  // Cleared so that the destructor doesn't release it again.
  h.image = nullptr;
  if (pic) pic = fit(std::move(pic), max_side);
  if (!pic) return fail(500, "无法解码图片：内存不足");
  return finish(pic.get(), out, quality, std::move(a));
}

}  // namespace
}  // namespace sorvio::decoder

// C linkage keeps the name unmangled, as a dlsym lookup needs. All three pointers are dereferenced
// unchecked, and the answer is overwritten whole.
extern "C" __attribute__((visibility("default"))) void sorvio_decode_heif(const sorvio::decoder::Span* in,
                                                                          const std::string* format,
                                                                          sorvio::decoder::Output out, int max_side,
                                                                          int quality, sorvio::decoder::Answer* answer) {
  *answer = sorvio::decoder::decode_heif(*in, *format, out, max_side, quality);
}
