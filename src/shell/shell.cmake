# Sources of the web-view shell (GTK-free part; gtk_shell.cpp is in sorvio_gtk).
pkg_check_modules(SHELL_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(SHELL_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SHELL_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(CURL REQUIRED)
pkg_check_modules(SHELL_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
pkg_check_modules(SHELL_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)
pkg_check_modules(SHELL_WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(SHELL_HEIF REQUIRED IMPORTED_TARGET libheif)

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
  src/shell/proxy_relay.cpp
  src/shell/updater_service.cpp
  src/shell/drag_drop.cpp
  src/shell/image_service.cpp
  src/shell/decoder_client.cpp
)
list(APPEND SORVIO_CORE_LIBS PkgConfig::SHELL_SECRET PkgConfig::SHELL_SODIUM PkgConfig::SHELL_ARCHIVE CURL::libcurl PkgConfig::SHELL_PIXBUF)

# sorvio-decode: every decode of a user's bytes runs in it, a child process
# the application caps. Built beside the programs (and linked into
# build/tests for the test programs); installed to {libdir}/sorvio.
add_library(sorvio_decode_common STATIC src/shell/decoder/common.cpp)
set_target_properties(sorvio_decode_common PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(sorvio_decode_common PUBLIC ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(sorvio_decode_common PUBLIC PkgConfig::SHELL_PIXBUF ${CMAKE_DL_LIBS})
add_executable(sorvio-decode src/shell/decoder/main.cpp src/shell/decoder/picture.cpp)
target_link_libraries(sorvio-decode PRIVATE sorvio_decode_common PkgConfig::SHELL_WEBP)
# HEIF/AVIF and video decoders are modules beside it, loaded only for their
# own formats: their libraries (codecs, GStreamer) would otherwise cost every
# still picture's decode its start-up.
add_library(sorvio-decode-heif MODULE src/shell/decoder/heif.cpp)
target_link_libraries(sorvio-decode-heif PRIVATE sorvio_decode_common PkgConfig::SHELL_HEIF)
add_library(sorvio-decode-video MODULE src/shell/decoder/video.cpp)
target_link_libraries(sorvio-decode-video PRIVATE sorvio_decode_common PkgConfig::SHELL_GST)
set_target_properties(sorvio-decode-heif sorvio-decode-video PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(sorvio-decode sorvio-decode-heif sorvio-decode-video)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
file(CREATE_LINK ../sorvio-decode ${CMAKE_BINARY_DIR}/tests/sorvio-decode SYMBOLIC)
install(TARGETS sorvio-decode RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/sorvio)
install(TARGETS sorvio-decode-heif sorvio-decode-video LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/sorvio)
