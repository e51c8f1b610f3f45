// File operations of the fs service that must never lose a user's file.
// Each returns 0 or an errno value.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct stat;

namespace sorvio::shell::fsops {

// Renames without ever replacing an existing entry at `to`. Uses
// renameat2(RENAME_NOREPLACE); where the file system lacks it, a hard link
// and an unlink. Another spelling of the same file (a case-only rename on a
// case-insensitive volume) goes through a temporary name, so that on a
// case-sensitive volume a second file under that spelling is never replaced.
// `use_renameat2` false forces the fallback (tests).
int rename_no_replace(const std::string& from, const std::string& to, bool use_renameat2 = true);

// Not an errno: the file was not the one expected, or changed while it was
// being copied.
constexpr int kChanged = 0x10000;
// Not an errno: the path names a FIFO, device or socket, which is never
// written, copied or waited on (its code for the page is EINVAL).
constexpr int kNotRegular = 0x10001;

// What tells one file from another over time: the same inode on the same
// device, with the same size and modification time.
struct FileId {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};
FileId file_id(const struct stat& st);

// Copies `from` to `to` without ever replacing anything. The copy has no name
// until it is complete (an unnamed O_TMPFILE linked into place; where the file
// system lacks those, a temporary beside `to` that a later copy into the same
// folder removes when its process is gone). Fails with kChanged when the
// source changed while it was read, kNotRegular when it is a special file. Keeps the source's permission bits and
// times. `source`/`copy` receive the identities of both files.
int copy_file_no_replace(const std::string& from, const std::string& to, FileId* source = nullptr,
                         FileId* copy = nullptr, bool use_tmpfile = true);

// Renames like rename_no_replace, refusing with kChanged when `expect` is
// given and `from` is not that file; `moved` receives the file's identity.
int rename_checked(const std::string& from, const std::string& to, const FileId* expect, FileId* moved);

// Removes a file (not a folder) only when it is the one expected.
int remove_if_same(const std::string& path, const FileId& expect);

// Writes the whole file through a temporary file in the same folder that is
// synced and renamed over `path` (replacing is what the caller asked for).
// A symbolic link at `path` is followed: its target receives the contents.
// A special file there is refused with kNotRegular.
int write_file_atomically(const std::string& path, const uint8_t* data, size_t size);

// Appends to the file, creating it when missing; anything but a regular file
// is refused with kNotRegular before a byte is written. All or nothing: a
// write cut short (a full disk) is cut back off.
int append_to_file(const std::string& path, const uint8_t* data, size_t size);

// Reads a whole regular file into `out`. Special files (FIFOs, devices,
// folders) are refused with EINVAL/EISDIR without blocking on them, and a
// file longer than `max_bytes` with EFBIG.
int read_whole_file(const std::string& path, std::string& out, uint64_t max_bytes);

// Opens a regular file without ever blocking on a special file: opened with
// O_NONBLOCK, then checked with fstat (a folder gives EISDIR, anything else
// that is not a regular file EINVAL). Returns the descriptor (blocking mode
// restored) or -1 with errno set; `st` receives the file's metadata.
int open_regular(const std::string& path, int flags, struct stat& st);
int open_regular_for_reading(const std::string& path, struct stat& st);

// The folder part and the last segment of a path ("/a/b" → "/a", "b").
std::string parent_of(const std::string& path);
std::string name_of(const std::string& path);

// The system's text for an errno value.
std::string error_text(int err);

// The symbolic name of an error ("EXDEV"; "ECHANGED" for kChanged), which the
// page reads to tell causes apart; "" when unknown.
std::string error_code_name(int err);

// The HTTP status of a binary-path answer that failed with `err`.
int http_status_for(int err);

}  // namespace sorvio::shell::fsops
