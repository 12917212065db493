# The live viewer against our own server process (zuview as the filter's stand-in). The server
# tests' resource lock: the server's status socket path is fixed.
if(TARGET server)
  foreach(_name test_viewer_e2e_server)
    add_executable(${_name} ${CMAKE_CURRENT_SOURCE_DIR}/${_name}.cpp)
    target_link_libraries(${_name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/server/tests
                               ${PROJECT_SOURCE_DIR}/codecif/include)
    target_compile_definitions(${_name} PRIVATE QC_SERVER_BIN="$<TARGET_FILE:server>" QC_ZUVIEW_BIN="$<TARGET_FILE:zuview>"
                               QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(${_name} server zuview)
    gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 PROPERTIES RESOURCE_LOCK server_ipc TIMEOUT 120)
  endforeach()
endif()
