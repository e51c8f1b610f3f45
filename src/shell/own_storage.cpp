#include "own_storage.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "../../config/capability.h"

namespace sorvio::shell {

namespace {

struct Id {
  dev_t dev;
  ino_t ino;
  bool operator==(const Id& o) const { return dev == o.dev && ino == o.ino; }
};

bool id_of(const std::string& path, Id& out, bool follow = true) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  out = {st.st_dev, st.st_ino};
  return true;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool below_or_at(const std::string& path, const std::string& dir) {
  return path == dir || (dir == "/" ? true : path.rfind(dir + "/", 0) == 0);
}

struct Mount {
  std::string dev;  // "major:minor"
  std::string root, point;
};

// "\040" and the like stand for the blanks and backslashes of a mount's paths.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((s[i + 1] - '0') << 6 | (s[i + 2] - '0') << 3 | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<Mount> read_mounts() {
  std::vector<Mount> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent;
    Mount m;
    if (f >> id >> parent >> m.dev >> m.root >> m.point) {
      m.root = unescape(m.root);
      m.point = unescape(m.point);
      out.push_back(std::move(m));
    }
  }
  return out;
}

// The mount table, read again only when the kernel says it changed: every
// file command asks, and a mount or unmount marks an open mountinfo with a
// priority event, so a bind mount made at any time is seen at the next ask.
std::vector<Mount> mounts() {
  static std::mutex mu;
  static int fd = -1;
  static bool known = false;
  static std::vector<Mount> table;
  std::lock_guard lk(mu);
  if (fd < 0) fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  bool changed = !known || fd < 0;
  if (!changed) {
    pollfd p{fd, POLLPRI, 0};
    changed = ::poll(&p, 1, 0) != 0;  // an event, or an error: read it again
  }
  if (changed) {
    table = read_mounts();
    known = true;
  }
  return table;
}

// The same place seen through the other mounts of its file system: a bind
// mount of a folder inside ours shows our files under a path none of whose
// folders is ours.
std::vector<std::string> other_roads(const std::string& real) {
  std::vector<Mount> all = mounts();
  const Mount* holder = nullptr;  // the mount on top at `real`: the last of the longest
  for (const auto& m : all)
    if (below_or_at(real, m.point) && (!holder || m.point.size() >= holder->point.size())) holder = &m;
  if (!holder || holder->root == "/") return {};
  std::string inside = holder->root + (holder->point == "/" ? real : real.substr(holder->point.size()));
  std::vector<std::string> out;
  for (const auto& m : all) {
    if (&m == holder || m.dev != holder->dev || !below_or_at(inside, m.root)) continue;
    std::string rest = m.root == "/" ? inside : inside.substr(m.root.size());
    std::string road = m.point == "/" ? rest : m.point + rest;
    out.push_back(road.empty() ? "/" : road);
  }
  return out;
}

}  // namespace

bool is_record_name(std::string_view name) {
  if (name == "rename-history.json" || name == "rename-history.pending") return true;
  constexpr std::string_view head = "rename-history.unreadable-", tail = ".json";
  return name.size() > head.size() + tail.size() && name.substr(0, head.size()) == head &&
         name.substr(name.size() - tail.size()) == tail && name.find('/') == std::string_view::npos;
}

OwnStorage::OwnStorage(std::vector<std::string> folders, std::string records)
    : folders_(std::move(folders)), records_(std::move(records)) {}

OwnPlace OwnStorage::place(const std::string& path) const {
  auto written = config::normalize_absolute(path);
  if (!written) return OwnPlace::Outside;
  // A path whose links cannot be followed is the capability's to refuse.
  auto real = config::resolve_links(*written);
  if (!real) return OwnPlace::Outside;

  struct Folder {
    bool exists;
    Id id;
    std::string real;  // for a folder not made yet
    bool records;
  };
  std::vector<Folder> mine;
  for (const auto& f : folders_) {
    Folder one{};
    one.exists = id_of(f, one.id);
    if (!one.exists) one.real = config::resolve_links(f).value_or(config::normalize_absolute(f).value_or(f));
    one.records = f == records_;
    mine.push_back(std::move(one));
  }

  // The nearest folder of ours at or above the path, by what it is on disk.
  const Folder* hit = nullptr;
  std::string at;
  auto find = [&](const std::string& path) {
    for (std::string c = path;; c = parent_of(c)) {
      Id id;
      if (id_of(c, id))
        for (const auto& f : mine)
          if (f.exists && f.id == id) {
            hit = &f;
            at = c;
            return true;
          }
      if (c == "/") return false;
    }
  };
  if (!find(*real))
    for (const std::string& road : other_roads(*real))
      if (find(road)) {
        real = road;
        break;
      }
  if (!hit) {
    // A folder of ours not made yet is reached only by its own name.
    for (const auto& f : mine)
      if (!f.exists && below_or_at(*real, f.real)) return *real == f.real && f.records ? OwnPlace::RecordsFolder
                                                                                       : OwnPlace::Inside;
    return OwnPlace::Outside;
  }
  // The records folder holds the others' (logs, the web view's): the nearest
  // match is the one that says what the path is.
  if (!hit->records) return OwnPlace::Inside;
  if (at == *real) return OwnPlace::RecordsFolder;
  if (parent_of(*real) == at && is_record_name(name_of(*real))) return OwnPlace::Record;
  return OwnPlace::Inside;
}

bool OwnStorage::holds_own(const std::string& path) const {
  auto written = config::normalize_absolute(path);
  if (!written) return false;
  // The path's own entry, its folder's links followed: renaming a link moves
  // only the link.
  auto dir = config::resolve_links(parent_of(*written));
  if (!dir) return false;
  Id target;
  if (!id_of(*written == "/" ? "/" : *dir + (*dir == "/" ? "" : "/") + name_of(*written), target, false)) return false;
  for (const auto& f : folders_) {
    auto real = config::resolve_links(f);
    if (!real) continue;
    for (std::string c = *real;; c = parent_of(c)) {
      Id id;
      if (id_of(c, id) && id == target) return true;
      if (c == "/") break;
    }
  }
  return false;
}

bool OwnStorage::allows(const std::string& service, const std::string& command,
                        const std::vector<std::string>& paths) const {
  std::vector<OwnPlace> places;
  for (const auto& p : paths) places.push_back(place(p));
  for (OwnPlace p : places) {
    switch (p) {
      case OwnPlace::Outside:
        break;
      case OwnPlace::Inside:
        return false;
      case OwnPlace::RecordsFolder:
        if (service != "fs" || (command != "mkdir" && command != "exists" && command != "stat")) return false;
        break;
      case OwnPlace::Record:
        if (service != "fs" || command == "read_dir") return false;
        break;
    }
  }
  // A move's two ends: a record stays among the records, and nothing of a
  // user's is moved in among them.
  if (service == "fs" && (command == "rename" || command == "copy_file") && places.size() >= 2 &&
      (places[0] == OwnPlace::Outside) != (places[1] == OwnPlace::Outside))
    return false;
  return true;
}

}  // namespace sorvio::shell
