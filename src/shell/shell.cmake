# Sources of the web-view shell (GTK-free part; gtk_shell.cpp is in sorvio_gtk).
pkg_check_modules(SHELL_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(SHELL_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SHELL_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(CURL REQUIRED)
pkg_check_modules(SHELL_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(SHELL_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)

list(APPEND SORVIO_CORE_SOURCES
  src/shell/binary_server.cpp
  src/shell/assets.cpp
  src/shell/ipc.cpp
  src/shell/task_pool.cpp
  src/shell/shell.cpp
  src/shell/own_storage.cpp
  src/shell/app_dirs.cpp
  src/shell/core_services.cpp
  src/shell/path_ops.cpp
  src/shell/name_bytes.cpp
  src/shell/fs_ops.cpp
  src/shell/fs_moves.cpp
  src/shell/fs_service.cpp
  src/shell/gtk_services.cpp
  src/shell/credentials_service.cpp
  src/shell/minisign.cpp
  src/shell/http_client.cpp
  src/shell/proxy_env.cpp
  src/shell/updater_service.cpp
  src/shell/drag_drop.cpp
  src/shell/image_service.cpp
  src/shell/video_frames.cpp
)
list(APPEND SORVIO_CORE_LIBS PkgConfig::SHELL_SECRET PkgConfig::SHELL_SODIUM PkgConfig::SHELL_ARCHIVE CURL::libcurl PkgConfig::SHELL_PIXBUF PkgConfig::SHELL_GST)
