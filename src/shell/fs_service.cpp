// The file-system service: the commands the capability grants, with paths
// as the page sends them. Bulk bytes go over the binary path.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "fs_moves.h"
#include "fs_ops.h"
#include "name_bytes.h"
#include "read_grant.h"
#include "services.h"

namespace sorvio::shell {

namespace {

using namespace fsops;

// Ceiling for one read at an open handle, 268435456 bytes. read_open and read_grant shorten a
// longer request to this instead of refusing it. read_open allocates its whole buffer up front, so
// this also bounds the memory one request can take. Reads by path are not held to it.
constexpr uint64_t kMaxReadChunk = 256ull << 20;
// A text answer travels as one JSON string through the bridge.
constexpr uint64_t kMaxTextFile = 64ull << 20;

// An open file the page names by its resource id. It owns the descriptor and closes it on
// destruction. Handlers work through a shared pointer, so a descriptor in use stays open until the
// last holder lets go. `mu` guards the file position, which reads, writes and seeks all move.
struct FileResource : Resource {
  explicit FileResource(int f) : fd(f) {}
  ~FileResource() override {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::mutex mu;
};

// A text file being read line by line. The stream owns the descriptor it was made from, so fclose
// releases both. `mu` keeps two concurrent requests from interleaving inside one getline.
struct LinesResource : Resource {
  explicit LinesResource(FILE* f) : file(f) {}
  ~LinesResource() override {
    if (file) fclose(file);
  }
  FILE* file;
  std::mutex mu;
};

// Plain message plus the system's text. Where the page must tell causes apart, the handlers use
// fsmoves::failure_text instead.
std::string fail(const char* what, int err) { return std::string(what) + "：" + error_text(err); }

// Reads take regular files only, and text reads have a ceiling.
std::string read_fail(int err) {
  // EINVAL is how open_regular and read_whole_file report a special file. A folder comes back as
  // EISDIR and falls through to the system's text. The limit quoted in the next message has to
  // follow kMaxTextFile.
  if (err == EINVAL) return "读取文件失败：不是普通文件";
  if (err == EFBIG) return "读取文件失败：文件太大（上限 64 MiB）";
  return fail("读取文件失败", err);
}

// Milliseconds since 1970, or null when the file system did not supply the time, so that a missing
// birth time is not shown as 1970. For example 1700000000 s and 123456789 ns give 1700000000123.
Json ms_or_null(const struct statx_timestamp& t, bool present) {
  if (!present) return nullptr;
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The identity of fsmoves::id_json, from a statx answer.
Json statx_id(const struct statx& sx) {
  // Only device, inode, size and modification time are filled, the four things FileId compares.
  // The rest stays zero, so id_json must not come to depend on another field without it being
  // copied here.
  struct stat st {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  return fsmoves::id_json(st);
}

// Shared by stat and fstat, so both answer in the same shape. The mask bits say which times the
// kernel really filled in.
Json info_json(const struct statx& sx) {
  return {{"isFile", S_ISREG(sx.stx_mode)},
          {"isDirectory", S_ISDIR(sx.stx_mode)},
          {"isSymlink", S_ISLNK(sx.stx_mode)},
          {"size", sx.stx_size},
          {"mtime", ms_or_null(sx.stx_mtime, sx.stx_mask & STATX_MTIME)},
          {"birthtime", ms_or_null(sx.stx_btime, sx.stx_mask & STATX_BTIME)},
          {"id", statx_id(sx)}};
}

// Accepts 1 to 4294967295. The upper check comes before the cast because a cut-down number could
// name a different resource: 4294967297 would turn into 1.
std::optional<uint32_t> rid_arg(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 || it->get<int64_t>() > UINT32_MAX)
    return std::nullopt;
  return static_cast<uint32_t>(it->get<int64_t>());
}

// Only a JSON true counts. A missing key, a 1 or the text "true" all read as false.
bool flag(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// `length` is a byte count, not the inclusive end that the HTTP header uses.
struct Range {
  uint64_t start, length;
};

// One "bytes=" range of a file of `size` bytes; nullopt when absent or not a
// single range (the whole file is served then); length 0 when unsatisfiable.
std::optional<Range> parse_range(const std::string& header, uint64_t size, bool& unsatisfiable) {
  // With a size of 1000, "bytes=0-499" gives {0, 500}, while "bytes=900-", "bytes=-100" and
  // "bytes=900-5000" all give {900, 100}. "bytes=1000-" sets the flag. Callers must test the flag
  // before the result, since an unsatisfiable range still returns a value, {0, 0}.
  unsatisfiable = false;
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string spec = header.substr(6);
  if (spec.find(',') != std::string::npos) return std::nullopt;
  // Splits at the first dash. In "1-2-3" the second half becomes "2-3", which fails the digit
  // check, so the header is ignored and the whole file served.
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // Run before `number`, so that signs, blanks and empty halves are malformed (nullopt) and
  // overflow is the one way left for from_chars to fail.
  auto digits = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
  // A number past 64 bits names no byte of any file.
  auto number = [&](const std::string& s, uint64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size()) return true;
    unsatisfiable = true;
    return false;
  };
  // Suffix form: the last n bytes. "bytes=-0" asks for nothing and an empty file has no last byte,
  // so both are unsatisfiable.
  if (a.empty()) {
    if (!digits(b)) return std::nullopt;
    uint64_t n = 0;
    if (!number(b, n) || n == 0 || size == 0) {
      unsatisfiable = true;
      return Range{0, 0};
    }
    // A suffix longer than the file means all of it: "-5000" of 1000 bytes gives {0, 1000}.
    n = std::min(n, size);
    return Range{size - n, n};
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return std::nullopt;
  // For an empty file `size - 1` wraps around, which does no harm: every start is then >= size and
  // is turned away below before `end` is used for a length.
  uint64_t start = 0, end = size - 1;
  if (!number(a, start) || (!b.empty() && !number(b, end))) return Range{0, 0};
  // Also catches a reversed range such as "5-2", whose length would otherwise wrap below zero.
  if (start >= size || end < start) {
    unsatisfiable = true;
    return Range{0, 0};
  }
  end = std::min(end, size - 1);
  return Range{start, end - start + 1};
}

// Serves two entrances: `handle` for JSON commands, picked from the table in `lookup`, and
// `handle_binary` for bulk bytes. The class has no fields of its own. Open files and spans live in
// the app's resources under a numeric id, which open_cmd, read_text_file_lines and read_grant hand
// out and later requests pass back as `rid`. The scope methods tell the caller which paths a
// request touches and must agree with what the handlers then open.
class FsService : public Service {
 public:
  std::string name() const override { return "fs"; }

  std::vector<std::string> scoped_paths(const std::string& command, const Json& args) const override {
    const Command* c = lookup(command);
    // An unknown command is treated as one with a path, so it is still judged and not passed as
    // touching nothing.
    switch (c ? c->paths : Paths::Path) {
      case Paths::FromTo: {
        // Both ends of a move must lie in scope; a missing one is refused too.
        std::vector<std::string> out{str_arg(args, "from").value_or(""), str_arg(args, "to").value_or("")};
        // The crash record a rename appends to lies in scope as well.
        if (command == "rename" && args.contains("journal")) out.push_back(str_arg(args, "journal").value_or(""));
        return out;
      }
      case Paths::Grant:
        // A handle's bytes need no path; a whole-file grant is scoped like read_file.
        if (args.contains("rid")) return {};
        return {str_arg(args, "path").value_or("")};
      case Paths::Handle:
        return {};
      case Paths::Path:
        break;
    }
    return {str_arg(args, "path").value_or("")};
  }

  std::optional<std::string> invalid_args(const std::string& command, const Json& args) const override {
    // Types of the shared arguments. `whence` is not listed because it may be a word or a number;
    // seek_cmd checks it.
    return check_args(command, args,
                      {{"path", ArgType::Text}, {"from", ArgType::Text}, {"to", ArgType::Text}, {"data", ArgType::Text},
                       {"rid", ArgType::Integer}, {"offset", ArgType::Integer}, {"length", ArgType::Integer},
                       {"recursive", ArgType::Bool}, {"append", ArgType::Bool}, {"options", ArgType::Object},
                       {"empty_folder", ArgType::Bool}});
  }

  std::vector<std::string> moved_trees(const std::string& command, const Json& args) const override {
    // Names the path whose tree leaves its place. copy_file is not here because its source stays
    // where it was.
    if (command == "rename") return {str_arg(args, "from").value_or("")};
    if (command == "remove") return {str_arg(args, "path").value_or("")};
    return {};
  }

  std::vector<std::string> scoped_binary_paths(const BinaryRequest& req) const override {
    // The "read" and "write" routes work on an open handle and carry no path.
    if (req.route != "read_file" && req.route != "write_file") return {};
    auto it = req.query.find("path");
    return {it == req.query.end() ? std::string() : it->second};
  }

  std::string forbidden_path_error(const std::string& path) const override {
    return "路径不在允许范围内：" + path;
  }

  std::string checked_command(const std::string& command, const Json& args) const override {
    // A grant is judged as the read it stands in for: "read" for an open handle, "read_file" for a
    // path.
    if (command == "read_grant") return args.contains("rid") ? "read" : "read_file";
    return command;
  }

  std::optional<std::string> binary_command(const std::string& route) const override {
    // The same four routes that handle_binary serves; a new route has to be added to both.
    if (route == "read_file" || route == "read" || route == "write_file" || route == "write") return route;
    return std::nullopt;
  }

  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    const Command* c = lookup(command);
    // "read" and "write" are in the table with no handler, so sending them as JSON commands ends
    // here as not handled.
    if (!c || !c->run) return false;
    // Metadata look-ups take microseconds: answered at once, since a hop to
    // the pool and back costs more than the work. Everything else may block
    // and never runs on the main loop.
    if (c->at_once) {
      (this->*c->run)(app, command, args, *r);
      return true;
    }
    // Command, arguments and responder are captured by value because the caller's references may
    // be gone when the pool runs this. `c` points into a static table and stays valid; `app` is
    // held by reference and must outlive the call.
    app.spawn_call(r, [this, &app, c, command, args, r] { (this->*c->run)(app, command, args, *r); });
    return true;
  }

  std::optional<BinaryResponse> handle_binary(AppHandle& app, const BinaryRequest& req) override {
    if (req.route == "read_file") return read_file(req);
    if (req.route == "write_file") return write_file(req);
    if (req.route == "read") return read_open(app, req);
    if (req.route == "write") return write_open(app, req);
    return std::nullopt;
  }

 private:
  using Run = void (FsService::*)(AppHandle&, const std::string&, const Json&, Responder&);
  // Which paths of a request the capability judges.
  enum class Paths { Path, FromTo, Handle, Grant };
  // One row per command. `paths` drives scoped_paths, so a wrong value there would have the
  // capability judge the wrong arguments. `at_once` is for handlers quick enough to run on the
  // calling thread.
  struct Command {
    const char* name;
    Run run;
    Paths paths;
    bool at_once;
  };

  static const Command* lookup(const std::string& name) {
    static const Command table[] = {
        {"read_text_file", &FsService::read_text_file, Paths::Path, false},
        {"read_text_file_lines", &FsService::read_text_file_lines, Paths::Path, false},
        {"read_text_file_lines_next", &FsService::read_text_file_lines_next, Paths::Handle, false},
        {"write_text_file", &FsService::write_text_file, Paths::Path, false},
        {"read_dir", &FsService::read_dir, Paths::Path, false},
        {"mkdir", &FsService::mkdir_cmd, Paths::Path, false},
        {"exists", &FsService::exists_cmd, Paths::Path, true},
        {"stat", &FsService::stat_cmd, Paths::Path, true},
        {"fstat", &FsService::fstat_cmd, Paths::Handle, true},
        {"rename", &FsService::rename_or_copy, Paths::FromTo, false},
        {"copy_file", &FsService::rename_or_copy, Paths::FromTo, false},
        {"remove", &FsService::remove_cmd, Paths::Path, false},
        {"open", &FsService::open_cmd, Paths::Path, false},
        {"seek", &FsService::seek_cmd, Paths::Handle, true},
        {"read_grant", &FsService::read_grant, Paths::Grant, false},
        // Reached only over the binary path; named here for their scopes.
        {"read", nullptr, Paths::Handle, false},
        {"write", nullptr, Paths::Handle, false},
    };
    // A linear search. The result points into the static table, so callers may keep it, or is null
    // for an unknown name.
    for (const Command& c : table)
      if (name == c.name) return &c;
    return nullptr;
  }

  // The path argument, or a rejection.
  static std::optional<std::string> need_path(const std::string& cmd, const Json& args, Responder& r) {
    auto path = str_arg(args, "path");
    if (path && !path->empty()) return path;
    // The rejection is already sent when nullopt comes back, so callers just return and must not
    // answer again.
    r.reject(invalid_args_error(cmd, "path", "expected a path"));
    return std::nullopt;
  }

  void read_text_file(AppHandle&, const std::string& cmd, const Json& args, Responder& r) {
    auto path = need_path(cmd, args, r);
    if (!path) return;
    std::string text;
    if (int e = read_whole_file(*path, text, kMaxTextFile)) return r.reject(read_fail(e));
    r.resolve(text);
  }

  void write_text_file(AppHandle&, const std::string& cmd, const Json& args, Responder& r) {
    auto path = need_path(cmd, args, r);
    if (!path) return;
    auto data = str_arg(args, "data");
    // Only a missing text is refused. An empty one is valid and leaves an empty file, or with
    // `append` adds nothing.
    if (!data) return r.reject(invalid_args_error(cmd, "data", "expected a text"));
    const auto* bytes = reinterpret_cast<const uint8_t*>(data->data());
    int e = flag(args, "append") ? append_to_file(*path, bytes, data->size())
                                 : write_file_atomically(*path, bytes, data->size());
    // The code tells the page why (a full disk) in its own words.
    if (e) return r.reject(fsmoves::failure_text("写入文件失败", e));
    r.resolve(nullptr);
  }

  void read_text_file_lines(AppHandle& app, const std::string& cmd, const Json& args, Responder& r) {
    auto path = need_path(cmd, args, r);
    if (!path) return;
    struct stat st;
    int fd = open_regular_for_reading(*path, st);
    if (fd < 0) return r.reject(read_fail(errno));
    FILE* f = fdopen(fd, "r");
    if (!f) {
      // Saved first, as close may overwrite errno. The descriptor is closed by hand because no
      // stream took it over.
      int e = errno;
      ::close(fd);
      return r.reject(read_fail(e));
    }
    r.resolve(app.resources().add(std::make_shared<LinesResource>(f)));
  }

  void read_text_file_lines_next(AppHandle& app, const std::string& cmd, const Json& args, Responder& r) {
    auto rid = rid_arg(args);
    auto lines = rid ? app.resources().get_as<LinesResource>(*rid) : nullptr;
    if (!lines) return r.reject(invalid_args_error(cmd, "rid", "no such open file"));
    std::lock_guard lk(lines->mu);
    char* buf = nullptr;
    size_t cap = 0;
    // getline returns -1 both at the end of the file and on an error. Clearing errno beforehand is
    // what tells the two apart.
    errno = 0;
    ssize_t n = getline(&buf, &cap, lines->file);
    if (n < 0) {
      int e = errno;
      // getline may have allocated the buffer even when it fails, so it is freed on both paths.
      free(buf);
      if (e) return r.reject(fail("读取文件失败", e));
      // The end is a null line, which the page can tell from an empty line, sent as "".
      return r.resolve({{"line", nullptr}});
    }
    std::string line(buf, static_cast<size_t>(n));
    free(buf);
    // Drops one line ending, "\n" or "\r\n". A final line without a newline also loses a trailing
    // "\r".
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.resolve({{"line", line}});
  }

  void read_dir(AppHandle&, const std::string& cmd, const Json& args, Responder& r) {
    auto path = need_path(cmd, args, r);
    if (!path) return;
    Json out = Json::array();
    // The code lets the page say why in its own words.
    if (int e = list_dir(*path, out)) return r.reject(fsmoves::failure_text("读取文件夹失败", e));
    r.resolve(out);
  }

  void mkdir_cmd(AppHandle&, const std::string& cmd, const Json& args, Responder& r) {
    auto path = need_path(cmd, args, r);
    if (!path) return;
    // With `recursive`, a folder that already exists is a success and missing parents are made.
    // Without it, mkdir fails with EEXIST or ENOENT in those cases.
    if (flag(args, "recursive")) {
      std::error_code ec;
      std::filesystem::create_directories(*path, ec);
      if (ec) return r.reject(fail("创建文件夹失败", ec.value()));
    } else if (::mkdir(path->c_str(), 0777) != 0) {
      return r.reject(fail("创建文件夹失败", errno));
    }
    r.resolve(nullptr);
  }

  void exists_cmd(AppHandle&, const std::string& cmd, const Json& args, Responder& r) {
    auto path = need_path(cmd, args, r);
    if (!path) return;
    // Every lstat failure answers false, so a path behind a folder that may not be searched also
    // counts as absent.
    struct stat st;
    // A dangling link still takes the name.
    r.resolve(lstat(path->c_str(), &st) == 0);
  }

  void stat_cmd(AppHandle&, const std::string& cmd, const Json& args, Responder& r) {
    auto path = need_path(cmd, args, r);
    if (!path) return;
    // No AT_SYMLINK_NOFOLLOW below, so links are followed: a dangling link exists for exists_cmd
    // but fails here with ENOENT.
    struct statx sx;
    if (statx(AT_FDCWD, path->c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
      return r.reject(fail("读取文件信息失败", errno));
    r.resolve(info_json(sx));
  }

  void fstat_cmd(AppHandle& app, const std::string& cmd, const Json& args, Responder& r) {
    auto rid = rid_arg(args);
    auto file = rid ? app.resources().get_as<FileResource>(*rid) : nullptr;
    if (!file) return r.reject(invalid_args_error(cmd, "rid", "no such open file"));
    // AT_EMPTY_PATH makes statx describe the descriptor itself, so the answer stays right after
    // the file is renamed or removed.
    struct statx sx;
    if (statx(file->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
      return r.reject(fail("读取文件信息失败", errno));
    r.resolve(info_json(sx));
  }

  // Moves, copies and removals can insist on a file's identity and append a
  // crash record first; their failures carry the system's code for the page.
  void rename_or_copy(AppHandle&, const std::string& cmd, const Json& args, Responder& r) {
    auto out = cmd == "rename" ? fsmoves::rename(args) : fsmoves::copy(args);
    if (!out.ok) return r.reject(out.error);
    r.resolve(out.value);
  }

  void remove_cmd(AppHandle&, const std::string&, const Json& args, Responder& r) {
    auto out = fsmoves::remove(args);
    if (!out.ok) return r.reject(out.error);
    r.resolve(out.value);
  }

  void open_cmd(AppHandle& app, const std::string& cmd, const Json& args, Responder& r) {
    auto path = need_path(cmd, args, r);
    if (!path) return;
    Json o = args.value("options", Json::object());
    // Options that are not an object, null included, count as none, which opens for reading.
    if (!o.is_object()) o = Json::object();
    bool rd = flag(o, "read"), wr = flag(o, "write"), ap = flag(o, "append");
    bool writing = wr || ap;
    if (!rd && !writing) rd = true;
    // `append` implies writing even without `write`: {read, append} gives O_RDWR | O_APPEND, and
    // {append} alone O_WRONLY | O_APPEND.
    int flags = O_CLOEXEC | (rd && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY);
    if (ap) flags |= O_APPEND;
    // Truncating and creating are ignored for a read-only open; O_TRUNC with O_RDONLY is
    // unspecified by POSIX.
    if (flag(o, "truncate") && writing) flags |= O_TRUNC;
    // `createNew` wins over `create`. O_EXCL makes the open fail with EEXIST when the name is
    // taken.
    if (flag(o, "createNew") && writing) flags |= O_CREAT | O_EXCL;
    else if (flag(o, "create") && writing) flags |= O_CREAT;
    // Regular files only: opening a FIFO or a device would block or worse.
    struct stat st;
    int fd = open_regular(*path, flags, st);
    if (fd < 0) return r.reject(errno == EINVAL ? std::string("打开文件失败：不是普通文件") : fail("打开文件失败", errno));
    r.resolve(app.resources().add(std::make_shared<FileResource>(fd)));
  }

  void seek_cmd(AppHandle& app, const std::string& cmd, const Json& args, Responder& r) {
    auto rid = rid_arg(args);
    auto file = rid ? app.resources().get_as<FileResource>(*rid) : nullptr;
    if (!file) return r.reject(invalid_args_error(cmd, "rid", "no such open file"));
    auto off = args.find("offset");
    if (off == args.end() || !off->is_number_integer())
      return r.reject(invalid_args_error(cmd, "offset", "expected a whole number"));
    int whence = SEEK_SET;
    Json w = args.value("whence", Json("start"));
    // Words and the numbers 0, 1, 2 are both accepted. Negative offsets are fine for the last two:
    // "end" with -10 in a 100-byte file lands on 90.
    if (w == "current" || w == 1) whence = SEEK_CUR;
    else if (w == "end" || w == 2) whence = SEEK_END;
    else if (!(w == "start" || w == 0)) return r.reject(invalid_args_error(cmd, "whence", "start, current or end"));
    // Waits for a running read or write on this handle, so the position never moves in the middle
    // of its loop.
    std::lock_guard lk(file->mu);
    off_t pos = lseek(file->fd, static_cast<off_t>(off->get<int64_t>()), whence);
    if (pos < 0) return r.reject(fail("定位文件失败", errno));
    r.resolve(static_cast<int64_t>(pos));
  }

  // A span for the fast read path: {path, offset?, length?} of a whole file
  // (clamped to its end, as a Range read), or {rid, length} at an open
  // file's position, which then moves past it as a read would. Answers
  // {span, offset, length} (span: the ReadSpan's resource id), or null when
  // the file cannot be mapped (not a regular file) and the page should use
  // the binary path instead. Errors are those of the binary path's reads.
  void read_grant(AppHandle& app, const std::string&, const Json& args, Responder& r) {
    // Missing and null both give the fallback. A wrong type or a negative value sets `bad` and
    // returns 0, so `bad` has to be tested before the result is used.
    auto number = [&](const char* key, uint64_t fallback, bool& bad) -> uint64_t {
      auto it = args.find(key);
      if (it == args.end() || it->is_null()) return fallback;
      if (!it->is_number_integer() || it->get<int64_t>() < 0) {
        bad = true;
        return 0;
      }
      return static_cast<uint64_t>(it->get<int64_t>());
    };
    bool bad = false;
    if (args.contains("rid")) {
      auto rid = rid_arg(args);
      auto file = rid ? app.resources().get_as<FileResource>(*rid) : nullptr;
      if (!file) return r.reject(invalid_args_error("read", "rid", "no such open file"));
      uint64_t want = std::min(number("length", 65536, bad), kMaxReadChunk);
      if (bad) return r.reject(invalid_args_error("read", "len", "expected a whole number"));
      std::lock_guard lk(file->mu);
      int acc = fcntl(file->fd, F_GETFL) & O_ACCMODE;
      // Checked up front because the span is only read later; a read on a write-only descriptor
      // would fail with this same EBADF.
      if (acc == O_WRONLY) return r.reject(fail("读取文件失败", EBADF));
      struct stat st;
      if (fstat(file->fd, &st) != 0) return r.reject(fail("读取文件失败", errno));
      if (!S_ISREG(st.st_mode)) return r.resolve(nullptr);
      off_t pos = lseek(file->fd, 0, SEEK_CUR);
      if (pos < 0) return r.reject(fail("读取文件失败", errno));
      uint64_t size = static_cast<uint64_t>(st.st_size), at = static_cast<uint64_t>(pos);
      // At position 90 of a 100-byte file, a request for 65536 gets 10 and the next one 0. Testing
      // `at >= size` first keeps the subtraction from wrapping when the position lies past the
      // end.
      uint64_t len = at >= size ? 0 : std::min(want, size - at);
      // The span gets its own descriptor, so closing the handle does not end it. Both still share
      // one file position, which is why the span carries its offset explicitly. Duplicating before
      // the seek leaves the position untouched if it fails.
      int fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return r.reject(fail("读取文件失败", errno));
      if (lseek(file->fd, static_cast<off_t>(at + len), SEEK_SET) < 0) {
        int e = errno;
        ::close(fd);
        return r.reject(fail("读取文件失败", e));
      }
      uint32_t span = app.resources().add(std::make_shared<ReadSpan>(fd, "", at, len));
      return r.resolve({{"span", span}, {"offset", at}, {"length", len}});
    }
    auto path = str_arg(args, "path");
    if (!path || path->empty()) return r.reject(invalid_args_error("read_file", "path", "expected a path"));
    uint64_t offset = number("offset", 0, bad);
    if (bad) return r.reject(invalid_args_error("read_file", "offset", "expected a whole number"));
    uint64_t want = number("length", UINT64_MAX, bad);
    if (bad) return r.reject(invalid_args_error("read_file", "length", "expected a whole number"));
    // Non-blocking: opening a FIFO must not wait for a writer.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return r.reject(fail("读取文件失败", errno));
    struct stat st;
    // A folder is an error, while other special files lead to null below. open_regular would
    // report those as EINVAL, so it is not used here.
    int e = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (e || !S_ISREG(st.st_mode)) {
      ::close(fd);
      if (e) return r.reject(fail("读取文件失败", e));
      return r.resolve(nullptr);
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Without `length`, `want` is the largest 64-bit number and the rest of the file is granted.
    // An offset at or past the end gives an empty span, not an error.
    uint64_t len = offset >= size ? 0 : std::min(want, size - offset);
    uint32_t span = app.resources().add(std::make_shared<ReadSpan>(fd, *path, offset, len));
    r.resolve({{"span", span}, {"offset", offset}, {"length", len}});
  }

  // Fills `out` in the order the system lists the folder, unsorted, and returns 0 or an errno.
  // After a failure part-way `out` may hold some entries; read_dir rejects and drops them.
  static int list_dir(const std::string& path, Json& out) {
    DIR* d = opendir(path.c_str());
    if (!d) return errno;
    int dfd = dirfd(d);
    errno = 0;
    while (struct dirent* e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      unsigned char type = e->d_type;
      // Some file systems do not report a type with the entry, so it is looked up. Links are not
      // followed, to match what d_type would say. If the look-up fails, the entry is still listed
      // with all three flags false.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      out.push_back({{"name", namebytes::to_page(e->d_name)},
                     {"isFile", type == DT_REG},
                     {"isDirectory", type == DT_DIR},
                     {"isSymlink", type == DT_LNK}});
    }
    int err = errno;
    closedir(d);
    return err;
  }

  BinaryResponse read_file(const BinaryRequest& req) {
    const std::string& path = req.query.at("path");
    struct stat st;
    // Checked once opened, and served from this very descriptor: a FIFO or
    // device never blocks a server worker, nor is swapped in afterwards.
    int fd = open_regular_for_reading(path, st);
    if (fd < 0) return BinaryResponse::error(http_status_for(errno), read_fail(errno));
    // Shared with the FileSpan in the answer, which keeps the descriptor available after this
    // function returns.
    auto owned = std::make_shared<OwnedFd>(fd);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    BinaryResponse r;
    r.headers["Accept-Ranges"] = "bytes";
    r.headers["Cache-Control"] = "no-store";
    bool unsatisfiable = false;
    auto range_it = req.headers.find("range");
    std::optional<Range> range =
        range_it == req.headers.end() ? std::nullopt : parse_range(range_it->second, size, unsatisfiable);
    // Must come before `range` is used: the {0, 0} returned with the flag would make the end below
    // wrap around.
    if (unsatisfiable) {
      BinaryResponse bad = BinaryResponse::error(416, "请求的范围超出文件");
      bad.headers["Content-Range"] = "bytes */" + std::to_string(size);
      return bad;
    }
    if (range) {
      r.status = 206;
      // The header's end is inclusive, hence the -1: start 900 and length 100 of 1000 bytes give
      // "bytes 900-999/1000".
      r.headers["Content-Range"] = "bytes " + std::to_string(range->start) + "-" +
                                   std::to_string(range->start + range->length - 1) + "/" + std::to_string(size);
      r.file = BinaryResponse::FileSpan{path, range->start, range->length, owned};
    } else {
      r.file = BinaryResponse::FileSpan{path, 0, size, owned};
    }
    return r;
  }

  BinaryResponse write_file(const BinaryRequest& req) {
    const std::string& path = req.query.at("path");
    if (path.empty()) return BinaryResponse::error(400, invalid_args_error("write_file", "path", "expected a path"));
    auto ap = req.query.find("append");
    // Any other value of `append`, or none, replaces the whole file.
    bool append = ap != req.query.end() && (ap->second == "1" || ap->second == "true");
    int e = append ? append_to_file(path, req.body.data(), req.body.size())
                   : write_file_atomically(path, req.body.data(), req.body.size());
    if (e) return BinaryResponse::error(http_status_for(e), fail("写入文件失败", e));
    BinaryResponse r;
    r.mime = "text/plain;charset=utf-8";
    // The answer is the number of bytes written, as decimal text. Both helpers write all or
    // nothing, so on success it is the body's size.
    std::string n = std::to_string(req.body.size());
    r.body.assign(n.begin(), n.end());
    return r;
  }

  std::shared_ptr<FileResource> open_file(AppHandle& app, const BinaryRequest& req) {
    auto it = req.query.find("rid");
    // Digits only and at most nine of them, so stoul cannot throw and the value fits 32 bits.
    if (it == req.query.end() || it->second.empty() || it->second.find_first_not_of("0123456789") != std::string::npos ||
        it->second.size() > 9)
      return nullptr;
    return app.resources().get_as<FileResource>(static_cast<uint32_t>(std::stoul(it->second)));
  }

  BinaryResponse read_open(AppHandle& app, const BinaryRequest& req) {
    auto file = open_file(app, req);
    if (!file) return BinaryResponse::error(400, invalid_args_error("read", "rid", "no such open file"));
    uint64_t len = 65536;
    auto it = req.query.find("len");
    if (it != req.query.end()) {
      // At most 15 digits, so stoull cannot overflow; the ceiling is applied afterwards.
      if (it->second.empty() || it->second.find_first_not_of("0123456789") != std::string::npos || it->second.size() > 15)
        return BinaryResponse::error(400, invalid_args_error("read", "len", "expected a whole number"));
      len = std::min<uint64_t>(std::stoull(it->second), kMaxReadChunk);
    }
    BinaryResponse r;
    r.body.resize(len);
    size_t got = 0;
    // Held over the whole loop, so that each of several concurrent reads gets one unbroken stretch
    // of the file.
    std::lock_guard lk(file->mu);
    // One read may return fewer bytes than asked, so it repeats until `len` is reached or the file
    // ends. A shorter answer therefore means the end was met, and an empty one that nothing was
    // left.
    while (got < len) {
      ssize_t n = ::read(file->fd, r.body.data() + got, len - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return BinaryResponse::error(500, fail("读取文件失败", errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    r.body.resize(got);
    r.headers["Cache-Control"] = "no-store";
    return r;
  }

  BinaryResponse write_open(AppHandle& app, const BinaryRequest& req) {
    auto file = open_file(app, req);
    if (!file) return BinaryResponse::error(400, invalid_args_error("write", "rid", "no such open file"));
    std::lock_guard lk(file->mu);
    size_t done = 0;
    // Continues after partial writes. Nothing is undone on an error, so bytes written before it
    // stay in the file, unlike with append_to_file.
    while (done < req.body.size()) {
      ssize_t n = ::write(file->fd, req.body.data() + done, req.body.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return BinaryResponse::error(500, fail("写入文件失败", errno));
      done += static_cast<size_t>(n);
    }
    BinaryResponse r;
    r.mime = "text/plain;charset=utf-8";
    std::string n = std::to_string(done);
    r.body.assign(n.begin(), n.end());
    return r;
  }
};

}  // namespace

// The one way in from outside: the class sits in an unnamed namespace and is used through the
// Service interface.
std::unique_ptr<Service> make_fs_service() { return std::make_unique<FsService>(); }

}  // namespace sorvio::shell
