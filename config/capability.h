// The one capability compiled into the application: which service commands
// the page of the main window may call, and on which paths.
#pragma once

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

}  // namespace sorvio::config
