// The one capability compiled into the application: which service commands
// the page of the main window may call, and on which paths.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorvio::config {

struct PathScope {
  std::vector<std::string> allow;  // patterns; "$APPDATA" etc. stand for the application's folders
  std::vector<std::string> deny;
};

struct Permission {
  std::string id;                     // "fs:allow-rename"
  std::vector<std::string> commands;  // "service|command", e.g. "fs|rename"
  std::optional<PathScope> scope;     // a command scope of its own
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window label patterns
  bool local_only = true;            // only pages served from the embedded assets
  std::vector<Permission> permissions;
  PathScope fs_global_scope;  // applies to every file-system command
};

Capability app_capability();

// True when a request for service|command from this window and page is granted.
bool capability_grants(const Capability& cap, const std::string& window_label, bool local_page,
                       const std::string& service, const std::string& command);

// The folders the scope variables stand for ("$APPDATA" → "/home/u/.local/share/com.sorvio.app").
using ScopeVars = std::map<std::string, std::string>;

// Lexical normal form of an absolute path: no ".", "..", empty segments or
// trailing slash. nullopt for a relative or empty path, or one holding a NUL.
std::optional<std::string> normalize_absolute(const std::string& path);

// The path with every symbolic link resolved (the part that exists is
// resolved, the rest is appended), in normal form; nullopt when the path is
// not absolute or a link loop is met.
std::optional<std::string> resolve_links(const std::string& path);

// True when a denied folder lies below `path` (in its written or its
// link-resolved form): moving or deleting `path` would move or delete it.
bool capability_path_holds_denied(const Capability& cap, const ScopeVars& vars, const std::string& path);

// True when the glob (after variable expansion: "**" any run of characters,
// "*" and "?" within one segment) matches the normalised path.
bool scope_pattern_matches(const std::string& pattern, const std::string& path);

// Whether service|command may act on `path`: the path (as written and with its
// links resolved) must match an allow entry of the global scope or of one of
// the command's own scopes, and neither form may match any deny entry.
bool capability_allows_path(const Capability& cap, const ScopeVars& vars, const std::string& service,
                            const std::string& command, const std::string& path);

}  // namespace sorvio::config
