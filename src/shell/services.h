// Factories of the page services the application registers, and of the
// shell's own core services.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell.h"

namespace sorvio::shell {

std::unique_ptr<Service> make_dialog_service();
std::unique_ptr<Service> make_fs_service();
std::unique_ptr<Service> make_process_service();

// The self-update service. Its feed and key come from the configuration's
// "updater" settings (init). `executable` is the file an update replaces;
// empty means the running program.
struct UpdaterOptions {
  std::string executable;
};
std::unique_ptr<Service> make_updater_service(UpdaterOptions options = {});

// The application's own services beyond the shell's: the secure credential
// store (libsecret, schema "com.sorvio.app"), clipboard text, mailto.
std::unique_ptr<Service> make_credentials_service();
std::unique_ptr<Service> make_clipboard_service();
std::unique_ptr<Service> make_opener_service();

// The image service: pictures decoded natively, upright and scaled down,
// served as raw RGBA on the binary route "rgba" (or encoded on "jpeg").
std::unique_ptr<Service> make_image_service();

// A decoded picture: tightly packed RGBA, or an error text with the status
// the binary path answers with.
struct ImageResult {
  int status = 500;
  std::string error;
  int width = 0, height = 0;
  int source_width = 0, source_height = 0;  // the whole picture, upright
  std::vector<uint8_t> rgba;
  std::vector<uint8_t> jpeg;  // encode_image_file_jpeg's picture
};
// Decodes a file turned by its orientation tag and fitted within max_side
// on its longer side (0: full size; never enlarged). A picture that could not
// be decoded within the decode budget, whatever its file claims, is refused
// with status 413 and an error that starts with kImageTooLarge.
inline constexpr const char* kImageTooLarge = "无法解码图片：图片尺寸过大";
ImageResult decode_image_file(const std::string& path, int max_side);
// The same picture encoded as a JPEG of the given quality (1 to 100); an
// alpha channel is dropped.
ImageResult encode_image_file_jpeg(const std::string& path, int max_side, int quality);

struct VideoFrameResult {
  int status = 500;
  std::string error;
  double duration = 0;  // seconds; 0 when unknown
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // RGBA, as stored (the page turns it by the track's rotation)
};
// The moment a fraction of the duration stands for: 0.1 s in from either end
// at most (0.1 s when the duration is unknown, 0).
double video_frame_time(double duration, double fraction);
// The frame shown at a fraction of the duration (the first frame when absent),
// fitted within max_side on its longer side (0: full size), square pixels.
// A frame whose stored size is past the cap is refused with status 413 and
// an error that starts with kVideoFrameTooLarge.
inline constexpr const char* kVideoFrameTooLarge = "无法解码视频：画面尺寸过大";
VideoFrameResult decode_video_frame(const std::string& path, std::optional<double> fraction, int max_side);

// The shell's own services (app, path, event, resources, …), registered by
// the shell itself when the application is built.
void register_core_services(AppHandle& app);

}  // namespace sorvio::shell
