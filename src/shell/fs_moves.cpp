/*
 * Carries out the page's rename, copy and remove requests: each checks its JSON arguments first,
 * then calls the file operations and wraps the result or the system error in an Outcome.
 * Identities tie the steps together: the page hands one back as `expect`, and a file that no
 * longer matches it is left alone. Nothing on disk is touched before the arguments have passed,
 * and a journal line is written before the rename it describes.
 */
#include "fs_moves.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "fs_ops.h"
#include "name_bytes.h"

namespace sorvio::shell::fsmoves {

namespace {

using fsops::FileId;

Outcome failed(const char* what, int err) { return {false, nullptr, failure_text(what, err)}; }

Outcome invalid(const char* command, const char* key, const char* why) {
  return {false, nullptr, invalid_args_error(command, key, why)};
}

// Device, inode and mtime become texts while the size stays a number; expected_id() reads either
// form back, so an identity answered here can be returned as it is.
Json id_of(const FileId& id) {
  return {{"dev", std::to_string(id.dev)},
          {"ino", std::to_string(id.ino)},
          {"size", id.size},
          {"mtime", std::to_string(id.mtime_ns)}};
}

// A whole number given as a decimal text or a JSON number.
template <typename T>
bool whole(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_number_integer()) {
    out = it->is_number_unsigned() ? static_cast<T>(it->get<uint64_t>()) : static_cast<T>(it->get<int64_t>());
    return true;
  }
  if (!it->is_string()) return false;
  // The text must be a number up to its last character: "12" passes, while "12x" stops at the x
  // and "" holds no digits, so both are refused.
  const std::string& s = it->get_ref<const std::string&>();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The `expect` argument; false when present but not an identity.
bool expected_id(const Json& args, std::optional<FileId>& out) {
  auto it = args.find("expect");
  // Absent and null both mean no condition: `out` stays empty and the call still succeeds, so
  // callers must look at `out` to learn whether an identity was given.
  if (it == args.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  FileId id;
  if (!whole(*it, "dev", id.dev) || !whole(*it, "ino", id.ino) || !whole(*it, "size", id.size) ||
      !whole(*it, "mtime", id.mtime_ns))
    return false;
  out = id;
  return true;
}

}  // namespace

std::string failure_text(const char* what, int err) {
  std::string text = std::string(what) + "：" + fsops::error_text(err);
  std::string code = fsops::error_code_name(err);
  // An error without a known symbolic name gets no bracketed code.
  if (!code.empty()) text += " [" + code + "]";
  return text;
}

Json id_json(const struct stat& st) { return id_of(fsops::file_id(st)); }

Outcome rename(const Json& args) {
  auto from = str_arg(args, "from"), to = str_arg(args, "to");
  if (!from || from->empty()) return invalid("rename", "from", "expected a path");
  if (!to || to->empty()) return invalid("rename", "to", "expected a path");
  std::optional<FileId> expect;
  if (!expected_id(args, expect)) return invalid("rename", "expect", "expected a file identity");
  auto journal = args.find("journal");
  if (journal != args.end() && !journal->is_null()) {
    if (!journal->is_string() || journal->get_ref<const std::string&>().empty())
      return invalid("rename", "journal", "expected a path");
    struct stat st;
    if (lstat(from->c_str(), &st) != 0) return failed("重命名失败", errno);
    // Checked before the journal is written, so that no line is recorded for a file that is not
    // the expected one.
    if (expect && !(fsops::file_id(st) == *expect)) return failed("重命名失败", fsops::kChanged);
    // Its own line: a record cut short earlier never swallows this one.
    std::string line = "\n" + Json{{"from", namebytes::to_page(*from)}, {"to", namebytes::to_page(*to)}, {"id", id_json(st)}}.dump() + "\n";
    if (int e = fsops::append_to_file(journal->get<std::string>(), reinterpret_cast<const uint8_t*>(line.data()),
                                      line.size()))
      return failed("写入改名记录失败", e);
    // Without an `expect` from the page, the identity just journaled becomes the condition. A file
    // put under this name after the lstat then fails with kChanged instead of moving under a
    // record that describes another file.
    if (!expect) expect = fsops::file_id(st);
  }
  FileId moved;
  if (int e = fsops::rename_checked(*from, *to, expect ? &*expect : nullptr, &moved)) return failed("重命名失败", e);
  return {true, id_of(moved), ""};
}

Outcome copy(const Json& args) {
  auto from = str_arg(args, "from"), to = str_arg(args, "to");
  if (!from || from->empty()) return invalid("copy_file", "from", "expected a path");
  if (!to || to->empty()) return invalid("copy_file", "to", "expected a path");
  // A link is not followed: copying its target and removing the link would
  // turn a link into a file. The page tells this apart by ELOOP.
  struct stat st;
  // A failed lstat is not reported here; the copy opens the source itself and returns the error.
  if (lstat(from->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return failed("复制文件失败", ELOOP);
  FileId source, copy;
  if (int e = fsops::copy_file_no_replace(*from, *to, &source, &copy)) return failed("复制文件失败", e);
  return {true, {{"source", id_of(source)}, {"copy", id_of(copy)}}, ""};
}

Outcome remove(const Json& args) {
  auto path = str_arg(args, "path");
  if (!path || path->empty()) return invalid("remove", "path", "expected a path");
  std::optional<FileId> expect;
  if (!expected_id(args, expect)) return invalid("remove", "expect", "expected a file identity");
  // An identity takes precedence: when it is given, `empty_folder` and `recursive` are not looked
  // at, and remove_if_same() refuses folders.
  if (expect) {
    if (int e = fsops::remove_if_same(*path, *expect)) return failed("删除失败", e);
    return {true, nullptr, ""};
  }
  auto only_empty = args.find("empty_folder");
  if (only_empty != args.end() && only_empty->is_boolean() && only_empty->get<bool>()) {
    // rmdir refuses a file, a link and a folder that holds anything.
    if (::rmdir(path->c_str()) != 0) return failed("删除失败", errno);
    return {true, nullptr, ""};
  }
  struct stat st;
  if (lstat(path->c_str(), &st) != 0) return failed("删除失败", errno);
  auto it = args.find("recursive");
  bool recursive = it != args.end() && it->is_boolean() && it->get<bool>();
  // lstat does not follow links, so a link to a folder is not a folder here: even with `recursive`
  // it goes to unlink, which removes the link and leaves the target's contents. A folder without
  // `recursive` goes to rmdir and must be empty.
  if (S_ISDIR(st.st_mode) && recursive) {
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);
    if (ec) return failed("删除失败", ec.value());
  } else if ((S_ISDIR(st.st_mode) ? ::rmdir(path->c_str()) : ::unlink(path->c_str())) != 0) {
    return failed("删除失败", errno);
  }
  return {true, nullptr, ""};
}

}  // namespace sorvio::shell::fsmoves
