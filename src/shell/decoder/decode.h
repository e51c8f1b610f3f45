// Decoding a user's bytes: pictures by the loader of the format their bytes
// are, video frames through the demuxer of the container their bytes are.
// Runs inside sorvio-decode, a child process the system caps; the
// application itself never hands a user's bytes to a decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvio::decoder {

enum class Output { Rgba, Jpeg, Size };

// What a decode answers: the status and error text the binary path answers
// with, or the picture (tightly packed RGBA, or a JPEG).
struct Answer {
  int status = 500;
  std::string error;
  int width = 0, height = 0;
  int source_width = 0, source_height = 0;  // the whole picture, upright
  std::string format;                       // jpeg, png, gif, bmp, webp, tiff, heif, avif, ico, icns
  double duration = 0;                      // a video's, in seconds; 0 when unknown
  std::vector<uint8_t> bytes;
};

// A span of an open file: `length` bytes from `offset` (to its end when
// absent).
struct Span {
  int fd = -1;
  uint64_t offset = 0;
  std::optional<uint64_t> length;
};

inline constexpr const char* kNotAPicture = "无法解码图片：不是可识别的图片格式";
inline constexpr const char* kPictureTooLarge = "无法解码图片：图片尺寸过大";
inline constexpr const char* kNotAVideo = "无法解码视频：不是可识别的视频格式";
inline constexpr const char* kFrameTooLarge = "无法解码视频：画面尺寸过大";

// The picture format the leading bytes are, or "" when none this decoder reads.
std::string picture_format(const uint8_t* b, size_t n);
// The demuxer of the container the leading bytes are, or "" when none.
std::string video_demuxer(const uint8_t* b, size_t n);

// The picture turned upright by its orientation tag and fitted within
// max_side on its longer side (0: full size; never enlarged); for Size, only
// its upright size as its loader announces it.
Answer decode_picture(const Span& in, Output out, int max_side, int quality);

// The frame shown at a fraction of the duration (the first frame when
// absent), fitted within max_side, square pixels, as RGBA.
Answer decode_video_frame(const Span& in, std::optional<double> fraction, int max_side);

}  // namespace sorvio::decoder
