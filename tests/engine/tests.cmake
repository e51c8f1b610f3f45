# Native tests of the engine manager.
add_executable(engine_tests
  engine/exit_hook_test.cpp
)
target_link_libraries(engine_tests PRIVATE sorvio_gtk sorvio_blobs GTest::gtest_main)
gtest_discover_tests(engine_tests DISCOVERY_TIMEOUT 30)
