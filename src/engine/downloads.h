// Downloads of the two model files and of the engine package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine_env.h"

namespace sorvio::shell {
class AppHandle;
}

namespace sorvio::engine {

// Payload of "model-progress" and "engine-progress".
struct DownloadProgress {
  std::string which;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  double percent = 0.0;
};
std::string serialize_download_progress(const DownloadProgress& p);

// Success: nullopt. Failure: the user-facing text.
using JobError = std::optional<std::string>;

JobError download_model(const EngineEnv& env, const std::string& which);
JobError download_model(shell::AppHandle& app, const std::string& which);

JobError download_engine(const EngineEnv& env);
JobError download_engine(shell::AppHandle& app);

// Checks a file against a minisign signature (the .minisig text) made with the
// key whose .pub file is given base64-encoded. nullopt when it verifies,
// otherwise why not.
std::optional<std::string> verify_minisign(const std::string& file, const std::string& signature_text,
                                           const std::string& pubkey_file_base64);

// Unpacks a tar.gz read from fd below dest (which exists): nothing is written
// outside it, no link leads out of it once every link is followed, permission
// bits rwx are kept, and a package beyond the limits is refused (dest is
// emptied again then). nullopt on success, otherwise the reader's text.
std::optional<std::string> unpack_tar_gz(int fd, const std::string& dest, const UnpackLimits& limits = {});

}  // namespace sorvio::engine
