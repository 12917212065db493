# Authentication tests. They run inside a mount namespace of their own with fake /etc/passwd
# and /etc/shadow bind-mounted (fake_accounts.h), which needs root: CI runs as root.
add_executable(test_server_auth_unit ${CMAKE_CURRENT_SOURCE_DIR}/test_server_auth_unit.cpp)
target_link_libraries(test_server_auth_unit PRIVATE jtserver crypt GTest::gtest Threads::Threads)
target_include_directories(test_server_auth_unit PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
gtest_discover_tests(test_server_auth_unit DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The callback behind the real RTSP engine with ffmpeg and GStreamer. Built from the two
# authentication modules and the protocol library directly: the server library still carries
# the engine stand-in, whose symbols would shadow the real engine's.
add_executable(test_server_auth_peers ${CMAKE_CURRENT_SOURCE_DIR}/test_server_auth_peers.cpp
               ${PROJECT_SOURCE_DIR}/server/jt_server_auth.cpp ${PROJECT_SOURCE_DIR}/server/jt_server_passwd.cpp)
target_link_libraries(test_server_auth_peers PRIVATE jtcommon rtplib crypt GTest::gtest Threads::Threads)
target_include_directories(test_server_auth_peers PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/server
                           ${PROJECT_SOURCE_DIR}/RTP_Library/tests)
gtest_discover_tests(test_server_auth_peers DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# The server process refusing a configuration file with a password that others can read.
add_executable(test_server_auth_start ${CMAKE_CURRENT_SOURCE_DIR}/test_server_auth_start.cpp)
target_link_libraries(test_server_auth_start PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(test_server_auth_start PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(test_server_auth_start PRIVATE QC_SERVER_BIN="$<TARGET_FILE:server>")
add_dependencies(test_server_auth_start server)
gtest_discover_tests(test_server_auth_start DISCOVERY_TIMEOUT 60 PROPERTIES RESOURCE_LOCK server_ipc TIMEOUT 60)
