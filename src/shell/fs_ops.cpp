/*
 * File operations that avoid replacing or losing a file by accident, reporting failures as errno
 * values or the two extra codes kChanged and kNotRegular. New contents are built in a temporary or
 * unnamed file in the target's folder, flushed, and only then given their final name, after which
 * the folder is flushed too. Moves go through rename_no_replace(), which falls back step by step
 * where the volume lacks a feature. Identities taken with lstat or fstat decide whether a file is
 * still the one the caller meant.
 */
#include "fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

namespace sorvio::shell::fsops {

namespace {

// The mask can only be read by setting it, so it is briefly 0 and then put back. The static keeps
// the result, so this happens once per process.
mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s.push_back(chars[rng() % 36]);
  return s;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Flushes the folder so that a new or renamed entry survives a power loss. Failure is ignored: the
// file itself is already in place.
void sync_folder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    ::close(fd);
  }
}

// A fresh file beside `target`, created exclusively, mode 0600.
int make_temp_beside(const std::string& target, const char* tag, std::string& tmp_path) {
  std::string dir = parent_of(target);
  std::string base = name_of(target);
  // Leaves room for the dot, the tag and the random suffix within the usual 255-byte limit on a
  // name.
  if (base.size() > 180) base.resize(180);
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp_path = (dir == "/" ? "" : dir) + "/." + base + tag + random_suffix();
    int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Only a name already taken is worth another try; any other error would come back each time.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int plain_rename_no_replace(const std::string& from, const std::string& to, bool use_renameat2) {
  if (use_renameat2) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    // These three mean the call or its flag is not supported here. Anything else, such as EEXIST,
    // is the real answer and must not reach the fallbacks.
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
  }
  // No RENAME_NOREPLACE here: a hard link cannot replace anything either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return 0;
    // The old name could not be removed, so the new one is taken back rather than leaving the file
    // under two names.
    int e = errno;
    ::unlink(to.c_str());
    return e;
  }
  int e = errno;
  // Errors that a plain rename would not cure, or that must stop it, like EEXIST. Others, such as
  // the EPERM that link gives for a folder, go on to the last fallback.
  if (e == EEXIST || e == ENOENT || e == EXDEV || e == EACCES || e == EROFS || e == ENOSPC) return e;
  // Folders, and volumes without hard links: check, then rename. Another
  // program could slip a file in between; nothing better exists there.
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

}  // namespace

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int http_status_for(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

std::string error_text(int err) {
  if (err == kChanged) return "File changed meanwhile";
  if (err == kNotRegular) return "不是普通文件";
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

std::string error_code_name(int err) {
  if (err == kChanged) return "ECHANGED";
  if (err == kNotRegular) return "EINVAL";
  const char* name = strerrorname_np(err);
  return name ? name : "";
}

int rename_no_replace(const std::string& from, const std::string& to, bool use_renameat2) {
  struct stat sf, st;
  // Comes before the comparison of the names, so a missing source is reported even when both are
  // equal.
  if (lstat(from.c_str(), &sf) != 0) return errno;
  if (from == to) return 0;  // renaming onto itself changes nothing
  if (lstat(to.c_str(), &st) == 0 && same_file(sf, st)) {
    // `to` is this very file under another spelling (a case-insensitive
    // volume) or a second hard link. Step aside through a temporary name: if
    // `to` still exists afterwards it is a different entry and must stay.
    if (parent_of(from) != parent_of(to) || S_ISDIR(sf.st_mode)) return EEXIST;
    // For "a.txt" to "A.txt" on a case-insensitive volume, "A.txt" is free once the file has
    // stepped aside, and the second rename succeeds. If the two are separate hard links, "A.txt"
    // is still there, the second rename gives EEXIST and the file goes back to "a.txt".
    std::string tmp = parent_of(from) + "/." + name_of(from) + ".sorvio-case-" + random_suffix();
    if (int e = plain_rename_no_replace(from, tmp, use_renameat2)) return e;
    if (int e = plain_rename_no_replace(tmp, to, use_renameat2)) {
      plain_rename_no_replace(tmp, from, use_renameat2);
      return e;
    }
    return 0;
  }
  return plain_rename_no_replace(from, to, use_renameat2);
}

FileId file_id(const struct stat& st) {
  // The time is folded into whole nanoseconds: 2 s and 5 ns give 2000000005.
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

int rename_checked(const std::string& from, const std::string& to, const FileId* expect, FileId* moved) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return errno;
  if (expect && !(file_id(st) == *expect)) return kChanged;
  if (int e = rename_no_replace(from, to)) return e;
  // Taken before the move, yet still right: a rename keeps device, inode, size and mtime.
  if (moved) *moved = file_id(st);
  return 0;
}

int remove_if_same(const std::string& path, const FileId& expect) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!(file_id(st) == expect)) return kChanged;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

namespace {

constexpr const char* kCopyTag = ".sorvio-copy-";

// Temporaries of the fallback copy are named ".{name}.sorvio-copy-{pid}-{random}";
// those of processes that are gone (killed mid-copy) are removed.
void remove_dead_copies(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    auto at = name.rfind(kCopyTag);
    if (name[0] != '.' || at == std::string::npos) continue;
    std::string rest = name.substr(at + strlen(kCopyTag));
    auto dash = rest.find('-');
    // Accepts up to nine digits, a dash and ten characters: "1234-abcdefghij" has its dash at 4
    // and 15 - 4 - 1 = 10 after it. Nine digits also keep the number within pid_t.
    if (dash == std::string::npos || dash == 0 || dash > 9 || rest.size() - dash - 1 != 10 ||
        rest.find_first_not_of("0123456789") != dash)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    // Signal 0 only tests whether the process exists. EPERM means it is alive under another user,
    // so nothing but ESRCH lets the file be removed.
    if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

bool unchanged(const struct stat& a, const struct stat& b) {
  // The change time catches a write whose mtime was set back afterwards.
  return file_id(a) == file_id(b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int copy_bytes(int src, int dst) {
  bool use_range = true;
  std::vector<uint8_t> buf;
  for (;;) {
    if (use_range) {
      // With null offsets the call advances both descriptors' own positions, so if a later round
      // has to switch to read and write, they continue where it stopped.
      ssize_t n = copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        use_range = false;
        continue;
      }
      return errno;
    }
    if (buf.empty()) buf.resize(1 << 20);
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int e = write_all(dst, buf.data(), static_cast<size_t>(n))) return e;
  }
}

}  // namespace

int copy_file_no_replace(const std::string& from, const std::string& to, FileId* source, FileId* copy,
                         bool use_tmpfile) {
  struct stat ss;
  int src = open_regular_for_reading(from, ss);
  if (src < 0) return errno == EINVAL ? kNotRegular : errno;
  struct stat st;
  // Spares copying the bytes in vain; the naming step below still refuses a target that appears
  // later.
  if (lstat(to.c_str(), &st) == 0) {
    ::close(src);
    return EEXIST;
  }
  const std::string dir = parent_of(to);
  std::string tmp;  // the fallback's temporary name; empty for an unnamed file
  // An unnamed file disappears on close, so a failed or killed copy leaves nothing behind.
  int dst = use_tmpfile ? ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
  // These errors mean the folder's volume or the kernel offers no unnamed files. Others, such as
  // EACCES, would stop a named temporary too and are returned.
  if (dst < 0 && (!use_tmpfile || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    remove_dead_copies(dir);
    dst = make_temp_beside(to, (std::string(kCopyTag) + std::to_string(getpid()) + "-").c_str(), tmp);
  }
  if (dst < 0) {
    int e = errno;
    ::close(src);
    return e;
  }
  int err = copy_bytes(src, dst);
  if (!err) {
    fchmod(dst, ss.st_mode & 07777);
    // Set after the last byte, since writing would move the mtime again, and before fsync so that
    // the flush covers them.
    struct timespec times[2] = {ss.st_atim, ss.st_mtim};
    futimens(dst, times);
    if (fsync(dst) != 0) err = errno;
  }
  // The source must be the same file, untouched, from the first byte read to
  // the last: otherwise the copy is dropped and the source keeps its bytes.
  struct stat after, named;
  if (!err && (fstat(src, &after) != 0 || !unchanged(ss, after) || lstat(from.c_str(), &named) != 0 ||
               file_id(named) != file_id(ss)))
    err = kChanged;
  if (!err) {
    if (tmp.empty()) {
      std::string proc = "/proc/self/fd/" + std::to_string(dst);
      // Following the /proc link gives the unnamed file its name. linkat fails with EEXIST rather
      // than replace, so a target created meanwhile survives.
      if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        err = errno;
        // Without /proc mounted the file is linked by its descriptor instead.
        if (err == ENOENT && access("/proc/self/fd", F_OK) != 0)
          err = linkat(dst, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
      }
    } else {
      err = rename_no_replace(tmp, to);
    }
  }
  struct stat cs;
  if (!err && copy && fstat(dst, &cs) == 0) *copy = file_id(cs);
  if (::close(dst) != 0 && !err) err = errno;
  ::close(src);
  if (err) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return err;
  }
  if (source) *source = file_id(ss);
  sync_folder(dir);
  return 0;
}

int write_file_atomically(const std::string& path, const uint8_t* data, size_t size) {
  std::string target = path;
  struct stat st;
  bool existed = false;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // The link's target is rewritten, so the link stays a link; renaming over the path itself
      // would replace it with a file.
      char* real = realpath(path.c_str(), nullptr);
      if (real) {
        target = real;
        free(real);
      }
    }
    existed = stat(target.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) return EISDIR;
    // A FIFO or device the user named stays what it is.
    if (existed && !S_ISREG(st.st_mode)) return kNotRegular;
  }
  std::string tmp;
  int fd = make_temp_beside(target, ".sorvio-write-", tmp);
  if (fd < 0) return errno;
  int err = write_all(fd, data, size);
  if (!err) {
    if (existed) {
      fchmod(fd, st.st_mode & 07777);
      if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* keeping our own owner is fine */ }
    } else {
      // The temporary was created with 0600, so the mode an ordinary new file would get is worked
      // out by hand: a mask of 022 gives 0644.
      fchmod(fd, 0666 & ~process_umask());
    }
    if (fsync(fd) != 0) err = errno;
  }
  if (::close(fd) != 0 && !err) err = errno;
  // Follows the flush, so the name leads to either the old contents or the complete new ones.
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  sync_folder(parent_of(target));
  return 0;
}

int open_regular_for_reading(const std::string& path, struct stat& st) {
  return open_regular(path, O_RDONLY | O_CLOEXEC, st);
}

int open_regular(const std::string& path, int flags, struct stat& st) {
  // A special file is refused unopened where it can be (opening a device can
  // act on it); one swapped in meanwhile is caught by the check below, and
  // O_NONBLOCK keeps a FIFO from waiting for its other end either way.
  struct stat named;
  if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    errno = S_ISDIR(named.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return -1;
  // Judges the file actually opened, whatever the name led to a moment earlier.
  int e = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
  // O_NONBLOCK was needed only for the open; callers get a descriptor with ordinary blocking reads
  // and writes.
  if (!e && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) e = errno;
  if (e) {
    ::close(fd);
    // Set again because close may have changed errno, which callers read after -1.
    errno = e;
    return -1;
  }
  return fd;
}

int read_whole_file(const std::string& path, std::string& out, uint64_t max_bytes) {
  struct stat st;
  int fd = open_regular_for_reading(path, st);
  if (fd < 0) return errno;
  // Refuses a file already too large before memory is reserved for it.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return EFBIG;
  }
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      err = EFBIG;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}

int append_to_file(const std::string& path, const uint8_t* data, size_t size) {
  struct stat st;
  int fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, st);
  if (fd < 0) return errno == EINVAL ? kNotRegular : errno;
  // Remembers where the file ended, so that a failed write can be cut back to it.
  off_t end = lseek(fd, 0, SEEK_END);
  int err = write_all(fd, data, size);
  // Half a record would glue itself to the next one.
  if (err && end >= 0 && ftruncate(fd, end) != 0) { /* the reader skips a torn line */ }
  if (::close(fd) != 0 && !err) err = errno;
  return err;
}

}  // namespace sorvio::shell::fsops
