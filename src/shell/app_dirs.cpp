#include "app_dirs.h"

#include <glib.h>

namespace sorvio::shell {

AppDirs app_dirs(const std::string& identifier) {
  // glib follows XDG_*_HOME and falls back to ~/.config, ~/.local/share, ~/.cache.
  std::string config = std::string(g_get_user_config_dir()) + "/" + identifier;
  std::string data = std::string(g_get_user_data_dir()) + "/" + identifier;
  std::string cache = std::string(g_get_user_cache_dir()) + "/" + identifier;
  return AppDirs{config, data, data, cache, data + "/logs", data + "/webview", cache + "/webview"};
}

}  // namespace sorvio::shell
