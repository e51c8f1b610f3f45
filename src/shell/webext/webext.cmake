# The web-process extension of the fast read path. WebKit loads every
# library in its folder, so it gets a folder of its own next to the programs:
# build/webext (and build/tests/webext for the harness); installed, it lies in
# {libdir}/sorvio/webext.
pkg_check_modules(WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1 gio-unix-2.0)
add_library(sorvio_webext MODULE src/shell/webext/fast_read_extension.cpp)
target_link_libraries(sorvio_webext PRIVATE PkgConfig::WEBEXT Threads::Threads)
set_target_properties(sorvio_webext PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/webext
  CXX_VISIBILITY_PRESET hidden)
# The harness and test programs live one folder down.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
file(CREATE_LINK ../webext ${CMAKE_BINARY_DIR}/tests/webext SYMBOLIC)
install(TARGETS sorvio_webext LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/sorvio/webext)
add_dependencies(sorvio_gtk sorvio_webext)
