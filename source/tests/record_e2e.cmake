# Record and replay against our own server process (zuview as the filter's stand-in); ffmpeg
# reads the track files; the scene stand-in says where the object of the replayed face boxes was.
# The server tests' resource lock: the server's status socket path is fixed.
if(TARGET server AND TARGET tq7scene)
  add_executable(test_record_e2e_server ${CMAKE_CURRENT_SOURCE_DIR}/test_record_e2e_server.cpp)
  target_link_libraries(test_record_e2e_server PRIVATE zusource_core tq7scene GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(test_record_e2e_server PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/server/tests
                             ${PROJECT_SOURCE_DIR}/codecif/include)
  target_compile_definitions(test_record_e2e_server PRIVATE QC_SERVER_BIN="$<TARGET_FILE:server>"
                             QC_ZUVIEW_BIN="$<TARGET_FILE:zuview>" QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(test_record_e2e_server server zuview)
  qc_own_tmp(test_record_e2e_server)
  gtest_discover_tests(test_record_e2e_server DISCOVERY_TIMEOUT 60 PROPERTIES ${QC_SERVER_IPC} TIMEOUT 180)
endif()
