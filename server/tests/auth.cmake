# Authentication tests. They run inside a mount namespace of their own with fake /etc/passwd
# and /etc/shadow bind-mounted (fake_accounts.h), which needs root: CI runs as root.
add_executable(test_server_auth_unit ${CMAKE_CURRENT_SOURCE_DIR}/test_server_auth_unit.cpp)
target_link_libraries(test_server_auth_unit PRIVATE jtserver crypt GTest::gtest Threads::Threads)
target_include_directories(test_server_auth_unit PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
gtest_discover_tests(test_server_auth_unit DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The server process in each mode against ffmpeg and GStreamer, inside the same namespace.
add_executable(test_server_auth_clients ${CMAKE_CURRENT_SOURCE_DIR}/test_server_auth_clients.cpp)
target_link_libraries(test_server_auth_clients PRIVATE rtp_os crypt GTest::gtest Threads::Threads)
target_include_directories(test_server_auth_clients PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                           ${PROJECT_SOURCE_DIR}/codecif/include)
target_compile_definitions(test_server_auth_clients PRIVATE QC_SERVER_BIN="$<TARGET_FILE:server>"
                           QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(test_server_auth_clients server)
qc_own_tmp(test_server_auth_clients)
gtest_discover_tests(test_server_auth_clients DISCOVERY_TIMEOUT 60
                     PROPERTIES ${QC_SERVER_IPC} TIMEOUT 120)

# The server process refusing a configuration file with a password that others can read.
add_executable(test_server_auth_start ${CMAKE_CURRENT_SOURCE_DIR}/test_server_auth_start.cpp)
target_link_libraries(test_server_auth_start PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(test_server_auth_start PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(test_server_auth_start PRIVATE QC_SERVER_BIN="$<TARGET_FILE:server>")
add_dependencies(test_server_auth_start server)
qc_own_tmp(test_server_auth_start)
gtest_discover_tests(test_server_auth_start DISCOVERY_TIMEOUT 60 PROPERTIES ${QC_SERVER_IPC} TIMEOUT 60)

# Basic mode under a wrong-password loop, and the remembered logins.
add_executable(test_server_auth_load ${CMAKE_CURRENT_SOURCE_DIR}/test_server_auth_load.cpp)
target_link_libraries(test_server_auth_load PRIVATE rtp_os crypt GTest::gtest Threads::Threads)
target_include_directories(test_server_auth_load PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                           ${PROJECT_SOURCE_DIR}/codecif/include)
target_compile_definitions(test_server_auth_load PRIVATE QC_SERVER_BIN="$<TARGET_FILE:server>"
                           QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(test_server_auth_load server)
qc_own_tmp(test_server_auth_load)
gtest_discover_tests(test_server_auth_load DISCOVERY_TIMEOUT 60 PROPERTIES ${QC_SERVER_IPC} TIMEOUT 180)
