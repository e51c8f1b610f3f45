// The self-update service: one feed address, packages signed with minisign,
// the running program replaced atomically. The page restarts the application
// through the process service once the install has finished.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "build_settings.h"
#include "fs_ops.h"
#include "http_client.h"
#include "minisign.h"
#include "package_limits.h"
#include "services.h"

namespace sorvio::shell {

namespace {

// The feed's key for this build: the operating system and the architecture
// the program was built for.
constexpr const char* kPlatform = SORVIO_UPDATE_PLATFORM;
// Limits for http_get's body: 1 MiB for the feed and 1 GiB for a package, since both are collected
// in memory.
constexpr size_t kMaxFeed = 1 << 20;
constexpr size_t kMaxPackage = 1ull << 30;

// An update that check found, kept among the application's resources under the rid the page
// receives. A job holds mu for its whole download or install, so package and downloaded do not
// change under it.
struct PendingUpdate : Resource {
  std::string version, url, signature;
  config::SemVer semver;
  std::mutex mu;
  std::vector<uint8_t> package;  // verified bytes once downloaded
  bool downloaded = false;
};

// Update addresses are https; plain http only to this machine's loopback
// (the tests' feed). Redirects are judged the same way, one by one.
std::optional<std::string> update_url_refused(const std::string& url) {
  // An empty result means the address is allowed. One that url_parts cannot take apart falls
  // through to the refusal.
  auto parts = url_parts(url);
  if (parts && parts->scheme == "https") return std::nullopt;
  if (parts && parts->scheme == "http" &&
      (parts->host == "127.0.0.1" || parts->host == "[::1]" || parts->host == "localhost"))
    return std::nullopt;
  return "更新地址必须使用 HTTPS：" + url;
}

// State of one GET. The caller sets limit and, if it wants progress, on_chunk; http_get fills in
// the rest. With limit left at 0, the first chunk that holds a byte is refused.
struct Transfer {
  std::vector<uint8_t> body;
  size_t limit = 0;
  bool too_big = false;
  long status = 0;
  // Negative means the length is not known; download then leaves contentLength out of its Started
  // event.
  int64_t content_length = -1;
  std::function<void(const Transfer&, size_t)> on_chunk;
};

// GETs `url` into t.body; false with the reason in `error`.
bool http_get(const std::string& url, Transfer& t, long timeout_s, std::string& error) {
  HttpClientSettings settings;
  settings.user_agent = "sorvio-updater";
  settings.connect_timeout_ms = 15000;
  settings.read_timeout_s = 60;
  settings.total_timeout_s = timeout_s;
  settings.url_refused = update_url_refused;
  auto client = HttpClient::create(settings, error);
  if (!client) {
    error = "无法初始化网络请求";
    return false;
  }
  auto outcome = client->get(
      url, std::nullopt,
      [&](const HttpAnswer& a) {
        t.status = a.status;
        t.content_length = a.content_length;
        return a.status == 200;
      },
      [&](const char* data, size_t len) {
        // Tested before the insert, so body never grows past limit: with a limit of 1048576 and
        // 1048000 bytes held, a chunk of 576 still fits and one of 577 is refused.
        if (t.body.size() + len > t.limit) {
          t.too_big = true;
          return false;
        }
        t.body.insert(t.body.end(), data, data + len);
        if (t.on_chunk) t.on_chunk(t, len);
        return true;
      });
  // Goes from the specific cause to the general one: a refused address, the size limit and a
  // status other than 200 each get their own text before a plain request failure does.
  if (outcome.refused) {
    error = outcome.error;
    return false;
  }
  if (t.too_big) {
    error = "下载的内容过大";
    return false;
  }
  if (outcome.answered && t.status != 200) {
    error = "更新服务器返回 HTTP " + std::to_string(t.status);
    return false;
  }
  if (!outcome.error.empty() || !outcome.answered) {
    error = request_failure_text(outcome.error);
    return false;
  }
  return true;
}

// The version a package's signed trusted comment names ("version:0.1.0",
// one of its blank- or tab-separated fields), if any.
std::optional<config::SemVer> signed_version(const std::string& trusted_comment) {
  // Walks the fields from left to right. For "timestamp:17 version:v0.2.0" the first field ends at
  // 12 and does not match; the second starts at 13, loses its eight-character prefix and the v,
  // and "0.2.0" is parsed. Two blanks in a row give an empty field, which is passed over.
  size_t at = 0;
  while (at < trusted_comment.size()) {
    size_t end = trusted_comment.find_first_of(" \t", at);
    if (end == std::string::npos) end = trusted_comment.size();
    std::string field = trusted_comment.substr(at, end - at);
    if (field.rfind("version:", 0) == 0) {
      std::string v = field.substr(8);
      if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
      // The first version field decides, even if it cannot be parsed; later ones are not looked
      // at.
      return config::SemVer::parse(v);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// unpack_executable makes names of this prefix, the process id, a dash and the attempt number,
// such as .sorvio.update-4321-0, and clear_install_leftovers takes them apart again. Both must
// keep to the same form, or leftovers are no longer recognised.
constexpr const char* kTempPrefix = ".sorvio.update-";

// What makes a program runnable here: the ELF class, byte order and machine.
struct ElfIdentity {
  unsigned char elf_class = 0, byte_order = 0;
  uint16_t machine = 0;
  bool operator==(const ElfIdentity&) const = default;
};

// The identity of an executable ELF file (a program or a position-independent
// one); nullopt for anything else, an empty file included.
std::optional<ElfIdentity> executable_identity(int fd) {
  // Twenty bytes reach just past the fields needed: 16 identification bytes, the type at 16 and
  // the machine at 18, at the same places in both ELF classes.
  unsigned char h[20];
  ssize_t n = ::pread(fd, h, sizeof h, 0);
  if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h, ELFMAG, SELFMAG) != 0) return std::nullopt;
  ElfIdentity id{h[EI_CLASS], h[EI_DATA], 0};
  if ((id.elf_class != ELFCLASS32 && id.elf_class != ELFCLASS64) ||
      (id.byte_order != ELFDATA2LSB && id.byte_order != ELFDATA2MSB))
    return std::nullopt;
  // Reads two bytes in the file's own order: 3E 00 in a little-endian file and 00 3E in a
  // big-endian one both give 0x3E.
  auto half = [&](int at) {
    return id.byte_order == ELFDATA2LSB ? static_cast<uint16_t>(h[at] | h[at + 1] << 8)
                                        : static_cast<uint16_t>(h[at] << 8 | h[at + 1]);
  };
  uint16_t type = half(16);
  if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
  id.machine = half(18);
  return id;
}

// Whether an ELF file holds everything its headers point at: the program
// header table, every loadable segment's bytes and the section header table.
// A program cut short passes the first bytes' check yet cannot start.
bool elf_complete(int fd, const ElfIdentity& id) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const bool wide = id.elf_class == ELFCLASS64;
  const size_t header_size = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  unsigned char h[sizeof(Elf64_Ehdr)];
  if (size < header_size || ::pread(fd, h, header_size, 0) != static_cast<ssize_t>(header_size)) return false;
  // Builds the value from its lowest byte up. In a big-endian file the index is mirrored: for 00
  // 00 00 40, i = 0 takes the last byte, and the result is 64.
  auto get = [&](const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= static_cast<uint64_t>(p[id.byte_order == ELFDATA2LSB ? i : bytes - 1 - i]) << (8 * i);
    return v;
  };
  // The entry address, e_phoff and e_shoff follow the first 24 bytes, each one word wide. That
  // puts e_phoff at 32 and e_shoff at 40 in a 64-bit file, and at 28 and 32 in a 32-bit one.
  const int word = wide ? 8 : 4;
  // e_phoff, e_shoff, then e_flags, e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum.
  const uint64_t phoff = get(h + 24 + word, word), shoff = get(h + 24 + 2 * word, word);
  // Past the three words and the four bytes of e_flags, e_ehsize stands at 52 in a 64-bit file and
  // at 40 in a 32-bit one.
  const unsigned char* rest = h + 24 + 3 * word + 4;
  const uint64_t ehsize = get(rest, 2), phentsize = get(rest + 2, 2), phnum = get(rest + 4, 2);
  const uint64_t shentsize = get(rest + 6, 2), shnum = get(rest + 8, 2);
  const uint64_t want_ph = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  const uint64_t want_sh = wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  // The loop below reads entries at fixed places, so their size must be the standard one. PN_XNUM
  // is not a count but a mark that the real count is stored elsewhere; such files are turned down.
  if (ehsize != header_size || phnum == 0 || phnum >= PN_XNUM || phentsize != want_ph) return false;
  // Subtracts instead of adding, because offset + length could wrap around to a small number. With
  // size 1000 and offset 900, a length of 200 fails against the 100 bytes left.
  auto within = [&](uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; };
  if (!within(phoff, phnum * phentsize)) return false;
  // An offset of 0 means the file has no section header table, which a program does not need in
  // order to start.
  if (shoff != 0 && (shentsize != want_sh || !within(shoff, shnum * shentsize))) return false;
  // The checks above bound this allocation: fewer than 65535 entries of at most 56 bytes stay
  // below 4 MiB.
  std::vector<unsigned char> table(phnum * phentsize);
  if (::pread(fd, table.data(), table.size(), static_cast<off_t>(phoff)) != static_cast<ssize_t>(table.size()))
    return false;
  bool loads = false;
  for (uint64_t i = 0; i < phnum; ++i) {
    const unsigned char* ph = table.data() + i * phentsize;
    if (get(ph, 4) != PT_LOAD) continue;
    loads = true;
    // Elf64_Phdr: type, flags, offset, vaddr, paddr, filesz; Elf32_Phdr: type, offset, vaddr, paddr, filesz.
    const uint64_t offset = wide ? get(ph + 8, 8) : get(ph + 4, 4);
    // The size in the file, not in memory: what a segment has beyond it is zero-filled at load
    // time and need not be in the file.
    const uint64_t filesz = wide ? get(ph + 32, 8) : get(ph + 16, 4);
    if (!within(offset, filesz)) return false;
  }
  return loads;
}

// This process's own program is by definition one this machine runs.
std::optional<ElfIdentity> own_identity() {
  // This link opens the running program itself, even if its file has since been renamed or
  // removed.
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto id = executable_identity(fd);
  ::close(fd);
  return id;
}

// Writes the first regular file named sorvio, at the top of the package or one folder down, next
// to exe and checks it. tmp_path must come in empty. On success it names a synced file that the
// caller has to rename or remove; on failure the temporary file is removed, tmp_path is empty and
// the reason is returned.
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
  // Holds until a matching entry has been opened for writing, so an archive that simply runs out
  // reports this text.
  std::optional<std::string> error = "更新包里没有 sorvio 程序";
  const std::string too_big =
      "更新包解开后超过 " + std::to_string(kPackageMaxUnpackedBytes / (1024 * 1024)) + " MB，不像安装包";
  uint64_t entries = 0, bytes = 0;  // what was passed over (decompressed) on the way
  struct archive_entry* entry;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    if (++entries > kPackageMaxEntries) {
      error = "更新包条目超过 " + std::to_string(kPackageMaxEntries) + " 个，不像安装包";
      break;
    }
    la_int64_t declared = archive_entry_size(entry);
    // Added before the entry is skipped or unpacked, because getting past an entry in a gzip
    // stream means decompressing its data too.
    if (archive_entry_filetype(entry) == AE_IFREG && declared > 0) bytes += static_cast<uint64_t>(declared);
    if (bytes > kPackageMaxUnpackedBytes) {
      error = too_big;
      break;
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.rfind("./", 0) == 0) name = name.substr(2);
    auto slash = name.find('/');
    bool top = name == "sorvio";
    // Compares all that follows the first slash: pkg/sorvio matches, a/b/sorvio leaves b/sorvio
    // and does not, and /sorvio fails because its slash is at 0.
    bool one_down = slash != std::string::npos && name.substr(slash + 1) == "sorvio" && slash > 0;
    if ((!top && !one_down) || archive_entry_filetype(entry) != AE_IFREG) continue;
    // The temporary file goes into the program's own folder because rename cannot cross file
    // systems.
    std::string dir = fsops::parent_of(exe);
    int fd = -1;
    // O_EXCL never opens a file that already exists, so a taken name leads to the next number.
    // After another error, such as a missing permission, a new number would not help.
    for (int i = 0; i < 16 && fd < 0; ++i) {
      tmp_path = dir + "/" + kTempPrefix + std::to_string(getpid()) + "-" + std::to_string(i);
      fd = ::open(tmp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700);  // read back for its check
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      error = "无法写入程序文件夹：" + fsops::error_text(errno);
      // Keeps the cleanup at the end from unlinking a file that this call did not create.
      tmp_path.clear();
      break;
    }
    error.reset();
    const void* buf;
    size_t size;
    la_int64_t offset;
    int r;
    while ((r = archive_read_data_block(a, &buf, &size, &offset)) == ARCHIVE_OK) {
      // Sparse entries place their blocks anywhere: the end of each counts.
      if (offset < 0 || static_cast<uint64_t>(offset) + size > kPackageMaxUnpackedBytes) {
        error = too_big;
        break;
      }
      // Each block is written at its own offset, so gaps between the blocks of a sparse entry read
      // back as zeros.
      if (pwrite(fd, buf, size, offset) != static_cast<ssize_t>(size)) {
        error = "无法写入程序文件夹：" + fsops::error_text(errno);
        break;
      }
    }
    // With no error set, the loop ended on libarchive's own result, and anything but the end of
    // the entry means its data is incomplete or damaged.
    if (!error && r != ARCHIVE_EOF)
      error = std::string("更新包已损坏：") + (archive_error_string(a) ? archive_error_string(a) : "");
    // Nothing is replaced by a program this machine cannot start.
    if (!error) {
      struct stat st;
      // If this is unknown, the comparison is skipped, but the new file must still be a complete
      // executable ELF file.
      auto own = own_identity();
      if (fstat(fd, &st) != 0 || st.st_size == 0) error = "更新包里的 sorvio 是空文件";
      else if (auto id = executable_identity(fd); !id || (own && *id != *own))
        error = "更新包里的 sorvio 不是本机能运行的程序";
      else if (!elf_complete(fd, *id))
        error = "更新包里的 sorvio 不完整，不能安装";
    }
    // The umask may have narrowed the mode given to open, so it is set again here. The sync has to
    // come before the caller's rename; otherwise a power loss could leave the program's name on
    // data that never reached the disk.
    if (!error && (fchmod(fd, 0755) != 0 || fsync(fd) != 0)) error = "无法写入程序文件夹：" + fsops::error_text(errno);
    ::close(fd);
    break;
  }
  // Covers an archive that breaks off before a match: leaving the loop by break keeps rc at
  // ARCHIVE_OK, and a normal end gives ARCHIVE_EOF.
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
  // A hard link costs no copying and leaves exe where it is; the copy serves file systems without
  // links. Moving exe away instead would leave a moment with no program under its name.
  bool have_backup = ::link(exe.c_str(), backup.c_str()) == 0 || fsops::copy_file_no_replace(exe, backup) == 0;
  if (!have_backup) {
    // Saved first, because the unlink below may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return "无法备份当前程序：" + fsops::error_text(err);
  }
  // Swaps the name in one step: whoever starts the program gets either the old file or the new
  // one, and processes already running keep the old one.
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ::unlink(backup.c_str());
    return "无法替换程序文件：" + fsops::error_text(err);
  }
  // Syncing the folder makes the rename itself last through a power loss. A failure here is not
  // reported, since the new program is already in place.
  int dfd = ::open(fsops::parent_of(exe).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  ::unlink(backup.c_str());
  return std::nullopt;
}

// Temporary programs of installs that were cut short (the process killed
// midway) are removed; those of a running install, ours or another instance's
// of the same program, stay.
void clear_install_leftovers(const std::string& exe) {
  std::string dir = fsops::parent_of(exe);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered first and removed after the folder is closed, so it does not change while
  // it is being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kTempPrefix, 0) != 0) continue;
    std::string rest = name.substr(std::strlen(kTempPrefix));
    auto dash = rest.find('-');
    // Accepts digits, one dash and digits: 4321-0 passes, while -0, 4321-, 4321-0-1 and 43x-0 are
    // left alone. At most nine digits may precede the dash, so the number fits both long and
    // pid_t.
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos ||
        dash > 9)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    // This runs as a background job, so an install of this very process may be writing its file
    // now.
    if (pid == getpid()) continue;
    // Kept while a process of this program (of this user) has the number; a
    // process of another program took it over once the install was gone.
    if (pid > 0 && ::kill(pid, 0) == 0) {
      char buf[4096];
      std::string link = "/proc/" + std::to_string(pid) + "/exe";
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
      // Compares only the beginning, because the link of a process whose file was replaced reads
      // as the path followed by " (deleted)".
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).rfind(exe, 0) == 0) continue;
    }
    stale.push_back(dir + "/" + name);
  }
  ::closedir(d);
  for (auto& p : stale) ::unlink(p.c_str());
}

// Returns an empty string when the link cannot be read; init then skips the cleanup and an install
// is rejected.
std::string running_executable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length has to come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

// Answers the page's updater commands. check registers a PendingUpdate and returns its rid, by
// which the other commands find it again. endpoint_ and pubkey_ are written only in init and read
// by background jobs without a lock, so init must be done before commands arrive.
class UpdaterService : public Service {
 public:
  explicit UpdaterService(UpdaterOptions o) : options_(std::move(o)) {}
  std::string name() const override { return "updater"; }

  void init(AppHandle& app, const Json& settings) override {
    // Off the start-up path: the program's folder may hold thousands of files.
    std::string exe = options_.executable;
    // Captures a copy of the path and not this, so the job does not depend on the service still
    // being there.
    app.spawn([exe] {
      std::string program = exe.empty() ? running_executable() : exe;
      if (!program.empty()) clear_install_leftovers(program);
    });
    if (!settings.is_object()) return;
    // Only the first address is used. If it is missing or not a string, endpoint_ stays empty and
    // check rejects.
    auto eps = settings.find("endpoints");
    if (eps != settings.end() && eps->is_array() && !eps->empty() && (*eps)[0].is_string())
      endpoint_ = (*eps)[0].get<std::string>();
    auto key = settings.find("pubkey");
    if (key != settings.end() && key->is_string()) {
      // The setting holds the key file's text in base64. If it cannot be decoded, pubkey_ stays
      // empty and download refuses to start.
      if (auto decoded = base64_decode(key->get<std::string>())) pubkey_.assign(decoded->begin(), decoded->end());
    }
  }

  std::optional<std::string> invalid_args(const std::string& command, const Json& args) const override {
    return check_args(command, args, {{"rid", ArgType::Integer}, {"channel", ArgType::Text}});
  }

  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    if (command == "check") {
      // The captured r keeps the responder alive while check works with a plain reference to it.
      app.spawn_call(r, [this, &app, r] { check(app, *r); });
      return true;
    }
    if (command != "download" && command != "install" && command != "download_and_install") return false;
    auto it = args.find("rid");
    std::shared_ptr<PendingUpdate> upd;
    if (it != args.end() && it->is_number_integer() && it->get<int64_t>() > 0)
      upd = app.resources().get_as<PendingUpdate>(static_cast<uint32_t>(it->get<int64_t>()));
    // Returns true although the call is rejected, since the command was recognised and has been
    // answered; false is for commands this service does not know.
    if (!upd) return r->reject(invalid_args_error(command, "rid", "no such update")), true;
    std::string channel = args.value("channel", std::string());
    app.spawn_call(r, [this, &app, command, upd, channel, r] {
      std::lock_guard lk(upd->mu);  // one download or install of an update at a time
      // A package that was fetched earlier is not fetched again: download then just resolves, and
      // download_and_install goes on to the install.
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
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // and is caught by the next test.
    Json feed = Json::parse(t.body.begin(), t.body.end(), nullptr, false);
    if (feed.is_discarded() || !feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
      return r.reject("更新信息格式错误");
    std::string version = feed["version"].get<std::string>();
    if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.erase(0, 1);
    auto remote = config::SemVer::parse(version);
    if (!remote) return r.reject("更新信息里的版本号无效：" + version);
    const config::SemVer& current = app.context().package.version;
    // Null tells the page that there is nothing newer. The platform entry is looked at only after
    // this, so a feed without one is no error for a program that is up to date.
    if (remote->compare(current) <= 0) return r.resolve(nullptr);
    // Calling value on something that is not an object throws, so the type has to be settled
    // before the chained calls below.
    if (feed.contains("platforms") && !feed["platforms"].is_object()) return r.reject("更新信息格式错误");
    Json platform = feed.value("platforms", Json::object()).value(kPlatform, Json(nullptr));
    if (!platform.is_object() || !platform.value("url", Json()).is_string() ||
        !platform.value("signature", Json()).is_string())
      return r.reject(std::string("更新信息里没有本平台（") + kPlatform + "）的安装包");
    auto upd = std::make_shared<PendingUpdate>();
    upd->version = remote->to_string();
    upd->semver = *remote;
    upd->url = platform["url"].get<std::string>();
    upd->signature = platform["signature"].get<std::string>();
    uint32_t rid = app.resources().add(upd);
    Json out = {{"rid", rid}, {"version", upd->version}, {"currentVersion", current.to_string()}};
    // Date and notes are optional: if they are missing or not strings, they are left out of the
    // answer and the update is still offered.
    if (feed.value("pub_date", Json()).is_string()) out["date"] = feed["pub_date"];
    if (feed.value("notes", Json()).is_string()) out["body"] = feed["notes"];
    r.resolve(out);
  }

  // Fetches the package, checks it and only then stores it. On failure it returns false with the
  // reason in error and leaves upd as it was. The caller must hold upd.mu.
  bool download(AppHandle& app, PendingUpdate& upd, const std::string& channel, std::string& error) {
    if (pubkey_.empty()) {
      error = "没有配置更新校验公钥";
      return false;
    }
    std::string sig_text = upd.signature;
    // The feed may carry the signature as minisign's plain text or as base64 of it; the plain form
    // is known by its opening words.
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
    // Adds chunks up and reports them at most every 50 ms, so that small chunks do not flood the
    // page. If three chunks of 16000 bytes arrive and only the third is past the mark, one event
    // of 48000 goes out.
    t.on_chunk = [&](const Transfer& tr, size_t len) {
      if (!started) {
        started = true;
        send({{"event", "Started"},
              {"data", tr.content_length >= 0 ? Json{{"contentLength", tr.content_length}} : Json::object()}});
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
    // An empty body never reaches on_chunk, so the page gets its Started event here.
    if (!started) send({{"event", "Started"}, {"data", {{"contentLength", 0}}}});
    // Sends what came in since the last event, so the reported chunk lengths add up to the whole
    // package.
    if (pending) send({{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
    std::string trusted_comment;
    // Has to come before the trusted comment is used, since the version in it counts only once the
    // signature has been accepted.
    if (auto e = minisign_verify(t.body.data(), t.body.size(), sig_text, pubkey_, &trusted_comment)) {
      error = *e;
      return false;
    }
    // The feed is not signed: an old signed release offered under a newer
    // version number must not pass. The signed version decides.
    auto signed_v = signed_version(trusted_comment);
    if (!signed_v) {
      error = "更新包签名里没有版本号";
      return false;
    }
    // A package signed as 0.2.0 but listed in the feed as 0.3.0 ends here, so what gets installed
    // is the version the page was told about.
    if (signed_v->compare(upd.semver) != 0) {
      error = "更新包签名里的版本 " + signed_v->to_string() + " 与更新信息的版本 " + upd.version + " 不符";
      return false;
    }
    if (signed_v->compare(app.context().package.version) <= 0) {
      error = "更新包不比当前版本新";
      return false;
    }
    // Sent after the last check, so the page never sees Finished for a package that was turned
    // down.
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

// The class itself is local to this unit; callers get it only as a Service.
std::unique_ptr<Service> make_updater_service(UpdaterOptions options) {
  return std::make_unique<UpdaterService>(std::move(options));
}

}  // namespace sorvio::shell
