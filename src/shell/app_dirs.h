// The application's own folders, in the XDG layout of Linux.
#pragma once

#include <string>

namespace sorvio::shell {

struct AppDirs {
  std::string config;      // $XDG_CONFIG_HOME/{id}
  std::string data;        // $XDG_DATA_HOME/{id}
  std::string local_data;  // $XDG_DATA_HOME/{id}
  std::string cache;       // $XDG_CACHE_HOME/{id}
  std::string log;         // $XDG_DATA_HOME/{id}/logs
  std::string webview_data;   // the web view's own storage (never granted to the page)
  std::string webview_cache;
};

AppDirs app_dirs(const std::string& identifier);

}  // namespace sorvio::shell
