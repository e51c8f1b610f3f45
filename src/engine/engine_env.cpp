/*
 * Builds the settings the engine code works with and answers small questions about files.
 * engine_env starts from the platform's folders, the compiled-in addresses and the catalogue, lets
 * the configuration replace single addresses, and ties events to the application handle. The path
 * and address helpers then derive their results from that one EngineEnv, so a caller with its own
 * EngineEnv redirects them all.
 */
#include "engine_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "../shell/app_dirs.h"
#include "../shell/shell.h"
#include "build_settings.h"

namespace sorvio::engine {

namespace fs = std::filesystem;

// The sizes must match the published files exactly: download_model compares them with the length
// on disk to decide whether a file is finished.
ModelCatalogue default_catalogue() {
  return ModelCatalogue{"unsloth/Qwen3-VL-4B-Instruct-GGUF",
                        {"Qwen3-VL-4B-Instruct-UD-Q4_K_XL.gguf", kMainModelSize},
                        {"mmproj-F16.gguf", kProjectorSize}};
}

EngineEndpoints compiled_endpoints() {
  return EngineEndpoints{std::string("https://") + SORVIO_MODEL_HUB_PRIMARY_HOST,
                         std::string("https://") + SORVIO_MODEL_HUB_FALLBACK_HOST, SORVIO_ENGINE_PACKAGE_URL,
                         SORVIO_ENGINE_PUBKEY};
}

EngineDirs platform_dirs() {
  EngineDirs d;
  char buf[4096];
  // readlink adds no terminating NUL, hence the byte kept back for it. If the call fails, exe_dir
  // and resource_dir stay unset.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    fs::path exe_dir = fs::path(buf).parent_path();
    d.exe_dir = exe_dir.string();
    // Installed layout: <prefix>/bin/sorvio with its files in <prefix>/share/sorvio.
    d.resource_dir = (exe_dir.parent_path() / "share" / "sorvio").lexically_normal().string();
  }
  std::string data = shell::app_dirs(kAppIdentifier).data;
  // Left unset when no folder is known; models_dir then uses ./models and download_engine refuses
  // to start.
  if (!data.empty()) d.data_dir = data;
  return d;
}

namespace {

// The compiled-in hosts, or those of an "engine" entry in the configuration's
// service settings (test builds aim the downloads at loopback this way).
EngineEndpoints configured_endpoints(const shell::AppHandle& app) {
  EngineEndpoints e = compiled_endpoints();
  const auto& plugins = app.context().config.plugins;
  if (!plugins.is_object()) return e;
  auto it = plugins.find("engine");
  if (it == plugins.end() || !it->is_object()) return e;
  // Each key stands alone: one that is missing or not a string keeps the compiled-in value.
  auto take = [&](const char* key, std::string& field) {
    auto v = it->find(key);
    if (v != it->end() && v->is_string()) field = v->get<std::string>();
  };
  take("primaryHub", e.primary_hub);
  take("fallbackHub", e.fallback_hub);
  take("packageUrl", e.package_url);
  take("packagePubkey", e.package_pubkey);
  return e;
}

}  // namespace

// The event sink holds a plain pointer to app, so app must outlive the returned value and its
// copies. The tuning keeps its defaults.
EngineEnv engine_env(shell::AppHandle& app) {
  EngineEnv env;
  env.dirs = platform_dirs();
  env.endpoints = configured_endpoints(app);
  env.catalogue = default_catalogue();
  shell::AppHandle* handle = &app;
  env.emit = [handle](const std::string& event, const std::string& payload) { handle->emit_json(event, payload); };
  return env;
}

std::string models_dir(const EngineEnv& env) {
  if (env.dirs.data_dir) return (fs::path(*env.dirs.data_dir) / "models").string();
  return (fs::path(".") / "models").string();
}

std::string model_path(const EngineEnv& env, const std::string& which) {
  return (fs::path(models_dir(env)) / env.catalogue.lookup(which).file).string();
}

// Each hub has its own address layout for the same repo and file. The names go in without
// percent-encoding, so catalogue entries must already be valid in a URL.
ModelSource model_source(const EngineEnv& env, const std::string& which, Hub hub) {
  const CatalogueEntry& e = env.catalogue.lookup(which);
  const std::string& repo = env.catalogue.repo;
  std::string url = hub == Hub::Primary
                        ? env.endpoints.primary_hub + "/api/v1/models/" + repo + "/repo?Revision=master&FilePath=" + e.file
                        : env.endpoints.fallback_hub + "/" + repo + "/resolve/main/" + e.file;
  return ModelSource{url, e.file, e.size};
}

// A missing file and an empty one look alike, which suits resuming: in both cases there is nothing
// to continue.
uint64_t file_size_or_zero(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_gguf_file(const std::string& path) {
  // Never waits on a FIFO or device put in its place.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char head[8];
  ssize_t n;
  // A read interrupted by a signal is repeated. A file under 8 bytes gives a short count and is
  // refused below.
  do n = ::pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "GGUF", 4) != 0) return false;
  // Little-endian; version 1 is no longer loaded, and a newer one is unknown.
  uint32_t version = head[4] | head[5] << 8 | head[6] << 16 | static_cast<uint32_t>(head[7]) << 24;
  // Bytes 03 00 00 00 give 3 and pass; the big-endian order 00 00 00 03 gives 50331648 and is
  // refused.
  return version == 2 || version == 3;
}

// Returns a copy, because a later strerror call may overwrite the library's buffer.
std::string errno_text(int err) { return std::strerror(err); }

}  // namespace sorvio::engine
