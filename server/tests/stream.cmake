# Stream sessions, port pool and senders in process; the server end to end with real clients
# (ffmpeg, ffprobe, GStreamer), each test holding the resource lock "server_ipc" because the
# status socket path is fixed.
qc_test_glob("test_server_session_table.cpp" jtserver)
# The port pool's tests all bind ports of one range: they take turns.
qc_test_glob("test_server_session_ports.cpp" jtserver PROPERTIES RESOURCE_LOCK server_port_pool)
qc_test_glob("test_server_send*.cpp" jtserver)

file(GLOB _stream_e2e CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_server_e2e*.cpp)
foreach(_src ${_stream_e2e})
  get_filename_component(_name ${_src} NAME_WE)
  add_executable(${_name} ${_src})
  target_link_libraries(${_name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/codecif/include
                             ${PROJECT_SOURCE_DIR}/platform/tq7codec ${PROJECT_SOURCE_DIR}/RTP_Library/tests)
  target_compile_definitions(${_name} PRIVATE QC_SERVER_BIN="$<TARGET_FILE:server>"
                             QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QC_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(${_name} server)
  qc_own_tmp(${_name})
  gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ${QC_SERVER_IPC} TIMEOUT 120)
endforeach()
