/*
 * Fetches large files over HTTP into a ".part" file beside their final name and renames that file
 * into place once its length is judged complete. The model and engine downloads both fill in a
 * PartTransfer and call run, which streams one GET and reports progress. They then read its fields
 * in a fixed order: fatal, answered, status_error, and last the size on disk. The partial file is
 * the state shared between attempts, so a later attempt or a later call resumes from its length.
 * The engine path goes on to verify the archive's signature before it unpacks anything.
 */
#include "downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../shell/shell.h"
#include "../shell/http_client.h"

namespace sorvio::engine {

namespace fs = std::filesystem;
using shell::HttpAnswer;
using shell::HttpClient;
using shell::HttpClientSettings;
using shell::HttpOutcome;
using Clock = std::chrono::steady_clock;

namespace {

// Progress events sent while the body streams are at least this far apart, however small the
// chunks are.
constexpr auto kEventInterval = std::chrono::milliseconds(300);
// The engine package has no size known beforehand, so this fixed bound decides when a leftover
// part is too large to resume and is dropped.
constexpr uint64_t kLargestResumedPackagePart = 314572800ull;  // 300 MiB

void send_progress(const EngineEnv& env, const char* event, const DownloadProgress& p) {
  if (env.emit) env.emit(event, serialize_download_progress(p));
}

// An unknown total (0) gives 0.0 instead of a division by zero; 50 of 200 gives 25.0.
double ratio_percent(uint64_t have, uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(have) / static_cast<double>(total) * 100.0;
}

// Capped below 100 because the last chunk arrives before the rename, and for the engine before
// verification and unpacking. 200 of 200 gives 99.9 here.
double running_percent(uint64_t have, uint64_t total) { return std::min(ratio_percent(have, total), 99.9); }

// write may take fewer bytes than asked, so the loop advances by what was taken. An interrupted
// call is repeated; a result of 0 counts as failure, since looping on it might never end.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

HttpClientSettings download_settings(const char* user_agent, long connect_timeout_ms, long read_timeout_s) {
  HttpClientSettings s;
  s.user_agent = user_agent;
  s.connect_timeout_ms = connect_timeout_ms;
  s.read_timeout_s = read_timeout_s;
  return s;
}

// Appending keeps the bytes of an earlier attempt; otherwise the file is emptied on opening.
// Returns -1 with errno set on failure.
int open_part(const std::string& path, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  return ::open(path.c_str(), flags, 0666);
}

// One streamed GET of a download into its partial file.
struct PartTransfer {
  // What the caller fills in.
  const EngineEnv* env = nullptr;
  const char* event = nullptr;
  std::string which;
  std::string part;
  // On entry the length of the partial file, afterwards the running count of bytes in it.
  uint64_t have = 0;
  // Offset to resume from; nullopt asks for the whole file.
  std::optional<uint64_t> range;
  bool model = true;          // the model's rules for total and the first event
  uint64_t catalogue_size = 0;
  std::string open_error_prefix;
  std::string write_error;

  // What it reports.
  uint64_t total = 0;
  std::string status_error;  // "下载服务器返回 {status}"
  // Trouble with the local file. Callers return it at once, as another hub or attempt would meet
  // the same disk.
  std::optional<std::string> fatal;
  HttpOutcome outcome;

  // The partial file is opened only once an acceptable status has arrived, so an error page never
  // truncates or extends it. The two callbacks share fd, have and last_event, and on_body relies
  // on on_answer having opened fd.
  void run(HttpClient& client, const std::string& url) {
    int fd = -1;
    Clock::time_point last_event;
    auto on_answer = [&](const HttpAnswer& a) {
      bool append = false;
      // Appending needs both a requested range and a 206. A server that ignores the range answers
      // 200 with the whole file, which must replace the old bytes, not follow them.
      if (a.status == 206 && range) {
        append = true;
      } else if (a.status == 200 || a.status == 206) {
        have = 0;
      } else {
        status_error = "下载服务器返回 " + std::to_string(a.status);
        return false;
      }
      // The length of a resumed answer covers just the rest: 1000 bytes held and 4000 announced
      // make a total of 5000. The reset of have above must therefore come first.
      if (a.content_length > 0)
        total = have + static_cast<uint64_t>(a.content_length);
      else
        total = model ? catalogue_size : 0;
      fd = open_part(part, append);
      if (fd < 0) {
        fatal = open_error_prefix + errno_text(errno);
        return false;
      }
      double pct = model ? ratio_percent(have, total) : running_percent(have, total);
      send_progress(*env, event, DownloadProgress{which, have, total, pct});
      // The first chunk is reported at once.
      last_event = Clock::now() - std::chrono::seconds(1);
      return true;
    };
    auto on_body = [&](const char* data, size_t len) {
      if (!write_all(fd, data, len)) {
        fatal = write_error;
        return false;
      }
      have += len;
      auto now = Clock::now();
      if (now - last_event >= kEventInterval) {
        last_event = now;
        send_progress(*env, event, DownloadProgress{which, have, total, running_percent(have, total)});
      }
      return true;
    };
    outcome = client.get(url, range, on_answer, on_body);
    if (fd >= 0) ::close(fd);
  }
};

// Renaming replaces an existing target in one step, so a reader sees the old file or the new one,
// never a mixture. Returns nullopt on success.
std::optional<std::string> rename_over(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_text(errno);
  return std::nullopt;
}

}  // namespace

// The replace handler substitutes invalid UTF-8 in the text, where the default handler would
// throw.
std::string serialize_download_progress(const DownloadProgress& p) {
  nlohmann::ordered_json j;
  j["which"] = p.which;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["percent"] = p.percent;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Tries the primary hub, then the fallback, with one partial file for both: bytes from the first
// are continued from the second. A file that already has the catalogue length and a GGUF header
// ends the call without any request.
JobError download_model(const EngineEnv& env, const std::string& which) {
  std::string dir = models_dir(env);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "无法创建模型目录：" + ec.message();

  const CatalogueEntry& entry = env.catalogue.lookup(which);
  std::string final_path = (fs::path(dir) / entry.file).string();
  std::string part = final_path + ".part";
  // A file of the right length that is no model (a damaged download) is
  // fetched again; the finished download replaces it.
  if (file_size_or_zero(final_path) == entry.size && is_gguf_file(final_path)) {
    send_progress(env, "model-progress", DownloadProgress{which, entry.size, entry.size, 100.0});
    return std::nullopt;
  }

  std::string client_error;
  auto client = HttpClient::create(
      download_settings("Sorvio/0.0.12", env.tuning.connect_timeout_ms, env.tuning.model_read_timeout_s), client_error);
  if (!client) return "下载器初始化失败：" + client_error;

  std::string last_error;
  for (Hub hub : {Hub::Primary, Hub::Fallback}) {
    std::string url = model_source(env, which, hub).url;
    PartTransfer t;
    t.env = &env;
    t.event = "model-progress";
    t.which = which;
    t.part = part;
    t.model = true;
    t.catalogue_size = entry.size;
    t.open_error_prefix = "无法写入模型文件：";
    t.write_error = "写入失败（磁盘空间可能不足，模型需要 3.2GB）";
    t.have = file_size_or_zero(part);
    // A part longer than the catalogue size cannot be the beginning of this file, so it is dropped
    // and the download starts from zero.
    if (t.have > entry.size) {
      ::unlink(part.c_str());
      t.have = 0;
    } else if (t.have > 0) {
      t.range = t.have;
    }
    t.run(*client, url);
    if (t.fatal) return t.fatal;
    if (!t.outcome.answered) {
      last_error = "连接下载服务器失败：" + t.outcome.error;
      continue;
    }
    if (!t.status_error.empty()) {
      last_error = t.status_error;
      continue;
    }
    if (!t.outcome.error.empty()) last_error = "下载中断：" + t.outcome.error;
    // The size on disk decides, not the transfer's error: a connection that breaks after the last
    // byte still counts as complete.
    if (file_size_or_zero(part) >= entry.size) {
      if (auto err = rename_over(part, final_path)) return "落盘失败：" + *err;
      send_progress(env, "model-progress", DownloadProgress{which, entry.size, entry.size, 100.0});
      return std::nullopt;
    }
    if (last_error.empty()) last_error = "下载不完整，请重试（会自动续传）";
  }
  return last_error.empty() ? std::string("下载失败，请检查网络") : last_error;
}

JobError download_model(shell::AppHandle& app, const std::string& which) { return download_model(engine_env(app), which); }

namespace {

std::string verification_failed(const std::string& why) { return "引擎包校验失败：" + why; }

// Fetches the signature beside the package and checks the archive with it.
std::optional<std::string> verify_package(const EngineEnv& env, HttpClient& client, const std::string& archive) {
  long status = 0;
  std::string sig;
  auto outcome = client.get_small(env.endpoints.package_url + ".minisig", 64 * 1024, status, sig);
  // The checks run in order: no answer, a status other than 200, then a body cut short. Only a
  // text that passes all three reaches verify_minisign.
  if (!outcome.answered) return verification_failed("签名文件下载失败（" + outcome.error + "）");
  if (status != 200) return verification_failed("签名文件下载失败（服务器返回 " + std::to_string(status) + "）");
  if (!outcome.error.empty()) return verification_failed("签名文件下载失败（" + outcome.error + "）");
  if (auto why = verify_minisign(archive, sig, env.endpoints.package_pubkey)) return verification_failed(*why);
  return std::nullopt;
}

}  // namespace

// Runs in strict order: download, rename, verify, unpack, look for llama-server. An existing
// llama-server ends the call early. Unlike the models, which fall back to a relative folder, the
// engine needs the data folder.
JobError download_engine(const EngineEnv& env) {
  if (!env.dirs.data_dir) return std::string("拿不到应用数据目录");
  fs::path engine_dir = fs::path(*env.dirs.data_dir) / "engine";
  fs::path server_dir = engine_dir / "llama";
  std::error_code ec;
  fs::create_directories(engine_dir, ec);
  if (ec) return "无法创建引擎目录：" + ec.message();

  auto installed = [&] { return is_regular_file((server_dir / "llama-server").string()); };
  // Nothing is measured at this point, so 1 of 1 stands for a finished job.
  auto done_event = [&] { send_progress(env, "engine-progress", DownloadProgress{"engine", 1, 1, 100.0}); };
  if (installed()) {
    done_event();
    return std::nullopt;
  }

  std::string archive = (engine_dir / "engine.tar.gz").string();
  std::string part = archive + ".part";
  std::string client_error;
  auto client = HttpClient::create(
      download_settings("Sorvio/0.0.47", env.tuning.connect_timeout_ms, env.tuning.engine_read_timeout_s), client_error);
  if (!client) return "下载器初始化失败：" + client_error;

  auto pause = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(env.tuning.engine_retry_pause_ms)); };
  std::string last_error;
  // Up to three attempts at the same address, each measuring the part again and resuming from it.
  // No answer or a bad status is followed by a pause; an incomplete body is retried at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    PartTransfer t;
    t.env = &env;
    t.event = "engine-progress";
    t.which = "engine";
    t.part = part;
    t.model = false;
    t.open_error_prefix = "无法写入引擎文件：";
    t.write_error = "写入失败（磁盘空间可能不足，引擎需要约 100MB）";
    t.have = file_size_or_zero(part);
    if (t.have > kLargestResumedPackagePart) {
      ::unlink(part.c_str());
      t.have = 0;
    } else if (t.have > 0) {
      t.range = t.have;
    }
    t.run(*client, env.endpoints.package_url);
    if (t.fatal) return t.fatal;
    if (!t.outcome.answered) {
      last_error = "连接下载服务器失败：" + t.outcome.error;
      pause();
      continue;
    }
    if (!t.status_error.empty()) {
      last_error = t.status_error;
      pause();
      continue;
    }
    if (!t.outcome.error.empty()) last_error = "下载中断：" + t.outcome.error;
    // Without an announced length the size cannot be compared, so the part is taken as it is and
    // the signature check below has to judge it.
    if (t.total == 0 || file_size_or_zero(part) >= t.total) {
      if (auto err = rename_over(part, archive)) return "落盘失败：" + *err;
      last_error.clear();
      break;
    }
    last_error = "下载不完整，自动重试（支持断点续传）";
  }
  if (!last_error.empty()) return last_error;

  // A rejected archive is deleted. Its part was already renamed away, so the next call downloads
  // from the beginning.
  if (auto failed = verify_package(env, *client, archive)) {
    ::unlink(archive.c_str());
    return failed;
  }

  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "引擎包读取失败：" + errno_text(errno);
  // Closes the archive on every return below, including the failed ones.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Clears leftovers of an earlier unpacking that has no llama-server, so old and new files do not
  // mix.
  fs::remove_all(server_dir, ec);
  ec.clear();
  fs::create_directories(server_dir, ec);
  if (ec) return "无法创建引擎目录：" + ec.message();

  if (auto err = unpack_tar_gz(fd, server_dir.string(), env.tuning.unpack)) return "引擎包解压失败：" + *err;

  if (!installed()) return std::string("引擎包内容不对：解压后找不到 llama-server");
  ::unlink(archive.c_str());
  done_event();
  return std::nullopt;
}

JobError download_engine(shell::AppHandle& app) { return download_engine(engine_env(app)); }

}  // namespace sorvio::engine
