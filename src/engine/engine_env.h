// Where the engine manager looks and what it reaches: folders, hub hosts, the
// package address and key, and the catalogue. The application uses only the
// compiled-in values (engine_env(app)); tests build their own to aim at
// loopback servers and temporary folders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "../shell/package_limits.h"

namespace sorvio::shell {
class AppHandle;
}

namespace sorvio::engine {

struct EngineDirs {
  std::optional<std::string> resource_dir;  // read-only files installed with the application
  std::optional<std::string> data_dir;      // the application's data folder
  std::optional<std::string> exe_dir;       // folder of the running executable
};

struct EngineEndpoints {
  std::string primary_hub;   // scheme + host, e.g. "https://host"
  std::string fallback_hub;  // scheme + host
  std::string package_url;   // the engine package; its signature is this + ".minisig"
  std::string package_pubkey;  // base64 of a minisign public key file
};

struct CatalogueEntry {
  std::string file;
  uint64_t size = 0;
};

struct ModelCatalogue {
  std::string repo;
  CatalogueEntry main;
  CatalogueEntry mmproj;
  const CatalogueEntry& lookup(const std::string& which) const { return which == "mmproj" ? mmproj : main; }
};

// What an engine package may unpack to (the same caps as an update package).
struct UnpackLimits {
  uint64_t max_bytes = shell::kPackageMaxUnpackedBytes;
  uint64_t max_entries = shell::kPackageMaxEntries;
};

// Time limits, pauses and limits; tests shorten them.
struct EngineTuning {
  long connect_timeout_ms = 20000;
  long model_read_timeout_s = 14400;
  long engine_read_timeout_s = 1800;
  int engine_retry_pause_ms = 2000;
  int health_poll_ms = 400;
  int launch_attempt_limit_ms = 240000;
  UnpackLimits unpack;
  // The free-port finder of the launch (nullopt: none could be had).
  std::function<std::optional<uint16_t>()> pick_port;
};

using EventSink = std::function<void(const std::string& event, const std::string& payload_json)>;

struct EngineEnv {
  EngineDirs dirs;
  EngineEndpoints endpoints;
  ModelCatalogue catalogue;
  EngineTuning tuning;
  EventSink emit;  // may be empty
};

constexpr const char* kAppIdentifier = "com.sorvio.app";
constexpr uint64_t kMainModelSize = 2546342176ull;
constexpr uint64_t kProjectorSize = 836180640ull;

ModelCatalogue default_catalogue();
EngineEndpoints compiled_endpoints();
// The folders as this platform resolves them for the running executable.
EngineDirs platform_dirs();
// Everything compiled in, with the application's folders and its event service.
EngineEnv engine_env(shell::AppHandle& app);

// Application data folder + "/models", or "./models" without one. Creates nothing.
std::string models_dir(const EngineEnv& env);
// The final file name of a catalogue entry under models_dir.
std::string model_path(const EngineEnv& env, const std::string& which);

enum class Hub { Primary, Fallback };
struct ModelSource {
  std::string url;
  std::string file;
  uint64_t size = 0;
};
ModelSource model_source(const EngineEnv& env, const std::string& which, Hub hub);

// Length of a file (links followed); 0 when it cannot be read.
uint64_t file_size_or_zero(const std::string& path);
// A regular file once links are followed.
bool is_regular_file(const std::string& path);
// The file begins with the GGUF magic and a version the server reads (2 or
// 3); only its first 8 bytes are read.
bool is_gguf_file(const std::string& path);
// The text of errno for the "…：{error}" messages.
std::string errno_text(int err);

}  // namespace sorvio::engine
