# The client engine against real servers: our own server process (in a private mount
# namespace with fake account files, holding the "server_ipc" lock for the fixed status
# socket path) and GStreamer's gst-rtsp-server run by Debian's python3.
# In the cross build the camera's engine plays the native build's server.
qc_host_program(QC_SERVER_PEER server server/server)
if(QC_SERVER_PEER)
  add_executable(test_peer_server ${CMAKE_CURRENT_SOURCE_DIR}/test_peer_server.cpp)
  target_link_libraries(test_peer_server PRIVATE jtclient_engine jtcommon crypt GTest::gtest Threads::Threads)
  target_include_directories(test_peer_server PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/server/tests
                             ${PROJECT_SOURCE_DIR}/codecif/include)
  target_compile_definitions(test_peer_server PRIVATE QC_SERVER_BIN="${QC_SERVER_PEER}"
                             QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT CMAKE_CROSSCOMPILING)
    add_dependencies(test_peer_server server)
  endif()
  qc_own_tmp(test_peer_server)
  gtest_discover_tests(test_peer_server DISCOVERY_TIMEOUT 60 PROPERTIES ${QC_SERVER_IPC} TIMEOUT 300)
endif()

add_executable(test_peer_gst ${CMAKE_CURRENT_SOURCE_DIR}/test_peer_gst.cpp)
target_link_libraries(test_peer_gst PRIVATE jtclient_engine jtcommon GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(test_peer_gst PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/server/tests)
target_compile_definitions(test_peer_gst PRIVATE QC_CLIENT_TESTS="${CMAKE_CURRENT_SOURCE_DIR}")
gtest_discover_tests(test_peer_gst DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
