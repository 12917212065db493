# The send loops against real players (FFmpeg, GStreamer) on loopback; they stream for 10 s each
# and share the machine's ports with the other peer tests, so they run on their own.
add_executable(peer_send_loop ${CMAKE_CURRENT_SOURCE_DIR}/peer_send_loop.cpp)
target_link_libraries(peer_send_loop PRIVATE plugin_core PkgConfig::PLUGIN_TEST_AV PkgConfig::PLUGIN_TEST_AMR
  GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(peer_send_loop PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/RTP_Library/tests)
gtest_discover_tests(peer_send_loop DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
