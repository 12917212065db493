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
    qc_own_tmp(${_name})
    gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 PROPERTIES ${QC_SERVER_IPC} TIMEOUT 120)
  endforeach()
endif()

# The live viewer against GStreamer's RTSP server (Debian's python3 with gst-rtsp-server).
add_executable(test_viewer_e2e_gst ${CMAKE_CURRENT_SOURCE_DIR}/test_viewer_e2e_gst.cpp)
target_link_libraries(test_viewer_e2e_gst PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(test_viewer_e2e_gst PRIVATE ${PROJECT_SOURCE_DIR}/server/tests ${PROJECT_SOURCE_DIR}/codecif/include)
target_compile_definitions(test_viewer_e2e_gst PRIVATE QC_ZUVIEW_BIN="$<TARGET_FILE:zuview>"
                           QC_SOURCE_TESTS="${CMAKE_CURRENT_SOURCE_DIR}" QC_SERVER_BIN="" QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(test_viewer_e2e_gst zuview)
gtest_discover_tests(test_viewer_e2e_gst DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The overlay end to end: zuview with the software layer against our server's metadata tracks;
# the scene stand-in says where the object was.
if(TARGET server AND TARGET tq7scene)
  add_executable(test_viewer_e2e_overlay ${CMAKE_CURRENT_SOURCE_DIR}/test_viewer_e2e_overlay.cpp)
  target_link_libraries(test_viewer_e2e_overlay PRIVATE tq7scene GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(test_viewer_e2e_overlay PRIVATE ${PROJECT_SOURCE_DIR}/server/tests ${PROJECT_SOURCE_DIR}/codecif/include)
  target_compile_definitions(test_viewer_e2e_overlay PRIVATE QC_SERVER_BIN="$<TARGET_FILE:server>"
                             QC_ZUVIEW_BIN="$<TARGET_FILE:zuview>" QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(test_viewer_e2e_overlay server zuview)
  qc_own_tmp(test_viewer_e2e_overlay)
  gtest_discover_tests(test_viewer_e2e_overlay DISCOVERY_TIMEOUT 60 PROPERTIES ${QC_SERVER_IPC} TIMEOUT 120)
endif()

# zuview's start against scripted cameras that hold it back: the stop and the reasons printed.
add_executable(test_viewer_e2e_stop ${CMAKE_CURRENT_SOURCE_DIR}/test_viewer_e2e_stop.cpp)
target_link_libraries(test_viewer_e2e_stop PRIVATE jtcommon GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(test_viewer_e2e_stop PRIVATE ${PROJECT_SOURCE_DIR}/server/tests ${PROJECT_SOURCE_DIR}/client/tests)
target_compile_definitions(test_viewer_e2e_stop PRIVATE QC_ZUVIEW_BIN="$<TARGET_FILE:zuview>")
add_dependencies(test_viewer_e2e_stop zuview)
gtest_discover_tests(test_viewer_e2e_stop DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
