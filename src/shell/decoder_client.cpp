/*
 * Routes a decode job by its kind: a video frame is fetched through the descriptor's /proc path
 * and its result copied into the common answer, while a picture goes to the decoder as a span of
 * the descriptor. Bytes held in memory are first written to an anonymous memory file, so both
 * entry points end in run_decoder.
 */
#include "decoder_client.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "services.h"

namespace sorvio::shell {

decoder::Answer run_decoder(const DecodeJob& job, int fd) {
  if (job.kind == DecodeJob::Kind::VideoFrame) {
    VideoFrameResult f = decode_video_frame("/proc/self/fd/" + std::to_string(fd), job.fraction, job.max_side);
    decoder::Answer a;
    a.status = f.status;
    a.error = f.error;
    a.width = f.width;
    a.height = f.height;
    a.duration = f.duration;
    a.bytes = std::move(f.rgba);
    return a;
  }
  return decoder::decode_picture(decoder::Span{fd, job.offset, job.length}, job.output, job.max_side, job.quality);
}

decoder::Answer run_decoder_on_bytes(const DecodeJob& job, const std::vector<uint8_t>& bytes) {
  int fd = ::memfd_create("sorvio-picture", MFD_CLOEXEC);
  decoder::Answer a;
  if (fd < 0) {
    a.error = std::string("无法解码图片：") + std::strerror(errno);
    return a;
  }
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      a.error = std::string("无法解码图片：") + std::strerror(errno);
      ::close(fd);
      return a;
    }
    done += static_cast<size_t>(n);
  }
  // The memory file holds exactly the bytes given, so the job's own offset and length must not
  // narrow it.
  DecodeJob whole = job;
  whole.offset = 0;
  whole.length.reset();
  a = run_decoder(whole, fd);
  ::close(fd);
  return a;
}

}  // namespace sorvio::shell
