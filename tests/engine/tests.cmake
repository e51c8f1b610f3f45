# Native tests of the engine manager.

# The stand-in inference server the launch tests start.
add_executable(fake_llama_server engine/fake_llama_server.cpp)
target_link_libraries(fake_llama_server PRIVATE sorvio_test_http nlohmann_json::nlohmann_json Threads::Threads)

add_executable(engine_tests
  engine/exit_hook_test.cpp
  engine/engine_state_test.cpp
  engine/launch_test.cpp
  engine/model_download_test.cpp
  engine/engine_download_test.cpp
  engine/commands_test.cpp
)
target_include_directories(engine_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(engine_tests PRIVATE sorvio_gtk sorvio_blobs GTest::gtest_main PkgConfig::HTTPLIB sorvio_test_http)
target_compile_definitions(engine_tests PRIVATE FAKE_LLAMA_SERVER_BIN="$<TARGET_FILE:fake_llama_server>")
add_dependencies(engine_tests fake_llama_server)
gtest_discover_tests(engine_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

add_executable(engine_window_tests engine/engine_window_test.cpp)
target_include_directories(engine_window_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(engine_window_tests PRIVATE GTest::gtest_main nlohmann_json::nlohmann_json sorvio_test_http)
target_compile_definitions(engine_window_tests PRIVATE
  SORVIO_HARNESS_BIN="$<TARGET_FILE:sorvio_harness>"
  SORVIO_ISOLATED_BIN="$<TARGET_FILE:sorvio_isolated>"
  SORVIO_ENGINE_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/engine/scripts"
  FAKE_LLAMA_SERVER_BIN="$<TARGET_FILE:fake_llama_server>")
add_dependencies(engine_window_tests sorvio_harness sorvio_isolated fake_llama_server)
gtest_discover_tests(engine_window_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS window RUN_SERIAL TRUE)
