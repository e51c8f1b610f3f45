// The image service: TIFF pictures decoded natively, upright, scaled, and
// only where the page may read files; previews encoded as JPEGs.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/bytes.h"
#include "../support/skip.h"
#include "service_support.h"
#include "src/shell/app_dirs.h"

using namespace svtest;
namespace fs = std::filesystem;

namespace {

fs::path image_dir() {
  static fs::path d = [] {
    fs::path dir = fs::path(test_home()) / "user" / "images";
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }();
  return d;
}

// Makes a picture with ImageMagick; the test is skipped without it.
fs::path make_picture(const std::string& name, const std::string& args) {
  fs::path out = image_dir() / name;
  std::string cmd = "/usr/bin/convert " + args + " '" + out.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(out)) return {};
  return out;
}

BinaryResponse rgba(AppHandle& app, std::map<std::string, std::string> query, const std::string& route = "image/rgba") {
  BinaryRequest req;
  req.method = "GET";
  req.query = std::move(query);
  return app.dispatch_binary(kMain, route, std::move(req));
}

std::string text_of(const BinaryResponse& r) { return std::string(r.body.begin(), r.body.end()); }

struct Pixel {
  int r, g, b, a;
};

Pixel pixel_at(const BinaryResponse& r, int x, int y) {
  int w = std::stoi(r.headers.at("X-Image-Width"));
  const uint8_t* p = r.body.data() + (static_cast<size_t>(y) * w + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

bool near(int a, int b) { return std::abs(a - b) <= 8; }

}  // namespace

TEST(ImageService, DecodesScalesAndTurnsTiffs) {
  auto app = make_app();
  fs::path flat = make_picture("flat.tif", "-size 300x200 xc:'#20c040'");
  // Left half red, right half blue: shows which way a picture was turned.
  fs::path split = make_picture("split.tif", "-size 150x200 xc:'#ff0000' -size 150x200 xc:'#0000ff' +append");
  // Orientation 6: stored 300 × 200, shown turned clockwise as 200 × 300.
  fs::path turned = make_picture("turned.tif", "-size 150x200 xc:'#ff0000' -size 150x200 xc:'#0000ff' +append -orient RightTop");
  fs::path big = make_picture("big.tiff", "-size 3000x1500 xc:'#808080' -compress lzw");
  // A large JPEG decodes already scaled down; its tag still turns it.
  fs::path photo = make_picture("photo.jpg", "-size 1500x2000 xc:'#ff0000' -size 1500x2000 xc:'#0000ff' +append");
  if (flat.empty() || split.empty() || turned.empty() || big.empty() || photo.empty())
    SORVIO_SKIP_OR_FAIL_IN_CI("ImageMagick is missing");
  // A camera's EXIF orientation 6 (ImageMagick writes none into a JPEG).
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Orientation=6 -n '" + photo.string() + "'").c_str()), 0);

  struct Case {
    fs::path path;
    std::string max;
    int width, height;
    int source_width = 0, source_height = 0;  // the same as width, height when 0
  } cases[] = {
      {flat, "", 300, 200},        // full size
      {flat, "768", 300, 200},     // never enlarged
      {flat, "150", 150, 100, 300, 200},  // longer side fitted
      {big, "768", 768, 384, 3000, 1500},  // a large picture never comes whole
      {big, "0", 3000, 1500},      // 0: full size
      {turned, "768", 200, 300},   // the orientation tag swaps the sides
      {turned, "100", 67, 100, 200, 300},
      {photo, "768", 512, 768, 2000, 3000},
      {photo, "100", 67, 100, 2000, 3000},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> q{{"path", c.path.string()}};
    if (!c.max.empty()) q["max"] = c.max;
    auto r = rgba(*app, q);
    ASSERT_EQ(r.status, 200) << c.path << " " << text_of(r);
    EXPECT_EQ(r.headers["X-Image-Width"], std::to_string(c.width)) << c.path << " max " << c.max;
    EXPECT_EQ(r.headers["X-Image-Height"], std::to_string(c.height)) << c.path << " max " << c.max;
    EXPECT_EQ(r.body.size(), static_cast<size_t>(c.width) * c.height * 4) << c.path;
    EXPECT_EQ(r.headers["X-Source-Width"], std::to_string(c.source_width ? c.source_width : c.width)) << c.path;
    EXPECT_EQ(r.headers["X-Source-Height"], std::to_string(c.source_height ? c.source_height : c.height)) << c.path;
  }

  auto green = rgba(*app, {{"path", flat.string()}});
  Pixel g = pixel_at(green, 150, 100);
  EXPECT_TRUE(near(g.r, 0x20) && near(g.g, 0xc0) && near(g.b, 0x40) && g.a == 255)
      << g.r << "," << g.g << "," << g.b << "," << g.a;

  // Unturned: red left, blue right.
  auto plain = rgba(*app, {{"path", split.string()}});
  EXPECT_GT(pixel_at(plain, 10, 100).r, 200);
  EXPECT_GT(pixel_at(plain, 290, 100).b, 200);
  // RightTop: the stored picture's left edge (red) is shown on top.
  auto up = rgba(*app, {{"path", turned.string()}});
  ASSERT_EQ(up.status, 200) << text_of(up);
  Pixel top = pixel_at(up, 100, 10), bottom = pixel_at(up, 100, 290);
  EXPECT_TRUE(top.r > 200 && top.b < 60) << top.r << "," << top.b;
  EXPECT_TRUE(bottom.b > 200 && bottom.r < 60) << bottom.r << "," << bottom.b;
  auto small = rgba(*app, {{"path", photo.string()}, {"max", "768"}});
  ASSERT_EQ(small.status, 200) << text_of(small);
  top = pixel_at(small, 256, 20), bottom = pixel_at(small, 256, 748);
  EXPECT_TRUE(top.r > 200 && top.b < 60) << top.r << "," << top.b;
  EXPECT_TRUE(bottom.b > 200 && bottom.r < 60) << bottom.r << "," << bottom.b;
}

// A preview the page only passes on comes encoded: the same upright, fitted
// picture as the RGBA route, as a JPEG.
TEST(ImageService, EncodesFittedJpegs) {
  auto app = make_app();
  fs::path photo = make_picture("tall.jpg", "-size 1500x2000 xc:'#ff0000' -size 1500x2000 xc:'#0000ff' +append");
  if (photo.empty()) SORVIO_SKIP_OR_FAIL_IN_CI("ImageMagick is missing");
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Orientation=6 -n '" + photo.string() + "'").c_str()), 0);

  auto r = rgba(*app, {{"path", photo.string()}, {"max", "768"}, {"quality", "80"}}, "image/jpeg");
  ASSERT_EQ(r.status, 200) << text_of(r);
  EXPECT_EQ(r.mime, "image/jpeg");
  EXPECT_EQ(r.headers["X-Image-Width"], "512");
  EXPECT_EQ(r.headers["X-Image-Height"], "768");
  EXPECT_EQ(r.headers["X-Source-Width"], "2000");
  EXPECT_EQ(r.headers["X-Source-Height"], "3000");
  ASSERT_GT(r.body.size(), 2u);
  EXPECT_TRUE(r.body[0] == 0xff && r.body[1] == 0xd8);
  EXPECT_LT(r.body.size(), 200u * 1024);
  // Read back through the RGBA route: the size it says, and turned (red on top).
  fs::path back = image_dir() / "tall-preview.jpg";
  spit(back, std::string(r.body.begin(), r.body.end()));
  auto px = rgba(*app, {{"path", back.string()}});
  ASSERT_EQ(px.status, 200) << text_of(px);
  EXPECT_EQ(px.headers["X-Image-Width"], "512");
  EXPECT_EQ(px.headers["X-Image-Height"], "768");
  Pixel top = pixel_at(px, 256, 20), bottom = pixel_at(px, 256, 748);
  EXPECT_TRUE(top.r > 200 && top.b < 60) << top.r << "," << top.b;
  EXPECT_TRUE(bottom.b > 200 && bottom.r < 60) << bottom.r << "," << bottom.b;
  // Without a quality the default one is used.
  EXPECT_EQ(rgba(*app, {{"path", photo.string()}, {"max", "100"}}, "image/jpeg").status, 200);

  for (std::string q : {"0", "101", "8x", "-1", "1000"})
    EXPECT_EQ(rgba(*app, {{"path", photo.string()}, {"quality", q}}, "image/jpeg").status, 400) << q;
  fs::path text = image_dir() / "notes.jpg";
  spit(text, "这不是图片。\n");
  auto bad = rgba(*app, {{"path", text.string()}}, "image/jpeg");
  EXPECT_EQ(bad.status, 415);
  EXPECT_EQ(text_of(bad).rfind("无法解码图片：", 0), 0u) << text_of(bad);
  EXPECT_EQ(rgba(*app, {{"path", "relative.jpg"}}, "image/jpeg").status, 403);
}

TEST(ImageService, RefusesAndReportsErrors) {
  auto app = make_app();
  AppDirs d = app_dirs("com.sorvio.app");

  // The web view's own storage is off limits, as for read_file.
  fs::path private_pic = fs::path(d.webview_data) / "secret.tif";
  fs::create_directories(private_pic.parent_path());
  fs::copy_file(fs::path(SORVIO_DIST_DIR).parent_path() / "package.json", private_pic,
                fs::copy_options::overwrite_existing);
  auto refused = rgba(*app, {{"path", private_pic.string()}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(text_of(refused), "路径不在允许范围内：" + private_pic.string());
  EXPECT_EQ(rgba(*app, {{"path", "relative.tif"}}).status, 403);

  // Not a picture: the decoder's reason after a Chinese description.
  fs::path text = image_dir() / "notes.tif";
  spit(text, "这不是图片，只是一段文字。\n");
  auto bad = rgba(*app, {{"path", text.string()}});
  EXPECT_EQ(bad.status, 415);
  EXPECT_EQ(text_of(bad).rfind("无法解码图片：", 0), 0u) << text_of(bad);
  EXPECT_GT(text_of(bad).size(), std::string("无法解码图片：").size());

  // A TIFF header with nothing behind it.
  spit(image_dir() / "broken.tif", std::string("II*\0\xff\xff\xff\xff", 8) + std::string(500, 'x'));
  auto broken = rgba(*app, {{"path", (image_dir() / "broken.tif").string()}});
  EXPECT_EQ(broken.status, 415);
  EXPECT_EQ(text_of(broken).rfind("无法解码图片：", 0), 0u) << text_of(broken);

  auto missing = rgba(*app, {{"path", (image_dir() / "none.tif").string()}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(text_of(missing).rfind("读取文件失败：", 0), 0u) << text_of(missing);

  auto bad_max = rgba(*app, {{"path", (image_dir() / "none.tif").string()}, {"max", "-5"}});
  EXPECT_EQ(bad_max.status, 400);

  // Only the main window's own page may ask.
  BinaryRequest req;
  req.query = {{"path", text.string()}};
  EXPECT_EQ(app->dispatch_binary(RequestOrigin{"main", false}, "image/rgba", std::move(req)).status, 403);
}

TEST(ImageService, DecodesVideoFramesAtTheirMoments) {
  auto app = make_app();
  // One second of red, then one of blue, 320 x 240.
  fs::path video = image_dir() / "two.mp4";
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=320x240:r=25:d=1 -f lavfi -i "
                    "color=c=blue:s=320x240:r=25:d=1 -filter_complex concat=n=2:v=1 -c:v libx264 -pix_fmt yuv420p '" +
                    video.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) SORVIO_SKIP_OR_FAIL_IN_CI("ffmpeg is missing");
  auto frame = [&](std::map<std::string, std::string> q) {
    q["path"] = video.string();
    return rgba(*app, q, "image/video_frame");
  };
  struct Case {
    std::string fraction, max;
    int width, height;
    bool red;
  } cases[] = {
      {"", "", 320, 240, true},        // the first frame, full size
      {"0", "768", 320, 240, true},    // 0.1 s in; never enlarged
      {"0.45", "", 320, 240, true},    // 0.9 s
      {"0.55", "100", 100, 75, false},  // 1.1 s, fitted
      {"1", "0", 320, 240, false},     // 1.9 s: 0.1 s before the end
  };
  for (const Case& c : cases) {
    auto r = frame({{"fraction", c.fraction}, {"max", c.max}});
    ASSERT_EQ(r.status, 200) << c.fraction << " " << text_of(r);
    EXPECT_EQ(r.headers["X-Image-Width"], std::to_string(c.width)) << c.fraction;
    EXPECT_EQ(r.headers["X-Image-Height"], std::to_string(c.height)) << c.fraction;
    ASSERT_EQ(r.body.size(), static_cast<size_t>(c.width) * c.height * 4) << c.fraction;
    EXPECT_NEAR(std::stod(r.headers["X-Video-Duration"]), 2.0, 0.1);
    Pixel p = pixel_at(r, c.width / 2, c.height / 2);
    EXPECT_TRUE(c.red ? p.r > 200 && p.b < 60 : p.b > 200 && p.r < 60) << c.fraction << ": " << p.r << "," << p.b;
    EXPECT_EQ(p.a, 255);
  }
  // Unknown durations take the frame 0.1 s in.
  EXPECT_DOUBLE_EQ(video_frame_time(0, 0.88), 0.1);
  EXPECT_DOUBLE_EQ(video_frame_time(100, 0.12), 12);
  EXPECT_DOUBLE_EQ(video_frame_time(100, 1), 99.9);

  // Bad moments, files that are no video, and paths outside the page's reach.
  fs::path text = image_dir() / "notes.mp4";
  spit(text, "这不是视频。\n");
  fs::path fifo = image_dir() / "pipe.mp4";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  AppDirs d = app_dirs("com.sorvio.app");
  struct Bad {
    std::string path, fraction;
    int status;
    std::string starts;
  } bad[] = {
      {video.string(), "-1", 400, ""},
      {video.string(), "1.5", 400, ""},
      {video.string(), "abc", 400, ""},
      {video.string(), "nan", 400, ""},
      {text.string(), "", 415, "无法解码视频："},
      {fifo.string(), "", 500, "读取文件失败：不是普通文件"},  // never waited on
      {(image_dir() / "none.mp4").string(), "", 404, "读取文件失败："},
      {(fs::path(d.webview_data) / "x.mp4").string(), "", 403, "路径不在允许范围内："},
  };
  for (const Bad& b : bad) {
    auto r = rgba(*app, {{"path", b.path}, {"fraction", b.fraction}}, "image/video_frame");
    EXPECT_EQ(r.status, b.status) << b.path << " at " << b.fraction << ": " << text_of(r);
    EXPECT_EQ(text_of(r).rfind(b.starts, 0), 0u) << text_of(r);
  }
}

namespace {

void put_be(std::string& s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)) & 0xff);
}
void put_le32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}
uint32_t crc32_of(const std::string& s, size_t at, size_t len) {
  uint32_t c = 0xffffffffu;
  for (size_t i = at; i < at + len; ++i) {
    c ^= static_cast<unsigned char>(s[i]);
    for (int k = 0; k < 8; ++k) c = c >> 1 ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

// The process's peak resident memory since the last reset, and its resident
// memory now (KiB); a reset starts the peak again from the current size.
struct Memory {
  long peak = 0, now = 0;
};
Memory memory(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::string status = slurp("/proc/self/status");
  auto field = [&](const char* name) {
    auto at = status.find(name);
    return at == std::string::npos ? -1L : std::stol(status.substr(at + std::strlen(name)));
  };
  return {field("VmHWM:"), field("VmRSS:")};
}

}  // namespace

// A small file whose frame claims 16000 × 16000 pixels: in its container and
// its picture (MJPEG in AVI), or only in its picture under a small container
// (PNG in MOV). The page asks for a strip's frames at once; each is refused
// with the preview's usual failure before anything of that size is decoded.
TEST(ImageService, FramesClaimingAbsurdSizesAreRefusedWithinAFixedPeak) {
  auto app = make_app();
  fs::path avi = image_dir() / "claims.avi", mov = image_dir() / "claims.mov";
  for (auto [out, codec] : {std::pair{avi, "mjpeg"}, std::pair{mov, "png"}}) {
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=64x48:r=1 -frames:v 1 -c:v " +
                      std::string(codec) + " '" + out.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) SORVIO_SKIP_OR_FAIL_IN_CI("ffmpeg is missing");
  }
  const uint32_t side = 16000;
  {
    std::string f = slurp(avi);
    size_t sof = f.find("\xff\xc0");  // height, then width, after length and precision
    size_t avih = f.find("avih"), strf = f.find("strf", f.find("vids"));
    ASSERT_NE(sof, std::string::npos);
    ASSERT_NE(avih, std::string::npos);
    ASSERT_NE(strf, std::string::npos);
    put_be(f, sof + 5, side, 2);
    put_be(f, sof + 7, side, 2);
    put_le32(f, avih + 8 + 32, side);
    put_le32(f, avih + 8 + 36, side);
    put_le32(f, strf + 8 + 4, side);
    put_le32(f, strf + 8 + 8, side);
    spit(avi, f);
  }
  {
    std::string f = slurp(mov);
    size_t ihdr = f.find("IHDR");
    ASSERT_NE(ihdr, std::string::npos);
    put_be(f, ihdr + 4, side, 4);
    put_be(f, ihdr + 8, side, 4);
    put_be(f, ihdr + 17, crc32_of(f, ihdr, 17), 4);
    spit(mov, f);
  }
  for (const fs::path& video : {avi, mov}) {
    SCOPED_TRACE(video.filename().string());
    Memory before = memory(true);
    std::vector<BinaryResponse> answers(4);
    std::vector<std::thread> strip;
    const char* fractions[] = {"0.12", "0.5", "0.88", "0.5"};
    for (int i = 0; i < 4; ++i)
      strip.emplace_back([&, i] {
        answers[i] = rgba(*app, {{"path", video.string()}, {"fraction", fractions[i]}, {"max", "768"}},
                          "image/video_frame");
      });
    for (auto& t : strip) t.join();
    Memory after = memory(false);
    // A frame served after all is megabytes of pixels: a failure names sizes and the first difference.
    for (auto& a : answers) {
      EXPECT_EQ(a.status, 413) << "with a body of " << a.body.size() << " bytes"
                               << (a.body.size() <= 256 ? ": " + text_of(a) : std::string());
      EXPECT_TRUE(testsupport::same_bytes(text_of(a), std::string(kVideoFrameTooLarge) + "（16000×16000）"));
    }
    // One such frame decoded would be 384 MB, and 1 GB once turned into RGBA.
    EXPECT_LT(after.peak - before.now, 128 * 1024) << "peak grew by " << (after.peak - before.now) / 1024 << " MiB";
  }
}

// A small file whose picture claims 30000 × 30000 pixels, asked for as a
// preview through both routes: a PNG (named .jpg, as a download might be)
// whose deflated rows are all there, and JPEGs, baseline and progressive,
// whose header alone says so. Each is refused with the preview's usual
// failure before anything of that size is decoded. A real 24-megapixel photo
// still previews, decoded at a reduced scale.
TEST(ImageService, StillPicturesClaimingAbsurdSizesAreRefusedWithinAFixedPeak) {
  auto app = make_app();
  fs::path png = image_dir() / "claims-png.jpg";
  fs::path maker = fs::path(__FILE__).parent_path().parent_path() / "support/make_claiming_png.py";
  const std::string make_png = "python3 '" + maker.string() + "' '" + png.string() + "'";
  if (std::system(make_png.c_str()) != 0) SORVIO_SKIP_OR_FAIL_IN_CI("python3 is missing");
  fs::path baseline = make_picture("claims-baseline.jpg", "-size 64x48 xc:'#c04020'");
  fs::path progressive = make_picture("claims-progressive.jpg", "-size 64x48 xc:'#2040c0' -interlace Plane");
  fs::path photo = make_picture("photo-24mp.jpg", "-size 6000x4000 gradient:red-blue -quality 90");
  if (baseline.empty() || progressive.empty() || photo.empty()) SORVIO_SKIP_OR_FAIL_IN_CI("ImageMagick is missing");
  for (const fs::path& jpeg : {baseline, progressive}) {
    std::string f = slurp(jpeg);
    size_t sof = f.find(jpeg == baseline ? "\xff\xc0" : "\xff\xc2");
    ASSERT_NE(sof, std::string::npos) << jpeg;
    put_be(f, sof + 5, 30000, 2);
    put_be(f, sof + 7, 30000, 2);
    spit(jpeg, f);
  }
  for (const fs::path& file : {png, baseline, progressive}) {
    for (const char* route : {"image/rgba", "image/jpeg"}) {
      SCOPED_TRACE(file.filename().string() + " " + route);
      Memory before = memory(true);
      auto started = std::chrono::steady_clock::now();
      BinaryResponse r = rgba(*app, {{"path", file.string()}, {"max", "768"}}, route);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      Memory after = memory(false);
      std::printf("%s %s: %d in %lld ms, peak grew by %ld MiB\n", file.filename().c_str(), route, r.status,
                  static_cast<long long>(ms), (after.peak - before.now) / 1024);
      // A picture served after all is megabytes of pixels: a failure names sizes and the first difference.
      EXPECT_EQ(r.status, 413) << "with a body of " << r.body.size() << " bytes";
      EXPECT_TRUE(testsupport::same_bytes(text_of(r), "无法解码图片：图片尺寸过大（30000×30000）"));
      EXPECT_LT(after.peak - before.now, 128 * 1024) << "peak grew by " << (after.peak - before.now) / 1024 << " MiB";
    }
  }
  // 6000 × 4000 decoded whole would be 72 MB of pixels; asked for at 768 it
  // is decoded at a quarter of its size.
  Memory before = memory(true);
  BinaryResponse r = rgba(*app, {{"path", photo.string()}, {"max", "768"}}, "image/jpeg");
  Memory after = memory(false);
  ASSERT_EQ(r.status, 200) << text_of(r);
  EXPECT_EQ(r.headers.at("X-Image-Width"), "768");
  EXPECT_EQ(r.headers.at("X-Image-Height"), "512");
  EXPECT_EQ(r.headers.at("X-Source-Width"), "6000");
  EXPECT_LT(after.peak - before.now, 48 * 1024) << "peak grew by " << (after.peak - before.now) / 1024 << " MiB";
}

// Small files of every kind a user may meet whose bytes claim pictures past
// the decode budget (tests/support/make_claiming_pictures.py), whatever their
// names say: the decoder is chosen by the bytes, and each is refused from its
// header, naming the size its bytes claim, within a fixed peak. Bytes that
// are no format with a magic of its own (TGA) and a DNG whose only picture
// is an embedded JPEG are refused as undecodable, as cheaply; a GIF frame
// past its screen is clipped to it.
TEST(ImageService, EveryKindOfPictureClaimingTooMuchIsRefusedWithinAFixedPeak) {
  auto app = make_app();
  fs::path dir = image_dir() / "claiming";
  fs::path maker = fs::path(__FILE__).parent_path().parent_path() / "support/make_claiming_pictures.py";
  const std::string make = "python3 '" + maker.string() + "' '" + dir.string() + "'";
  if (std::system(make.c_str()) != 0) SORVIO_SKIP_OR_FAIL_IN_CI("python3 is missing");
  auto manifest = nlohmann::json::parse(slurp(dir / "manifest.json"));
  const std::set<std::string> undecodable = {"tga-bytes.jpg", "embedded-16000.dng"};
  size_t checked = 0;
  for (auto& row : manifest["refused"]) {
    const std::string name = row[0];
    const std::string claim = std::to_string(row[1].get<int>()) + "×" + std::to_string(row[2].get<int>());
    for (const char* route : {"image/rgba", "image/jpeg"}) {
      SCOPED_TRACE(name + " " + route);
      Memory before = memory(true);
      BinaryResponse r = rgba(*app, {{"path", (dir / name).string()}, {"max", "768"}}, route);
      Memory after = memory(false);
      std::printf("%s %s: %d, peak grew by %ld MiB\n", name.c_str(), route, r.status, (after.peak - before.now) / 1024);
      if (name == "frame-16000.gif") {
        // This loader clips a frame to the logical screen: the 1 x 1 screen is all it decodes.
        EXPECT_EQ(r.status, 200) << (r.body.size() <= 256 ? text_of(r) : std::string());
        if (r.status == 200) EXPECT_EQ(r.headers.at("X-Source-Width"), "1");
      } else if (undecodable.count(name)) {
        EXPECT_EQ(r.status, 415) << "with a body of " << r.body.size() << " bytes";
        EXPECT_EQ(text_of(r).rfind("无法解码图片：", 0), 0u) << (r.body.size() <= 256 ? text_of(r) : std::string());
      } else {
        EXPECT_EQ(r.status, 413) << "with a body of " << r.body.size() << " bytes";
        EXPECT_TRUE(testsupport::same_bytes(text_of(r), "无法解码图片：图片尺寸过大（" + claim + "）"));
      }
      EXPECT_LT(after.peak - before.now, 128 * 1024) << "peak grew by " << (after.peak - before.now) / 1024 << " MiB";
      ++checked;
    }
  }
  EXPECT_GE(checked, 30u) << "the maker made fewer pictures than it should";
  // ICNS bytes named .jpg: a real icon, decoded by its own loader.
  BinaryResponse icon = rgba(*app, {{"path", (dir / "icns-bytes.jpg").string()}, {"max", "768"}});
  ASSERT_EQ(icon.status, 200) << (icon.body.size() <= 256 ? text_of(icon) : std::string());
  EXPECT_EQ(icon.headers.at("X-Image-Width"), "256");
}

namespace {

BinaryResponse post(AppHandle& app, const std::string& route, std::string body, std::map<std::string, std::string> query,
                    const RequestOrigin& origin = kMain) {
  BinaryRequest req;
  req.method = "POST";
  req.query = std::move(query);
  req.body.assign(body.begin(), body.end());
  return app.dispatch_binary(origin, route, std::move(req));
}

}  // namespace

// The size route answers the upright size and the format the bytes are, from
// the loader's own announcement, also past the budget; a byte range of a
// file is decoded as a picture of its own (the JPEG inside a RAW); bytes the
// page holds are posted. Bytes that are no picture this decoder reads (an
// SVG, whatever it is named) are refused by name.
TEST(ImageService, MeasuresRangesAndPostedPictures) {
  auto app = make_app();
  fs::path photo = make_picture("range-photo.jpg", "-size 150x200 xc:'#ff0000' -size 150x200 xc:'#0000ff' +append");
  fs::path png_tif = make_picture("png-bytes.png", "-size 40x30 xc:'#00ff00'");
  if (photo.empty() || png_tif.empty()) SORVIO_SKIP_OR_FAIL_IN_CI("ImageMagick is missing");
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Orientation=6 -n '" + photo.string() + "'").c_str()), 0);
  fs::rename(png_tif, image_dir() / "png-bytes.tif");
  png_tif = image_dir() / "png-bytes.tif";
  const std::string jpeg = slurp(photo);
  // A RAW-like file: a header, the JPEG, and more after it.
  fs::path raw = image_dir() / "camera.dng";
  spit(raw, std::string("II*\0", 4) + std::string(996, '\x11') + jpeg + std::string(500, '\x22'));
  fs::path svg = image_dir() / "drawing.png";
  spit(svg, "<svg xmlns='http://www.w3.org/2000/svg' width='50000' height='50000'><rect width='10' height='10'/></svg>");
  fs::path claims = image_dir() / "claims-size.jpg";
  {
    std::string f = jpeg;
    size_t sof = f.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    put_be(f, sof + 5, 30000, 2);
    put_be(f, sof + 7, 20000, 2);
    spit(claims, f);
  }
  struct Size {
    fs::path path;
    std::string offset, length;
    int status;
    std::string width, height, format;
  } sizes[] = {
      {photo, "", "", 200, "200", "300", "jpeg"},  // upright after its orientation tag
      {png_tif, "", "", 200, "40", "30", "png"},   // the bytes decide, not the name
      {claims, "", "", 200, "20000", "30000", "jpeg"},  // past the budget, still measured (as stored)
      {raw, "1000", std::to_string(jpeg.size()), 200, "200", "300", "jpeg"},
      {raw, "1000", "", 200, "200", "300", "jpeg"},  // to the end of the file
      {svg, "", "", 415, "", "", ""},
  };
  for (const Size& c : sizes) {
    SCOPED_TRACE(c.path.filename().string() + " at " + c.offset);
    auto r = rgba(*app, {{"path", c.path.string()}, {"offset", c.offset}, {"length", c.length}}, "image/size");
    ASSERT_EQ(r.status, c.status) << text_of(r);
    if (c.status != 200) {
      EXPECT_EQ(text_of(r), "无法解码图片：不是可识别的图片格式");
      continue;
    }
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers["X-Source-Width"], c.width);
    EXPECT_EQ(r.headers["X-Source-Height"], c.height);
    EXPECT_EQ(r.headers["X-Image-Format"], c.format);
  }

  // The JPEG inside the file, decoded and turned; the file as a whole is none.
  auto inner = rgba(*app, {{"path", raw.string()}, {"offset", "1000"}, {"length", std::to_string(jpeg.size())}, {"max", "100"}});
  ASSERT_EQ(inner.status, 200) << text_of(inner);
  EXPECT_EQ(inner.headers["X-Image-Width"], "67");
  EXPECT_EQ(inner.headers["X-Image-Height"], "100");
  EXPECT_EQ(inner.headers["X-Source-Width"], "200");
  EXPECT_GT(pixel_at(inner, 33, 5).r, 200);  // the red half on top
  EXPECT_EQ(rgba(*app, {{"path", raw.string()}, {"max", "100"}}).status, 415);
  for (std::string bad : {"-1", "x", "1e3"})
    EXPECT_EQ(rgba(*app, {{"path", raw.string()}, {"offset", bad}}).status, 400) << bad;
  for (const char* route : {"image/rgba", "image/jpeg"}) {
    auto r = rgba(*app, {{"path", svg.string()}}, route);
    EXPECT_EQ(r.status, 415) << route;
    EXPECT_EQ(text_of(r), "无法解码图片：不是可识别的图片格式") << route;
  }

  // Posted bytes: the same answers and errors; never more than 32 MiB.
  struct Post {
    std::string route, body;
    int status;
    std::string starts;
  } posts[] = {
      {"image/rgba", jpeg, 200, ""},
      {"image/jpeg", jpeg, 200, ""},
      {"image/rgba", slurp(png_tif), 200, ""},
      {"image/rgba", slurp(svg), 415, "无法解码图片：不是可识别的图片格式"},
      {"image/rgba", slurp(claims), 413, "无法解码图片：图片尺寸过大（20000×30000）"},
      {"image/jpeg", std::string(32u << 20, '\0'), 415, "无法解码图片：不是可识别的图片格式"},
      {"image/jpeg", std::string((32u << 20) + 1, '\0'), 413, "无法解码图片：图片文件过大"},
  };
  for (const Post& c : posts) {
    SCOPED_TRACE(c.route + " of " + std::to_string(c.body.size()) + " bytes");
    auto r = post(*app, c.route, c.body, {{"max", "100"}});
    ASSERT_EQ(r.status, c.status) << (r.status == 200 ? std::string() : text_of(r));
    if (c.status != 200) {
      EXPECT_EQ(text_of(r), c.starts);
      continue;
    }
    EXPECT_FALSE(r.headers["X-Image-Width"].empty());
    EXPECT_LE(std::stoi(r.headers["X-Image-Width"]), 100);
  }
  auto posted = post(*app, "image/rgba", jpeg, {{"max", "100"}});
  EXPECT_EQ(posted.headers["X-Image-Height"], "100");
  EXPECT_GT(pixel_at(posted, 33, 5).r, 200);
  // Only the main window's own page may post.
  EXPECT_EQ(post(*app, "image/rgba", jpeg, {}, RequestOrigin{"main", false}).status, 403);
}
