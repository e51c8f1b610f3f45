/*
 * Computes paths as text with '/' as the separator and never looks at the disk, so ".." removes
 * the folder name before it even where that name is a link. join and resolve build a raw string
 * and leave the cleaning to normalize, while dirname, basename and extname only strip trailing
 * slashes and keep "." and ".." as they are. base_directory stands apart and maps a folder name to
 * a real location.
 */
#include "path_ops.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "app_dirs.h"

namespace sorvio::shell::pathops {

namespace {

// Keeps the last character, so "///" becomes "/" and not an empty text.
std::string strip_trailing(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string normalize(const std::string& path) {
  if (path.empty()) return ".";
  bool abs = is_absolute(path);
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes size() so that the last segment is handled; a trailing slash only yields an
  // empty segment, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes a real segment, is dropped at the root and is kept at the front of a
      // relative path: "/../a" gives "/a", "a/../../b" gives "../b".
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!abs) out.push_back("..");
      continue;
    }
    out.push_back(seg);
  }
  std::string s = abs ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) s += (k ? "/" : "") + out[k];
  // Only a relative path can end up empty here, as "a/.." does.
  return s.empty() ? "." : s;
}

// An absolute part does not start over, unlike in resolve: "/a" and "/b" give "/a/b". With no
// parts, or only empty ones, the result is ".".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    joined += joined.empty() ? p : "/" + p;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, const std::string& cwd) {
  std::string acc;
  // Goes from the right and stops at the first absolute part, since what stands before it cannot
  // matter: "/x", "/a", "b" gives "/a/b".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    acc = acc.empty() ? *it : *it + "/" + acc;
    if (is_absolute(*it)) break;
  }
  // `cwd` must be absolute itself, or the result stays relative.
  if (!is_absolute(acc)) acc = cwd + (acc.empty() ? "" : "/" + acc);
  return normalize(acc);
}

std::string dirname(const std::string& path) {
  if (path.empty()) return ".";
  std::string s = strip_trailing(path);
  if (s == "/") return "/";
  auto slash = s.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Strips again for doubled slashes, so "a//b" gives "a". For "/a" the part before the slash is
  // empty, which means the root.
  std::string d = strip_trailing(s.substr(0, slash));
  return d.empty() ? "/" : d;
}

std::string basename(const std::string& path, const std::string& ext) {
  std::string s = strip_trailing(path);
  if (s == "/") return "";
  auto slash = s.find_last_of('/');
  std::string b = slash == std::string::npos ? s : s.substr(slash + 1);
  // A name equal to `ext` is kept whole, so ".txt" without ".txt" is still ".txt" and not empty.
  if (!ext.empty() && b.size() > ext.size() && b.compare(b.size() - ext.size(), ext.size(), ext) == 0)
    b.resize(b.size() - ext.size());
  return b;
}

std::string extname(const std::string& path) {
  std::string b = basename(path);
  auto dot = b.find_last_of('.');
  // A leading dot marks a hidden file, not an extension: ".bashrc" gives "", "a.tar.gz" gives
  // ".gz".
  if (dot == std::string::npos || dot == 0) return "";
  // "..": no extension; "a.": the lone dot.
  if (b == "..") return "";
  return b.substr(dot);
}

// Matches names regardless of ASCII case. nullopt stands both for an unknown name and for a user
// folder that is not set up, so callers cannot tell the two apart.
std::optional<std::string> base_directory(const std::string& name, const std::string& identifier) {
  std::string n;
  for (char c : name) n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  AppDirs d = app_dirs(identifier);
  auto special = [](GUserDirectory which) -> std::optional<std::string> {
    // GLib owns this text, so it is copied and not freed; it is null when the user has no such
    // folder configured.
    const char* p = g_get_user_special_dir(which);
    if (!p) return std::nullopt;
    return std::string(p);
  };
  if (n == "appdata") return d.data;
  if (n == "appconfig") return d.config;
  if (n == "appcache") return d.cache;
  if (n == "applocaldata") return d.local_data;
  if (n == "applog") return d.log;
  if (n == "home") return std::string(g_get_home_dir());
  if (n == "temp") return std::string(g_get_tmp_dir());
  if (n == "config") return std::string(g_get_user_config_dir());
  if (n == "data" || n == "localdata") return std::string(g_get_user_data_dir());
  if (n == "cache") return std::string(g_get_user_cache_dir());
  if (n == "runtime") return std::string(g_get_user_runtime_dir());
  if (n == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (n == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (n == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (n == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (n == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (n == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (n == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (n == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  return std::nullopt;
}

}  // namespace sorvio::shell::pathops
