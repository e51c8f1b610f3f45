// Signature check and safe unpacking of the engine package.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>

#include "downloads.h"
#include "../shell/minisign.h"

namespace sorvio::engine {

namespace fs = std::filesystem;

std::optional<std::string> verify_minisign(const std::string& file, const std::string& signature_text,
                                           const std::string& pubkey_file_base64) {
  // The compiled-in key is the base64 of a .pub file.
  auto pub_file = shell::base64_decode(pubkey_file_base64);
  if (!pub_file) return std::string("内置公钥无效");
  auto failure =
      shell::minisign_check_file(file, signature_text, std::string(pub_file->begin(), pub_file->end()));
  if (!failure) return std::nullopt;
  switch (failure->fault) {
    case shell::MinisignFault::Init: return std::string("校验组件初始化失败");
    case shell::MinisignFault::KeyInvalid: return std::string("内置公钥无效");
    case shell::MinisignFault::SignatureMalformed: return std::string("签名文件格式不对");
    // Only the prehashed form: the package is checked as a stream, never held in memory.
    case shell::MinisignFault::Unsupported: return std::string("签名算法不受支持");
    case shell::MinisignFault::WrongKey: return std::string("签名不是用引擎发布密钥做的");
    case shell::MinisignFault::Mismatch: return std::string("签名与引擎包不符");
    case shell::MinisignFault::CommentTampered: return std::string("签名附注被改动");
    case shell::MinisignFault::ReadFailed: break;
  }
  return "读取引擎包出错（" + std::string(std::strerror(failure->error)) + "）";
}

namespace {

// A relative path with no ".." part, with "./" prefixes dropped; nullopt otherwise.
std::optional<fs::path> contained_path(const char* raw) {
  if (!raw || !*raw) return std::nullopt;
  fs::path p(raw);
  if (p.is_absolute()) return std::nullopt;
  fs::path out;
  for (auto& part : p) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Where `rel` leads once the links already on disk below `root` are followed
// (as the system would follow them), relative to root; nullopt when any step
// leaves root, a link is absolute, or links nest too deep. Missing parts are
// taken as plain names.
std::optional<fs::path> resolve_inside(const fs::path& root, const fs::path& rel) {
  std::deque<fs::path> todo(rel.begin(), rel.end());
  std::vector<fs::path> at;  // the resolved parts so far
  int links = 0;
  while (!todo.empty()) {
    fs::path part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    fs::path here = root;
    for (auto& a : at) here /= a;
    here /= part;
    struct stat st;
    if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(here, ec);
      if (ec || target.empty() || target.is_absolute() || ++links > 40) return std::nullopt;
      todo.insert(todo.begin(), target.begin(), target.end());
      continue;
    }
    at.push_back(part);
  }
  fs::path out;
  for (auto& a : at) out /= a;
  return out;
}

// True when the folder of `rel` is reached without following any link: the
// writer never puts an entry behind a link.
bool folder_has_no_links(const fs::path& root, const fs::path& rel) {
  auto resolved = resolve_inside(root, rel.parent_path());
  return resolved && *resolved == rel.parent_path().lexically_normal();
}

// A link at `rel` to `target` that resolves inside root on disk.
bool link_stays_inside(const fs::path& root, const fs::path& rel, const char* target) {
  if (!target || !*target) return false;
  fs::path t(target);
  if (t.is_absolute()) return false;
  return resolve_inside(root, rel.parent_path() / t).has_value();
}

// Links whose meaning a later entry changed (a folder of their path replaced
// by a link) are checked again once everything is in place.
void drop_links_leading_out(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) && !resolve_inside(root, it->path().lexically_relative(root))) out.push_back(it->path());
  }
  for (auto& p : out) fs::remove(p, ec);
}

std::string archive_text(struct archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return s ? s : fallback;
}

}  // namespace

std::optional<std::string> unpack_tar_gz(int fd, const std::string& dest, const UnpackLimits& limits) {
  std::error_code ec;
  // Links of the destination's own path are resolved first so that the
  // writer's symlink guard only judges what the archive creates.
  fs::path root = fs::canonical(dest, ec);
  if (ec) return ec.message();
  // However the unpacking ends, even broken off by a damaged entry, no link it leaves may lead
  // out; declared first so that it runs after the writer has let go.
  struct LinkSweep {
    fs::path root;
    ~LinkSweep() { drop_links_leading_out(root); }
  } sweep{root};

  struct archive* in = archive_read_new();
  struct archive* out = archive_write_disk_new();
  struct Guard {
    struct archive *in, *out;
    ~Guard() {
      archive_read_free(in);
      archive_write_free(out);
    }
  } guard{in, out};
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  archive_write_disk_set_options(
      out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(in, fd, 262144) != ARCHIVE_OK) return archive_text(in, "无法打开压缩包");

  uint64_t entries = 0, bytes = 0;
  // A package past the limits is no engine: what it unpacked so far goes, so
  // that it leaves no gigabytes behind.
  auto refuse = [&](std::string why) {
    for (auto& child : fs::directory_iterator(root, ec)) fs::remove_all(child.path(), ec);
    return why;
  };
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(in, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archive_text(in, "读取条目失败");
    if (++entries > limits.max_entries)
      return refuse("条目超过 " + std::to_string(limits.max_entries) + " 个，不像引擎包");
    auto rel = contained_path(archive_entry_pathname(e));
    if (!rel || !folder_has_no_links(root, *rel)) continue;
    mode_t type = archive_entry_filetype(e);
    const char* hardlink = archive_entry_hardlink(e);
    if (hardlink) {
      auto target = contained_path(hardlink);
      if (!target) continue;
      auto resolved = resolve_inside(root, *target);
      struct stat st;
      if (!resolved || ::lstat((root / *resolved).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      archive_entry_set_hardlink(e, (root / *resolved).c_str());
    } else if (type == AE_IFLNK) {
      if (!link_stays_inside(root, *rel, archive_entry_symlink(e))) continue;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      continue;  // devices, pipes and sockets have no place in the package
    }
    // The size the entry announces (a sparse file's whole length) counts
    // before anything of it is written.
    if (!hardlink && type == AE_IFREG) {
      auto size = archive_entry_size(e);
      bytes += size > 0 ? static_cast<uint64_t>(size) : 0;
      if (bytes > limits.max_bytes)
        return refuse("解压后超过 " + std::to_string(limits.max_bytes / (1024 * 1024)) + " MB，不像引擎包");
    }
    archive_entry_set_pathname(e, (root / *rel).c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    r = archive_write_header(out, e);
    if (r == ARCHIVE_FAILED) continue;  // refused by the writer's guards (e.g. through a link): skipped
    if (r < ARCHIVE_WARN) return archive_text(out, "写入条目失败");
    if (archive_entry_size(e) > 0 && !hardlink) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return archive_text(in, "读取数据失败");
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
          return archive_text(out, "写入数据失败");
      }
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) return archive_text(out, "写入条目失败");
  }
  if (archive_write_close(out) < ARCHIVE_WARN) return archive_text(out, "写入失败");
  return std::nullopt;
}

}  // namespace sorvio::engine
