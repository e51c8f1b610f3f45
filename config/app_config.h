// The application's compiled-in configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvio::config {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, without the "-"
  std::string build;  // build metadata, without the "+"

  // Parses a semantic version ("1.2.3", "1.2.3-rc.1+abc"); nullopt when malformed.
  static std::optional<SemVer> parse(const std::string& text);
  std::string to_string() const;
  // Orders by precedence (build metadata ignored).
  int compare(const SemVer& other) const;
};

struct WindowConfig {
  std::string label;
  std::string url;  // an application page served from the embedded assets
  std::string title;
  double width = 800, height = 600;
  bool create = true;
  bool drag_drop_enabled = true;
  bool visible = true, focus = true;
  bool decorations = true, shadow = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool center = false;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool javascript_enabled = true, link_previews = true;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, incognito = false;
};

struct BuildConfig {
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string crate_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  BuildConfig build;
  nlohmann::json plugins;          // service settings by service name
  std::optional<std::string> csp;  // content-security policy; none configured
};

// Raw RGBA pixels, rows top to bottom.
struct Icon {
  const uint8_t* rgba = nullptr;
  size_t size = 0;
  uint32_t width = 0, height = 0;
};

inline constexpr const char* kProductName = "灵序坊 Sorvio";
inline constexpr const char* kVersion = "0.0.108";
inline constexpr const char* kIdentifier = "com.sorvio.app";
inline constexpr const char* kDescription = "灵序坊 Sorvio - 本地 AI 文件重命名";

AppConfig app_config();
PackageInfo package_info();
Icon default_window_icon();

}  // namespace sorvio::config
