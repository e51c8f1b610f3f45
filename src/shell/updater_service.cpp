// The self-update service: one feed address, packages signed with minisign,
// the running program replaced atomically. The page restarts the application
// through the process service once the install has finished.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fs_ops.h"
#include "minisign.h"
#include "services.h"

namespace sorvio::shell {

namespace {

constexpr const char* kPlatform = "linux-x86_64";
constexpr size_t kMaxFeed = 1 << 20;
constexpr size_t kMaxPackage = 1ull << 30;

struct PendingUpdate : Resource {
  std::string version, url, signature;
  std::mutex mu;
  std::vector<uint8_t> package;  // verified bytes once downloaded
  bool downloaded = false;
};

void curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
  (void)ok;
}

struct Transfer {
  std::vector<uint8_t> body;
  size_t limit = 0;
  bool too_big = false;
  std::function<void(CURL*, size_t)> on_chunk;
  CURL* curl = nullptr;
};

size_t on_write(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->limit) {
    t->too_big = true;
    return 0;
  }
  t->body.insert(t->body.end(), ptr, ptr + len);
  if (t->on_chunk) t->on_chunk(t->curl, len);
  return len;
}

// GETs `url`; the body, or the reason for failure.
bool http_get(const std::string& url, Transfer& t, long timeout_s, std::string& error) {
  curl_ready();
  CURL* c = curl_easy_init();
  if (!c) {
    error = "无法初始化网络请求";
    return false;
  }
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  if (timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "sorvio-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  t.curl = nullptr;
  if (t.too_big) {
    error = "下载的内容过大";
    return false;
  }
  if (rc != CURLE_OK) {
    error = std::string("网络请求失败：") + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return false;
  }
  if (status != 200) {
    error = "更新服务器返回 HTTP " + std::to_string(status);
    return false;
  }
  return true;
}

std::optional<std::string> unpack_executable(const std::vector<uint8_t>& package, const std::string& exe,
                                             std::string& tmp_path) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK) {
    std::string e = archive_error_string(a) ? archive_error_string(a) : "";
    archive_read_free(a);
    return "更新包无法解开：" + e;
  }
  std::optional<std::string> error = "更新包里没有 sorvio 程序";
  struct archive_entry* entry;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.rfind("./", 0) == 0) name = name.substr(2);
    auto slash = name.find('/');
    bool top = name == "sorvio";
    bool one_down = slash != std::string::npos && name.substr(slash + 1) == "sorvio" && slash > 0;
    if ((!top && !one_down) || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string dir = fsops::parent_of(exe);
    int fd = -1;
    for (int i = 0; i < 16 && fd < 0; ++i) {
      tmp_path = dir + "/.sorvio.update-" + std::to_string(getpid()) + "-" + std::to_string(i);
      fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      error = "无法写入程序文件夹：" + fsops::error_text(errno);
      tmp_path.clear();
      break;
    }
    error.reset();
    const void* buf;
    size_t size;
    la_int64_t offset;
    int r;
    while ((r = archive_read_data_block(a, &buf, &size, &offset)) == ARCHIVE_OK) {
      if (pwrite(fd, buf, size, offset) != static_cast<ssize_t>(size)) {
        error = "无法写入程序文件夹：" + fsops::error_text(errno);
        break;
      }
    }
    if (!error && r != ARCHIVE_EOF)
      error = std::string("更新包已损坏：") + (archive_error_string(a) ? archive_error_string(a) : "");
    if (!error && (fchmod(fd, 0755) != 0 || fsync(fd) != 0)) error = "无法写入程序文件夹：" + fsops::error_text(errno);
    ::close(fd);
    break;
  }
  if (rc != ARCHIVE_OK && rc != ARCHIVE_EOF && error && tmp_path.empty())
    error = std::string("更新包已损坏：") + (archive_error_string(a) ? archive_error_string(a) : "");
  archive_read_free(a);
  if (error && !tmp_path.empty()) {
    ::unlink(tmp_path.c_str());
    tmp_path.clear();
  }
  return error;
}

// Replaces `exe` with the package's program. The old file stays as a backup
// until the new one is in place.
std::optional<std::string> install_package(const std::vector<uint8_t>& package, const std::string& exe) {
  std::string tmp;
  if (auto e = unpack_executable(package, exe, tmp)) return e;
  std::string backup = exe + ".bak";
  ::unlink(backup.c_str());
  bool have_backup = ::link(exe.c_str(), backup.c_str()) == 0 || fsops::copy_file_no_replace(exe, backup) == 0;
  if (!have_backup) {
    int err = errno;
    ::unlink(tmp.c_str());
    return "无法备份当前程序：" + fsops::error_text(err);
  }
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ::unlink(backup.c_str());
    return "无法替换程序文件：" + fsops::error_text(err);
  }
  int dfd = ::open(fsops::parent_of(exe).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  ::unlink(backup.c_str());
  return std::nullopt;
}

std::string running_executable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

class UpdaterService : public Service {
 public:
  explicit UpdaterService(UpdaterOptions o) : options_(std::move(o)) {}
  std::string name() const override { return "updater"; }

  void init(AppHandle&, const Json& settings) override {
    if (!settings.is_object()) return;
    auto eps = settings.find("endpoints");
    if (eps != settings.end() && eps->is_array() && !eps->empty() && (*eps)[0].is_string())
      endpoint_ = (*eps)[0].get<std::string>();
    auto key = settings.find("pubkey");
    if (key != settings.end() && key->is_string()) {
      if (auto decoded = base64_decode(key->get<std::string>())) pubkey_.assign(decoded->begin(), decoded->end());
    }
  }

  std::optional<std::string> invalid_args(const std::string& command, const Json& args) const override {
    return check_args(command, args, {{"rid", ArgType::Integer}, {"channel", ArgType::Text}});
  }

  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    if (command == "check") {
      app.spawn_call(r, [this, &app, r] { check(app, *r); });
      return true;
    }
    if (command != "download" && command != "install" && command != "download_and_install") return false;
    auto it = args.find("rid");
    std::shared_ptr<PendingUpdate> upd;
    if (it != args.end() && it->is_number_integer() && it->get<int64_t>() > 0)
      upd = app.resources().get_as<PendingUpdate>(static_cast<uint32_t>(it->get<int64_t>()));
    if (!upd) return r->reject(invalid_args_error(command, "rid", "no such update")), true;
    std::string channel = args.value("channel", std::string());
    app.spawn_call(r, [this, &app, command, upd, channel, r] {
      std::lock_guard lk(upd->mu);  // one download or install of an update at a time
      if (command != "install" && !upd->downloaded) {
        std::string error;
        if (!download(app, *upd, channel, error)) return r->reject(error);
      }
      if (command == "download") return r->resolve(nullptr);
      if (!upd->downloaded) return r->reject("更新包还没有下载");
      std::string exe = options_.executable.empty() ? running_executable() : options_.executable;
      if (exe.empty()) return r->reject("找不到当前程序的位置");
      if (auto e = install_package(upd->package, exe)) return r->reject(*e);
      upd->package.clear();
      upd->package.shrink_to_fit();
      r->resolve(nullptr);
    });
    return true;
  }

 private:
  void check(AppHandle& app, Responder& r) {
    if (endpoint_.empty()) return r.reject("没有配置更新地址");
    Transfer t;
    t.limit = kMaxFeed;
    std::string error;
    if (!http_get(endpoint_, t, 30, error)) return r.reject(error);
    Json feed = Json::parse(t.body.begin(), t.body.end(), nullptr, false);
    if (feed.is_discarded() || !feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
      return r.reject("更新信息格式错误");
    std::string version = feed["version"].get<std::string>();
    if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.erase(0, 1);
    auto remote = config::SemVer::parse(version);
    if (!remote) return r.reject("更新信息里的版本号无效：" + version);
    const config::SemVer& current = app.context().package.version;
    if (remote->compare(current) <= 0) return r.resolve(nullptr);
    if (feed.contains("platforms") && !feed["platforms"].is_object()) return r.reject("更新信息格式错误");
    Json platform = feed.value("platforms", Json::object()).value(kPlatform, Json(nullptr));
    if (!platform.is_object() || !platform.value("url", Json()).is_string() ||
        !platform.value("signature", Json()).is_string())
      return r.reject(std::string("更新信息里没有本平台（") + kPlatform + "）的安装包");
    auto upd = std::make_shared<PendingUpdate>();
    upd->version = remote->to_string();
    upd->url = platform["url"].get<std::string>();
    upd->signature = platform["signature"].get<std::string>();
    uint32_t rid = app.resources().add(upd);
    Json out = {{"rid", rid}, {"version", upd->version}, {"currentVersion", current.to_string()}};
    if (feed.value("pub_date", Json()).is_string()) out["date"] = feed["pub_date"];
    if (feed.value("notes", Json()).is_string()) out["body"] = feed["notes"];
    r.resolve(out);
  }

  bool download(AppHandle& app, PendingUpdate& upd, const std::string& channel, std::string& error) {
    if (pubkey_.empty()) {
      error = "没有配置更新校验公钥";
      return false;
    }
    std::string sig_text = upd.signature;
    if (sig_text.rfind("untrusted comment:", 0) != 0) {
      auto decoded = base64_decode(sig_text);
      if (!decoded) {
        error = "更新包签名格式错误";
        return false;
      }
      sig_text.assign(decoded->begin(), decoded->end());
    }
    auto send = [&](const Json& ev) {
      if (!channel.empty()) app.emit(channel, ev);
    };
    bool started = false;
    size_t pending = 0;
    auto last = std::chrono::steady_clock::now();
    Transfer t;
    t.limit = kMaxPackage;
    t.on_chunk = [&](CURL* c, size_t len) {
      if (!started) {
        started = true;
        curl_off_t cl = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
        send({{"event", "Started"}, {"data", cl >= 0 ? Json{{"contentLength", cl}} : Json::object()}});
      }
      pending += len;
      auto now = std::chrono::steady_clock::now();
      if (now - last >= std::chrono::milliseconds(50)) {
        send({{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
        pending = 0;
        last = now;
      }
    };
    if (!http_get(upd.url, t, 0, error)) {
      error = "下载更新包失败：" + error;
      return false;
    }
    if (!started) send({{"event", "Started"}, {"data", {{"contentLength", 0}}}});
    if (pending) send({{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
    if (auto e = minisign_verify(t.body.data(), t.body.size(), sig_text, pubkey_)) {
      error = *e;
      return false;
    }
    send({{"event", "Finished"}});
    upd.package = std::move(t.body);
    upd.downloaded = true;
    return true;
  }

  UpdaterOptions options_;
  std::string endpoint_;
  std::string pubkey_;  // the text of the minisign public key file
};

}  // namespace

std::unique_ptr<Service> make_updater_service(UpdaterOptions options) {
  return std::make_unique<UpdaterService>(std::move(options));
}

}  // namespace sorvio::shell
