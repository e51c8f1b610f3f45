/*
 * Decides which service commands a window's page may call and which file paths those commands may
 * touch. app_capability builds the fixed grant table; capability_grants checks a command by window
 * and name, and capability_allows_path checks a path, so a file request needs both answers. Paths
 * are judged twice, as written and with symbolic links resolved, against patterns turned into
 * tokens. Any deny match beats every allow, and a path that cannot be resolved is refused.
 * Expanded patterns are kept in a cache shared between threads.
 */
#include "capability.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <cerrno>

namespace sorvio::config {

namespace {

// Builds the "service|command" form, for example "fs|stat". The two checking functions build the
// same form and compare it exactly, so the separator must stay the same in all three places.
std::vector<std::string> prefixed(const std::string& service, std::initializer_list<const char*> cmds) {
  std::vector<std::string> out;
  for (const char* c : cmds) out.push_back(service + "|" + c);
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// A lone double star matches every path, so a permission with this scope is limited only by deny
// patterns.
PathScope any_path() { return PathScope{{"**"}, {}}; }

}  // namespace

Capability app_capability() {
  Capability cap;
  cap.identifier = "default";
  cap.windows = {"main"};
  cap.local_only = true;

  std::vector<std::string> core;
  append(core, prefixed("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                "supports_multiple_windows", "version", "shell_version"}));
  append(core, prefixed("event", {"emit", "emit_to", "listen", "unlisten"}));
  append(core, prefixed("image", {"from_bytes", "from_path", "jpeg", "new", "rgba", "size", "video_frame"}));
  append(core, prefixed("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                                 "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                                 "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                                 "set_checked", "set_enabled", "set_icon", "set_text", "text"}));
  append(core, prefixed("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                                 "resolve_directory"}));
  append(core, prefixed("resources", {"close"}));
  append(core, prefixed("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                 "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                 "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  append(core, prefixed("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}));
  append(core, prefixed("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                                   "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                                   "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                                   "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                                   "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                                   "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}));

  // A scope widens the paths only for the commands listed in the same entry. With nullopt an entry
  // grants the command but adds no paths: read_text_file_lines appears only in such an entry, so
  // its paths are judged by the global scope alone.
  cap.permissions = {
      {"core:default", core, std::nullopt},
      {"dialog:default", prefixed("dialog", {"message", "open", "save"}), std::nullopt},
      {"updater:default", prefixed("updater", {"check", "download", "install", "download_and_install"}), std::nullopt},
      {"process:allow-restart", prefixed("process", {"restart"}), std::nullopt},
      {"fs:default",
       prefixed("fs", {"mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                       "read_text_file_lines_next", "exists"}),
       std::nullopt},
      {"fs:allow-read-file", prefixed("fs", {"read_file"}), any_path()},
      {"fs:allow-rename", prefixed("fs", {"rename"}), any_path()},
      {"fs:allow-read-dir", prefixed("fs", {"read_dir"}), any_path()},
      {"fs:allow-mkdir", prefixed("fs", {"mkdir"}), any_path()},
      {"fs:allow-write-file", prefixed("fs", {"write_file", "open", "write"}), any_path()},
      {"fs:allow-exists", prefixed("fs", {"exists"}), any_path()},
      {"fs:allow-copy-file", prefixed("fs", {"copy_file"}), any_path()},
      {"fs:allow-remove", prefixed("fs", {"remove"}), any_path()},
      {"fs:allow-stat", prefixed("fs", {"stat"}), any_path()},
      {"fs:allow-read-text-file", prefixed("fs", {"read_text_file"}), any_path()},
      {"fs:allow-write-text-file", prefixed("fs", {"write_text_file"}), any_path()},
      {"fs:allow-fstat", prefixed("fs", {"fstat"}), std::nullopt},
      {"fs:allow-seek", prefixed("fs", {"seek"}), std::nullopt},
      {"fs:allow-read", prefixed("fs", {"read"}), std::nullopt},
      // The application's own services, beyond the shell's: the secure
      // credential store, writing text to the clipboard and handing a
      // mailto address to the mail program.
      {"credentials:default", prefixed("credentials", {"get", "set", "delete"}), std::nullopt},
      {"clipboard:allow-write-text", prefixed("clipboard", {"write_text"}), std::nullopt},
      {"opener:allow-open-mailto", prefixed("opener", {"open_mailto"}), std::nullopt},
  };

  for (const char* dir : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
    cap.fs_global_scope.allow.push_back(dir);
    cap.fs_global_scope.allow.push_back(std::string(dir) + "/**");
  }
  // The web view's own storage is never the page's to touch.
  for (const char* dir : {"$WEBVIEWDATA", "$WEBVIEWCACHE"}) {
    // The global scope is consulted for every fs command, so these denials also hold for commands
    // whose own scope allows any path.
    cap.fs_global_scope.deny.push_back(dir);
    cap.fs_global_scope.deny.push_back(std::string(dir) + "/**");
  }
  return cap;
}

// Checks the name only. The paths in a file request are a separate question for
// capability_allows_path.
bool capability_grants(const Capability& cap, const std::string& window_label, bool local_page,
                       const std::string& service, const std::string& command) {
  if (cap.local_only && !local_page) return false;
  if (std::find(cap.windows.begin(), cap.windows.end(), window_label) == cap.windows.end()) return false;
  const std::string wanted = service + "|" + command;
  for (const Permission& p : cap.permissions) {
    if (std::find(p.commands.begin(), p.commands.end(), wanted) != p.commands.end()) return true;
  }
  return false;
}

namespace {

// Empty segments are dropped, so "//a///b/" gives a and b, and "/" gives an empty list, which
// join_segments turns back into "/".
std::vector<std::string> split_segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join_segments(const std::vector<std::string>& segs) {
  if (segs.empty()) return "/";
  std::string out;
  for (auto& s : segs) out += "/" + s;
  return out;
}

// A pattern as tokens: literal text (from the pattern or an expanded
// variable, never read as a glob) and the three wildcards.
struct Token {
  enum Kind { Literal, Star, DoubleStar, Question } kind;
  std::string text;
};

// Matches the tokens from ti on against the text from si on, and succeeds only if both end
// together. It calls itself only at a star, to try the rest of the pattern at each possible
// length. si never passes the end of s, which compare requires.
bool match_tokens(const std::vector<Token>& toks, size_t ti, const std::string& s, size_t si) {
  while (ti < toks.size()) {
    const Token& t = toks[ti];
    switch (t.kind) {
      case Token::Literal:
        // If less text is left than the literal needs, compare sees a shorter string and reports a
        // difference, so no separate length check is needed.
        if (s.compare(si, t.text.size(), t.text) != 0) return false;
        si += t.text.size();
        ++ti;
        break;
      case Token::Question:
        if (si >= s.size() || s[si] == '/') return false;
        ++si;
        ++ti;
        break;
      case Token::Star:
      case Token::DoubleStar:
        for (size_t k = si;; ++k) {
          if (match_tokens(toks, ti + 1, s, k)) return true;
          if (k >= s.size() || (t.kind == Token::Star && s[k] == '/')) return false;
        }
    }
  }
  return si == s.size();
}

std::vector<Token> tokenize(const std::string& pattern) {
  std::vector<Token> toks;
  auto lit = [&](const std::string& text) {
    if (!toks.empty() && toks.back().kind == Token::Literal) toks.back().text += text;
    else toks.push_back({Token::Literal, text});
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      toks.push_back({Token::DoubleStar, {}});
      ++i;
    } else if (c == '*') {
      toks.push_back({Token::Star, {}});
    } else if (c == '?') {
      toks.push_back({Token::Question, {}});
    } else {
      lit(std::string(1, c));
    }
  }
  return toks;
}

// Expands a leading "$VAR" into the folder it stands for, in both its written
// and its link-resolved form; a pattern naming an unknown variable expands to
// nothing (it matches no path).
std::vector<std::vector<Token>> expand(const std::string& pattern, const ScopeVars& vars) {
  if (pattern.empty() || pattern[0] != '$') return {tokenize(pattern)};
  size_t end = pattern.find('/');
  // The name keeps its dollar sign, as the keys of vars must. Without a slash, end is npos and the
  // whole pattern is the name.
  std::string var = pattern.substr(0, end);
  auto it = vars.find(var);
  if (it == vars.end()) return {};
  std::string rest = end == std::string::npos ? "" : pattern.substr(end);
  std::vector<std::vector<Token>> out;
  std::vector<std::string> bases;
  if (auto n = normalize_absolute(it->second)) bases.push_back(*n);
  // The resolved form is added only when it differs, so a folder reached without links gives a
  // single token list.
  if (auto r = resolve_links(it->second); r && (bases.empty() || *r != bases[0])) bases.push_back(*r);
  for (const auto& base : bases) {
    std::vector<Token> toks{{Token::Literal, base == "/" ? "" : base}};
    for (auto& t : tokenize(rest)) {
      if (t.kind == Token::Literal && toks.back().kind == Token::Literal) toks.back().text += t.text;
      else toks.push_back(t);
    }
    out.push_back(std::move(toks));
  }
  return out;
}

// Expansions resolve the variables' folders through the file system; they
// are kept per pattern and folder, since every file request checks them.
const std::vector<std::vector<Token>>& expand_cached(const std::string& pattern, const ScopeVars& vars) {
  static std::mutex mu;
  static std::map<std::string, std::vector<std::vector<Token>>> cache;
  std::string key = pattern;
  if (!pattern.empty() && pattern[0] == '$') {
    // The folder is part of the key, so a variable that points elsewhere gets an entry of its own.
    // An unknown variable is marked by a single zero byte, which keeps it apart from an empty
    // folder text.
    auto it = vars.find(pattern.substr(0, pattern.find('/')));
    key += '\n';
    key += it == vars.end() ? std::string("\0", 1) : it->second;
  }
  std::lock_guard lk(mu);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, expand(pattern, vars)).first;
  // The reference stays valid after the lock is released: std::map does not move its entries on
  // insertion, and nothing here erases or changes them.
  return it->second;
}

bool any_matches(const std::vector<std::string>& patterns, const ScopeVars& vars, const std::string& path) {
  for (const auto& p : patterns)
    for (const auto& toks : expand_cached(p, vars))
      if (match_tokens(toks, 0, path, 0)) return true;
  return false;
}

}  // namespace

// Works on the text alone, without the file system: "/a/./b/../c" gives "/a/c", and ".." at the
// root stays at the root. Relative paths are refused, as are those with a zero byte, where C calls
// would see a shorter path.
std::optional<std::string> normalize_absolute(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  for (auto& seg : split_segments(path)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  return join_segments(out);
}

// Walks the path one segment at a time and replaces each link by its target. Segments after a
// missing entry are kept as written, so the path of a file that is yet to be created still gets an
// answer.
std::optional<std::string> resolve_links(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> todo = split_segments(path);
  std::reverse(todo.begin(), todo.end());  // a stack: next segment at the back
  std::vector<std::string> done;
  int links = 0;
  bool missing = false;  // below a missing entry nothing can be a link
  while (!todo.empty()) {
    std::string seg = std::move(todo.back());
    todo.pop_back();
    if (seg == ".") continue;
    if (seg == "..") {
      // Below a missing entry nothing is known: "missing/../x" is judged as
      // "x" here, while creating "missing" first (a link, say) makes it mean
      // something else. Such a path is refused.
      if (missing) return std::nullopt;
      // Steps up from the resolved folder, not the written one: if /a/l links to /x/y, then
      // "/a/l/.." is /x, where normalize_absolute gives /a.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(seg);
    if (missing) continue;
    std::string cur = join_segments(done);
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0) {
      missing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    // Stops link cycles such as a to b to a, which would otherwise keep refilling the stack for
    // ever.
    if (++links > 40) return std::nullopt;
    std::string target(4096, '\0');
    ssize_t n = readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink adds no terminating zero, so the returned count is the only thing that gives the
    // target's length.
    target.resize(static_cast<size_t>(n));
    // The link's own name goes, since a relative target starts from the folder holding it; an
    // absolute one starts again from the root. With /a/l pointing to "../b", the path "/a/l/x"
    // becomes "/b/x".
    done.pop_back();
    if (!target.empty() && target[0] == '/') done.clear();
    auto parts = split_segments(target);
    // Pushed in reverse so that the target's first segment is handled next. Going back through the
    // stack means links inside the target are resolved too.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  }
  return join_segments(done);
}

// Tells whether a denied folder lies somewhere below path, which capability_allows_path does not
// notice because it matches only the path itself. If in doubt it answers true, as for a path that
// cannot be resolved.
bool capability_path_holds_denied(const Capability& cap, const ScopeVars& vars, const std::string& path) {
  auto lexical = normalize_absolute(path);
  auto physical = resolve_links(path);
  if (!lexical || !physical) return true;
  std::vector<const PathScope*> scopes{&cap.fs_global_scope};
  // Takes the scopes of all permissions, whatever their commands, since this question is not tied
  // to one command.
  for (const Permission& p : cap.permissions)
    if (p.scope) scopes.push_back(&*p.scope);
  for (const PathScope* s : scopes)
    for (const auto& pattern : s->deny)
      for (const auto& toks : expand_cached(pattern, vars)) {
        if (toks.empty() || toks[0].kind != Token::Literal) return true;  // a pattern that may lie anywhere
        // The fixed folder the pattern names (up to its first wildcard).
        const std::string& denied = toks[0].text;
        for (const std::string* form : {&*lexical, &*physical}) {
          // The added slash keeps siblings apart: "/x/we" is not treated as a parent of "/x/web".
          std::string prefix = *form == "/" ? "/" : *form + "/";
          // Strictly longer means strictly below. For a denied "/x/web/" the path "/x" gives true,
          // while "/x/web" itself gives a prefix of equal length and is left to the deny patterns.
          if (denied.size() > prefix.size() && denied.compare(0, prefix.size(), prefix) == 0) return true;
        }
      }
  return false;
}

// Takes the pattern as it stands: a leading "$VAR" is not expanded here but matched as plain text.
bool scope_pattern_matches(const std::string& pattern, const std::string& path) {
  return match_tokens(tokenize(pattern), 0, path, 0);
}

// Does not check that the command is granted; that is for capability_grants. Services other than
// fs have no path rules and get false.
bool capability_allows_path(const Capability& cap, const ScopeVars& vars, const std::string& service,
                            const std::string& command, const std::string& path) {
  if (service != "fs") return false;
  auto lexical = normalize_absolute(path);
  auto physical = resolve_links(path);
  if (!lexical || !physical) return false;
  std::vector<const PathScope*> scopes{&cap.fs_global_scope};
  const std::string wanted = service + "|" + command;
  // The global scope always counts, and a permission's scope joins it only if that entry lists
  // this command: the scope given for stat does nothing for rename.
  for (const Permission& p : cap.permissions)
    if (p.scope && std::find(p.commands.begin(), p.commands.end(), wanted) != p.commands.end())
      scopes.push_back(&*p.scope);
  // Both forms must pass. A link in an allowed folder that points into a denied one passes as
  // written and is stopped in its resolved form.
  for (const std::string* form : {&*lexical, &*physical}) {
    bool allowed = false;
    for (const PathScope* s : scopes) {
      // Returning at once lets a denial in any scope win, even when an earlier scope has already
      // set allowed.
      if (any_matches(s->deny, vars, *form)) return false;
      if (any_matches(s->allow, vars, *form)) allowed = true;
    }
    if (!allowed) return false;
  }
  return true;
}

}  // namespace sorvio::config
