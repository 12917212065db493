# The client program against real servers: our own server (in a private mount namespace with
# fake account files, holding the "server_ipc" lock for the fixed status socket path),
# gst-rtsp-server and FFmpeg behind a scripted RTSP peer. Each runs the built program in a
# temporary camera tree on the real codec back end. Our server and micserver are host programs:
# in the cross build the camera's client plays the native build's.
qc_host_program(QC_SERVER_PEER server server/server)
qc_host_program(QC_MICSERVER_PEER micserver plugin/micserver)
foreach(_t test_peer_client_server test_peer_client_gst test_peer_client_ffmpeg test_peer_client_scripted
        test_peer_client_multicast)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp)
    continue()
  endif()
  if(_t MATCHES "_server$|_multicast$" AND NOT (QC_SERVER_PEER AND QC_MICSERVER_PEER))
    continue()
  endif()
  add_executable(${_t} ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp)
  target_link_libraries(${_t} PRIVATE jtclient crypt GTest::gtest Threads::Threads)
  target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/server/tests
                             ${PROJECT_SOURCE_DIR}/codecif/include ${PROJECT_SOURCE_DIR}/RTP_Library/tests)
  target_compile_definitions(${_t} PRIVATE QC_SERVER_BIN="${QC_SERVER_PEER}" QC_CLIENT_BIN="$<TARGET_FILE:client>"
                             QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QC_CLIENT_TESTS="${CMAKE_CURRENT_SOURCE_DIR}")
  add_dependencies(${_t} client)
  if(NOT CMAKE_CROSSCOMPILING)
    add_dependencies(${_t} server)
  endif()
endforeach()
# micserver, the PC audio server's host program, is the second server of the matrix and of the
# multicast case.
foreach(_t test_peer_client_server test_peer_client_multicast)
  if(TARGET ${_t})
    target_compile_definitions(${_t} PRIVATE QC_MICSERVER_BIN="${QC_MICSERVER_PEER}")
    if(NOT CMAKE_CROSSCOMPILING)
      add_dependencies(${_t} micserver)
    endif()
    qc_own_tmp(${_t})
  endif()
endforeach()
if(TARGET test_peer_client_server)
  # fake_accounts.h brings its own main (the private mount namespace is made before the tests).
  # Two processors: the server, the client and its real-time decoding run at once, and a unit
  # late for want of a core is dropped and flagged (on a 2-core machine the test runs alone).
  gtest_discover_tests(test_peer_client_server DISCOVERY_TIMEOUT 60 PROPERTIES ${QC_SERVER_IPC} TIMEOUT 600
                       PROCESSORS 2)
endif()
# The client processes take their RTP port pair from a probe of free ports made when their
# tree is written; run side by side, two of them can take the same pair before either binds it.
foreach(_t test_peer_client_gst test_peer_client_ffmpeg)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE GTest::gtest_main)
    # libfaketime of the client's own architecture (multiarch folder).
    target_compile_definitions(${_t} PRIVATE
                               QC_FAKETIME_LIB="/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime/libfaketime.so.1")
    gtest_discover_tests(${_t} DISCOVERY_TIMEOUT 60 PROPERTIES RESOURCE_LOCK client_rtp_port TIMEOUT 600)
  endif()
endforeach()
# The scripted-peer runs (a few seconds in all) failed their RTP session open only while the
# whole suite ran beside them; they run alone.
if(TARGET test_peer_client_scripted)
  target_link_libraries(test_peer_client_scripted PRIVATE GTest::gtest_main)
  gtest_discover_tests(test_peer_client_scripted DISCOVERY_TIMEOUT 60 PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
endif()
if(TARGET test_peer_client_multicast)
  target_link_libraries(test_peer_client_multicast PRIVATE GTest::gtest_main)
  gtest_discover_tests(test_peer_client_multicast DISCOVERY_TIMEOUT 60 PROPERTIES ${QC_SERVER_IPC} TIMEOUT 300)
endif()
