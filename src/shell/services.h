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

// The image service: pictures and video frames decoded natively, upright and
// scaled down, served on the binary path as raw RGBA ("rgba", "video_frame"),
// encoded ("jpeg"), or only measured ("size").
std::unique_ptr<Service> make_image_service();

// A picture that could not be decoded within the decode budget, whatever its
// file claims, is refused with status 413 and an error that starts with this.
inline constexpr const char* kImageTooLarge = "无法解码图片：图片尺寸过大";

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
