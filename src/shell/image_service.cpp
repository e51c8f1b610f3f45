// The image service: pictures the web view cannot decode itself (TIFF above
// all) are decoded here with gdk-pixbuf, turned upright, scaled down and
// handed to the page as raw RGBA over the binary path; or, for a preview the
// page only passes on, already encoded as a JPEG, so that the page's thread
// never runs the encoder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "fs_ops.h"
#include "picture_budget.h"
#include "services.h"

namespace sorvio::shell {

namespace {

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

std::string take_message(GError* e) {
  std::string m = e && e->message ? e->message : "未知错误";
  if (e) g_error_free(e);
  return m;
}

// The longest side asked for: 0 (full size) when absent; nullopt when not a
// whole number.
std::optional<int> max_side_arg(const std::map<std::string, std::string>& query) {
  auto it = query.find("max");
  if (it == query.end() || it->second.empty()) return 0;
  const std::string& v = it->second;
  if (v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(v);
}

// What one still picture may cost to decode, judged from the size its header
// states before anything is allocated for it: its decoded pixels (and a turned
// copy) plus, for a progressive JPEG, the coefficients of the whole picture.
// A 100-megapixel camera JPEG asked for as a preview passes (it is decoded at
// a reduced scale), so does a 60-megapixel PNG; a small file claiming
// 30000 × 30000 does not. The page judges pictures it decodes itself by the
// same numbers (ui/common/pictureClaim.ts).
using picture_budget::kDecodeBudgetBytes;
constexpr int64_t kMaxStoredPixels = picture_budget::kMaxSide * picture_budget::kMaxSide;

// Whether a JPEG's frame is progressive, and its components, from the first
// bytes of the file; unknown (as costly as can be) when its frame header is
// not among them.
struct JpegFrame {
  bool progressive = true;
  int components = 4;
};
JpegFrame jpeg_frame(const guchar* b, size_t n) {
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return {};
  for (size_t i = 2; i + 10 < n;) {
    if (b[i] != 0xFF) break;
    guchar m = b[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
      return {m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE, b[i + 9]};
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    i += 2 + (b[i + 2] << 8 | b[i + 3]);
  }
  return {};
}

// A side as libjpeg decodes it at 1/denom scale.
int64_t jpeg_scaled(int64_t side, int denom) { return (side + denom - 1) / denom; }

// What the loader said of the picture, and whether it was stopped.
struct Hint {
  int max_side, width = 0, height = 0;
  JpegFrame jpeg;
  bool refused = false;
};

// Judges the stored size of the picture being loaded before anything is
// allocated for it: a picture past the budget is stopped there (a size of
// 0 × 0 makes every loader give up, as gdk_pixbuf_get_file_info relies on).
// Asked for the fitted size up front, the JPEG loader decodes at 1/2, 1/4 or
// 1/8 scale in the DCT (libjpeg's scale_denom: several times faster and
// smaller for a large photo) and only the rest is scaled afterwards.
void on_size_prepared(GdkPixbufLoader* l, int w, int h, gpointer p) {
  auto* hint = static_cast<Hint*>(p);
  hint->width = w;
  hint->height = h;
  int fw = w, fh = h;
  if (hint->max_side > 0 && std::max(w, h) > hint->max_side) {
    double s = static_cast<double>(hint->max_side) / std::max(w, h);
    fw = std::max(1, static_cast<int>(std::lround(w * s)));
    fh = std::max(1, static_cast<int>(std::lround(h * s)));
  }
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(l);
  gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
  const bool jpeg = name && std::strcmp(name, "jpeg") == 0;
  g_free(name);
  int64_t decoded_w = w, decoded_h = h, coefficients = 0;
  if (jpeg) {
    int denom = 1;
    while (denom < 8 && jpeg_scaled(w, denom * 2) >= fw && jpeg_scaled(h, denom * 2) >= fh) denom *= 2;
    decoded_w = jpeg_scaled(w, denom);
    decoded_h = jpeg_scaled(h, denom);
    if (hint->jpeg.progressive) coefficients = static_cast<int64_t>(w) * h * 2 * hint->jpeg.components;
  }
  if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kMaxStoredPixels || decoded_w > picture_budget::kMaxSide ||
      decoded_h > picture_budget::kMaxSide ||
      decoded_w * decoded_h * picture_budget::kBytesPerPixel * picture_budget::kCopies + coefficients > kDecodeBudgetBytes) {
    hint->refused = true;
    gdk_pixbuf_loader_set_size(l, 0, 0);
    return;
  }
  if (fw != w || fh != h) gdk_pixbuf_loader_set_size(l, fw, fh);
}

// The picture decoded, turned upright and fitted; null with out's status and
// error set on failure. Fills out's sizes.
GPtr<GdkPixbuf> decode_fitted(const std::string& path, int max_side, ImageResult& out) {
  struct stat st;
  int fd = fsops::open_regular_for_reading(path, st);  // a FIFO or device is never waited on
  if (fd < 0) {
    int err = errno;
    out.status = fsops::http_status_for(err);
    out.error = err == EINVAL ? "读取文件失败：不是普通文件" : "读取文件失败：" + fsops::error_text(err);
    return nullptr;
  }
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  // Turning does not change the longer side: the fitted size is known here.
  Hint hint{max_side};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &hint);
  GError* error = nullptr;
  std::vector<guchar> buf(1 << 20);
  bool fed = true, first = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      gdk_pixbuf_loader_close(loader.get(), nullptr);
      out.status = fsops::http_status_for(err);
      out.error = "读取文件失败：" + fsops::error_text(err);
      return nullptr;
    }
    if (n == 0) break;
    if (first) hint.jpeg = jpeg_frame(buf.data(), static_cast<size_t>(n));
    first = false;
    if (!gdk_pixbuf_loader_write(loader.get(), buf.data(), static_cast<gsize>(n), &error) || hint.refused) {
      fed = false;
      break;
    }
  }
  ::close(fd);
  // Closing is needed either way; its error only counts when writing went well.
  GError* close_error = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader.get(), fed ? &close_error : nullptr);
  if (hint.refused) {
    if (error) g_error_free(error);
    if (close_error) g_error_free(close_error);
    out.status = 413;
    out.error = std::string(kImageTooLarge) + "（" + std::to_string(hint.width) + "×" + std::to_string(hint.height) + "）";
    return nullptr;
  }
  if (!fed || !closed) {
    out.status = 415;
    out.error = "无法解码图片：" + take_message(fed ? close_error : error);
    return nullptr;
  }
  GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!loaded) {
    out.status = 415;
    out.error = "无法解码图片：" + std::string("没有图像数据");
    return nullptr;
  }
  // The orientation tag turns (and mirrors) the picture before it is measured.
  GPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(loaded));
  if (!upright) {
    out.status = 500;
    out.error = "无法解码图片：" + std::string("内存不足");
    return nullptr;
  }
  int w = gdk_pixbuf_get_width(upright.get()), h = gdk_pixbuf_get_height(upright.get());
  // The whole picture's upright size, whatever size it was decoded at.
  const char* tag = gdk_pixbuf_get_option(loaded, "orientation");
  bool turned = tag && tag[0] >= '5' && tag[0] <= '8' && !tag[1];
  out.source_width = hint.width ? (turned ? hint.height : hint.width) : w;
  out.source_height = hint.width ? (turned ? hint.width : hint.height) : h;
  if (max_side > 0 && std::max(w, h) > max_side) {
    double s = static_cast<double>(max_side) / std::max(w, h);
    int sw = std::max(1, static_cast<int>(std::lround(w * s)));
    int sh = std::max(1, static_cast<int>(std::lround(h * s)));
    GPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(upright.get(), sw, sh, GDK_INTERP_BILINEAR));
    if (!scaled) {
      out.status = 500;
      out.error = "无法解码图片：" + std::string("内存不足");
      return nullptr;
    }
    upright = std::move(scaled);
    w = sw;
    h = sh;
  }
  out.width = w;
  out.height = h;
  return upright;
}

}  // namespace

ImageResult decode_image_file(const std::string& path, int max_side) {
  ImageResult out;
  GPtr<GdkPixbuf> pic = decode_fitted(path, max_side, out);
  if (!pic) return out;
  const int w = out.width, h = out.height;
  // Tightly packed RGBA, opaque where the picture has no alpha.
  const int channels = gdk_pixbuf_get_n_channels(pic.get());
  const int stride = gdk_pixbuf_get_rowstride(pic.get());
  const guchar* src = gdk_pixbuf_read_pixels(pic.get());
  const bool alpha = gdk_pixbuf_get_has_alpha(pic.get());
  out.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const guchar* row = src + static_cast<size_t>(y) * stride;
    uint8_t* dst = out.rgba.data() + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, row += channels, dst += 4) {
      dst[0] = row[0];
      dst[1] = row[1];
      dst[2] = row[2];
      dst[3] = alpha ? row[3] : 255;
    }
  }
  out.status = 200;
  return out;
}

ImageResult encode_image_file_jpeg(const std::string& path, int max_side, int quality) {
  ImageResult out;
  GPtr<GdkPixbuf> pic = decode_fitted(path, max_side, out);
  if (!pic) return out;
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const std::string q = std::to_string(std::clamp(quality, 1, 100));
  if (!gdk_pixbuf_save_to_buffer(pic.get(), &data, &size, "jpeg", &error, "quality", q.c_str(), nullptr)) {
    out.status = 500;
    out.error = "无法编码图片：" + take_message(error);
    return out;
  }
  out.jpeg.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
  g_free(data);
  out.status = 200;
  return out;
}

namespace {

// The JPEG quality asked for: 85 when absent; nullopt unless a whole number from 1 to 100.
std::optional<int> quality_arg(const std::map<std::string, std::string>& query) {
  auto it = query.find("quality");
  if (it == query.end() || it->second.empty()) return 85;
  const std::string& v = it->second;
  if (v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int q = std::stoi(v);
  if (q < 1 || q > 100) return std::nullopt;
  return q;
}

class ImageService : public Service {
 public:
  std::string name() const override { return "image"; }

  bool handle(AppHandle&, const std::string&, const Json&, ResponderPtr) override { return false; }

  std::optional<std::string> binary_command(const std::string& route) const override {
    if (route == "rgba" || route == "jpeg" || route == "video_frame") return route;
    return std::nullopt;
  }

  // The files it decodes are the page's to read exactly where read_file is.
  std::optional<std::string> fs_scope_command(const std::string&) const override { return "read_file"; }

  std::vector<std::string> scoped_binary_paths(const BinaryRequest& req) const override {
    auto it = req.query.find("path");
    return {it == req.query.end() ? std::string() : it->second};
  }

  std::string forbidden_path_error(const std::string& path) const override {
    return "路径不在允许范围内：" + path;
  }

  std::optional<BinaryResponse> handle_binary(AppHandle&, const BinaryRequest& req) override {
    if (req.route != "rgba" && req.route != "jpeg" && req.route != "video_frame") return std::nullopt;
    auto max = max_side_arg(req.query);
    if (!max) return BinaryResponse::error(400, invalid_args_error(req.route, "max", "expected a whole number"));
    auto path = req.query.find("path");
    if (path == req.query.end() || path->second.empty())
      return BinaryResponse::error(400, invalid_args_error(req.route, "path", "expected a path"));
    if (req.route == "video_frame") return video_frame(path->second, req.query, *max);
    std::optional<int> quality = 85;
    if (req.route == "jpeg" && !(quality = quality_arg(req.query)))
      return BinaryResponse::error(400, invalid_args_error(req.route, "quality", "expected a whole number from 1 to 100"));
    ImageResult img = req.route == "jpeg" ? encode_image_file_jpeg(path->second, *max, *quality)
                                          : decode_image_file(path->second, *max);
    if (img.status != 200) return BinaryResponse::error(img.status, img.error);
    BinaryResponse r;
    r.headers["X-Image-Width"] = std::to_string(img.width);
    r.headers["X-Image-Height"] = std::to_string(img.height);
    r.headers["X-Source-Width"] = std::to_string(img.source_width);
    r.headers["X-Source-Height"] = std::to_string(img.source_height);
    if (req.route == "jpeg") {
      r.mime = "image/jpeg";
      r.body = std::move(img.jpeg);
    } else {
      r.body = std::move(img.rgba);
    }
    return r;
  }

 private:
  static BinaryResponse video_frame(const std::string& path, const std::map<std::string, std::string>& query, int max) {
    std::optional<double> fraction;
    if (auto it = query.find("fraction"); it != query.end() && !it->second.empty()) {
      char* end = nullptr;
      double v = std::strtod(it->second.c_str(), &end);
      if (*end || !std::isfinite(v) || v < 0 || v > 1)
        return BinaryResponse::error(400, invalid_args_error("video_frame", "fraction", "expected 0 to 1"));
      fraction = v;
    }
    VideoFrameResult f = decode_video_frame(path, fraction, max);
    if (f.status != 200) return BinaryResponse::error(f.status, f.error);
    BinaryResponse r;
    r.headers["X-Image-Width"] = std::to_string(f.width);
    r.headers["X-Image-Height"] = std::to_string(f.height);
    r.headers["X-Video-Duration"] = std::to_string(f.duration);
    r.body = std::move(f.rgba);
    return r;
  }
};

}  // namespace

std::unique_ptr<Service> make_image_service() { return std::make_unique<ImageService>(); }

}  // namespace sorvio::shell
