// File operations of the fs service that must never lose a user's file.
// Each returns 0 or an errno value.
#pragma once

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

// Copies into a temporary file created exclusively beside `to`, then moves it
// to `to` without replacing anything: a half-written copy never sits under the
// final name. Keeps the source's permission bits and times.
int copy_file_no_replace(const std::string& from, const std::string& to);

// Writes the whole file through a temporary file in the same folder that is
// synced and renamed over `path` (replacing is what the caller asked for).
// A symbolic link at `path` is followed: its target receives the contents.
int write_file_atomically(const std::string& path, const uint8_t* data, size_t size);

// Appends to the file, creating it when missing.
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

// The HTTP status of a binary-path answer that failed with `err`.
int http_status_for(int err);

}  // namespace sorvio::shell::fsops
