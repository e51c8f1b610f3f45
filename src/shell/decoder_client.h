// Runs a decode of a user's bytes in sorvio-decode, a child process the
// system caps in address space, CPU time and core files, that the
// application ends after a wall-clock limit and that dies with it. A child
// that passes a cap or crashes is a refused picture, never a crashed or
// bloated application.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "decoder/decode.h"

namespace sorvio::shell {

struct DecodeJob {
  enum class Kind { Picture, VideoFrame } kind = Kind::Picture;
  decoder::Output output = decoder::Output::Rgba;
  int max_side = 0;
  int quality = 85;
  uint64_t offset = 0;
  std::optional<uint64_t> length;
  std::optional<double> fraction;  // a video frame's moment
};

inline constexpr const char* kDecodeTimedOut = "无法解码图片：图片太复杂，解码超时";
inline constexpr const char* kDecoderDied = "无法解码图片：解码器异常退出";

// Decodes what the open file `fd` holds (the child reads it itself).
decoder::Answer run_decoder(const DecodeJob& job, int fd);
// Decodes bytes the page sent.
decoder::Answer run_decoder_on_bytes(const DecodeJob& job, const std::vector<uint8_t>& bytes);

}  // namespace sorvio::shell
