# Sources of the local AI engine manager.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
list(APPEND SORVIO_CORE_SOURCES
  src/engine/engine_state.cpp
  src/engine/engine_env.cpp
  src/engine/engine_launch.cpp
  src/engine/downloads.cpp
  src/engine/package_check.cpp
)
list(APPEND SORVIO_CORE_LIBS PkgConfig::CURL PkgConfig::LIBARCHIVE PkgConfig::SODIUM)
