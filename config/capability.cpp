#include "capability.h"

#include <algorithm>

namespace sorvio::config {

namespace {

std::vector<std::string> prefixed(const std::string& service, std::initializer_list<const char*> cmds) {
  std::vector<std::string> out;
  for (const char* c : cmds) out.push_back(service + "|" + c);
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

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
  append(core, prefixed("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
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
  };

  for (const char* dir : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
    cap.fs_global_scope.allow.push_back(dir);
    cap.fs_global_scope.allow.push_back(std::string(dir) + "/**");
  }
  return cap;
}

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

}  // namespace sorvio::config
