# Authentication tests. They run inside a mount namespace of their own with fake /etc/passwd
# and /etc/shadow bind-mounted (fake_accounts.h), which needs root: CI runs as root.
add_executable(test_server_auth_unit ${CMAKE_CURRENT_SOURCE_DIR}/test_server_auth_unit.cpp)
target_link_libraries(test_server_auth_unit PRIVATE jtserver crypt GTest::gtest Threads::Threads)
target_include_directories(test_server_auth_unit PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
gtest_discover_tests(test_server_auth_unit DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
