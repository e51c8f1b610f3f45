// The image service: pictures and video frames the page cannot (or should
// not) decode itself are decoded here, turned upright, scaled down and handed
// to the page as raw RGBA over the binary path; or, for a preview the page
// only passes on, already encoded as a JPEG, so that the page's thread never
// runs the encoder. A user's bytes are decoded only by sorvio-decode, a
// child process the system caps (decoder_client.h).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "decoder_client.h"
#include "fs_ops.h"
#include "services.h"

namespace sorvio::shell {

namespace {

// The longest side asked for: 0 (full size) when absent; nullopt when not a
// whole number.
std::optional<int> max_side_arg(const std::map<std::string, std::string>& query) {
  auto it = query.find("max");
  if (it == query.end() || it->second.empty()) return 0;
  const std::string& v = it->second;
  if (v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(v);
}

// A byte count or position: absent stays absent; nullopt inside when not a whole number.
std::optional<std::optional<uint64_t>> count_arg(const std::map<std::string, std::string>& query, const char* name) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return std::optional<uint64_t>{};
  const std::string& v = it->second;
  if (v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::optional<uint64_t>{std::stoull(v)};
}

// A picture the page holds as bytes may be this large.
constexpr size_t kMaxPostedPicture = 32u << 20;

}  // namespace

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
    if (route == "rgba" || route == "jpeg" || route == "size" || route == "video_frame") return route;
    return std::nullopt;
  }

  // The files it decodes are the page's to read exactly where read_file is.
  std::optional<std::string> fs_scope_command(const std::string&) const override { return "read_file"; }

  std::vector<std::string> scoped_binary_paths(const BinaryRequest& req) const override {
    if (req.method == "POST") return {};  // the bytes are the page's own
    auto it = req.query.find("path");
    return {it == req.query.end() ? std::string() : it->second};
  }

  std::string forbidden_path_error(const std::string& path) const override {
    return "路径不在允许范围内：" + path;
  }

  std::optional<BinaryResponse> handle_binary(AppHandle&, const BinaryRequest& req) override {
    const std::string& route = req.route;
    if (route != "rgba" && route != "jpeg" && route != "size" && route != "video_frame") return std::nullopt;
    auto max = max_side_arg(req.query);
    if (!max) return BinaryResponse::error(400, invalid_args_error(route, "max", "expected a whole number"));
    DecodeJob job;
    job.max_side = *max;
    job.output = route == "jpeg" ? decoder::Output::Jpeg : route == "size" ? decoder::Output::Size : decoder::Output::Rgba;
    if (route == "jpeg") {
      auto quality = quality_arg(req.query);
      if (!quality)
        return BinaryResponse::error(400, invalid_args_error(route, "quality", "expected a whole number from 1 to 100"));
      job.quality = *quality;
    }
    if (req.method == "POST") {
      if (route != "rgba" && route != "jpeg")
        return BinaryResponse::error(405, invalid_args_error(route, "method", "only GET is answered here"));
      if (req.body.size() > kMaxPostedPicture) return BinaryResponse::error(413, "无法解码图片：图片文件过大");
      return answer(route, run_decoder_on_bytes(job, req.body));
    }
    auto path = req.query.find("path");
    if (path == req.query.end() || path->second.empty())
      return BinaryResponse::error(400, invalid_args_error(route, "path", "expected a path"));
    if (route == "video_frame") {
      job.kind = DecodeJob::Kind::VideoFrame;
      if (auto it = req.query.find("fraction"); it != req.query.end() && !it->second.empty()) {
        char* end = nullptr;
        double v = std::strtod(it->second.c_str(), &end);
        if (*end || !std::isfinite(v) || v < 0 || v > 1)
          return BinaryResponse::error(400, invalid_args_error(route, "fraction", "expected 0 to 1"));
        job.fraction = v;
      }
    } else {
      auto offset = count_arg(req.query, "offset"), length = count_arg(req.query, "length");
      if (!offset) return BinaryResponse::error(400, invalid_args_error(route, "offset", "expected a whole number"));
      if (!length) return BinaryResponse::error(400, invalid_args_error(route, "length", "expected a whole number"));
      job.offset = offset->value_or(0);
      job.length = *length;
    }
    struct stat st;
    int fd = fsops::open_regular_for_reading(path->second, st);  // a FIFO or device is never waited on
    if (fd < 0) {
      int err = errno;
      return BinaryResponse::error(fsops::http_status_for(err), err == EINVAL ? "读取文件失败：不是普通文件"
                                                                              : "读取文件失败：" + fsops::error_text(err));
    }
    decoder::Answer a = run_decoder(job, fd);
    ::close(fd);
    return answer(route, std::move(a));
  }

 private:
  static BinaryResponse answer(const std::string& route, decoder::Answer a) {
    if (a.status != 200) return BinaryResponse::error(a.status, a.error);
    BinaryResponse r;
    if (route == "video_frame") {
      r.headers["X-Image-Width"] = std::to_string(a.width);
      r.headers["X-Image-Height"] = std::to_string(a.height);
      r.headers["X-Video-Duration"] = std::to_string(a.duration);
      r.body = std::move(a.bytes);
      return r;
    }
    r.headers["X-Source-Width"] = std::to_string(a.source_width);
    r.headers["X-Source-Height"] = std::to_string(a.source_height);
    r.headers["X-Image-Format"] = a.format;
    if (route == "size") return r;
    r.headers["X-Image-Width"] = std::to_string(a.width);
    r.headers["X-Image-Height"] = std::to_string(a.height);
    if (route == "jpeg") r.mime = "image/jpeg";
    r.body = std::move(a.bytes);
    return r;
  }
};

}  // namespace

std::unique_ptr<Service> make_image_service() { return std::make_unique<ImageService>(); }

}  // namespace sorvio::shell
